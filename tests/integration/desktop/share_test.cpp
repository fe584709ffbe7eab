// Sharing and saving through the dispatcher against the stand-in service: the pickers and the
// drop slot in front of share, the save dialog in front of save_attachment, their texts and
// checks, special files that must not hang a command, and the bytes arriving intact.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/json/uuid_text.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/util/sha256.hpp"
#include "desktop/state/session.hpp"
#include "desktop/state/window_events.hpp"
#include "desktop_harness.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used wherever a value is spliced into the hand-written JSON below. The surrounding literals
// carry no quotes of their own, so adding some there would quote the value twice.
std::string q(std::string_view s) {
  return json_str(s);
}
// Dereferences both lookups unchecked, so the key must be present and hold a string. Where a value
// may be null, as with "text" or "attachment", the caller tests it first.
std::string str(const json::Value& v, std::string_view key) {
  return *v.find(key)->as_string();
}
// Same precondition as str(). The result is unsigned, which is why signed sequence numbers are
// cast before they are compared with it.
std::uint64_t num(const json::Value& v, std::string_view key) {
  return *v.find(key)->as_unsigned();
}

// Lets a test compare a whole "transfers" answer at once, which also shows that it is an array and
// not null.
json::Value empty_list() {
  return json::parse_json_value(std::string_view("[]")).value();
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed at the end of the statement and the bytes are on disk before a picker or drop
// names the path.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Polls on the calling thread every 20 ms and gives up after about 30 s with false. The condition
// is tested before the deadline, so a slow final check that succeeds still counts.
bool wait_until(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One signed-in user with a private data directory. `dir` is declared before `app` so that the
// application is destroyed first, while its directory still exists. `app` is null until the
// fixture's sign_in() fills it.
struct Account {
  DataDir dir;
  std::unique_ptr<App> app;

  // The raw answer, for tests that look at success, JSON or message themselves. ok() and fails()
  // add an expectation on the outcome.
  Answer call(const std::string& name, const std::string& args = "{}") {
    return app->call(name, args);
  }
  // A failed command is recorded with its arguments and the test goes on with a default value, so
  // a lookup chained onto the result relies on the command having succeeded.
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    auto a = app->call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.json;
    return a.ok ? a.value() : json::Value();
  }
  // Expects a refusal and hands back its message, so the caller can compare the text in one
  // expression.
  std::string fails(const std::string& name, const std::string& args = "{}") {
    auto a = app->call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args << ": " << a.json;
    return a.message();
  }
  // Runs require_client on the application's executor and blocks until it finishes. The result is
  // unwrapped without a check, so call this while the account is signed in; transfers_dir() and
  // transfer_files() inherit that condition.
  session::ChatClientRef client() {
    return runtime::testing::run_sync(app->rt().executor(), desktop::require_client(app->desktop()))
        .value();
  }
  fs::path transfers_dir() { return client()->transfers_dir; }
  // Bare names in whatever order the directory yields them. Staged uploads and partial downloads
  // live here, so an empty result means that no command left one behind.
  std::vector<std::string> transfer_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(transfers_dir()))
      out.push_back(e.path().filename().string());
    return out;
  }
  // Until no transfer of the account runs; the listing then.
  json::Value settled() {
    // Overwritten by each poll, so what is returned is the listing that ended the wait. Paused,
    // failed and complete all count as settled; only "running" keeps the loop going. On a timeout
    // the failure is recorded and the last listing is still returned.
    json::Value listed;
    EXPECT_TRUE(wait_until([&] {
      listed = ok("transfers");
      for (const auto& t : *listed.as_array())
        if (str(t, "status") == "running") return false;
      return true;
    }));
    return listed;
  }
};

