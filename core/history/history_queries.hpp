#pragma once

// Reading the local history for display: a conversation's messages newest first with an optional
// text search, the shared files under a filter, the one message a reply quotes, and hiding a
// message on this device. A hidden message is left out of every read here.
//
// Pages are cut by a cursor on (created_at, seq) rather than an offset: `before` names the last
// item of the previous page, and the next page holds what comes strictly after it in the page's
// order. The cursor's row is looked up among all stored rows, so a cursor that names a hidden
// message or one of another conversation still positions the page; an unknown one gives an
// empty page. Each page asks for one row more than it returns, to tell whether more follow.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/client/account_client.hpp"
#include "core/records/chat_requests.hpp"
#include "core/records/messages.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::history {

inline constexpr std::int64_t kHistoryPageSize = 60;

enum class PageOrder { NewestFirst, OldestFirst };

// A statement put together from fixed pieces of text, every value a positional parameter bound
// in the order the pieces were appended.
class HistoryQuery {
 public:
  explicit HistoryQuery(std::string_view start) : sql_(start) {}
  HistoryQuery& text(std::string_view piece) {
    sql_ += piece;
    return *this;
  }
  HistoryQuery& value(std::int64_t v) {
    sql_ += '?';
    values_.emplace_back(v);
    return *this;
  }
  HistoryQuery& value(std::string v) {
    sql_ += '?';
    values_.emplace_back(std::move(v));
    return *this;
  }
  const std::string& sql() const { return sql_; }
  // The payloads of every row, in order.
  Result<std::vector<std::string>> payloads(store::Database& db) const;

 private:
  std::string sql_;
  std::vector<std::variant<std::int64_t, std::string>> values_;
};

// Appends the condition that a row's (created_at, seq) comes after the cursor row's in `order`.
void push_page_cursor(HistoryQuery& query, std::int64_t before, PageOrder order);
// The first 60 payloads decoded in order, and whether a 61st came; the 61st is never decoded.
Result<records::Page> page_from_rows(std::span<const std::string> payloads);

// One page of a conversation's visible messages, newest first. A search is trimmed of Unicode
// white space; what is left must occur in the message text, ASCII letters compared without case
// and every other character (the percent sign and underscore included) as itself. With `after`
// the page holds the messages that follow that cursor, oldest first: the way back towards the
// newest from a page read around a message far back.
Result<records::Page> query_messages(store::Database& db, const Uuid& conversation,
                                     std::optional<std::int64_t> before,
                                     std::optional<std::string_view> search,
                                     std::optional<std::int64_t> after = std::nullopt);

// One page of visible messages that still carry an attachment, under the filter.
Result<records::Page> query_files(store::Database& db, const records::FileFilter& filter,
                                  std::optional<std::int64_t> before);

// The visible message `seq` of that conversation, or none. A recalled one is returned as stored.
Result<std::optional<records::Message>> find_visible_message(store::Database& db, std::int64_t seq,
                                                             const Uuid& conversation);

// Hides the message `seq` of that conversation on this device, keeping its attachment id as it
// stands; hiding it again is no error. "This message is unavailable" when it is not stored there.
Result<> hide_stored_message(store::Database& db, const Uuid& conversation, std::int64_t seq);

// find_visible_message on the client's history: the quote lookup of `quoted_message` and of
// `send_message`.
runtime::awaitable<Result<std::optional<records::Message>>> load_visible_message(
    client::AccountClient& client, std::int64_t seq, Uuid conversation);

}  // namespace pelnix::history
