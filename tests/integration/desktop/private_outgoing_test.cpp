// The nearby-devices list, the nearby invitation and the QR join through the dispatcher. The
// application's service runs a whole discovery service on loopback (its own mDNS port and group);
// the other devices are private-chat services of their own in this process, or bare QUIC
// endpoints that answer a scan as the test tells them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/json/uuid_text.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/lan/lan_service.hpp"
#include "core/lan/net/lan_socket.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/outgoing.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/room_operations.hpp"
#include "private_runtime_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/mdns_loopback.hpp"
#include "tests/support/memory_transport.hpp"

namespace pelnix::testing {
namespace {

using namespace std::chrono_literals;
using namespace runtime::asio::experimental::awaitable_operators;
using private_chat::PrivateChat;
using records::User;

// Expected whenever the device fails to prove the right account, whether its certificate is for
// another account or for the user's own.
constexpr std::string_view kNotAuthenticated =
    "Could not authenticate the selected device over the LAN. Check that it is running and direct "
    "UDP is allowed.";
// The same text covers a host that refuses the secret and one that answers with the wrong frame,
// so the tests tell these cases apart by their setup.
constexpr std::string_view kQrUnavailable = "The private QR session is unavailable on this LAN.";

std::string quoted(const Uuid& id) {
  return "\"" + id.to_string() + "\"";
}

// The manual clocks start from real time because peers run on the system clock by default. The
// application judges the expiry of their codes by its own clock, and a start far from real time
// would make good codes look expired.
std::int64_t real_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Services and their tasks may outlive a test's fixture by a little, so their clocks live as
// long as the process.
runtime::ManualClock& app_clock() {
  // Created at the first call and then shared by the tests of this process, so an advance would
  // carry over into later tests.
  static runtime::ManualClock clock(real_unix_millis());
  return clock;
}
// Separate from the application's clock, so that a test can age a code on the host while the
// scanner still takes it as current.
runtime::ManualClock& host_clock() {
  static runtime::ManualClock clock(real_unix_millis());
  return clock;
}

// A whole discovery service on loopback that reports the scope its service was started on, as
// if it stood on the (fake) allowed LAN: loopback is never part of one.
class LoopbackDiscoverySide final : public private_chat::LanSide {
 public:
  static Result<std::shared_ptr<LoopbackDiscoverySide>> start(
      runtime::Executor executor, lan::Scope reported, const lan::LanIdentity& identity,
      std::string prefix, const Uuid& announced, std::uint16_t mdns_port) {
    // The service itself runs on the loopback scope and the test's mDNS port; `reported` is kept
    // only to be handed out by scope().
    const lan::LanServiceTestHooks hooks = lan::testing::loopback_service_hooks(mdns_port);
    auto service =
        PELNIX_TRY(lan::start_lan_service(std::move(executor), lan::testing::loopback_scope(),
                                          identity, std::move(prefix), announced, &hooks));
    auto side = std::make_shared<LoopbackDiscoverySide>();
    // Set after the service has started: when the start fails, PELNIX_TRY returns its error and no
    // half-made side exists.
    side->reported_ = std::move(reported);
    side->service_ = std::move(service);
    return side;
  }

  const lan::Scope& scope() const override { return reported_; }
  // Unlike the scope, the endpoint and addresses are the real loopback ones, so what other devices
  // learn from them can be dialed.
  const std::shared_ptr<lan::QuicEndpoint>& endpoint() const override { return service_->endpoint; }
  const std::vector<SocketAddress>& advertised_addresses() const override {
    return service_->addresses;
  }
  // The side owns the service that this works on, so it must stay alive until the awaitable has
  // finished.
  private_chat::awaitable<void> withdraw_announcement() override {
    return lan::withdraw_lan_announcement(*service_);
  }
  // Ownership stays with the side; a test uses the pointer to stop discovery under a running
  // service.
  lan::LanService* lan_service() override { return service_.get(); }

 private:
  lan::Scope reported_;
  std::unique_ptr<lan::LanService> service_;
};

// Another device: a private-chat service of its own, announcing `announced`'s account tag
// (normally its own account's).
struct Peer {
  // The account the device announces. The service itself runs as the account of its certificate,
  // which is another one for an impostor.
  User user;
  std::shared_ptr<PrivateRuntime> runtime;
  std::shared_ptr<LoopbackDiscoverySide> side;