// Alice and Bob, each in an own application, signed in to one seeded service and sharing the
// conversation picked in SetUp(). Tests put the files to be shared under `items` and let Bob save
// into his own data directory.
class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    sign_in(alice, "alice");
    sign_in(bob, "bob");
    // Kept in a variable because the loop below walks pointers into it; a temporary would be gone
    // before the first pass.
    const json::Value state = alice.ok("sync");
    // A missing title and a null one are treated alike. If several conversations match, the last
    // one is used.
    for (const auto& c : *state.find("directory")->find("conversations")->as_array())
      if (c.find("title") == nullptr || c.find("title")->is_null())
        conversation = str(c, "id");  // the direct one
    ASSERT_FALSE(conversation.empty());
    // Bob needs the directory in his own client too, since some tests have him share into this
    // conversation.
    bob.ok("sync");
    // Made up front because mkfifo, unlike write_file, does not create parent folders.
    fs::create_directories(items);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(items, ec);
  }

  // Builds a fresh application on the account's directory and logs in without registering, so the
  // handle must be one that the seeded service already knows.
  void sign_in(Account& a, const std::string& handle) {
    a.app = std::make_unique<App>(a.dir.path);
    auto in =
        a.call("login", "{\"server\":" + q(service.url()) + ",\"handle\":" + q(handle) +
                            ",\"password\":" + q("pelnix-" + handle) + ",\"register\":false}");
    ASSERT_TRUE(in.ok) << in.json;
  }

  // `source` is spliced in as raw JSON, so the caller passes a complete object, whereas the
  // conversation id is quoted here. An empty `chat` selects the fixture's conversation.
  std::string share_args(std::string_view source, std::string chat = {}) {
    return "{\"conversation\":" + q(chat.empty() ? conversation : chat) +
           ",\"source\":" + std::string(source) + "}";
  }
  // The dialog's answer has to be queued before the command runs, because "share" opens the picker
  // while it is being handled. A nullopt choice is the user cancelling.
  Answer share_picked(Account& a, std::optional<std::string> choice, bool folder = false) {
    a.app->windows().script_dialog(std::move(choice));
    return a.call("share", share_args(folder ? R"({"kind":"folder"})" : R"({"kind":"file"})"));
  }
  // Drops `path` on `a`'s main window; the ticket of the "attachment-drop" event.
  std::string drop(Account& a, const fs::path& path) {
    // The drop is given as a list of paths, here with one element. The ticket is then read from
    // the slot itself, which must be filled at that point, and copied to a string before the lock
    // is released at the end of the statement.
    const fs::path one[] = {path};
    desktop::handle_drop(a.app->desktop(), a.app->windows(), one);
    return a.app->desktop().dropped_item.lock()->value().ticket.to_string();
  }
  Answer share_dropped(Account& a, const std::string& ticket) {
    return a.call("share", share_args("{\"kind\":\"dropped\",\"ticket\":" + q(ticket) + "}"));
  }
  // Bob's copy of the message carrying attachment `id`, after a sync.
  json::Value bob_message(const std::string& id) {
    // The sync comes first, so tests also call this purely to make an attachment known to Bob
    // before he saves it.
    bob.ok("sync");
    auto page = bob.ok("messages", "{\"conversation\":" + q(conversation) + "}");
    // A plain text message may carry a null attachment, so as_object() is tested before the id is
    // read. Without a match the failure is recorded and a default value is returned.
    for (const auto& m : *page.find("items")->as_array())
      if (const auto* a = m.find("attachment"); a && a->as_object() && str(*a, "id") == id)
        return m;
    ADD_FAILURE() << "no message carries " << id;
    return {};
  }
  // `before` runs while the scripted dialog is open, ahead of its answer, so a test can change the
  // state between the command's first checks and the user's choice.
  Answer save(Account& a, const std::string& id, std::optional<std::string> choice,
              std::function<void()> before = {}) {
    a.app->windows().script_dialog(std::move(choice), std::move(before));
    return a.call("save_attachment", "{\"id\":" + q(id) + "}");
  }
  // Alice shares `content` as a file and waits for the upload.
  std::string shared_file(std::string_view content, const std::string& name = "report.txt") {
    // The upload is waited for because Bob can fetch the chunks only once they have reached the
    // service. A refused share gives an empty id.
    write_file(items / name, content);
    auto shared = share_picked(alice, (items / name).string());
    EXPECT_TRUE(shared.ok) << shared.json;
    alice.settled();
    return shared.ok ? str(*shared.value().find("attachment"), "id") : std::string();
  }
  // Alice shares `content` under `name` through her worker, from a staged copy made here, so
  // that the name need not be one this file system can hold; the attachment's id.
  std::string shared_as(const std::string& name, std::string_view content) {
    // Imitates an upload that was staged and then paused: the record gets a size and hash computed
    // from `content`, the same bytes go where the worker looks for the upload's part file, and
    // "resume_transfer" does the rest. No path on disk is built from `name` here.
    session::ChatClientRef c = alice.client();
    records::StoredTransfer r;
    r.transfer.attachment = {Uuid::new_v4(), name, records::AttachmentKind::File, content.size(),
                             sha256_hex(content)};
    r.transfer.conversation_id = json::parse_uuid_text(conversation).value();
    r.transfer.status = records::TransferStatus::Paused;
    const std::string id = r.transfer.attachment.id.to_string();
    // The part file and the record must both be in place before the resume, which continues from
    // them. The path depends on the attachment id and the direction, not on the name.
    write_file(
        transfer::transfer_part_path(*c, {r.transfer.attachment.id, records::Direction::Upload}),
        content);
    auto saved = runtime::testing::run_sync(alice.app->rt().executor(),
                                            transfer::save_transfer_progress(*c, r));
    EXPECT_TRUE(saved) << saved.error().describe();
    EXPECT_TRUE(
        alice.call("resume_transfer", "{\"id\":" + q(id) + ",\"direction\":\"upload\"}").ok);
    alice.settled();
    return id;
  }
  // `count` paused uploads of `who`, straight into the table.
  void fill_pending(std::size_t count, Account* who = nullptr) {
    // Each record gets a new id, so `count` calls add `count` separate entries. No part file is
    // written, so transfer_files() stays empty, and the paused status means settled() does not
    // wait for them.
    Account& a = who ? *who : alice;
    session::ChatClientRef c = a.client();
    for (std::size_t i = 0; i < count; ++i) {
      records::StoredTransfer r;
      r.transfer.attachment = {Uuid::new_v4(), "x.bin", records::AttachmentKind::File, 1,
                               std::string(64, 'a')};
      r.transfer.conversation_id = json::parse_uuid_text(conversation).value();
      r.transfer.status = records::TransferStatus::Paused;
      auto saved = runtime::testing::run_sync(a.app->rt().executor(),
                                              transfer::save_transfer_progress(*c, r));
      ASSERT_TRUE(saved) << saved.error().describe();
    }
  }

  // Declared before the accounts so that it outlives them: members are destroyed in reverse order,
  // and both applications are gone before the service they talk to.
  FakeService service{{.seed_demo = true}};
  Account alice, bob;
  std::string conversation;
  // The random suffix keeps tests that run at the same time from sharing or deleting one another's
  // files.
  const fs::path items =
      fs::temp_directory_path() / ("pelnix-share-items-" + random_alphanumeric(8));
};

