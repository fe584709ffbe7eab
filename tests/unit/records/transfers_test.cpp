/*
 * Checks transfer records in JSON and in the database. The fixture table covers reading and
 * writing; further tests store jobs through SQL and apply the schema again to see what changes,
 * write paths that are not valid UTF-8, derive the name in a drop notice and read a command's
 * argument. The tests that need a job start from one sample and change what matters to them.
 */
#include "core/records/transfers.hpp"

#include <gtest/gtest.h>

#include "core/json/command.hpp"
#include "core/json/record.hpp"
#include "core/store/history_schema.hpp"
#include "core/store/sqlite.hpp"
#include "tests/unit/records/case_reader.hpp"

namespace pelnix::records {
namespace {

using test::case_reader;
using test::framework_writer;
using test::golden_writer;
using test::Outcome;

// Writing a job can itself fail, since its destination may not be expressible as text, so the
// error is passed on as the outcome of the case.
Outcome stored(const Job& job) {
  auto text = stored_transfer_to_json(job);
  if (!text) return std::unexpected(text.error().message());
  return *text;
}

TEST(TransferRecords, Fixtures) {
  const auto read_progress = [](auto in) -> decltype(upload_progress_from_json(in)) {
    return upload_progress_from_json(in);
  };
  // Takes the same stored input as the entry for stored transfers but writes only the transfer
  // inside the job, without what the job adds, such as the destination.
  const auto view_of_stored = [](const Job& job) { return transfer_to_json(job.transfer); };
  test::run_fixture_family(
      "transfers",
      {
          {"stored_transfer", case_reader(stored_transfer_from_json, stored)},
          {"transfer_of_stored", case_reader(stored_transfer_from_json, view_of_stored)},
          {"upload_progress", case_reader(read_progress, framework_writer)},
          {"direction", case_reader(direction_from_json, framework_writer)},
          {"transfer", golden_writer<Transfer>(transfer_to_json)},
          {"share_reply", golden_writer<std::optional<Transfer>>(encode_share_reply)},
          {"transfer_reply", golden_writer<Transfer>(encode_transfer_reply)},
          {"drop_notice", golden_writer<DropNotice>(drop_notice_to_json)},
      });
}

// The attachment's id is the same on every call while the conversation and the sharer are new each
// time. A test that stores several jobs must therefore give each its own attachment id.
Job sample_download() {
  Job job;
  job.transfer.attachment = {*json::parse<Uuid>(R"("0f8c2a4e-6b1d-4e3f-8a5c-9d7e1b2c3a4f")"),
                             "report.pdf", AttachmentKind::File, 1048576,
                             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
  job.transfer.conversation_id = Uuid::new_v4();
  job.transfer.direction = Direction::Download;
  job.transfer.status = TransferStatus::Running;
  job.transfer.received = 4096;
  job.transfer.sharer = User{Uuid::new_v4(), "ada"};
  job.destination = "/home/ada/Downloads/report.pdf";
  return job;
}

TEST(TransferRecords, DestinationThatIsNotUtf8CannotBeStored) {
  // A Latin-1 byte, and an unpaired UTF-16 surrogate as a file system may hand it over.
  for (const char* name : {"/home/ada/caf\xE9.pdf", "/home/ada/\xED\xA0\x80.pdf"}) {
    Job job = sample_download();
    // Neither name is valid UTF-8: E9 announces two continuation bytes but a dot follows, and ED
    // A0 80 would encode the surrogate U+D800. The job must be refused as a whole, not stored with
    // a replaced character that names another file.
    job.destination = std::filesystem::path(std::string(name));
    const auto text = stored_transfer_to_json(job);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

// The history pauses running transfers with json_set on "$.status" when a profile opens; a
// payload changed that way must read back as the same transfer with only its status changed.
TEST(TransferRecords, StoredPayloadAgreesWithTheHistorysStatusPath) {
  auto db = store::Database::open_memory();
  ASSERT_TRUE(db) << db.error().describe();
  ASSERT_TRUE(store::apply_history_schema(*db));

  // The history's statements compare "$.status" with these very strings.
  const std::pair<TransferStatus, std::string_view> statuses[] = {
      {TransferStatus::Running, "running"},
      {TransferStatus::Paused, "paused"},
      {TransferStatus::Failed, "failed"},
      {TransferStatus::Complete, "complete"},
  };
  std::vector<Job> jobs;
  for (const auto& [status, text] : statuses) {
    Job job = sample_download();
    job.transfer.attachment.id = Uuid::new_v4();
    job.transfer.status = status;
    // The quote and the line break need escaping in JSON, so the failed job also shows that
    // escaped text survives storage.
    if (status == TransferStatus::Failed) job.transfer.error = "disk \"full\"\n";
    const auto payload = stored_transfer_to_json(job);
    ASSERT_TRUE(payload);
    // RETURNING reads the status back through the JSON path in the same statement that stores the
    // payload.
    auto insert = db->prepare(
        "INSERT INTO transfers (id, direction, payload) VALUES (?, 'download', ?) RETURNING "
        "json_extract(payload, '$.status')");
    ASSERT_TRUE(insert);
    insert->bind(1, job.transfer.attachment.id.to_string()).bind(2, *payload);
    ASSERT_TRUE(*insert->step());
    EXPECT_EQ(insert->text(0), text);
    ASSERT_TRUE(insert->run());
    jobs.push_back(job);
  }

  ASSERT_TRUE(store::apply_history_schema(*db));  // the repair runs at every opening

  // Rows come back in the order of insertion, which lets the loop pair them with jobs one by one.
  auto rows = db->prepare("SELECT payload FROM transfers ORDER BY rowid");
  ASSERT_TRUE(rows);
  for (Job expected : jobs) {
    ASSERT_TRUE(*rows->step());
    const auto read = stored_transfer_from_json(rows->text(0));
    ASSERT_TRUE(read) << read.error().message() << "\n" << rows->text(0);
    // Only the running job may change, and only in its status; the other three must equal what was
    // stored.
    if (expected.transfer.status == TransferStatus::Running)
      expected.transfer.status = TransferStatus::Paused;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(*stored_transfer_to_json(*read), rows->text(0)) << "the repair kept the key order";
  }
}

TEST(TransferRecords, DropNoticeNamesTheLastComponent) {
  const Uuid ticket = Uuid::new_v4();
  // A trailing slash or "/." is ignored, and a path that ends in the root or in ".." gives an
  // empty name. Invalid bytes become U+FFFD: the cut-off sequence F0 9F 98 is a valid beginning
  // and gives one, while ED cannot be followed by A0, so ED A0 80 gives three. The valid E2 82 AC
  // is kept.
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"/home/ada/Holiday photos", "Holiday photos"},
      {"/home/ada/Holiday photos/", "Holiday photos"},
      {"/home/ada/report.pdf", "report.pdf"},
      {"/home/ada/./notes.md/.", "notes.md"},
      {"relative/name", "name"},
      {"/home/ada/caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
      {"/home/ada/\xF0\x9F\x98", "\xEF\xBF\xBD"},  // a cut-off four-byte sequence
      {"/home/ada/\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a UTF-16 surrogate
      {"/home/ada/\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"/", ""},
      {"/home/..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const DropNotice notice = drop_notice_for(ticket, c.path);
    EXPECT_EQ(notice.name, c.name) << c.path;
    EXPECT_EQ(notice.ticket, ticket);
  }
}

// `share` takes its `source` by the page boundary's rule: a fault of the reader rejects the
// invocation before the command runs.
TEST(TransferRecords, ShareSourceArgument) {
  // The kind is known but its ticket is missing, so the reader's own message must appear after the
  // prefix that names the argument and the command.
  const auto body = json::parse_json_value(std::string_view(R"({"source":{"kind":"dropped"}})"));
  ASSERT_TRUE(body);
  const auto source = json::take_arg<ShareSource>({"share", &*body}, "source");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(),
            "invalid args `source` for command `share`: missing field `ticket`");

  // The source may also be an array with the kind as its first element; a folder needs nothing
  // after it.
  const auto ok = json::parse_json_value(std::string_view(R"({"source":["folder"]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::take_arg<ShareSource>({"share", &*ok}, "source"), ShareSource(ShareFolder{}));
}

}  // namespace
}  // namespace pelnix::records