  PrivateChat& service() const { return *runtime->service; }
  // The id comes from the digest of the device's key and not from its account, so two devices of
  // one account are listed apart, and an impostor is listed under an id of its own.
  Uuid device() const {
    return lan::discovery_instance(
        private_chat::current_lan_identity(*runtime->service)->key_digest);
  }
  SocketAddress address() const { return side->advertised_addresses().at(0); }
  std::vector<records::PrivateRoomSummary> rooms() const {
    return private_chat::list_private_rooms(service());
  }
};

// A bare endpoint holding a certificate of `account` that answers the first scan it reads.
struct RawHost {
  std::shared_ptr<const lan::LanIdentity> identity;
  std::shared_ptr<lan::QuicEndpoint> endpoint;

  RawHost(runtime::Runtime& rt, const TestAuthority& authority, const Uuid& account) {
    const auto key = *lan::generate_device_key();
    // The certificate is issued for the same account that the endpoint is dialed as, so the
    // connection itself succeeds and only the frames sent over it decide the outcome.
    identity = *lan::build_lan_tls_configs(account, key, authority.credential(*key, account));
    // Port 0 lets the system choose a free port, which address() then reads back from the
    // endpoint.
    auto socket = *lan::LanSocket::bind_for_test(lan::testing::on_loopback,
                                                 SocketAddress::v4({127, 0, 0, 1}, 0));
    endpoint =
        *lan::QuicEndpoint::create(rt.executor(), socket, lan::build_quic_server_config(*identity));
  }
  ~RawHost() { endpoint->close(0, {}); }
  SocketAddress address() const { return endpoint->local_address(); }

  // The scan it read, once the scanner has let the connection go.
  std::future<Result<records::WireScan>> answer_first_scan(runtime::Runtime& rt,
                                                           records::Wire answer) {
    // The future lets the test thread go on to make the scan while this waits for it. The lambda
    // takes its values as parameters and captures nothing, because parameters are kept in the
    // coroutine's frame while the closure is gone once this statement ends.
    return runtime::asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<lan::QuicEndpoint> endpoint,
           records::Wire answer) -> runtime::awaitable<Result<records::WireScan>> {
          auto incoming = co_await endpoint->accept();
          if (!incoming) co_return fail("no connection came");
          const lan::SharedConnection connection = *incoming;
          PELNIX_CO_TRY_VOID(co_await connection->handshake(3000ms));
          PELNIX_CO_TRY_ASSIGN(streams, co_await connection->accept_bi());
          auto send = private_chat::quic_send_stream(streams.send);
          auto recv = private_chat::quic_recv_stream(streams.recv);
          PELNIX_CO_TRY_ASSIGN(frame, co_await private_chat::read_private_frame(*recv));
          // The answer goes out whatever the first frame was; its type is judged only at the end.
          PELNIX_CO_TRY_VOID(co_await private_chat::write_private_frame(*send, std::move(answer)));
          (void)co_await connection->closed();
          // Waiting for the close first holds the connection and its streams in this frame while
          // the scanner reads the answer. A first frame that was no scan then shows as an error in
          // the future and not as a missing reply.
          const auto* scan = std::get_if<records::WireScan>(&frame);
          if (scan == nullptr) co_return fail("the first frame was no scan");
          co_return *scan;
        }(endpoint, std::move(answer)),
        runtime::asio::use_future);
  }
};

// Runs the application's real commands against devices in the same process. SetUp puts the
// application's service on a loopback side, start_peer adds others on the same mDNS port, and a
// test waits with await_listed before it invites one of them.
class PrivateOutgoingTest : public PrivateRuntimeTest {
 protected:
  void SetUp() override {
    PrivateRuntimeTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the steps
    // below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // The peers stand at .2 of the fake network on which the application has .1.
    peer_environment.set_interfaces({approved_adapter({192, 168, 77, 2})});
    // Changes a copy and then swaps the pointer, so whoever still holds the former setup sees it
    // unchanged.
    auto setup = std::make_shared<desktop::PrivateLanSetup>(*app->desktop().private_lan);
    setup->service_deps = [this](runtime::Executor executor) {
      private_chat::ServiceDeps deps = private_chat::lan_service_deps(executor);
      deps.clock = &app_clock();
      // With no account given here, the side announces the one the service passes in, which is the
      // application's own.
      deps.start_lan = side_starter(executor, std::nullopt, app_sides);
      return deps;
    };
    // Has to be in place before the next pass runs, since that pass builds its service from this
    // setup.
    app->desktop().private_lan = setup;
    // Whatever the session's own first pass may have started goes; the test's pass starts the
    // service on the discovery side above.
    wait_for(app->rt(), [](desktop::Desktop& d) -> runtime::awaitable<void> {
      auto slot = co_await d.private_runtime.lock();
      slot->reset();
    }(app->desktop()));
    runtime = started(real_now());
    ASSERT_TRUE(runtime);
    // One side shows that the new service came from the starter above and that it was started
    // once.
    ASSERT_EQ(app_sides->size(), 1u);
    own = runtime->service->account();
  }