TEST_F(Sharing, AFileAndAFolderByPickerAndByDropReachTheOtherAccountIntact) {
  // 3,145,745 bytes. With chunks of 1,048,576 bytes that is three full ones and a last one of 17,
  // so both the full and the short case are covered.
  const std::string text(3 * 1024 * 1024 + 17, 'r');
  write_file(items / "report.txt", text);
  write_file(items / "Notes" / "a" / "x.txt", "inside");
  // An empty folder has no file to imply it, so the archive must name it explicitly; the "empty/"
  // check below looks for that.
  fs::create_directories(items / "Notes" / "empty");

  auto file = share_picked(alice, (items / "report.txt").string());
  ASSERT_TRUE(file.ok) << file.json;
  auto view = file.value();
  EXPECT_EQ(str(view, "direction"), "upload");
  // The answer describes the transfer as it was recorded, before any byte has been counted, and
  // not its outcome.
  EXPECT_EQ(num(view, "received"), 0u);
  EXPECT_TRUE(view.find("error")->is_null());
  EXPECT_EQ(str(*view.find("sharer"), "handle"), "alice");
  EXPECT_EQ(str(*view.find("attachment"), "name"), "report.txt");
  EXPECT_EQ(num(*view.find("attachment"), "size"), text.size());

  // The folder goes through the drop slot, which opens no dialog. That is why exactly one dialog,
  // the file picker's, is expected below although two items were shared.
  auto folder = share_dropped(alice, drop(alice, items / "Notes"));
  ASSERT_TRUE(folder.ok) << folder.json;
  EXPECT_EQ(str(*folder.value().find("attachment"), "name"), "Notes.zip");
  EXPECT_EQ(str(*folder.value().find("attachment"), "kind"), "folder");
  auto dialogs = alice.app->windows().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(std::tie(dialogs[0].kind, dialogs[0].title, dialogs[0].owner),
            std::make_tuple(shell::FileDialogKind::OpenFile, std::string("Share a file"),
                            std::string("main")));
  // Both uploads must be complete before Bob starts. The listing is kept in a variable because the
  // loop refers into it.
  const json::Value alice_listed = alice.settled();
  for (const auto& t : *alice_listed.as_array())
    EXPECT_EQ(str(t, "status"), "complete") << json::write_json_value(t);

  const fs::path saved = bob.dir.path / "saved";
  fs::create_directories(saved);
  for (const auto& [shared, name] :
       {std::pair{file.value(), "report.txt"}, std::pair{folder.value(), "Notes.zip"}}) {
    const std::string id = str(*shared.find("attachment"), "id");
    // Called for its sync and its check that the message arrived; the result is not needed.
    bob_message(id);
    auto started = save(bob, id, (saved / name).string());
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(str(started.value(), "direction"), "download");
    EXPECT_EQ(str(*started.value().find("sharer"), "handle"), "alice");
    // The newest dialog belongs to the save just made, since Bob's earlier ones stay in the list.
    const auto shown = bob.app->windows().dialogs().back();
    EXPECT_EQ(std::tie(shown.kind, shown.title, shown.proposed_name),
              std::make_tuple(shell::FileDialogKind::Save, std::string("Save attachment"),
                              std::string(name)));
  }
  const json::Value bob_listed = bob.settled();
  for (const auto& t : *bob_listed.as_array())
    EXPECT_EQ(str(t, "status"), "complete") << json::write_json_value(t);
  EXPECT_EQ(read_text(saved / "report.txt"), text);
  // The archive holds the folder's entries, as an independent reader lists them.
  const std::string zip = read_text(saved / "Notes.zip");
  // The signature that opens a ZIP local file header. The length is passed so that exactly these
  // four bytes are compared.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // ZIP stores entry names uncompressed, so a search of the raw bytes finds them. The slash at the
  // end of "empty/" is how the format marks a directory.
  EXPECT_NE(zip.find("a/x.txt"), std::string::npos);
  EXPECT_NE(zip.find("empty/"), std::string::npos);
  // Completed transfers leave neither the staged copy on the sender's side nor the partial file on
  // the receiver's.
  EXPECT_TRUE(alice.transfer_files().empty());
  EXPECT_TRUE(bob.transfer_files().empty());
}

