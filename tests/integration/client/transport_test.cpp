// The service client's transport: certificates, refused connections and proxies, all on
// loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/client/api_client.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client {
namespace {

using runtime::awaitable;
using runtime::testing::run_sync;
using testing::LoopbackPort;

const std::string kCertificate =
    "The server's security certificate could not be verified. Check the address and your system "
    "clock, or contact the server administrator.";
const std::string kUnreachable =
    "Could not reach the Pelnix server. Check your connection and that the server is online.";

// Every new TLS connection loads the system's trusted roots inside the 5-second connection
// limit; on a machine busy with sanitized test processes that alone can take longer, so the
// TLS tests allow a minute. What they test is the verdict on the certificate, not the time.
http::HttpClientSettings patient(std::string trusted_ca_file = {}) {
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(60);
  settings.request_timeout = std::chrono::seconds(60);
  settings.test_trusted_ca_file = std::move(trusted_ca_file);
  return settings;
}

Result<http::HttpResponse> get(runtime::Runtime& rt, const ApiClient& api, std::string_view route) {
  return run_sync(rt.executor(), [&]() -> awaitable<Result<http::HttpResponse>> {
    co_return co_await send_checked(client::build_api_request(api, http::HttpMethod::Get, route));
  });
}

// A keep-alive HTTP/1.1 server on loopback, one thread per connection: "/v1/warm" is answered
// with "{}", every other request is taken in whole, noted, and its connection closed without
// an answer byte, as a service that acted on a request and then went away.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::bind_loopback(fd_);
    ::listen(fd_, 16);
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        ++connections_;
        served_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(served_);
    }
    for (std::thread& t : threads) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // "METHOD /path" of every request that arrived, in order, answered or not.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve(int c) {
    std::string in;
    char buffer[4096];
    auto fill = [&] {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    while (true) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return finish(c);
      std::string head = in.substr(0, end + 4);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (std::size_t at = head.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
      while (in.size() < end + 4 + length)
        if (!fill()) return finish(c);
      std::string line = in.substr(0, head.find(" http/"));
      in.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      if (!line.ends_with(" /v1/warm")) return finish(c);
      const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()))
        return finish(c);
    }
  }
  static void finish(int c) { ::close(c); }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// curl sends a request once more on a new connection when a reused one closes before any
// answer byte. For a request that changes something the first copy may well have been acted
// on, so such requests never go out on a reused connection.
TEST(Transport, ARequestThatChangesSomethingIsSentOnceWhenTheConnectionCloses) {
  struct Case {
    http::HttpMethod method;
    std::string route;
    std::optional<std::string> json;
    std::string seen;
  };
  const Case cases[] = {
      {http::HttpMethod::Post, "/v1/conversations", R"({"title":"x"})", "POST /v1/conversations"},
      {http::HttpMethod::Post, "/v1/sync/ack", std::nullopt, "POST /v1/sync/ack"},
      {http::HttpMethod::Delete, "/v1/session", std::nullopt, "DELETE /v1/session"},
  };
  runtime::Runtime rt(2);
  // With the warm answer dropped first, the request goes out on the very curl handle that used
  // the kept-alive connection.
  for (const bool drop_warm : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.seen + (drop_warm ? ", warm answer dropped" : ""));
      ClosingServer server;
      Result<ApiClient> api = new_api_client(rt.executor(), server.url());
      ASSERT_TRUE(api);
      Result<http::HttpResponse> r =
          run_sync(rt.executor(), [&]() -> awaitable<Result<http::HttpResponse>> {
            // A kept-alive connection the request could have been put on.
            Result<http::HttpResponse> warm = co_await send_checked(
                client::build_api_request(*api, http::HttpMethod::Get, "/v1/warm"));
            EXPECT_TRUE(warm);
            if (drop_warm) warm = Result<http::HttpResponse>(http::HttpResponse());
            http::HttpRequest request = client::build_api_request(*api, c.method, c.route);
            if (c.json) request.json_body(*c.json);
            co_return co_await send_checked(std::move(request));
          });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kUnreachable) << r.error().describe();
      EXPECT_TRUE(std::holds_alternative<ApiError::Network>(r.error().find<ApiError>()->kind));
      EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /v1/warm", c.seen}));
    }
}

// A loopback socket that listens on a free port (and never accepts by itself): the socket and
// its port, or -1.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
Listening listening_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = testing::bind_loopback(fd);
  if (port == 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, port};
}