  using Sides = std::shared_ptr<std::vector<std::shared_ptr<LoopbackDiscoverySide>>>;
  // Builds the function a service calls to get its LAN side. `announced` overrides the account in
  // the announcement; without it the service's own account is used.
  std::function<Result<std::shared_ptr<private_chat::LanSide>>(
      const lan::Scope&, std::shared_ptr<const lan::LanIdentity>, std::vector<std::uint8_t>,
      const Uuid&)>
  side_starter(runtime::Executor executor, std::optional<Uuid> announced, Sides sides) {
    // Everything but `this` is captured by value, as the function is kept by the service's
    // dependencies after this call returns. The port is read through `this`, so all sides of a
    // test share it and can hear one another.
    return [this, executor, announced, sides](
               const lan::Scope& scope, std::shared_ptr<const lan::LanIdentity> identity,
               std::vector<std::uint8_t> prefix,
               const Uuid& account) -> Result<std::shared_ptr<private_chat::LanSide>> {
      auto side = PELNIX_TRY(LoopbackDiscoverySide::start(executor, scope, *identity,
                                                          std::string(prefix.begin(), prefix.end()),
                                                          announced.value_or(account), mdns_port));
      // The test keeps the concrete type here, to reach the addresses and the discovery service,
      // while the service gets the same object through its interface.
      sides->push_back(side);
      return std::shared_ptr<private_chat::LanSide>(side);
    };
  }

  // A device of `user`'s account whose certificate is issued for `certified` (by default the
  // same account) and which announces `user`'s account tag.
  Peer& start_peer(User user, private_chat::Conversations conversations = {},
                   std::optional<Uuid> certified = {},
                   runtime::Clock* clock = &runtime::system_clock()) {
    // The certificate and the service use `holder`; only the announcement uses `user.id`. Passing
    // a different `certified` therefore makes a device that claims one account and can prove only
    // another.
    const Uuid holder = certified.value_or(user.id);
    private_chat::ServiceDeps deps;
    deps.executor = app->rt().executor();
    deps.environment = &peer_environment.seam();
    deps.clock = clock;
    deps.refresh = [](std::shared_ptr<PrivateChat>) -> runtime::awaitable<void> { co_return; };
    auto sides = std::make_shared<std::vector<std::shared_ptr<LoopbackDiscoverySide>>>();
    // The account is given explicitly because the service would pass in `holder`, and an impostor
    // would then announce its true account.
    deps.start_lan = side_starter(app->rt().executor(), user.id, sides);
    const auto key = *lan::generate_device_key();
    const std::string server = client->api.server();
    auto started = private_chat::start_private_chat(
        deps, std::vector<std::uint8_t>(server.begin(), server.end()), User{holder, user.handle},
        key, authority.credential(*key, holder, user.handle), std::move(conversations),
        private_chat::make_dismissed_rooms());
    EXPECT_TRUE(started) << started.error().describe();
    // The starter has already run inside start_private_chat, so the peer's side is the first
    // entry. The peer is held by pointer so that the reference returned stays good when later
    // peers make the vector grow.
    peers.push_back(std::make_unique<Peer>(Peer{user, started.value(), sides->at(0)}));
    return *peers.back();
  }

  Answer nearby() { return app->call("private_nearby"); }
  std::vector<std::string> listed_devices() {
    std::vector<std::string> out;
    const json::Value listed = nearby().value();
    for (const auto& device : *listed.find("devices")->as_array())
      out.push_back(*device.find("id")->as_string());
    return out;
  }
  bool listed(const Peer& peer) {
    const auto ids = listed_devices();
    return std::ranges::find(ids, peer.device().to_string()) != ids.end();
  }
  void await_listed(std::initializer_list<const Peer*> wanted) {
    // All the wanted devices must be found in the same round; one that appeared earlier and has
    // gone again does not count.
    ASSERT_TRUE(eventually(
        [&] { return std::ranges::all_of(wanted, [&](const Peer* p) { return listed(*p); }); },
        20s))
        << nearby().json;
  }