TEST_F(Sharing, PickerAnswersAndTheirTexts) {
  write_file(items / "a.txt", "a");
  // Cancelled: null, nothing recorded, nothing staged.
  auto cancelled = share_picked(alice, std::nullopt, true);
  ASSERT_TRUE(cancelled.ok) << cancelled.json;
  // Cancelling is a successful answer holding JSON null, not an error, so the two can be told
  // apart.
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_EQ(alice.app->windows().dialogs().back().kind, shell::FileDialogKind::OpenFolder);
  EXPECT_EQ(alice.app->windows().dialogs().back().title, "Share a folder");

  // A picker can return a URL instead of a path. It is refused before anything is staged, as the
  // empty listing further down confirms.
  EXPECT_EQ(share_picked(alice, "sftp://host/a.txt").message(), "Choose a local file or folder");
  // The picker has been shown before a conversation is found missing; nothing is staged.
  alice.app->windows().script_dialog((items / "a.txt").string());
  // A random id names no conversation Alice has. The file itself is valid, so the conversation is
  // the sole reason for the refusal.
  EXPECT_EQ(alice.fails("share", share_args(R"({"kind":"file"})", Uuid::new_v4().to_string())),
            "Select an available conversation before sharing");
  // An unknown kind is rejected with a message that names the "source" field; just that fragment
  // is checked.
  EXPECT_NE(alice.fails("share", share_args(R"({"kind":"sideways"})")).find("source"),
            std::string::npos);
  // Covers the cancelled, refused and malformed shares above together.
  EXPECT_EQ(alice.ok("transfers"), empty_list());
  EXPECT_TRUE(alice.transfer_files().empty());

  // With eight unfinished transfers a ninth share is refused and writes nothing.
  fill_pending(8);
  // The eight records were stored without part files, so a file in the directory afterwards could
  // only come from this refused share.
  EXPECT_EQ(share_picked(alice, (items / "a.txt").string()).message(),
            "Finish or discard a transfer first (8 pending maximum)");
  EXPECT_TRUE(alice.transfer_files().empty());
}

TEST_F(Sharing, TheDropSlotIsTakenOnlyByItsTicket) {
  write_file(items / "a.txt", "a");
  const std::string ticket = drop(alice, items / "a.txt");
  // A wrong ticket is refused without emptying the slot, so the real one still works below. The
  // second use of the real ticket then gets the same text, because the first use took the item
  // out.
  EXPECT_EQ(share_dropped(alice, Uuid::new_v4().to_string()).message(),
            "Drop the item again to share it");
  EXPECT_TRUE(alice.app->desktop().dropped_item.lock()->has_value());
  EXPECT_TRUE(share_dropped(alice, ticket).ok);
  EXPECT_EQ(share_dropped(alice, ticket).message(), "Drop the item again to share it");

  // An item deleted before the share fails at staging, and the slot is empty afterwards.
  write_file(items / "gone.txt", "g");
  const std::string gone = drop(alice, items / "gone.txt");
  // The slot holds a path and not the contents, so the deletion goes unnoticed until the share
  // reads the file.
  fs::remove(items / "gone.txt");
  EXPECT_EQ(share_dropped(alice, gone).message(), "Could not read the selected item");
  EXPECT_FALSE(alice.app->desktop().dropped_item.lock()->has_value());

  // Nobody signed in: the slot is not looked at.
  const std::string kept = drop(alice, items / "a.txt");
  // The slot is filled by hand after the logout, so it holds an item regardless of what signing
  // out does to it. The ticket is valid, which leaves the missing sign-in as the reason for the
  // refusal.
  EXPECT_TRUE(alice.ok("logout").is_null());
  *alice.app->desktop().dropped_item.lock() =
      desktop::DroppedItem{json::parse_uuid_text(kept).value(), items / "a.txt"};
  EXPECT_EQ(share_dropped(alice, kept).message(), "Sign in to continue");
  // The item is still there, so the sign-in check came before the slot was taken.
  EXPECT_TRUE(alice.app->desktop().dropped_item.lock()->has_value());
}

