#include "core/history/directory_previews.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/history/history_rows.hpp"
#include "core/history/message_tables.hpp"

namespace pelnix::history {

namespace {

using store::Database;

// For each conversation of the list, whether no later one has the same id: hidden messages are
// counted against the last conversation that carries their conversation's id.
std::vector<bool> last_with_their_ids(const std::vector<records::Conversation>& list) {
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].id.bytes != list[b].id.bytes) return list[a].id.bytes < list[b].id.bytes;
    return a < b;
  });
  std::vector<bool> last(list.size(), true);
  for (std::size_t k = 0; k + 1 < order.size(); ++k)
    if (list[order[k]].id == list[order[k + 1]].id) last[order[k]] = false;
  return last;
}

}  // namespace

Result<> apply_conversation_previews(Database& db, const Uuid& account,
                                     records::Directory& directory) {
  std::vector<records::Conversation>& list = directory.conversations;
  // Hidden messages below every preview and every read position of a conversation with something
  // unread can change nothing: they are not even read.
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const records::Conversation& c : list) {
    if (c.preview_seq) lowest = std::min(lowest, *c.preview_seq);
    if (c.unread != 0 && c.read_through < std::numeric_limits<std::int64_t>::max())
      lowest = std::min(lowest, c.read_through + 1);
  }
  const std::vector<std::int64_t> hidden = PELNIX_TRY(hidden_seqs_from(db, lowest));
  if (hidden.empty()) return {};
  std::vector<bool> last;  // worked out when a first conversation needs it
  for (std::size_t i = 0; i < list.size(); ++i) {
    records::Conversation& c = list[i];
    // A hidden message at or below the read position changes nothing; so does one that is
    // neither unread nor the preview. Only conversations with a hidden seq above their read
    // position (and something unread to lower) or a hidden preview are looked at further.
    const bool may_lower = c.unread != 0 && hidden.back() > c.read_through;
    const bool may_hide_preview =
        c.preview_seq && std::binary_search(hidden.begin(), hidden.end(), *c.preview_seq);
    if (!may_lower && !may_hide_preview) continue;
    if (last.empty()) last = last_with_their_ids(list);
    if (!last[i]) continue;
    if (may_lower) {
      const std::int64_t lowered =
          PELNIX_TRY(count_hidden_unread(db, account, c.id, c.read_through));
      if (lowered > 0) c.unread = std::max<std::int64_t>(c.unread - lowered, 0);
    }
    if (may_hide_preview && PELNIX_TRY(stored_in(db, *c.preview_seq, c.id)))
      c.preview = PELNIX_TRY(newest_visible_preview(db, c.id));
  }
  return {};
}

Result<records::Directory> read_directory(Database& db, const Uuid& account) {
  records::Directory directory;
  store::Statement* s = PELNIX_TRY(db.cached("SELECT payload FROM directory WHERE id = 1"));
  auto stored = PELNIX_TRY(
      first_row(*s, [](store::Statement& st) { return records::directory_from_json(st.text(0)); }));
  if (stored) directory = PELNIX_TRY(std::move(*stored));
  PELNIX_TRY(apply_conversation_previews(db, account, directory));
  return directory;
}

Result<records::Message> find_stored_attachment_message(Database& db, const Uuid& attachment) {
  const auto payload = PELNIX_TRY(visible_attachment_payload(db, attachment));
  if (!payload) return fail("This attachment is unavailable");
  return records::message_from_json(*payload);
}

runtime::awaitable<Result<records::Directory>> load_directory(client::AccountClient& client) {
  co_return co_await client.pool->run_read(
      [&](Database& db) { return read_directory(db, client.account.id); });
}

runtime::awaitable<Result<>> conversation_previews(client::AccountClient& client,
                                                   records::Directory& directory) {
  co_return co_await client.pool->run_read(
      [&](Database& db) { return apply_conversation_previews(db, client.account.id, directory); });
}

runtime::awaitable<Result<records::Message>> find_attachment_message(client::AccountClient& client,
                                                                     Uuid attachment) {
  co_return co_await client.pool->run(
      [&](Database& db) { return find_stored_attachment_message(db, attachment); });
}

}  // namespace pelnix::history