  Answer invite(const Uuid& device, std::optional<Uuid> account) {
    std::string args = "{\"device\":" + quoted(device);
    // A missing account is left out of the arguments and not sent as null.
    if (account) args += ",\"account\":" + quoted(*account);
    return app->call("private_invite_nearby", args + "}");
  }
  Answer scan(const records::PrivateCode& code) {
    return app->call("private_scan", "{\"code\":" + records::private_code_to_json(code) + "}");
  }

  // Reads the service directly, so that checks on rooms do not depend on the list command.
  std::vector<records::PrivateRoomSummary> app_rooms() {
    return private_chat::list_private_rooms(*runtime->service);
  }
  std::optional<records::PrivateRoomSummary> app_room(const Uuid& id) {
    for (auto& room : app_rooms())
      if (room.id == id) return room;
    return std::nullopt;
  }
  // A room the peer does not have gives nullopt, which equals no phase, so a wait for a phase also
  // covers the time before the offer arrives.
  static std::optional<records::PrivatePhase> phase_of(const Peer& peer, const Uuid& room) {
    for (const auto& r : peer.rooms())
      if (r.id == room) return r.phase;
    return std::nullopt;
  }

  void open_ai_view() {
    app->desktop().ai_state.lock()->view =
        assistant::AiView{Uuid::new_v4(), Uuid::new_v4(), std::nullopt};
  }
  bool ai_view_open() { return app->desktop().ai_state.lock()->view.has_value(); }

  // An open room of `host` and its code.
  static records::PrivateCode qr_room(Peer& host) {
    // No conversation and nobody invited: an open room like this is entered with its code.
    const Uuid room =
        *private_chat::start_conversation_room(host.service(), std::nullopt, {}, true);
    return *private_chat::private_qr_code(host.service(), room);
  }
  // A loopback address nothing listens on.
  static SocketAddress silent_address() {
    // The port was free a moment ago and nothing here binds it.
    return SocketAddress::v4({127, 0, 0, 1}, lan::testing::free_udp_port());
  }

  // Chosen anew for each test, since each gets its own fixture, so devices of one test are not
  // heard by another.
  std::uint16_t mdns_port = lan::testing::free_udp_port();
  Sides app_sides = std::make_shared<std::vector<std::shared_ptr<LoopbackDiscoverySide>>>();
  // Separate from the application's environment, so that a test can move the application to
  // another network while the peers stay where they are.
  FakeLanEnvironment peer_environment;
  std::shared_ptr<PrivateRuntime> runtime;
  User own;
  // Declared last, so they go before the application does.
  std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(PrivateOutgoingTest, NearbyDevicesCarryTheKnownAccountTheyAnnounce) {
  const User erin{Uuid::new_v4(), "erin"};
  const User fay{Uuid::new_v4(), "fay"};
  const User stranger{Uuid::new_v4(), "gus"};
  // fay shares a conversation only with others, so her devices stay unknown here.
  private_chat::set_private_conversations(
      *runtime->service, {{Uuid::new_v4(), {own, erin}}, {Uuid::new_v4(), {fay, stranger}}});
  // One device for each kind of match: erin is known from a shared conversation, the second device
  // carries the user's own account, and fay's stays without a match although she is announced in
  // the same way.
  const Peer& other = start_peer(erin);
  const Peer& mine = start_peer(own);
  const Peer& unknown = start_peer(fay);
  await_listed({&other, &mine, &unknown});

  std::vector<std::pair<Uuid, std::string>> expected = {
      {other.device(), R"({"id":")" + erin.id.to_string() + R"(","handle":"erin"})"},
      {mine.device(), R"({"id":")" + own.id.to_string() + R"(","handle":")" + own.handle + "\"}"},
      {unknown.device(), "null"},
  };
  // The command lists devices by id, and the ids come from random keys, so the expected order has
  // to be worked out. No two ids are equal, so the second part of the pair is not compared.
  std::ranges::sort(expected);
  std::string json = R"({"status":"ready","devices":[)";
  for (const auto& [device, match] : expected)
    json += R"({"id":")" + device.to_string() + R"(","matched_account":)" + match + "},";
  // Turns the comma after the last device into the closing bracket; this needs at least one
  // device.
  json.back() = ']';
  EXPECT_EQ(nearby().json, json + "}");
}