TEST_F(Sharing, SpecialFilesAnswerAtOnceAndLeaveLaterSharesWorking) {
  // A pipe that nobody writes to: a plain open for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((items / "pipe").c_str(), 0600), 0);
  write_file(items / "Folder" / "ok.txt", "ok");
  // Has to follow the write above, which creates the folder the pipe is placed in.
  ASSERT_EQ(::mkfifo((items / "Folder" / "pipe").c_str(), 0600), 0);
  write_file(items / "a.txt", "a");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(share_picked(alice, (items / "pipe").string()).message(),
            "Could not read the selected item");
  EXPECT_EQ(share_dropped(alice, drop(alice, items / "pipe")).message(),
            "Could not read the selected item");
  // One unreadable entry fails the whole folder, although ok.txt next to it could be read. The
  // text differs from that for a single item.
  EXPECT_EQ(share_picked(alice, (items / "Folder").string(), true).message(),
            "Could not read a folder entry");
  // A device that opens without waiting but has no end, so reading it to the end would not finish
  // either.
  EXPECT_EQ(share_picked(alice, "/dev/zero").message(), "Could not read the selected item");
  // A blocking open of the pipe would never return; the bound only has to tell that from a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(alice.transfer_files().empty());
  // An ordinary share after the refusals shows that none of them left a worker stuck.
  auto later = share_picked(alice, (items / "a.txt").string());
  EXPECT_TRUE(later.ok) << later.json;
  alice.settled();  // no request is left in flight when the application goes
}

