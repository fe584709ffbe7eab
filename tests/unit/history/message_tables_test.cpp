// The conditions the message tables' readers share, against the history's own schema.

#include "core/history/message_tables.hpp"

#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

class MessageTables : public HistoryFixture {
 protected:
  // The detail lines of SQLite's plan for `sql`.
  std::string plan(const std::string& sql) {
    auto s = db.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(s) << s.error().describe();
    if (!s) return {};
    std::string out;
    while (s->step().value_or(false)) out.append(s->text(3)).append("\n");
    return out;
  }
};

// Every sync pass answers the recalled list, so the scan for it must read the partial index alone.
// SQLite takes that index only for a condition that implies the index's own, which a condition
// meaning the same in other words (IS 1, = true) does not: nothing else would notice the whole
// table being read instead.
TEST_F(MessageTables, TheRecalledConditionIsTheOneItsIndexHolds) {
  const std::string scan =
      plan("SELECT seq FROM inbox WHERE " + std::string(history::sql::kRecalled) + " ORDER BY seq");
  EXPECT_NE(scan.find("inbox_recalled"), std::string::npos) << scan;
}

}  // namespace
}  // namespace pelnix::testing