TEST_F(PrivateOutgoingTest, AnInvitationIsRefusedBeforeAnyRoomExists) {
  const User erin{Uuid::new_v4(), "erin"};
  const User posing{Uuid::new_v4(), "hal"};
  private_chat::set_private_conversations(*runtime->service,
                                          {{Uuid::new_v4(), {own, erin, posing}}});
  const Peer& other = start_peer(erin);
  const Peer& mine = start_peer(own);
  // Announces posing's account with a certificate of another account.
  const Peer& impostor = start_peer(posing, {}, Uuid::new_v4());
  await_listed({&other, &mine, &impostor});

  struct Case {
    std::string name;
    Uuid device;
    std::optional<Uuid> account;
    std::string_view message;
  };
  open_ai_view();
  // The rows move from the account named, through the list, to what the device can prove. The
  // first names erin's device with the user's own account and is refused for the account alone.
  // The user's other device without an account passes the list and fails only when its identity is
  // checked.
  for (const Case& c : std::vector<Case>{
           {"own account", other.device(), own.id, "Select a device from another account."},
           {"never listed", Uuid::new_v4(), std::nullopt, "This device is no longer listed."},
           {"listed under another account", other.device(), Uuid::new_v4(),
            "This device is no longer listed."},
           {"own other device, no account", mine.device(), std::nullopt, kNotAuthenticated},
           {"certificate of another account", impostor.device(), posing.id, kNotAuthenticated},
           {"certificate of another account, no account", impostor.device(), std::nullopt,
            kNotAuthenticated},
       }) {
    SCOPED_TRACE(c.name);
    const Answer answer = invite(c.device, c.account);
    EXPECT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_FALSE(answer.expired());
  }
  // Rooms must come after every check, so that a refused invitation leaves nothing to clean up.
  EXPECT_TRUE(app_rooms().empty());
  EXPECT_TRUE(ai_view_open());

  // Another network: the list waits for the runtime's new service, and so does the invitation.
  environment.set_interfaces({approved_adapter({10, 9, 0, 4}, 16)});
  EXPECT_EQ(invite(other.device(), erin.id).message(),
            "The LAN changed. Wait for the list to refresh.");
  EXPECT_EQ(nearby().json, R"({"status":"starting","devices":[]})");
  // No adapter at all is reported differently from a changed one: the first is a lack of network,
  // the second a wait for a new service.
  environment.set_interfaces({});
  EXPECT_EQ(nearby().json, R"({"status":"network_unavailable","devices":[]})");
  // Back on the first network, so that the refusals below come from the stopped discovery and not
  // from a LAN change.
  environment.set_interfaces({approved_adapter({192, 168, 77, 1})});

  // Discovery has ended: only the check of the account comes before that.
  lan::LanService& discovery = *app_sides->at(0)->lan_service();
  discovery.discovery_task.abort();
  // The abort takes effect on the runtime's own threads, so the commands may be tried only once
  // the task reports its end.
  ASSERT_TRUE(eventually([&] { return discovery.discovery_task.finished(); }, 5s));
  EXPECT_EQ(invite(other.device(), own.id).message(), "Select a device from another account.");
  EXPECT_EQ(invite(other.device(), erin.id).message(), "Nearby discovery is unavailable.");
  EXPECT_EQ(nearby().json, R"({"status":"discovery_failed","devices":[]})");
  EXPECT_TRUE(app_rooms().empty());
}

TEST_F(PrivateOutgoingTest, ADeviceThatLeftIsNoLongerInvited) {
  const User erin{Uuid::new_v4(), "erin"};
  // Its goodbye takes it off the list at once, not when its records would have run out.
  const Peer& other = start_peer(erin);
  // The device has to be seen first; otherwise its absence below would prove nothing about the
  // goodbye.
  await_listed({&other});
  wait_for(app->rt(), other.side->withdraw_announcement());
  ASSERT_TRUE(eventually([&] { return !listed(other); }, 20s));
  // Naming the account makes no difference: the list is consulted either way.
  EXPECT_EQ(invite(other.device(), erin.id).message(), "This device is no longer listed.");
  EXPECT_EQ(invite(other.device(), std::nullopt).message(), "This device is no longer listed.");
}

// Each step crosses the loopback between two sanitized runtimes; on two busy processors one
// has taken more than ten seconds. The waits end as soon as their condition holds.
constexpr auto kUnderLoad = 60s;

