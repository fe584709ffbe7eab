// Signing in, registering, restoring a saved sign-in and signing out, through the dispatcher
// against the stand-in service.

#include "desktop/state/session.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/client/saved_sign_in.hpp"
#include "core/images/thumbnail.hpp"
#include "core/runtime/task.hpp"
#include "core/store/history_schema.hpp"
#include "core/util/base64.hpp"
#include "desktop_harness.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;

// Runs the desktop app's commands against a fake service and checks three things: the JSON answer,
// the requests the service saw, and the files left in the data directory. A typical test makes a
// data directory, builds an App over it and sends commands by name with their arguments as JSON
// text. Destroying that App and building another over the same directory stands for a restart, so
// what the second one knows comes from disk or from the service. A few tests go below the
// commands, to the backend's own state or to the functions that load and save the sign-in file.
const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

// The three strings go through json_str, which adds the quotes and escapes what is inside, so a
// password with a quote or backslash still gives a valid object. The flag reg chooses between
// creating the account and signing in to an existing one.
std::string login_args(const FakeService& service, std::string_view handle,
                       std::string_view password, bool reg) {
  return "{\"server\":" + json_str(service.url()) + ",\"handle\":" + json_str(handle) +
         ",\"password\":" + json_str(password) + ",\"register\":" + (reg ? "true" : "false") + "}";
}

// The signed-in client, taken as a command takes it.
session::ChatClientRef signed_in_client(App& app) {
  // Blocks the test thread until the coroutine has run on the app's executor. It needs a signed-in
  // app, since the result is unwrapped without a check. The returned reference keeps the client
  // alive after a logout, so a caller must drop it before a later login can finish.
  return runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()),
                                 runtime::asio::use_future)
      .get()
      .value();
}

// The service and the data directory belong to the test and each App is a local inside its body,
// so every App is destroyed before them. Accounts and files therefore outlast one App and can be
// met again by the next.
class Session : public ::testing::Test {
 protected:
  FakeService service;
  DataDir data;
};