TEST_F(Sharing, SaveDialogAnswersAndDestinationChecks) {
  const std::string id = shared_file("hello, bob");
  bob_message(id);
  const fs::path saved = bob.dir.path / "saved";
  fs::create_directories(saved / "folder");
  write_file(saved / "taken.txt", "mine");
  // The link's target does not exist, so a check that follows links would report the name as free.
  // The cases below expect it to count as taken.
  fs::create_symlink(saved / "nowhere", saved / "link");

  // Bob has no message with this id, so no dialog answer is scripted for the call.
  EXPECT_EQ(bob.fails("save_attachment", "{\"id\":" + q(Uuid::new_v4().to_string()) + "}"),
            "This attachment is unavailable");
  auto cancelled = save(bob, id, std::nullopt);
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  struct Case {
    std::string choice;
    std::string error;
  };
  // "/" and a path ending in ".." name no file to create. The taken file, the folder and the
  // dangling link all occupy the name. The byte 0xFF cannot occur in UTF-8, and the dot after it
  // ends the hex escape.
  const std::vector<Case> cases = {
      {"smb://server/share/report.txt", "Choose a local save location"},
      {"/", "Choose an absolute save path"},
      {(saved / "..").string(), "Choose an absolute save path"},
      {(saved / "taken.txt").string(), "That file already exists. Choose another filename."},
      {(saved / "folder").string(), "That file already exists. Choose another filename."},
      {(saved / "link").string(), "That file already exists. Choose another filename."},
      {(saved / "not-utf8-\xff.txt").string(), "path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(bob, id, c.choice).message(), c.error) << c.choice;
  }
  // Nothing was recorded, and the file in the way is untouched.
  EXPECT_EQ(bob.ok("transfers"), empty_list());
  EXPECT_EQ(read_text(saved / "taken.txt"), "mine");

  // The message hidden while the dialog is open.
  auto message = bob_message(id);
  // The attachment is available when the command starts and gone when the path comes back, so the
  // refusal shows that availability is checked again after the dialog. The answer is the same as
  // for an unknown id, and no file is created.
  auto hidden = save(bob, id, (saved / "late.txt").string(), [&] {
    bob.ok("hide_message", "{\"conversation\":" + q(conversation) +
                               ",\"seq\":" + std::to_string(num(message, "seq")) + "}");
  });
  EXPECT_EQ(hidden.message(), "This attachment is unavailable");
  EXPECT_FALSE(fs::exists(saved / "late.txt"));
}

// A message whose attachment name the client refuses, as a service that accepts the name serves
// it: the pass stores it and the message after it, bob sees it, and saving it is refused with the
// name's text before any dialog opens.
TEST_F(Sharing, AnAttachmentNameTheClientRefusesStaysVisibleButIsNotSaved) {
  // The made-up messages take the next two numbers, after + 1 and after + 2, so they follow
  // everything Bob already holds.
  const std::int64_t after = static_cast<std::int64_t>(num(bob.ok("sync"), "last_seq"));
  const records::User sender = alice.client()->account;
  const std::string id = Uuid::new_v4().to_string();
  // `content` is a run of raw JSON members, so one helper builds both the attachment message and
  // the text message.
  auto message = [&](std::int64_t seq, const std::string& content) {
    return "{\"seq\":" + std::to_string(seq) + ",\"conversation_id\":" + q(conversation) +
           ",\"sender\":{\"id\":" + q(sender.id.to_string()) +
           ",\"handle\":\"alice\"},\"created_at\":1," + content + "}";
  };
  const std::string page =
      "{\"directory\":{\"contacts\":[],\"conversations\":[]},\"messages\":[" +
      message(after + 1, "\"text\":null,\"attachment\":{\"id\":" + q(id) +
                             ",\"name\":\"CONIN$\",\"kind\":\"file\",\"size\":5,\"sha256\":" +
                             q(std::string(64, 'a')) + "}") +
      "," + message(after + 2, "\"text\":\"after it\"") + "]}";
  // A "status" fault with code 200 serves the hand-built page as a normal answer to Bob's sync.
  service.add_fault(R"({"path":"/v1/sync","method":"GET","kind":"status","status":200,"json":)" +
                    page + "}");
  auto synced = bob.call("sync");
  ASSERT_TRUE(synced.ok) << synced.json;
  // Reaching after + 2 means the refused name did not stop the pass at the message that carries
  // it.
  EXPECT_EQ(num(synced.value(), "last_seq"), static_cast<std::uint64_t>(after + 2));

  auto listed = bob.ok("messages", "{\"conversation\":" + q(conversation) + "}");
  std::vector<std::string> seen;
  for (const auto& m : *listed.find("items")->as_array()) {
    // Skips the messages that were there before the made-up page.
    if (num(m, "seq") <= static_cast<std::uint64_t>(after)) continue;
    const json::Value* a = m.find("attachment");
    // The attachment message has a null text, which str() could not read, so it is represented by
    // its name and the other by its text.
    seen.push_back(a && a->as_object() ? str(*a, "name") : str(m, "text"));
  }
  // Makes the comparison independent of the listing's order. Uppercase sorts before lowercase, so
  // "CONIN$" comes first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"CONIN$", "after it"}));

  const std::size_t dialogs = bob.app->windows().dialogs().size();
  EXPECT_EQ(bob.fails("save_attachment", "{\"id\":" + q(id) + "}"),
            "The attachment needs a Windows-compatible filename");
  // An unchanged count shows that the name was refused before the user was asked for a place.
  EXPECT_EQ(bob.app->windows().dialogs().size(), dialogs);
}

// The name the save dialog proposes can be saved as it stands and reads as it is: no
// bidirectional controls, at most 255 bytes, cut between characters with the extension kept.
// The attachment keeps the name it was sent with.
TEST_F(Sharing, TheSaveDialogProposesANameThatReadsAsItIsAndCanBeSaved) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* label;
    std::string sent;
    std::string proposed;  // empty: none, the user types one
  };
  // The limit is in bytes. For two-byte characters with ".txt", 125 × 2 + 4 = 254 fits and one
  // more gives 256. For four-byte ones, 63 × 4 = 252 fits and 64 would be 256. In "notes." plus
  // 130 characters the extension alone exceeds 255 bytes, so the end is cut instead: 6 + 124 × 2 =
  // 254.
  const std::vector<Case> cases = {
      {"a plain name", "report.txt", "report.txt"},
      {"a right-to-left override", "\u202etxt.exe", "txt.exe"},
      {"every bidirectional control",
       "a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069j\u200ek\u200fl\u061cm.pdf",
       "abcdefghijklm.pdf"},
      {"404 bytes of two-byte characters", repeat("\u00e9", 200) + ".txt",
       repeat("\u00e9", 125) + ".txt"},
      {"508 bytes of four-byte characters", repeat("\U0001F600", 127), repeat("\U0001F600", 63)},
      {"an extension too long to keep", "notes." + repeat("\u00e9", 130),
       "notes." + repeat("\u00e9", 124)},
      {"nothing but a control", "\u202e", ""},
  };
  const fs::path saved = bob.dir.path / "saved";
  fs::create_directories(saved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Different bytes for each case, so a file left by an earlier case could not pass for this
    // one.
    const std::string content = std::string("content of ") + c.label;
    const std::string id = shared_as(c.sent, content);
    // The name reaches Bob unaltered; cleaning and cutting apply to the dialog's proposal alone.
    EXPECT_EQ(str(*bob_message(id).find("attachment"), "name"), c.sent);
    // Saves under the proposed name itself, which proves that the file system accepts it. Where
    // nothing is proposed, a typed name takes its place.
    const fs::path destination =
        saved / (c.proposed.empty() ? std::string("named.txt") : c.proposed);
    auto started = save(bob, id, destination.string());
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(bob.app->windows().dialogs().back().proposed_name, c.proposed);
    EXPECT_LE(c.proposed.size(), 255u);
    bob.settled();
    EXPECT_EQ(read_text(destination), content);
    EXPECT_EQ(str(*started.value().find("attachment"), "name"), c.sent);
  }
}