TEST_F(PrivateOutgoingTest, TheInviteeDecidesAndADeclineEndsTheHostsRoom) {
  const User erin{Uuid::new_v4(), "erin"};
  const Peer& other = start_peer(erin);
  await_listed({&other});
  // The decline comes first and removes its room, so the second pass invites the same device
  // afresh. The passes also differ in the arguments: the declined one names erin's account and the
  // accepted one leaves it out.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    open_ai_view();
    // Without an account the device is dialed under the nearby name and proven by its id.
    const Answer made =
        invite(other.device(), accept ? std::nullopt : std::optional<Uuid>(erin.id));
    ASSERT_TRUE(made.ok) << made.json;
    // The draft goes as soon as the room exists, before the invitee has decided anything.
    EXPECT_FALSE(ai_view_open());
    const Uuid room = *json::parse_uuid_text(*made.value().as_string());
    const auto hosted = app_room(room);
    ASSERT_TRUE(hosted);
    EXPECT_TRUE(hosted->hosted);
    EXPECT_FALSE(hosted->conversation);
    // In the accepted pass the call named no account, so erin's id and handle must come from what
    // the device proved when it was dialed.
    EXPECT_EQ(hosted->invited, (std::vector<User>{erin}));

    // The command's answer does not wait for the invitee to show the offer, so its phase is
    // polled. Answering before the invitation is there would fail.
    ASSERT_TRUE(eventually([&] { return phase_of(other, room) == records::PrivatePhase::Invited; },
                           kUnderLoad));
    ASSERT_TRUE(private_chat::answer_private_invitation(other.service(), room, accept));
    if (!accept) {
      EXPECT_TRUE(eventually(
          [&] { return phase_of(other, room) == records::PrivatePhase::Waiting; }, kUnderLoad));
      // A room that is not open has no use without its one invitee, so the decline takes it off
      // the host's list.
      EXPECT_TRUE(eventually([&] { return !app_room(room); }, kUnderLoad));
      continue;
    }
    EXPECT_TRUE(eventually(
        [&] { return phase_of(other, room) == records::PrivatePhase::Connected; }, kUnderLoad));
    // Both ends are waited for, because the host learns of the acceptance over the network and a
    // text sent before that is refused for want of a participant.
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = app_room(room);
          return now && now->phase == records::PrivatePhase::Connected;
        },
        kUnderLoad));
    EXPECT_EQ(app->call("private_send", "{\"id\":" + quoted(room) + ",\"text\":\"hello\"}").json,
              "null");
  }
}

TEST_F(PrivateOutgoingTest, ANearbyRoomBelongsToTheSmallestSharedConversation) {
  const User erin{Uuid::new_v4(), "erin"};
  const User x{Uuid::new_v4(), "x"}, y{Uuid::new_v4(), "y"}, z{Uuid::new_v4(), "z"};
  std::array<Uuid, 3> ids{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
  // Sorted so that the cases can tell a choice by size from a choice by id: ids[0] is the
  // smallest.
  std::ranges::sort(ids);
  struct Case {
    std::string name;
    private_chat::Conversations conversations;
    std::optional<Uuid> expected;
  };
  // Among conversations holding both users, the fewest members win and the smaller id settles a
  // tie. In the first case ids[1] with two members beats ids[0] with five. In the second ids[0]
  // also has two but lacks the user, so ids[1] and ids[2] tie and ids[1] wins. In the third no
  // conversation holds both.
  const std::vector<Case> cases = {
      {"two members against five", {{ids[0], {own, erin, x, y, z}}, {ids[1], {erin, own}}}, ids[1]},
      {"equally small",
       {{ids[0], {erin, x}}, {ids[1], {own, erin}}, {ids[2], {erin, own}}},
       ids[1]},
      {"none shared", {{ids[0], {own, x}}, {ids[1], {erin, y}}}, std::nullopt},
  };
  const Peer& other = start_peer(erin);
  await_listed({&other});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    private_chat::set_private_conversations(*runtime->service, c.conversations);
    // The invitee knows the same conversations, so it keeps each offer pending.
    private_chat::set_private_conversations(other.service(), c.conversations);
    const Answer made = invite(other.device(), erin.id);
    ASSERT_TRUE(made.ok) << made.json;
    const Uuid room = *json::parse_uuid_text(*made.value().as_string());
    const auto hosted = app_room(room);
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->conversation, c.expected);
    // Ended so that the next case does not begin with a room still offered to the same device.
    app->call("private_end", "{\"id\":" + quoted(room) + "}");
  }
}