TEST_F(Session, RegisterSignOutRestoreAndSignInAgain) {
  std::string account_id;
  {
    App app(data.path);
    EXPECT_FALSE(app.call("preferences").value().find("session"));
    auto reg = app.call("login", login_args(service, "dana", "correct horse", true));
    ASSERT_TRUE(reg.ok) << reg.json;
    auto v = reg.value();
    account_id = *v.find("user")->find("id")->as_string();
    // A page that starts over finds the running session, as the sign-in answered it.
    auto running = app.call("preferences");
    ASSERT_TRUE(running.value().find("session")) << running.json;
    // The running session is the login answer byte for byte and closes the preferences object: the
    // text looked for is a comma, the session key, the whole login answer and then the final
    // brace. A member added after the session would break this match.
    EXPECT_NE(running.json.find(",\"session\":" + reg.json + "}"), std::string::npos)
        << running.json;
    // The same command called as private-invitation succeeds without the session, so the account
    // and server are given out only to the other caller.
    EXPECT_FALSE(app.call("preferences", "{}", "private-invitation").value().find("session"));
    // user, server and no notice, in that order
    EXPECT_EQ(reg.json, "{\"user\":{\"id\":\"" + account_id +
                            "\",\"handle\":\"dana\"},\"server\":" + json_str(service.url()) + "}");
    auto posted = service.requests("/v1/register");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, R"({"handle":"dana","password":"correct horse"})");

    // The files of a signed-in account.
    EXPECT_EQ(read_text(data.path / "preferences.json"),
              "{\"server\":" + json_str(service.url()) + ",\"private_quiet\":false}");
    // The directory name is computed from the server address and the account id together, so both
    // must be the ones the sign-in answered for these files to be found.
    auto profile = data.path / "profiles" / store::profile_name(service.url(), account_id);
    for (const char* name : {"chat.sqlite3", "profile.lock", "transfers"})
      EXPECT_TRUE(fs::exists(profile / name)) << name;
    auto saved = client::load_saved_sign_in(data.path);
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_EQ((*saved)->account.server, service.url());
    EXPECT_EQ((*saved)->token.size(), 64u);
    // The token must not appear as plain text anywhere in the file. Comparing with the loaded
    // token works because loading undoes the protection.
    EXPECT_EQ(read_text(data.path / "saved-session.bin").find((*saved)->token.view()),
              std::string::npos);

    // Even the same account with the right password is refused while a session runs. The refusal
    // comes before any traffic, which the zero count for the login path shows; the earlier
    // registration went to a different path and does not disturb it.
    auto again = app.call("login", login_args(service, "dana", "correct horse", false));
    EXPECT_EQ(again.message(), "Sign out before changing accounts");
    EXPECT_EQ(service.requests("/v1/login").size(), 0u);
  }

  // A restart: the saved sign-in comes back without the password.
  {
    // The first App ended with its block without a logout, so the saved sign-in is still on disk
    // and its hold on the profile is gone.
    App app(data.path);
    auto prefs = app.call("preferences");
    ASSERT_TRUE(prefs.ok) << prefs.json;
    EXPECT_EQ(*prefs.value().find("saved_account")->find("user")->find("handle")->as_string(),
              "dana");
    EXPECT_FALSE(app.call("preferences", "{}", "private-invitation").value().find("saved_account"));
    EXPECT_FALSE(prefs.value().find("session"));

    // The page names the account and server it wants back, and both must match the saved sign-in
    // exactly; RestoreSessionCases covers what happens when one differs.
    auto restored = app.call("restore_session", "{\"accountId\":" + json_str(account_id) +
                                                    ",\"server\":" + json_str(service.url()) + "}");
    ASSERT_TRUE(restored.ok) << restored.json;
    EXPECT_EQ(*restored.value().find("user")->find("handle")->as_string(), "dana");
    EXPECT_FALSE(restored.value().find("notice"));
    EXPECT_EQ(
        *app.call("preferences").value().find("session")->find("user")->find("id")->as_string(),
        account_id);

    // A logout has three effects, checked in turn: the saved file goes, the service gets exactly
    // one DELETE for the session, and the preferences no longer report a session.
    auto out = app.call("logout");
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, "null");
    EXPECT_FALSE(fs::exists(data.path / "saved-session.bin"));
    EXPECT_EQ(service.requests("/v1/session", "DELETE").size(), 1u);
    EXPECT_FALSE(app.call("preferences").value().find("session"));
    EXPECT_EQ(app.call("logout").json, "null");  // signed out already: nothing to do

    auto back = app.call("login", login_args(service, "dana", "correct horse", false));
    ASSERT_TRUE(back.ok) << back.json;
  }
}

// Signing in again at once while a command still holds the previous client (a sync waiting on
// the service, say) waits for that command instead of calling the profile open elsewhere.
TEST_F(Session, SignInAgainWaitsForAClientThatACommandStillHolds) {
  App app(data.path);
  ASSERT_TRUE(app.call("login", login_args(service, "erin", "correct horse", true)).ok);
  // This reference plays the part of the unfinished command. The logout below does not wait for
  // it, but it marks the client as ended, so whoever still holds it gets an error from
  // check_session_open.
  session::ChatClientRef held = signed_in_client(app);
  ASSERT_TRUE(app.call("logout").ok);
  EXPECT_EQ(client::check_session_open(*held).error().message(), "The session has ended");
  // The thread lets go of the client after 300 ms, while the login below is expected to be waiting
  // already. It is declared after the reference it captures, so its joining destructor runs before
  // that reference is destroyed, even if the test leaves early.
  std::jthread command_ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  auto again = app.call("login", login_args(service, "erin", "correct horse", false));
  EXPECT_TRUE(again.ok) << again.json;
}

