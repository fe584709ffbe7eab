/*
 * SetUp signs in with LAN hooks that read the fixture's fields, then ends the session's own
 * background task. From there a test changes a field, calls pass() and reads the outcome through
 * running() and status(). What one pass learns reaches the next through the shared state member.
 */
#pragma once

// A signed-in application against the stand-in service whose private-chat runtime passes the
// tests drive themselves; the LAN side is a QUIC endpoint on loopback.

#include <chrono>
#include <thread>

#include "core/lan/quic/quic.hpp"
#include "core/records/private_chat.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/support/device_certificates.hpp"
#include "tests/support/loopback_lan.hpp"
#include "tests/support/quic_fixture.hpp"

namespace pelnix::testing {

using private_chat::PrivateRuntime;

// GoogleTest owns the environment and sets it up before the first test; inline keeps it to one
// registration however many sources include this header.
inline const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

inline std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Blocks the caller until the coroutine ends and rethrows what it threw. Call it from the test
// thread, since blocking a runtime thread could stall the task it waits for.
template <class T>
T wait_for(runtime::Runtime& rt, runtime::awaitable<T> task) {
  return runtime::asio::co_spawn(rt.executor(), std::move(task), runtime::asio::use_future).get();
}

class PrivateRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<App>(data.path);
    lan.executor = app->rt().executor();
    lan.environment = &environment;
    auto setup = std::make_shared<desktop::PrivateLanSetup>(*no_lan_setup());
    setup->environment = &environment.seam();
    setup->service_deps = [this](runtime::Executor) { return lan.deps(); };
    setup->request_credential = [this](const client::ApiClient&, std::vector<std::uint8_t> key)
        -> runtime::awaitable<Result<records::LanCredential>> {
      // Counted before the refusal, so refused requests show up too.
      ++requests;
      if (refuse) co_return fail("The service rejected the request (503).");
      DeviceCertificateOptions options;
      // Read at request time, because account is filled in only after the login below.
      options.alt_names = device_alt_names(issue_for.value_or(account));
      options.common_names = {"dana"};
      options.not_before = valid_from;
      co_return records::LanCredential{authority.issue(key, options), authority.certificate(),
                                       next_expiry};
    };
    // Lambda coroutines kept by the setup, which outlives every pass.
    setup->invitation_window_label = [this](shell::PageWindows&, desktop::Desktop&)
        -> runtime::awaitable<std::optional<std::string>> { co_return label; };
    setup->invitation_window_open = [this](shell::PageWindows&) -> runtime::awaitable<bool> {
      co_return window_open;
    };
    app->desktop().private_lan = setup;

    auto reg = app->call(
        "login", "{\"server\":" + json::write_json_value(json::Value(service.url())) +
                     ",\"handle\":\"dana\",\"password\":\"correct horse\",\"register\":true}");
    ASSERT_TRUE(reg.ok) << reg.json;
    client = wait_for(app->rt(), desktop::require_client(app->desktop())).value();
    account = client->account.id;
    // The passes are driven by the tests, one at a time, at the times they choose.
    wait_for(app->rt(), [](desktop::Desktop& d) -> runtime::awaitable<void> {
      auto task = co_await d.session_task.lock();
      // Waits for the task to end, so that none of its work overlaps a test's first pass.
      if (*task) co_await (*task)->abort_and_wait();
      task->reset();
    }(app->desktop()));
    state.key = *lan::generate_device_key();
    environment.set_interfaces({approved_adapter({192, 168, 77, 1})});
  }

  // Expiry is judged against the given time, so tests need not wait: with renewal refused and
  // expires_at at now + 60, pass(now) keeps the service and pass(now + 60) closes it.
  void pass(std::int64_t now) {
    wait_for(app->rt(),
             desktop::run_service_pass(app->desktop(), *client, state, now, app->rt().executor()));
  }
  // Null when no service runs. The result shares ownership, so drop it before stopping the
  // runtime, which waits for other holders.
  std::shared_ptr<PrivateRuntime> running() {
    return wait_for(app->rt(),
                    [](desktop::Desktop& d) -> runtime::awaitable<std::shared_ptr<PrivateRuntime>> {
                      auto slot = co_await d.private_runtime.lock();
                      co_return *slot;
                    }(app->desktop()));
  }
  desktop::DiscoveryStatus status() { return *app->desktop().discovery_status.lock(); }
  // A first pass: a credential valid for an hour, a service started.
  std::shared_ptr<PrivateRuntime> started(std::int64_t now) {
    // Set before the pass, as the default of 0 would give an expired credential. 3600 seconds is
    // also well above the 120 at which renewal begins.
    next_expiry = now + 3600;
    pass(now);
    EXPECT_EQ(status(), desktop::DiscoveryStatus::Ready);
    return running();
  }

  FakeService service;
  DataDir data;
  std::unique_ptr<App> app;
  FakeLanEnvironment environment;
  LoopbackServices lan;
  TestAuthority authority;
  // Atomic because the hook runs on the runtime's executor while the test thread reads it.
  std::atomic<int> requests{0};
  std::int64_t next_expiry = 0;
  std::int64_t valid_from = 0;  // of the credentials issued; 0: an hour ago
  bool refuse = false;
  std::optional<Uuid> issue_for;
  std::optional<std::string> label;
  bool window_open = false;
  session::ChatClientRef client;
  Uuid account;
  desktop::ServiceLoopState state;
};

}  // namespace pelnix::testing