TEST_F(Sharing, SavingAgainRepointsAnUnfinishedDownloadAndRepeatsAFinishedOne) {
  // 2,097,157 bytes, so the chunks start at 0, 1,048,576 and 2,097,152, the last being 5 bytes
  // long.
  const std::string content(2 * 1024 * 1024 + 5, 'd');
  const std::string id = shared_file(content);
  bob_message(id);
  const fs::path saved = bob.dir.path / "saved";
  fs::create_directories(saved);

  // The second chunk is held back, so the download is running when it is saved again.
  service.add_fault(
      R"({"path_prefix":"/v1/files/)" + id +
      R"(/chunks/1048576","method":"GET","kind":"status","status":503,"delay_ms":1500})");
  auto first = save(bob, id, (saved / "one.txt").string());
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(str(first.value(), "status"), "running");
  // The held-back chunk leaves 1.5 s in which the download is still running. A running transfer
  // keeps its destination, so the second save is refused.
  EXPECT_EQ(save(bob, id, (saved / "two.txt").string()).message(),
            "Pause this transfer before choosing another filename");
  auto failed = bob.settled();
  // Still one record: the refused save did not add another.
  ASSERT_EQ(failed.as_array()->size(), 1u);
  EXPECT_EQ(str(failed.as_array()->at(0), "status"), "failed");
  // The first chunk arrived whole and is kept; the failed second one adds nothing.
  EXPECT_EQ(num(failed.as_array()->at(0), "received"), 1024u * 1024u);

  // Unfinished: the same record, pointed at the new place, continues from its partial file.
  service.clear_requests();
  auto again = save(bob, id, (saved / "two.txt").string());
  ASSERT_TRUE(again.ok) << again.json;
  auto done = bob.settled();
  ASSERT_EQ(done.as_array()->size(), 1u);
  EXPECT_EQ(str(done.as_array()->at(0), "status"), "complete");
  EXPECT_EQ(read_text(saved / "two.txt"), content);
  EXPECT_FALSE(fs::exists(saved / "one.txt"));
  // Any request for the first chunk would mean that the download started over instead of
  // continuing at 1,048,576, so each one found is reported as a failure.
  for (const auto& r : service.requests("/v1/files/" + id + "/chunks/0", "GET"))
    ADD_FAILURE() << r.path;

  // Finished: saving again downloads it afresh; the earlier file stays where it is.
  auto fresh = save(bob, id, (saved / "three.txt").string());
  ASSERT_TRUE(fresh.ok) << fresh.json;
  // Starting from zero tells a new download from the continued one, whose count had stood at
  // 1,048,576.
  EXPECT_EQ(num(fresh.value(), "received"), 0u);
  bob.settled();
  EXPECT_EQ(read_text(saved / "three.txt"), content);
  EXPECT_EQ(read_text(saved / "two.txt"), content);
}

TEST_F(Sharing, TheEighthUnfinishedTransferBlocksOnlyNewDownloads) {
  const std::string first = shared_file("first", "first.txt");
  const std::string second = shared_file("second", "second.txt");
  // One sync brings both messages, so looking up the second is enough for Bob to save either.
  bob_message(second);
  const fs::path saved = bob.dir.path / "saved";
  fs::create_directories(saved);
  // The first download fails at once and stays unfinished; seven more make eight.
  service.add_fault(R"({"path_prefix":"/v1/files/)" + first +
                    R"(/chunks/","method":"GET","kind":"status","status":503})");
  ASSERT_TRUE(save(bob, first, (saved / "first.txt").string()).ok);
  // Wait for the failure here, so that the first download is an unfinished record and no longer a
  // running one when it is saved again.
  bob.settled();
  fill_pending(7, &bob);
  // The failed download and the seven paused uploads make eight, so the limit counts both
  // directions together. This attachment has no record yet and would be the ninth.
  EXPECT_EQ(save(bob, second, (saved / "second.txt").string()).message(),
            "Finish or discard a transfer first (8 pending maximum)");
  // The first attachment already has a record among the eight. Saving it again reuses that record,
  // so the limit does not apply and the download completes.
  auto again = save(bob, first, (saved / "first-again.txt").string());
  ASSERT_TRUE(again.ok) << again.json;
  bob.settled();
  EXPECT_EQ(read_text(saved / "first-again.txt"), "first");
  EXPECT_FALSE(fs::exists(saved / "second.txt"));
}

