// The desktop's private-chat runtime against the stand-in service: the passes of its 5-second
// loop (credential renewal, expiry, LAN changes, starting the service), the invitation pop-up
// and the stop at sign-out and exit. The LAN side is a QUIC endpoint on loopback.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "private_runtime_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace pelnix::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(PrivateRuntimeTest, ACredentialIsRenewedOnceItExpiresWithinTwoMinutes) {
  for (const std::int64_t left : {121, 120}) {
    SCOPED_TRACE(left);
    const std::int64_t now = real_now();
    const auto runtime = running() ? running() : started(now);
    ASSERT_TRUE(runtime);
    state.credential->expires_at = now + left;
    const int before = requests;
    next_expiry = now + 7200;
    pass(now);
    EXPECT_EQ(requests - before, left == 120 ? 1 : 0);
    // Renewed in place: the same service, now with the new certificate.
    EXPECT_EQ(running(), runtime);
    EXPECT_EQ(private_chat::current_lan_identity(*runtime->service)->certificate,
              state.credential->certificate);
  }
}

// A credential issued on a service clock two hours ahead: judged by the local clock it is not
// valid yet and the page hears that the clock is wrong; judged by the estimate of the service's
// clock the service starts.
TEST_F(PrivateRuntimeTest, TheCredentialIsJudgedByTheServicesClock) {
  const std::int64_t service = real_now() + 2 * 3600;
  valid_from = service - 300;
  next_expiry = service + 3600;
  state.certificate_clock = [] { return real_now(); };
  pass(real_now());
  EXPECT_EQ(status(), desktop::DiscoveryStatus::ClockWrong);
  EXPECT_FALSE(running());
  const auto refused =
      app->call("private_start", R"({"conversation":null,"invited":[],"open":true})");
  EXPECT_EQ(refused.message(),
            "Private chat is unavailable: this device's clock is wrong. Set the correct date and "
            "time.");
  EXPECT_EQ(app->call("private_nearby").json, R"({"status":"clock_wrong","devices":[]})");

  state.certificate_clock = [] { return real_now() + 2 * 3600; };
  pass(state.certificate_clock());
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Ready);
  const auto runtime = running();
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(app->call("private_start", R"({"conversation":null,"invited":[],"open":true})").ok);
}

TEST_F(PrivateRuntimeTest, EverySyncLeavesTheServiceWithTheMembershipItRead) {
  // Polls that change nothing hand nothing over; one that follows a change must, and so must
  // the first poll a new service sees. What the service holds is the last sync's directory
  // itself, not a copy of it (nor of an older one).
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const auto groups = [this](const std::shared_ptr<PrivateRuntime>& r) {
    std::set<std::string> ids;
    const auto sessions = private_chat::lock_private_sessions(*r->service);
    for (const records::Conversation* conversation : sessions->conversations.by_id())
      ids.insert(conversation->id.to_string());
    if (const auto& head = client->sync.memo.head) {
      EXPECT_EQ(sessions->conversations.directory(), &head->directory);
    }
    return ids;
  };
  const auto make_group = [this](std::string_view title) {
    auto made =
        app->call("create_conversation", std::string(R"({"request":{"kind":"group","title":")") +
                                             std::string(title) + R"(","contact_ids":[]}})");
    EXPECT_TRUE(made.ok) << made.json;
    return *json::parse_json_value(made.json)->as_string();
  };
  std::set<std::string> expected = groups(runtime);
  // No sync has answered yet: the service starts from the stored directory, which goes with the
  // first hand-over, as the next pass finds.
  ASSERT_TRUE(state.stored_membership);
  ASSERT_TRUE(app->call("sync").ok);
  EXPECT_EQ(groups(runtime), expected);
  pass(real_now());
  EXPECT_FALSE(state.stored_membership);
  for (const std::string_view title : {"Trip", "Garden"}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(app->call("sync").ok);
    ASSERT_TRUE(app->call("sync").ok);  // unchanged
    EXPECT_EQ(groups(runtime), expected);
    expected.insert(make_group(title));
    ASSERT_TRUE(app->call("sync").ok);
    EXPECT_EQ(groups(runtime), expected);
  }

  // A service started again begins from the stored directory and is handed the next poll's.
  state.credential->expires_at = real_now();
  next_expiry = real_now() + 3600;
  pass(real_now());
  const auto again = running();
  ASSERT_TRUE(again);
  ASSERT_NE(again, runtime);
  private_chat::set_private_conversations(*again->service, {});
  ASSERT_TRUE(app->call("sync").ok);
  EXPECT_EQ(groups(again), expected);
}

TEST_F(PrivateRuntimeTest, AnExpiredCredentialClosesTheServiceAndTheSamePassStartsANewOne) {
  const std::int64_t now = real_now();
  const auto first = started(now);
  ASSERT_TRUE(first);
  state.credential->expires_at = now;
  next_expiry = now + 3600;
  pass(now);
  const auto second = running();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Ready);
  // The old one was closed: its supervisor has ended.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!first->supervisor.finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(first->supervisor.finished());
}

