#include "core/history/history_queries.hpp"

#include "core/history/message_tables.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::history {

namespace {

using store::Database;

constexpr std::string_view kNewestFirst =
    " ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC LIMIT ";
constexpr std::string_view kOldestFirst =
    " ORDER BY json_extract(payload, '$.created_at'), seq LIMIT ";

// A case-insensitive (ASCII only) substring test of one payload member.
void push_contains(HistoryQuery& query, std::string_view path_expression, std::string_view needle) {
  std::string_view trimmed = trim_unicode_white_space(needle);
  if (trimmed.empty()) return;
  query.text(" AND instr(lower(")
      .text(path_expression)
      .text("), lower(")
      .value(std::string(trimmed))
      .text(")) > 0");
}

}  // namespace

Result<std::vector<std::string>> HistoryQuery::payloads(Database& db) const {
  store::Statement* s = PELNIX_TRY(db.cached(sql_));
  int index = 1;
  for (const auto& v : values_) {
    if (const auto* n = std::get_if<std::int64_t>(&v))
      s->bind(index++, *n);
    else
      s->bind(index++, std::get<std::string>(v));
  }
  std::vector<std::string> rows;
  for (;;) {
    auto row = s->step();
    if (!row) {
      s->reset();
      return std::unexpected(std::move(row).error());
    }
    if (!*row) break;
    rows.emplace_back(s->text(0));
  }
  return rows;
}

void push_page_cursor(HistoryQuery& query, std::int64_t before, PageOrder order) {
  // The bound on the time alone adds nothing to the pair's condition, but SQLite can start the
  // index scan from it: the pair alone is checked row by row from the end of the conversation.
  query.text(" AND json_extract(payload, '$.created_at') ")
      .text(order == PageOrder::NewestFirst ? "<=" : ">=");
  push_stored_row(query, "json_extract(payload, '$.created_at')", before);
  query.text(" AND (json_extract(payload, '$.created_at'), seq) ")
      .text(order == PageOrder::NewestFirst ? "<" : ">");
  push_stored_row(query, "json_extract(payload, '$.created_at'), seq", before);
}

Result<records::Page> page_from_rows(std::span<const std::string> payloads) {
  records::Page page;
  page.has_more = payloads.size() > static_cast<std::size_t>(kHistoryPageSize);
  page.items = PELNIX_TRY(records::collect_messages(
      payloads.first(std::min(payloads.size(), static_cast<std::size_t>(kHistoryPageSize)))));
  return page;
}

Result<records::Page> query_messages(Database& db, const Uuid& conversation,
                                     std::optional<std::int64_t> before,
                                     std::optional<std::string_view> search,
                                     std::optional<std::int64_t> after) {
  HistoryQuery query = visible_payloads_query();
  query.text(" AND conversation_id = ").value(conversation.to_string());
  if (before) push_page_cursor(query, *before, PageOrder::NewestFirst);
  if (after) push_page_cursor(query, *after, PageOrder::OldestFirst);
  if (search) push_contains(query, "json_extract(payload, '$.text')", *search);
  query.text(after ? kOldestFirst : kNewestFirst).value(kHistoryPageSize + 1);
  std::vector<std::string> rows = PELNIX_TRY(query.payloads(db));
  return page_from_rows(rows);
}

Result<records::Page> query_files(Database& db, const records::FileFilter& filter,
                                  std::optional<std::int64_t> before) {
  HistoryQuery query = visible_payloads_query();
  query.text(" AND attachment_id IS NOT NULL");
  const PageOrder order = filter.oldest_first ? PageOrder::OldestFirst : PageOrder::NewestFirst;
  if (before) push_page_cursor(query, *before, order);
  if (filter.conversation_id)
    query.text(" AND conversation_id = ").value(filter.conversation_id->to_string());
  if (filter.sender_id)
    query.text(" AND json_extract(payload, '$.sender.id') = ").value(filter.sender_id->to_string());
  if (filter.kind)
    query.text(" AND json_extract(payload, '$.attachment.kind') = ")
        .value(std::string(records::attachment_kind_text(*filter.kind)));
  if (filter.start_at)
    query.text(" AND json_extract(payload, '$.created_at') >= ").value(*filter.start_at);
  if (filter.end_before)
    query.text(" AND json_extract(payload, '$.created_at') < ").value(*filter.end_before);
  if (filter.name) push_contains(query, "json_extract(payload, '$.attachment.name')", *filter.name);
  query.text(order == PageOrder::OldestFirst ? kOldestFirst : kNewestFirst)
      .value(kHistoryPageSize + 1);
  std::vector<std::string> rows = PELNIX_TRY(query.payloads(db));
  return page_from_rows(rows);
}

Result<std::optional<records::Message>> find_visible_message(Database& db, std::int64_t seq,
                                                             const Uuid& conversation) {
  const auto payload = PELNIX_TRY(visible_payload(db, seq, conversation));
  if (!payload) return std::optional<records::Message>();
  return std::optional<records::Message>(PELNIX_TRY(records::message_from_json(*payload)));
}

Result<> hide_stored_message(Database& db, const Uuid& conversation, std::int64_t seq) {
  if (PELNIX_TRY(insert_hidden_row(db, conversation, seq))) return {};
  if (!PELNIX_TRY(hidden_in(db, seq, conversation))) return fail("This message is unavailable");
  return {};
}

runtime::awaitable<Result<std::optional<records::Message>>> load_visible_message(
    client::AccountClient& client, std::int64_t seq, Uuid conversation) {
  co_return co_await client.pool->run_read(
      [&](Database& db) { return find_visible_message(db, seq, conversation); });
}

}  // namespace pelnix::history