TEST_F(Sharing, WithTwoTransfersRunningNewOnesAreLeftPaused) {
  const std::string id = shared_file("for bob");
  bob_message(id);
  write_file(items / "one.txt", "1");
  write_file(items / "two.txt", "2");
  write_file(items / "three.txt", "3");
  // Bob's first two uploads wait for the service's answer to their start.
  service.add_fault(
      R"({"path_prefix":"/v1/conversations/","method":"POST","handle":"bob","kind":"status","status":503,"delay_ms":3000,"times":2})");
  for (const char* name : {"one.txt", "two.txt"}) {
    bob.app->windows().script_dialog((items / name).string());
    auto running = bob.call("share", share_args(R"({"kind":"file"})"));
    ASSERT_TRUE(running.ok) << running.json;
    // The service holds each start for 3 s, which keeps both uploads running while the third share
    // and the save below are made.
    EXPECT_EQ(str(running.value(), "status"), "running");
  }
  bob.app->windows().script_dialog((items / "three.txt").string());
  auto shared = bob.call("share", share_args(R"({"kind":"file"})"));
  ASSERT_TRUE(shared.ok) << shared.json;
  // Over the running limit a share is still accepted and staged, merely not started, unlike the
  // pending limit, which refuses it.
  EXPECT_EQ(str(shared.value(), "status"), "paused");
  auto saved = save(bob, id, (bob.dir.path / "for-bob.txt").string());
  ASSERT_TRUE(saved.ok) << saved.json;
  // The two running transfers are uploads and this is a download, so both directions count towards
  // the same limit.
  EXPECT_EQ(str(saved.value(), "status"), "paused");
  EXPECT_EQ(num(saved.value(), "received"), 0u);
  bob.settled();  // no request is left in flight when the application goes
}

}  // namespace
}  // namespace pelnix::testing

namespace pelnix::testing {
namespace {

// Signing out while an upload's chunk is on its way does not wait for the service's answer: the
// chunk is abandoned, and after the next sign-in the transfer reads paused where its last whole
// chunk left it, and finishes from there.
TEST_F(Sharing, SigningOutDoesNotWaitForAChunkUnderWay) {
  // 2,500,000 bytes make chunks of 1,048,576, 1,048,576 and 402,848, so the delayed second chunk
  // is neither the first nor the last.
  const std::string content(2'500'000, 'z');
  write_file(items / "big.bin", content);
  // The second chunk's answer would take a minute.
  service.add_fault(
      R"({"path_regex":"/v1/files/[^/]+/chunks/1048576","method":"PUT","kind":"pass","delay_ms":60000})");
  auto shared = share_picked(alice, (items / "big.bin").string());
  ASSERT_TRUE(shared.ok) << shared.json;
  const std::string id = str(*shared.value().find("attachment"), "id");
  // Signing out any earlier might catch the first chunk instead. A request for the second one
  // shows that the first is done, which the "received" value below depends on.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : service.requests({}, "PUT"))
      if (r.path.ends_with("/chunks/1048576")) return true;
    return false;
  }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(alice.call("logout").json, "null");
  const auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty(
      "logout_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Far below the 60 s delay, so waiting for the answer would fail this, while a slow machine has
  // room to spare.
  EXPECT_LT(took, 10s);

  ASSERT_TRUE(
      alice
          .call("login", "{\"server\":" + q(service.url()) +
                             R"(,"handle":"alice","password":"pelnix-alice","register":false})")
          .ok);
  // Read once without settled(), because the transfer must already be paused right after the
  // sign-in and not become so later.
  const json::Value listed = alice.ok("transfers");
  ASSERT_EQ(listed.as_array()->size(), 1u);
  const json::Value& t = listed.as_array()->front();
  EXPECT_EQ(str(t, "status"), "paused");
  // Just the first chunk counts. Whatever was sent of the second is discarded and has to be sent
  // again.
  EXPECT_EQ(num(t, "received"), 1'048'576u);
  // Must come before the resume: if the second chunk were delayed by a minute again, settled()
  // would give up after 30 s.
  service.clear_faults();
  ASSERT_TRUE(alice.call("resume_transfer", "{\"id\":" + q(id) + ",\"direction\":\"upload\"}").ok);
  EXPECT_EQ(str(alice.settled().as_array()->front(), "status"), "complete");
}

}  // namespace
}  // namespace pelnix::testing