TEST_F(PrivateOutgoingTest, AnOfferClaimingAnEarlierConsentToANearbyRoomIsRefused) {
  const Uuid host = Uuid::new_v4();
  RawHost raw(app->rt(), authority, host);
  // Each call makes a new room id, so the two offers cannot be mistaken for each other. The room
  // has no conversation and is not open, which makes it a nearby invitation, and `decided` is the
  // claim of consent under test.
  const auto offer = [&](bool decided) {
    records::Room room{Uuid::new_v4(),           std::nullopt, host,
                       raw.identity->key_digest, {own.id},     false};
    return records::WireOffer{room, decided};
  };
  // Over the LAN the refusal is a closed connection and nothing registered.
  const SocketAddress app_address = app_sides->at(0)->advertised_addresses().at(0);
  // Carries the connection out of the coroutine, so that it is still held while the test looks for
  // the registered room.
  struct Sent {
    lan::SharedConnection connection;
    bool closed = false;
  };
  // The fresh offer is the control: it differs only in the claim and must be registered, so the
  // refusal cannot be due to the host, its certificate or the room.
  for (const bool decided : {true, false}) {
    SCOPED_TRACE(decided ? "decided" : "fresh");
    const records::WireOffer sent = offer(decided);
    const Result<Sent> outcome = wait_for(
        app->rt(),
        [](RawHost* raw, SocketAddress to, Uuid account,
           records::Wire frame) -> runtime::awaitable<Result<Sent>> {
          lan::QuicClientConfig config = raw->identity->client_config;
          config.transport = lan::quic_transport_config();
          PELNIX_CO_TRY_ASSIGN(connection,
                               raw->endpoint->connect(config, to, lan::peer_host_name(account)));
          PELNIX_CO_TRY_VOID(co_await connection->handshake(3000ms));
          PELNIX_CO_TRY_ASSIGN(streams, co_await connection->open_bi());
          auto send = private_chat::quic_send_stream(streams.send);
          PELNIX_CO_TRY_VOID(co_await private_chat::write_private_frame(*send, std::move(frame)));
          auto recv = private_chat::quic_recv_stream(streams.recv);
          // The refused offer ends the connection; the registered one waits for the user.
          auto read = co_await (private_chat::read_private_frame(*recv) ||
                                runtime::system_clock().sleep_for(1500ms));
          // Index 0 means that the read ended first, with a frame or an error; index 1 means that
          // 1.5 seconds passed in silence.
          co_return Sent{connection, read.index() == 0};
        }(&raw, app_address, own.id, sent));
    ASSERT_TRUE(outcome) << outcome.error().describe();
    EXPECT_EQ(outcome->closed, decided);
    const auto registered = app_room(sent.room.id);
    if (decided) {
      EXPECT_FALSE(registered);
    } else {
      ASSERT_TRUE(registered);
      EXPECT_EQ(registered->phase, records::PrivatePhase::Invited);
    }
  }

  // The refusal's reason, on a connection of the same device.
  auto link = make_memory_link({raw.identity->certificate}, {});
  // Over the LAN the sender sees only the close, so the handler is called directly to get at the
  // error it returns. The link presents the certificate whose digest the offer names.
  const Result<void> refused =
      wait_for(app->rt(), private_chat::serve_first_frame(runtime->service, link.acceptor,
                                                          link.acceptor->take_send(),
                                                          link.acceptor->take_recv(), offer(true)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "A nearby invitation requires fresh consent.");
}

TEST_F(PrivateOutgoingTest, AScanTriesTheAddressesInOrderUntilOneJoins) {
  Peer& host = start_peer({Uuid::new_v4(), "erin"}, {}, std::nullopt, &host_clock());
  records::PrivateCode code = qr_room(host);
  // The first address gives no answer, so joining shows that a failed dial moves on to the next
  // one.
  code.addresses = {silent_address(), host.address()};
  open_ai_view();
  const Answer joined = scan(code);
  ASSERT_TRUE(joined.ok) << joined.json;
  EXPECT_EQ(joined.json, quoted(code.room));
  EXPECT_FALSE(ai_view_open());
  // Besides the phase this checks that the room counts as joined and not as hosted here.
  EXPECT_TRUE(eventually(
      [&] {
        const auto room = app_room(code.room);
        return room && !room->hosted && room->phase == records::PrivatePhase::Connected;
      },
      10s));

  // A code outlives its secret on the host only: after 900 s the host refuses it, and the code
  // it shows then works.
  records::PrivateCode old = qr_room(host);
  // Only the host's clock moves. The application still takes the code as current and dials, so the
  // refusal is the host's and the message differs from that of a code found expired before
  // dialing.
  host_clock().advance(900s);
  open_ai_view();
  EXPECT_EQ(scan(old).message(), kQrUnavailable);
  EXPECT_TRUE(ai_view_open());
  // Asking again after the expiry gives the same room a new secret, so the room itself outlives
  // its codes.
  const records::PrivateCode renewed = *private_chat::private_qr_code(host.service(), old.room);
  EXPECT_NE(renewed.secret, old.secret);
  EXPECT_EQ(scan(renewed).json, quoted(old.room));
}

TEST_F(PrivateOutgoingTest, AHostThatAnswersTheScanWronglyOnlyMakesTheScanGoOn) {
  Peer& host = start_peer({Uuid::new_v4(), "erin"});
  // Holds a certificate for the real host's own account, so it passes as that host and only its
  // answer can put the scanner off.
  RawHost raw(app->rt(), authority, host.user.id);
  const auto offered = [&](Uuid id, bool open) {
    // The digest is that of the answering endpoint, so the offer is right about the device and
    // wrong only in the room id or the open flag.
    const records::Room room{id, std::nullopt, host.user.id, raw.identity->key_digest, {}, open};
    return records::Wire{records::WireOffer{room, false}};
  };
  struct Case {
    std::string name;
    std::function<records::Wire(const Uuid& room)> answer;
  };
  for (const Case& c : std::vector<Case>{
           {"an offer of another room", [&](const Uuid&) { return offered(Uuid::new_v4(), true); }},
           {"an offer of the room, not open",
            [&](const Uuid& room) { return offered(room, false); }},
           {"another frame", [](const Uuid&) { return records::Wire{records::WireClosed{}}; }},
       }) {
    SCOPED_TRACE(c.name);
    records::PrivateCode code = qr_room(host);
    // Must be waiting before the scan is made, because the scan call returns only when the scan is
    // over.
    auto seen = raw.answer_first_scan(app->rt(), c.answer(code.room));
    // The wrong answer comes first, so a successful join proves that the scanner went on to the
    // second address.
    code.addresses = {raw.address(), host.address()};
    EXPECT_EQ(scan(code).json, quoted(code.room));
    // The future is ready only once the scanner has closed the connection, so this also shows that
    // a host with a wrong answer is let go.
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    const Result<records::WireScan> got = seen.get();
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, (records::WireScan{code.room, code.secret}));
  }

  // With nothing after it, the wrong answer is the end of the scan.
  records::PrivateCode code = qr_room(host);
  auto seen = raw.answer_first_scan(app->rt(), records::WireClosed{});
  code.addresses = {raw.address()};
  open_ai_view();
  EXPECT_EQ(scan(code).message(), kQrUnavailable);
  EXPECT_TRUE(ai_view_open());
  // The wrong answer must not leave a half-joined room behind.
  EXPECT_FALSE(app_room(code.room));
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
}