// Decoding an image can take a second and hundreds of megabytes: the avatar of a sign-in is
// decoded on the blocking pool, never on a worker that commands and the HTTP driver share.
TEST_F(Session, AvatarOfASignInIsDecodedOffTheWorkers) {
  App app(data.path);
  ASSERT_TRUE(app.call("login", login_args(service, "fay", "correct horse", true)).ok);
  session::ChatClientRef chat = signed_in_client(app);
  // One transparent pixel.
  auto png = base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==");
  ASSERT_TRUE(png);
  // The avatar is uploaded straight through the client's API, not with the set_profile_image
  // command, so no command has had a reason to decode it here. The later login has to fetch and
  // decode it itself.
  auto put =
      client::build_api_request(chat->api, http::HttpMethod::Put, "/v1/profiles/me/images/avatar");
  put.body(std::string(png->begin(), png->end()), "image/png");
  auto uploaded = runtime::asio::co_spawn(app.rt().executor(), client::send_checked(std::move(put)),
                                          runtime::asio::use_future)
                      .get();
  ASSERT_TRUE(uploaded) << uploaded.error().describe();
  // Without this reset the test's own reference would keep the old client alive, and the second
  // login would wait for it.
  chat.reset();
  ASSERT_TRUE(app.call("logout").ok);

  std::atomic<int> decodes{0};
  std::atomic<bool> on_a_worker{false};
  // The observer is called on whichever thread decodes, hence the atomics. The worker flag is only
  // ever raised, so one decode on a worker is enough to fail the test. It captures locals by
  // reference and is removed right after the login, before an assertion can return and leave it
  // pointing at dead variables.
  images::set_thumbnail_decode_observer([&] {
    ++decodes;
    if (app.rt().on_worker()) on_a_worker = true;
  });
  auto back = app.call("login", login_args(service, "fay", "correct horse", false));
  images::set_thumbnail_decode_observer({});
  ASSERT_TRUE(back.ok) << back.json;
  // The avatar has two seconds in all; a loaded machine can spend them before the decode.
  if (decodes == 0) GTEST_SKIP() << "the avatar's time budget ran out before its decode";
  EXPECT_EQ(decodes, 1);
  EXPECT_FALSE(on_a_worker);
  auto saved = client::load_saved_sign_in(data.path);
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_TRUE((*saved)->account.avatar.has_value());
}

TEST_F(Session, LoginFailuresKeepTheirTexts) {
  App app(data.path);
  ASSERT_TRUE(app.call("login", login_args(service, "fran", "correct horse", true)).ok);
  ASSERT_TRUE(app.call("logout").ok);

  auto wrong = app.call("login", login_args(service, "fran", "not the password", false));
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.expired());  // a 401 rejection

  // An address with an unsupported scheme is an ordinary failure with a text, not an expired
  // sign-in, so the page can tell it from the 401 above.
  auto bad_address = app.call(
      "login", R"({"server":"ftp://example.com/","handle":"a","password":"b","register":false})");
  EXPECT_FALSE(bad_address.ok);
  EXPECT_FALSE(bad_address.expired());
  EXPECT_NE(bad_address.message(), "");

  // The preferences cannot be written: signed in, nothing saved, and a notice.
  fs::remove(data.path / "preferences.json");
  // A directory with something in it now stands where the settings file belongs, so the file can
  // be neither written nor replaced. Unlike removed write permission, this also holds when the
  // tests run as root.
  fs::create_directories(data.path / "preferences.json" / "blocker");
  auto noticed = app.call("login", login_args(service, "fran", "correct horse", false));
  ASSERT_TRUE(noticed.ok) << noticed.json;
  EXPECT_EQ(*noticed.value().find("notice")->as_string(),
            "This sign-in could not be saved for next time.");
  EXPECT_FALSE(fs::exists(data.path / "saved-session.bin"));
}

TEST_F(Session, LogoutWithTheServiceUnreachableStillSignsOut) {
  App app(data.path);
  ASSERT_TRUE(app.call("login", login_args(service, "gail", "correct horse", true)).ok);
  // The fault drops the connection without an answer, so the app cannot know whether the service
  // ended the session. The local sign-out must be complete all the same: the saved file is gone
  // and require_client finds nobody.
  service.add_fault(R"({"path":"/v1/session","method":"DELETE","kind":"drop"})");
  auto out = app.call("logout");
  EXPECT_EQ(out.message(), "Signed out on this device. The service could not confirm revocation.");
  EXPECT_EQ(service.requests("/v1/session", "DELETE").size(), 1u);  // dropped, and not sent again
  EXPECT_FALSE(out.expired());
  EXPECT_FALSE(fs::exists(data.path / "saved-session.bin"));
  auto client = runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()),
                                        runtime::asio::use_future)
                    .get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Sign in to continue");

  // The service already forgot the session: a 401 to the DELETE is a success.
  ASSERT_TRUE(app.call("login", login_args(service, "gail", "correct horse", false)).ok);
  service.control("POST", "/_test/revoke", R"({"handle":"gail"})");
  EXPECT_EQ(app.call("logout").json, "null");
}