TEST_F(PrivateRuntimeTest, AFailedRenewalKeepsTheServiceUntilTheCredentialExpires) {
  const std::int64_t now = real_now();
  const auto runtime = started(now);
  state.credential->expires_at = now + 60;
  refuse = true;
  pass(now);
  EXPECT_EQ(running(), runtime);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Ready);
  pass(now + 60);
  EXPECT_EQ(running(), nullptr);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::DiscoveryFailed);
}

TEST_F(PrivateRuntimeTest, TheLanDecidesWhetherAServiceRuns) {
  const std::int64_t now = real_now();
  const auto first = started(now);
  // Unchanged: nothing closes, and the pass writes no status.
  *app->desktop().discovery_status.lock() = desktop::DiscoveryStatus::Starting;
  pass(now);
  EXPECT_EQ(running(), first);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Starting);

  // Another network: closed, and a new service on the new scope in the same pass.
  environment.set_interfaces({approved_adapter({10, 9, 0, 4}, 16)});
  pass(now);
  const auto second = running();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(lan.started->back()->scope().interfaces.at(0).address,
            SocketAddress::v4({10, 9, 0, 4}, 0));

  // No approved interface: closed, "network_unavailable", no credential request.
  environment.set_interfaces({});
  state.credential->expires_at = now + 10;
  const int before = requests;
  pass(now);
  EXPECT_EQ(running(), nullptr);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::NetworkUnavailable);
  EXPECT_EQ(requests, before);

  // Settings that cannot be read.
  environment.set_interfaces({approved_adapter({10, 9, 0, 4}, 16)});
  environment.set_variable("PELNIX_LAN_PORT", "port");
  pass(now);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::DiscoveryFailed);
}

TEST_F(PrivateRuntimeTest, ARenewalForAnotherAccountClosesTheServiceAndNothingStarts) {
  const std::int64_t now = real_now();
  ASSERT_TRUE(started(now));
  state.credential->expires_at = now + 60;
  issue_for = Uuid::new_v4();
  pass(now);
  EXPECT_EQ(running(), nullptr);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::DiscoveryFailed);
}

TEST_F(PrivateRuntimeTest, StoppingClosesConnectedPeersWithCodeOneWithinItsBudget) {
  const std::int64_t now = real_now();
  // No handle kept here: the stop waits until nothing holds the service.
  ASSERT_TRUE(started(now));
  private_chat::dismiss_room(*app->desktop().dismissed_rooms, Uuid::new_v4());
  lan::testing::Device peer(app->rt(), authority);
  const SocketAddress host = lan.started->back()->endpoint()->local_address();
  auto connection = wait_for(app->rt(), [&]() -> runtime::awaitable<Result<lan::SharedConnection>> {
    lan::QuicClientConfig config = peer.identity->client_config;
    config.transport = lan::quic_transport_config();
    PELNIX_CO_TRY_ASSIGN(c, peer.endpoint->connect(config, host, lan::peer_host_name(account)));
    PELNIX_CO_TRY_VOID(co_await c->handshake(3000ms));
    co_return c;
  }());
  ASSERT_TRUE(connection) << connection.error().describe();

  const auto began = std::chrono::steady_clock::now();
  wait_for(app->rt(), desktop::stop_private_runtime(app->desktop(), app->windows()));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 1500ms) << "the idle wait is cut off after 500 ms";

  const Error why = wait_for(app->rt(), (*connection)->closed());
  const auto* closed = why.find<lan::ConnectionClosed>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, private_chat::kCloseShutDown);
  EXPECT_EQ(running(), nullptr);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Starting);
  EXPECT_TRUE(app->desktop().dismissed_rooms->lock()->empty());
  EXPECT_EQ(lan.started->back()->withdrawals.load(), 1);
  const auto events = app->windows().events();
  EXPECT_NE(std::ranges::find(events,
                              std::pair<std::string, std::string>("close:private-invitation", "")),
            events.end());
}

TEST_F(PrivateRuntimeTest, StoppingWithNoServiceStillResetsTheDesktopState) {
  private_chat::dismiss_room(*app->desktop().dismissed_rooms, Uuid::new_v4());
  *app->desktop().discovery_status.lock() = desktop::DiscoveryStatus::NetworkUnavailable;
  wait_for(app->rt(), desktop::stop_private_runtime(app->desktop(), app->windows()));
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Starting);
  EXPECT_TRUE(app->desktop().dismissed_rooms->lock()->empty());
}