// Serves one connection of `fd`: takes the request's head in, answers "hello world" with its
// head and "hello" at once and " world" `between` later, and closes the connection a moment
// after.
std::thread answer_in_two_pieces(int fd, std::chrono::milliseconds between,
                                 std::string body = "hello world", std::size_t first = 5) {
  return std::thread([fd, between, body = std::move(body), first] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buffer[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body.substr(0, first);
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(between);
    for (std::size_t at = std::min(first, body.size()); at < body.size();) {
      const ssize_t n = ::send(c, body.data() + at, body.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(c);
  });
}

// A task still waiting for an answer when its run time goes is let go with the run time, and
// with it the client it holds: the transfer waiting on its behalf does not keep either alive.
TEST(Transport, ARequestStillWaitingWhenTheRunTimeGoesIsLetGo) {
  // Listening, never accepting: the connection is made and the request sent, but no answer
  // ever comes.
  const auto [fd, port] = listening_socket();
  ASSERT_GE(fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/never";

  std::weak_ptr<http::HttpClient> client_seen;
  std::weak_ptr<int> task_alive;
  {
    runtime::Runtime rt(2);
    std::shared_ptr<http::HttpClient> client =
        http::HttpClient::create(rt.executor(), patient()).value();
    client_seen = client;
    auto task = std::make_shared<int>(0);
    task_alive = task;
    runtime::asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<http::HttpClient> c, std::shared_ptr<int>,
           std::string u) -> awaitable<void> {
          (void)co_await c->send(http::HttpRequest(c, http::HttpMethod::Get, std::move(u)));
          ADD_FAILURE() << "no answer was ever sent";
        }(std::move(client), std::move(task), url),
        runtime::asio::detached);
    // The connection waits in the backlog: the request is on its way.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  EXPECT_TRUE(task_alive.expired());
  EXPECT_TRUE(client_seen.expired());
  ::close(fd);
}

TEST(Transport, RequestsThatOnlyReadShareAConnection) {
  runtime::Runtime rt(2);
  ClosingServer server;
  Result<ApiClient> api = new_api_client(rt.executor(), server.url());
  ASSERT_TRUE(api);
  run_sync(rt.executor(), [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Result<http::HttpResponse> r =
          co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/warm"));
      EXPECT_TRUE(r);
    }
  });
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

// Each worker drives the requests of its own tasks; an answer taken in by one worker can still
// be read on by a task of another, which is resumed on its own worker.
TEST(Transport, AnAnswerSentFromOneWorkerIsReadOnFromAnother) {
  const auto [fd, port] = listening_socket();
  ASSERT_GE(fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/slow";
  // The head and a first piece at once, the rest a little later, when the reader waits for it.
  std::thread server = answer_in_two_pieces(fd, std::chrono::milliseconds(300));

  runtime::Runtime rt(2);
  const runtime::Executor sender = rt.executor(), reader = rt.executor();
  std::shared_ptr<http::HttpClient> client = http::HttpClient::create(sender, patient()).value();
  Result<http::HttpResponse> response =
      run_sync(sender, [&]() -> awaitable<Result<http::HttpResponse>> {
        co_return co_await client->send(http::HttpRequest(client, http::HttpMethod::Get, url));
      });
  ASSERT_TRUE(response) << response.error().describe();
  const std::thread::id reader_thread = run_sync(
      reader, []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  std::string body;
  std::set<std::thread::id> resumed_on;
  run_sync(reader, [&]() -> awaitable<void> {
    while (true) {
      Result<std::optional<std::string>> piece = co_await response->next_chunk();
      resumed_on.insert(std::this_thread::get_id());
      if (!piece || !*piece) break;
      body += **piece;
    }
  });
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(resumed_on, std::set<std::thread::id>{reader_thread});
  server.join();
  ::close(fd);
}

// A body read into a buffer handed over is written into that buffer's memory, whether the
// answer was all in before the read or still arriving: a caller that reads bodies of one size
// again and again (every sync page carries the whole directory) keeps reusing one buffer.
TEST(Transport, ABodyIsReadIntoTheMemoryOfTheBufferHandedOver) {
  for (const bool all_in_before : {true, false}) {
    SCOPED_TRACE(all_in_before ? "all in before the read" : "arriving during the read");
    const auto [fd, port] = listening_socket();
    ASSERT_GE(fd, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/sync";
    std::thread server =
        answer_in_two_pieces(fd, std::chrono::milliseconds(all_in_before ? 0 : 300));

    runtime::Runtime rt(2);
    std::shared_ptr<http::HttpClient> client =
        http::HttpClient::create(rt.executor(), patient()).value();
    http::Bytes spare;
    spare.reserve(64);
    const std::uint8_t* memory = spare.data();
    Result<std::optional<http::Bytes>> body =
        run_sync(rt.executor(), [&]() -> awaitable<Result<std::optional<http::Bytes>>> {
          PELNIX_CO_TRY_ASSIGN(response, co_await client->send(http::HttpRequest(
                                             client, http::HttpMethod::Get, url)));
          if (all_in_before)
            co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(200));
          co_return co_await response.read_all(1024, std::move(spare));
        });
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), "hello world");
    EXPECT_EQ((*body)->data(), memory);
    server.join();
    ::close(fd);
  }
}

// A body read over the last one is the new body whatever the buffer held, and says how far it
// is the same as what the buffer held: a reader trusts that count not to look at those bytes.
TEST(Transport, ABodyReadOverTheLastOneSaysHowFarItIsUnchanged) {
  std::string large(3 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  std::string large_changed = large;
  large_changed[2'500'000] = '!';
  struct Case {
    const char* name;
    std::string held, answer;
    std::size_t unchanged;
  };
  const std::vector<Case> cases = {
      {"the same", "hello world", "hello world", 11},
      {"differs after the first piece", "hello there", "hello world", 6},
      {"differs in the first byte", "jello world", "hello world", 0},
      {"nothing held", "", "hello world", 0},
      {"held more", "hello world, and more", "hello world", 11},
      {"held less", "hello", "hello world", 5},
      {"megabytes, the same", large, large, large.size()},
      {"megabytes, one byte changed far in", large, large_changed, 2'500'000},
      {"megabytes over a short one", "hello", large, 0},
  };
  for (const Case& c : cases) {
    for (const auto between : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
      SCOPED_TRACE(std::string(c.name) + (between.count() ? ", arriving during the read" : ""));
      const auto [fd, port] = listening_socket();
      ASSERT_GE(fd, 0);
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/sync";
      std::thread server = answer_in_two_pieces(fd, between, c.answer);
      runtime::Runtime rt(2);
      std::shared_ptr<http::HttpClient> client =
          http::HttpClient::create(rt.executor(), patient()).value();
      std::size_t unchanged = 12345;
      Result<http::Bytes> body = run_sync(rt.executor(), [&]() -> awaitable<Result<http::Bytes>> {
        http::HttpRequest request(client, http::HttpMethod::Get, url);
        request.large_answer();
        co_return co_await fetch_json_reply(std::move(request),
                                            http::Bytes(c.held.begin(), c.held.end()), &unchanged);
      });
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) ==
                  c.answer);
      EXPECT_EQ(unchanged, c.unchanged);
      server.join();
      ::close(fd);
    }
  }
}

TEST(Transport, ASelfSignedCertificateGetsTheCertificateSentence) {
  auto certs = testing::make_test_certificates();
  runtime::Runtime rt(2);
  testing::FakeService service(
      {.tls_cert = certs->self_signed_cert, .tls_key = certs->self_signed_key});
  Result<ApiClient> api = new_api_client(rt.executor(), service.url(), patient());
  ASSERT_TRUE(api) << api.error().describe();
  Result<http::HttpResponse> r = get(rt, *api, "/v1/profiles/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCertificate) << r.error().describe();
}

TEST(Transport, ACertificateFromAnAuthorityTheSystemDoesNotKnowIsRefused) {
  auto certs = testing::make_test_certificates();
  runtime::Runtime rt(2);
  testing::FakeService service({.tls_cert = certs->cert, .tls_key = certs->key});
  Result<ApiClient> untrusting = new_api_client(rt.executor(), service.url(), patient());
  ASSERT_TRUE(untrusting);
  Result<http::HttpResponse> refused = get(rt, *untrusting, "/v1/profiles/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kCertificate);

  // The test build's seam: the same server, with its authority trusted, is reached.
  Result<ApiClient> trusting = new_api_client(rt.executor(), service.url(), patient(certs->ca));
  ASSERT_TRUE(trusting);
  Result<http::HttpResponse> reached = get(rt, *trusting, "/v1/profiles/me");
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().find<ApiError>()->rejection()->status, 401)
      << reached.error().describe();
}

TEST(Transport, ARefusedConnectionCannotReachTheServer) {
  runtime::Runtime rt(2);
  LoopbackPort closed;
  Result<ApiClient> api =
      new_api_client(rt.executor(), "http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  ASSERT_TRUE(api);
  Result<http::HttpResponse> r = get(rt, *api, "/v1/sync");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUnreachable);
  EXPECT_TRUE(std::holds_alternative<ApiError::Network>(r.error().find<ApiError>()->kind));
}

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kProxies) ::setenv(name, proxy.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
  ~ProxyEnvironment() {
    for (const char* name : kProxies) ::unsetenv(name);
  }

 private:
  static constexpr const char* kProxies[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
};

TEST(Transport, LoopbackHostsIgnoreTheProxyVariables) {
  LoopbackPort proxy(true);
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));
  runtime::Runtime rt(2);
  testing::FakeService service;
  Result<ApiClient> api = new_api_client(rt.executor(), service.url());
  ASSERT_TRUE(api);
  Result<http::HttpResponse> r = get(rt, *api, "/v1/profiles/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<ApiError>()->rejection()->status, 401) << r.error().describe();
  EXPECT_EQ(service.requests("/v1/profiles/me").size(), 1u);
}

TEST(Transport, OtherHostsGoThroughTheProxyOfTheEnvironment) {
  LoopbackPort proxy(true);
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));
  runtime::Runtime rt(2);
  Result<ApiClient> api = new_api_client(rt.executor(), "https://chat.example.test/");
  ASSERT_TRUE(api);
  Result<http::HttpResponse> r = get(rt, *api, "/v1/profiles/me");
  ASSERT_FALSE(r);  // the stand-in proxy hangs up
  EXPECT_TRUE(proxy.received().starts_with("CONNECT chat.example.test:443 HTTP/1.1\r\n"))
      << proxy.received();
}

}  // namespace
}  // namespace pelnix::client