// restore_session: every way a saved sign-in is unusable, with what becomes of the file.
TEST_F(Session, RestoreSessionCases) {
  std::string account_id, token;
  {
    App app(data.path);
    auto reg = app.call("login", login_args(service, "hana", "correct horse", true));
    ASSERT_TRUE(reg.ok) << reg.json;
    account_id = *reg.value().find("user")->find("id")->as_string();
    token = std::string(client::load_saved_sign_in(data.path).value().value().token.view());
  }
  // A copy of the good file, taken while no App is running. The cases below delete or overwrite
  // the file, so each one starts by writing this copy back.
  const std::string good_session = read_text(data.path / "saved-session.bin");
  const std::string args =
      "{\"accountId\":" + json_str(account_id) + ",\"server\":" + json_str(service.url()) + "}";
  const std::string unavailable =
      "The saved sign-in is unavailable. Enter your password to sign in.";
  const std::string invalid =
      "The saved sign-in has expired or is no longer valid. Enter your password to sign in.";

  // Saves through the normal function, so the file opens correctly and only the token or server
  // inside it can be the reason for a refusal.
  auto write_saved = [&](std::string server, std::string tok) {
    records::SavedSession s;
    s.account.user = records::User{*json::from_page_value<Uuid>(json::Value(account_id)), "hana"};
    s.account.server = std::move(server);
    s.token = SecretString(tok);
    ASSERT_TRUE(client::save_saved_sign_in(data.path, s));
  };

  // The two flags are separate outcomes. For example, a wrong server argument reports expired but
  // keeps the file, because the saved sign-in itself was not found bad, while a malformed token
  // reports expired and removes it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string args;
    std::string message;
    bool expired;
    bool file_kept;
  };
  // The server is compared as text: cutting the last character takes off the closing slash, and
  // that alone is a mismatch. A token must be 64 hexadecimal characters, so one row is a character
  // short and the next has the right length but ends in g.
  std::vector<Case> cases = {
      {"no saved sign-in", [&] { fs::remove(data.path / "saved-session.bin"); }, args, unavailable,
       true, false},
      {"server argument differs by a slash", [] {},
       "{\"accountId\":" + json_str(account_id) +
           ",\"server\":" + json_str(service.url().substr(0, service.url().size() - 1)) + "}",
       unavailable, true, true},
      {"another account id", [] {},
       "{\"accountId\":\"00000000-0000-4000-8000-000000000000\",\"server\":" +
           json_str(service.url()) + "}",
       unavailable, true, true},
      {"token of 63 characters", [&] { write_saved(service.url(), token.substr(0, 63)); }, args,
       invalid, true, false},
      {"token with a non-hex character",
       [&] { write_saved(service.url(), token.substr(0, 63) + "g"); }, args, invalid, true, false},
      {"profile answered 401",
       [&] {
         service.add_fault(
             R"({"path_prefix":"/v1/profiles/","kind":"status","status":401,"times":1})");
       },
       args, invalid, true, false},
      {"profile answered 404",
       [&] {
         service.add_fault(
             R"({"path_prefix":"/v1/profiles/","kind":"status","status":404,"times":1})");
       },
       args, invalid, true, false},
      {"profile answered 500",
       [&] {
         // A 500 says nothing about whether the token is still good, so the file stays for another
         // try and the answer is not marked expired. The 401 and 404 rows remove it.
         service.add_fault(
             R"({"path_prefix":"/v1/profiles/","kind":"status","status":500,"times":1})");
       },
       args, "The Pelnix server is temporarily unavailable. Try again later.", false, true},
      {"relation not own",
       [&] {
         // The profile request succeeds here, but the service calls the account a contact instead
         // of the user's own. A 200 alone is therefore not enough to accept the token; the
         // relation has to fit too.
         service.add_fault(
             R"({"path_prefix":"/v1/profiles/","kind":"status","status":200,"times":1,"json":{"user":{"id":")" +
             account_id +
             R"(","handle":"hana"},"relation":"contact","avatar":null,"cover":null,"bio":null,"notes":null}})");
       },
       args, invalid, true, false},
  };
  // The order matters: good file, no faults, then the case's own change, and only then a new App.
  // Otherwise a file or fault from the previous row could decide the result.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(data.path / "saved-session.bin", std::ios::binary) << good_session; }
    service.clear_faults();
    c.arrange();
    App app(data.path);
    auto r = app.call("restore_session", c.args);
    EXPECT_FALSE(r.ok) << r.json;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.expired(), c.expired);
    EXPECT_EQ(fs::exists(data.path / "saved-session.bin"), c.file_kept);
  }
}