TEST_F(PrivateRuntimeTest, APendingInvitationPopsUpOnce) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const auto invite = [&](std::size_t invited) {
    const Uuid id = Uuid::new_v4();
    private_chat::JoinedRoom joined;
    joined.summary.id = id;
    joined.summary.phase = records::PrivatePhase::Invited;
    joined.summary.invited.assign(invited, records::User{Uuid::new_v4(), "someone"});
    runtime->service->lock_sessions()->joined.emplace(id, std::move(joined));
    return id;
  };
  std::optional<Uuid> shown;
  const auto opens = [&] {
    const auto events = app->windows().events();
    return std::ranges::count(events,
                              std::pair<std::string, std::string>("open:private-invitation", ""));
  };
  const auto tick = [&] {
    wait_for(app->rt(), desktop::run_invitation_pass(app->windows(), app->desktop(), shown));
  };

  const Uuid room = invite(1);
  label = "main";
  tick();
  EXPECT_EQ(opens(), 0);
  label = desktop::kInvitationWindow;
  tick();
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(shown, std::optional(room));
  // Closed by the user while it stays the prompt: not again.
  tick();
  EXPECT_EQ(opens(), 1);
  // The main window restored: the window closes and the invitation is forgotten.
  window_open = true;
  label = "main";
  tick();
  EXPECT_FALSE(shown);
  window_open = false;
  label = desktop::kInvitationWindow;
  tick();
  EXPECT_EQ(opens(), 2);
}

TEST_F(PrivateRuntimeTest, TheInvitationLoopAsksTheWindowSystemNothingWhileNoServiceRuns) {
  runtime::ManualClock clock;
  std::atomic<int> looks{0};
  auto setup = std::make_shared<desktop::PrivateLanSetup>(*app->desktop().private_lan);
  setup->clock = &clock;
  setup->invitation_window_open = [&looks](shell::PageWindows&) -> runtime::awaitable<bool> {
    ++looks;
    co_return false;
  };
  app->desktop().private_lan = setup;
  struct Loop {
    runtime::Runtime& rt;
    runtime::TaskHandle task;
    ~Loop() { wait_for(rt, task.abort_and_wait()); }
  } loop{app->rt(), runtime::spawn(app->rt().executor(),
                                   desktop::run_invitation_loop(app->windows(), app->desktop()))};

  // The first pass looks once; with no service and no window nothing can change, so the loop
  // sets no timer and looks no more, however far the clock goes.
  ASSERT_TRUE(eventually([&] { return looks == 1; }, 10s));
  EXPECT_FALSE(eventually([&] { return clock.sleepers() > 0; }, 1s));
  for (int tick = 0; tick < 4; ++tick) clock.advance(500ms);
  EXPECT_EQ(looks, 1);

  // Once a service runs, every tick looks again.
  ASSERT_TRUE(started(real_now()));
  for (int tick = 2; tick <= 4; ++tick) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }, 10s)) << tick;
    clock.advance(500ms);
    ASSERT_TRUE(eventually([&] { return looks == tick; }, 10s)) << tick;
  }
}

TEST_F(PrivateRuntimeTest, SigningInStartsTheRuntimeWithACredentialOfTheService) {
  // A fresh sign-in whose runtime runs its own loop and asks the stand-in for the credential.
  auto setup = std::make_shared<desktop::PrivateLanSetup>(*app->desktop().private_lan);
  setup->request_credential = desktop::default_private_lan_setup()->request_credential;
  app->desktop().private_lan = setup;
  client.reset();  // the profile opens again only once no one holds its client
  ASSERT_TRUE(app->call("logout").ok);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Starting);
  auto again = app->call(
      "login", "{\"server\":" + json::write_json_value(json::Value(service.url())) +
                   ",\"handle\":\"dana\",\"password\":\"correct horse\",\"register\":false}");
  ASSERT_TRUE(again.ok) << again.json;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (status() != desktop::DiscoveryStatus::Ready && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status(), desktop::DiscoveryStatus::Ready);
  EXPECT_EQ(service.requests("/v1/lan/credential").size(), 1u);
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->service->account().id, account);

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->call("logout").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(running(), nullptr);
}

}  // namespace
}  // namespace pelnix::testing

namespace pelnix {
namespace {

TEST(InvitationWindowDecision, FollowsQuietModeNotificationsAndTheMainWindow) {
  using desktop::InvitationInputs;
  using shell::WindowState;
  const std::optional<std::string> none, main = "main", popup = "private-invitation";
  const WindowState shown{true, true, false}, minimized{true, true, true},
      hidden{true, false, false};
  struct Case {
    const char* what;
    InvitationInputs inputs;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"shown", {false, true, shown}, main},
      {"minimized", {false, true, minimized}, popup},
      {"hidden to the tray", {false, true, hidden}, none},
      {"quiet mode", {true, true, minimized}, none},
      {"screen saver", {false, false, minimized}, none},
      {"no main window", {false, true, WindowState{}}, none},
      {"visibility unknown", {false, true, {true, std::nullopt, true}}, none},
      {"minimized state unknown", {false, true, {true, true, std::nullopt}}, none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktop::decide_invitation_window(c.inputs), c.label) << c.what;
}

}  // namespace
}  // namespace pelnix