TEST_F(PrivateOutgoingTest, ACodeIsCheckedForExpiryThenForItsAddressesBeforeAnyDial) {
  // The manual clock stands still, so an expiry one millisecond ahead is still valid when the
  // command checks it.
  const std::uint64_t now = static_cast<std::uint64_t>(app_clock().unix_millis());
  const SocketAddress nowhere = silent_address();
  struct Case {
    std::string name;
    std::uint64_t expires_at;
    std::size_t addresses;
    std::string_view message;
  };
  open_ai_view();
  // The first row shows that a code whose expiry equals the present is already expired. The second
  // is wrong in both ways and gets the expiry message, which fixes the order of the checks. The
  // last two are current, so they fail on the number of addresses, 0 and 17.
  for (const Case& c : std::vector<Case>{
           {"expiring now", now, 1, "This private QR code has expired."},
           {"expired and empty", now - 1, 0, "This private QR code has expired."},
           {"no address", now + 1, 0, "Invalid private QR code."},
           {"seventeen addresses", now + 1, 17, "Invalid private QR code."},
       }) {
    SCOPED_TRACE(c.name);
    const records::PrivateCode code{Uuid::new_v4(), Uuid::new_v4(),
                                    std::vector<SocketAddress>(c.addresses, nowhere),
                                    Uuid::new_v4(), c.expires_at};
    const Answer answer = scan(code);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), c.message);
  }
  EXPECT_TRUE(ai_view_open());
  // A code of the wrong shape is refused while the arguments are read, so it does not get the
  // message of the address check.
  EXPECT_NE(app->call("private_scan", R"({"code":{"room":"x"}})").message(),
            "Invalid private QR code.");
}

}  // namespace
}  // namespace pelnix::testing