// Quitting while a task waits for ever holding the session's lock: its frame is dropped while
// the state stands, so that the lock it gives back is still there (the sanitizers report the
// release into a freed lock otherwise).
TEST(Shutdown, ATaskStillHoldingALockOfTheStateIsDroppedBeforeTheStateGoes) {
  DataDir data;
  RecordingWindows windows;
  // The backend is held by pointer so that the test picks the moment of its destruction. The
  // windows are declared first because the backend is given a reference to them and must go before
  // them.
  auto backend = std::make_unique<desktop::DesktopBackend>(
      data.path, windows, "https://chat.pelnix.app/",
      desktop::DesktopBackend::TestSeams{.workers = 2, .private_lan = no_lan_setup()});
  std::promise<void> holding;
  runtime::spawn(backend->rt().executor(), [&]() -> runtime::awaitable<void> {
    auto slot = co_await backend->desktop().session.lock();
    runtime::asio::steady_timer never(co_await runtime::asio::this_coro::executor,
                                      std::chrono::hours(24));
    // Signalled only once the lock is held, and the test waits for it before the reset. Without
    // this the backend could be destroyed before the task had taken the lock, and the test would
    // prove nothing. The timer runs for 24 hours, so the frame is still suspended with the lock in
    // it.
    holding.set_value();
    co_await never.async_wait(runtime::asio::use_awaitable);
  });
  holding.get_future().wait();
  backend.reset();
}

TEST(Dispatcher, NamesMatchExactlyAndArgumentsAreChecked) {
  DataDir data;
  App app(data.path);
  // Near misses of real commands: other capitals, a trailing space, a last letter missing, a name
  // followed by part of itself. They are reported as unknown, which is a different answer from a
  // known command that fails.
  for (const char* name :
       {"Login", "login ", "logi", "restore_sessio", "preferences_preferen", "a", ""})
    EXPECT_FALSE(app.call(name).known) << name;

  auto missing = app.call("set_private_quiet", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json.front(), '"');  // a plain text, not a CommandError
  EXPECT_NE(missing.message().find("invalid args `quiet` for command `set_private_quiet`"),
            std::string::npos);

  auto wrong = app.call("set_close_action", R"({"action":"minimise"})");
  EXPECT_NE(wrong.message().find("invalid args `action` for command `set_close_action`"),
            std::string::npos);

  // A malformed id is refused as a bad argument, a plain text, before it is compared with any
  // saved sign-in.
  EXPECT_EQ(app.call("restore_session", R"({"accountId":"not-a-uuid","server":"x"})").json.front(),
            '"');
  auto signed_out = app.call("logout");
  EXPECT_EQ(signed_out.json, "null");
}

// The page's secret calls: a raw body of the other arguments' JSON text, a NUL byte and the
// secret, with the header naming the secret's argument, read as the JSON call with that argument.
TEST_F(Session, ASecretCallIsTheJsonCallWithItsSecret) {
  App app(data.path);
  auto secret_call = [&app](std::string name, std::string others, std::string secret,
                            std::string argument) {
    // The NUL is built as a one-character string because appending the literal would stop at the
    // NUL and add nothing. With others {} and secret exit the body is seven bytes: two, the NUL,
    // and four.
    std::string body = others + std::string(1, '\0') + secret;
    return app.call_raw(std::move(name), std::vector<std::uint8_t>(body.begin(), body.end()),
                        {{"pelnix-secret", std::move(argument)}});
  };
  // A password that JSON has to escape, registered through a secret call, signs in through a
  // JSON call: the secret arrived as it was typed.
  const std::string password = "quote \" back \\ tab \t caf\xc3\xa9";
  const std::string others =
      "{\"server\":" + json_str(service.url()) + ",\"handle\":\"erin\",\"register\":true}";
  auto reg = secret_call("login", others, password, "password");
  ASSERT_TRUE(reg.ok) << reg.json;
  ASSERT_TRUE(app.call("logout").ok);
  auto again = app.call("login", login_args(service, "erin", password, false));
  EXPECT_TRUE(again.ok) << again.json;
  ASSERT_TRUE(app.call("logout").ok);

  // The rows fail at different stages: the value reaches the command and is refused there, the
  // name in the header is not acceptable, or the first part of the body is an array instead of an
  // object.
  const struct {
    const char* name;
    std::string others, argument, message;
  } refused[] = {
      {"a value the command refuses", "{}", "action", "invalid args `action`"},
      {"a name that is no argument name", "{}", "act\"ion",
       "the secret's name is not an argument name"},
      {"arguments that are no object", "[1]", "action",
       "the other arguments are not a JSON object"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = secret_call("set_close_action", c.others, "minimise", c.argument);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.json;
  }
  const std::string no_secret = "{}";
  // The body has no NUL byte, so nothing marks where a secret would begin, and the call is refused
  // rather than taken as having an empty secret.
  auto r = app.call_raw("set_close_action", {no_secret.begin(), no_secret.end()},
                        {{"pelnix-secret", "action"}});
  EXPECT_NE(r.message().find("the secret call has no secret"), std::string::npos) << r.json;
  EXPECT_TRUE(secret_call("set_close_action", "{}", "exit", "action").ok);
}

TEST(Preferences, DefaultsStoredChoicesAndUnreadableFile) {
  DataDir data;
  {
    App app(data.path, "https://chat.pelnix.app/");
    auto p = app.call("preferences");
    // Without a file the answer is built from defaults, and asking does not create one. The close
    // action is left out until it is chosen, and official_server appears only in the answer, not
    // in the file written below.
    EXPECT_EQ(
        p.json,
        R"({"server":"https://chat.pelnix.app/","private_quiet":false,"official_server":"https://chat.pelnix.app/"})");
    EXPECT_FALSE(fs::exists(data.path / "preferences.json"));
    ASSERT_TRUE(app.call("set_close_action", R"({"action":"tray"})").ok);
    ASSERT_TRUE(app.call("set_private_quiet", R"({"quiet":true})").ok);
    EXPECT_EQ(
        read_text(data.path / "preferences.json"),
        R"({"server":"https://chat.pelnix.app/","private_quiet":true,"close_action":"tray"})");
    // The action is also accepted as an object with the choice as its key and null as its value,
    // with the same meaning as the plain string.
    ASSERT_TRUE(app.call("set_close_action", R"({"action":{"exit":null}})").ok);
    EXPECT_EQ(app.desktop().close_action(), records::CloseAction::Exit);
  }
  const std::string failure =
      "Could not read saved server settings. Check preferences.json in your Pelnix data folder and "
      "restart the app.";
  // Three kinds of unreadable: JSON that breaks off, a missing server, and a quiet setting of the
  // wrong type. None is used in part: the second row says quiet is true, yet quiet mode stays off.
  for (const char* text :
       {"{", R"({"private_quiet":true})", R"({"server":"x","private_quiet":"yes"})"}) {
    SCOPED_TRACE(text);
    { std::ofstream(data.path / "preferences.json") << text; }
    App app(data.path);
    EXPECT_EQ(app.call("preferences").message(), failure);
    EXPECT_EQ(app.call("set_close_action", R"({"action":"tray"})").message(), failure);
    EXPECT_EQ(app.call("set_private_quiet", R"({"quiet":true})").message(), failure);
    EXPECT_EQ(app.desktop().close_action(), records::CloseAction::Exit);
    EXPECT_FALSE(app.desktop().private_quiet_enabled());
    // The setters must not write over a file they could not read, so its text stays exactly as it
    // was and can still be repaired by hand.
    EXPECT_EQ(read_text(data.path / "preferences.json"), text);
  }
}

// A settings file far larger than any real one (valid settings padded with spaces, or a sparse
// file of 8 GiB) is refused as unreadable after its first megabyte, whatever follows.
TEST(Preferences, AnOversizedFileIsRefusedAsUnreadable) {
  const std::string failure =
      "Could not read saved server settings. Check preferences.json in your Pelnix data folder and "
      "restart the app.";
  // These settings are valid and turn quiet mode on, so a reader that parsed only the beginning
  // and ignored the rest would be caught by the check that quiet is still off.
  const std::string valid = R"({"server":"https://chat.pelnix.app/","private_quiet":true})";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"valid settings and 2 MiB of spaces",
       [&](const fs::path& file) { std::ofstream(file) << valid << std::string(2 << 20, ' '); }},
      {"a sparse file of 8 GiB",
       [](const fs::path& file) {
         std::ofstream(file).close();
         // Resizing extends the file without writing its contents, so the test needs no 8 GiB of
         // data. The wide type is needed because 8 shifted by 30 is 8,589,934,592, more than a
         // 32-bit int can hold.
         fs::resize_file(file, std::uintmax_t{8} << 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataDir data;
    c.write(data.path / "preferences.json");
    App app(data.path);
    EXPECT_EQ(app.call("preferences").message(), failure);
    EXPECT_EQ(app.call("set_private_quiet", R"({"quiet":false})").message(), failure);
    EXPECT_FALSE(app.desktop().private_quiet_enabled());
  }
}

// A new message's notification follows the settings, kept in the preferences, and is muted as an
// invitation's pop-up is: in quiet mode and while the session's screen saver is active.
TEST(MessageNotices, FollowTheSettingsQuietModeAndTheScreenSaver) {
  struct Case {
    // The value includes its own JSON quotes, so it can be put into the arguments and searched for
    // in the answer unchanged.
    const char* notices;  // null: never chosen
    bool quiet;
    bool screen_saver;
    const char* shown;  // the notice recorded, or null for none
  };
  const Case cases[] = {
      {nullptr, false, false, "Climbing|Bobby|See you at six"},
      {R"("full")", false, false, "Climbing|Bobby|See you at six"},
      {R"("no_text")", false, false, "Climbing|Bobby|"},
      {R"("off")", false, false, nullptr},
      {nullptr, true, false, nullptr},
      {R"("no_text")", true, false, nullptr},
      {nullptr, false, true, nullptr},
  };
  const std::string notice =
      R"({"conversation":"c-1","title":"Climbing","sender":"Bobby","text":"See you at six"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.notices ? c.notices : "unchosen") + (c.quiet ? " quiet" : "") +
                 (c.screen_saver ? " screen saver" : ""));
    DataDir data;
    {
      // The callback tells the app whether notices may be shown now, so it returns the opposite of
      // the screen saver flag.
      App app(data.path, "https://chat.pelnix.app/", [&c] { return !c.screen_saver; });
      if (c.notices != nullptr) {
        ASSERT_TRUE(
            app.call("set_message_notices", "{\"notices\":" + std::string(c.notices) + "}").ok);
      }
      if (c.quiet) {
        ASSERT_TRUE(app.call("set_private_quiet", R"({"quiet":true})").ok);
      }
      auto answer = app.call("notify_message", notice);
      ASSERT_TRUE(answer.ok) << answer.json;
      // A muted notice is still a successful call; the answer only says whether something was
      // shown. The recorded event is keyed by the conversation, here notice:c-1, and with no_text
      // the part after the last bar is empty.
      EXPECT_EQ(answer.json, c.shown ? "true" : "false");
      std::vector<std::pair<std::string, std::string>> expected;
      if (c.shown) expected.emplace_back("notice:c-1", c.shown);
      EXPECT_EQ(app.windows().events(), expected);
      if (c.notices != nullptr) {
        EXPECT_NE(
            app.call("preferences").json.find(std::string("\"message_notices\":") + c.notices),
            std::string::npos);
      }
    }
    // The choice is kept for the next start.
    if (c.notices != nullptr) {
      App again(data.path);
      EXPECT_NE(
          again.call("preferences").json.find(std::string("\"message_notices\":") + c.notices),
          std::string::npos);
    }
  }
  DataDir data;
  App app(data.path);
  EXPECT_NE(app.call("set_message_notices", R"({"notices":"loud"})")
                .message()
                .find("invalid args `notices` for command `set_message_notices`"),
            std::string::npos);
}

// Only web and mail links leave the page, whatever the page asks; the shell checks again.
TEST(Links, OnlyWebAndMailLinksAreOpened) {
  DataDir data;
  App app(data.path);
  std::vector<std::pair<std::string, std::string>> opened;
  struct Case {
    const char* url;
    bool opened;
  };
  // One refused address contains U+202E, which makes the characters after it display from right to
  // left, so gnp.exe would read as exe.png. Another has a space before the host. A permitted
  // scheme alone is not enough.
  const Case cases[] = {
      {"https://example.org/a?b=1", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:bob@example.org", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>", false},
      {"pelnix://localhost/index.html", false},
      {"https://example.org/\u202egnp.exe", false},
      {"https:// example.org", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = app.call("open_link", "{\"url\":" + json_str(c.url) + "}");
    EXPECT_EQ(answer.ok, c.opened) << answer.json;
    if (c.opened) {
      opened.emplace_back("link", c.url);
    } else {
      EXPECT_EQ(answer.message(), "Only web (http, https) and mail (mailto) links open.");
    }
  }
  // One App serves all rows, so this compares the whole sequence: the permitted links in order,
  // unchanged, and no trace of a refused one.
  EXPECT_EQ(app.windows().events(), opened);
}

}  // namespace
}  // namespace pelnix::testing

namespace pelnix::testing {
namespace {

TEST(SavedSignIn, FileSizeLimitsAndRoundTrip) {
  DataDir data;
  auto file = data.path / "saved-session.bin";
  EXPECT_FALSE(client::load_saved_sign_in(data.path).value().has_value());  // no file
  // Removing a file that does not exist counts as success, so callers need not check for it first.
  EXPECT_TRUE(client::remove_saved_sign_in(data.path));
  EXPECT_TRUE(client::remove_saved_sign_in(data.path));

  // An empty file and one even a single byte over the limit are refused for their size, with a
  // different error from the one for contents that cannot be opened.
  for (std::size_t size :
       {std::size_t{0}, client::kSavedSessionLimit + 1, client::kSavedSessionLimit + 4096}) {
    {
      std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    }
    auto r = client::load_saved_sign_in(data.path);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(), "Invalid saved sign-in") << size;
  }
  // At the limit the bytes are read and opened, which fails as protection.
  { std::ofstream(file, std::ios::binary) << std::string(client::kSavedSessionLimit, 'x'); }
  EXPECT_EQ(client::load_saved_sign_in(data.path).error().message(),
            "Credential protection failed");

  records::SavedSession s;
  s.account.user = records::User{Uuid::new_v4(), "jo"};
  s.account.server = "https://chat.example/";
  s.token = SecretString(std::string(64, 'a'));
  // Saving replaces the unusable file left by the step above, with no removal needed first.
  ASSERT_TRUE(client::save_saved_sign_in(data.path, s));
  auto back = client::load_saved_sign_in(data.path).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);  // without avatar: written as null, read back as none
  // No file whose name starts with .tmp may remain after a save; rfind from position 0 returns 0
  // only for such a name.
  for (const auto& e : fs::directory_iterator(data.path))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

}  // namespace
}  // namespace pelnix::testing
