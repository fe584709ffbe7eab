// What a request leaves in the process's memory: a bearer token in its head, a password in its
// body and both again in the answer, which echoes the request. Once the client is gone, or at once
// for a request closed after its answer, no copy may be left anywhere in memory, freed or not.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/http/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/hex.hpp"
#include "core/util/own_memory.hpp"
#include "core/util/random.hpp"
#include "core/util/secure_zero.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client {
namespace {

using runtime::awaitable;
using runtime::testing::run_sync;

// A keep-alive HTTP/1.1 server on loopback that answers every request with the request itself
// as the body. Its buffers live on its threads' stacks and are wiped after each request, so that
// every copy left is the client's.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::bind_loopback(fd_);
    ::listen(fd_, 16);
    accepter_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        served_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/echo"; }

 private:
  static void serve(int c) {
    char request[8192];
    char head[128];
    while (true) {
      std::size_t have = 0;
      std::size_t whole = 0;
      while (whole == 0 || have < whole) {
        const ssize_t n = ::recv(c, request + have, sizeof request - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        const std::string_view seen(request, have);
        const std::size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        std::size_t length = 0;
        if (auto at = seen.find("Content-Length: "); at != std::string_view::npos && at < end)
          length = std::strtoul(request + at + 16, nullptr, 10);
        whole = end + 4 + length;
      }
      if (whole == 0 || have < whole) break;
      const int head_size =
          std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\ncontent-length: %zu\r\n\r\n", whole);
      const bool sent = ::send(c, head, static_cast<std::size_t>(head_size), MSG_NOSIGNAL) > 0 &&
                        ::send(c, request, whole, MSG_NOSIGNAL) > 0;
      secure_zero(request, sizeof request);
      if (!sent) break;
    }
    secure_zero(request, sizeof request);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> served_;
};

// 64 random hexadecimal digits, as a token is; its hex form (what the search is given) apart.
struct Secret {
  std::string text;
  std::string search;
};
Secret new_secret() {
  std::vector<std::uint8_t> bytes(32);
  random_bytes(bytes);
  Secret secret{to_hex(bytes), {}};
  secure_zero(bytes.data(), bytes.size());
  secret.search =
      to_hex({reinterpret_cast<const std::uint8_t*>(secret.text.data()), secret.text.size()});
  return secret;
}

std::string places(const std::vector<MemoryCopy>& copies) {
  std::string out;
  for (const auto& copy : copies) out += "\n  " + describe(copy);
  return out;
}

TEST(SecretCopies, NoCopyOfARequestsSecretsIsLeftInMemory) {
  struct Case {
    const char* what;
    http::HttpMethod method;
    bool close_after;  // and the client is kept; otherwise the client goes
  };
  const Case cases[] = {
      {"a GET with a bearer token, once the client is gone", http::HttpMethod::Get, false},
      {"a PUT with a password in its body, once the client is gone", http::HttpMethod::Put, false},
      {"a POST, once the client is gone", http::HttpMethod::Post, false},
      {"a GET closed after its answer, the client still there", http::HttpMethod::Get, true},
  };
  runtime::Runtime rt(2);
  EchoServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Secret secret = new_secret();
    std::shared_ptr<http::HttpClient> client = http::HttpClient::create(rt.executor(), {}).value();
    {
      http::HttpRequest request(client, c.method, server.url());
      request.bearer(secret.text);
      std::string body;
      body.reserve(100);
      body += R"({"password":")";
      body += secret.text;
      body += R"("})";
      request.json_body(std::move(body));
      if (c.close_after) request.close_after();
      secure_clear(secret.text);
      auto answer = run_sync(rt.executor(), [&]() -> awaitable<Result<http::Bytes>> {
        PELNIX_CO_TRY_ASSIGN(response, co_await client->send(std::move(request)));
        PELNIX_CO_TRY_ASSIGN(all, co_await response.read_all(1 << 20));
        co_return std::move(all).value_or(http::Bytes{});
      });
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_GE(find_in_own_memory(secret.search).value().size(), 2u)
          << "the answer holds the token and the password";
      secure_clear(*answer);
    }
    if (!c.close_after) client.reset();
    std::vector<MemoryCopy> left;
    EXPECT_TRUE(testing::eventually(
        [&] {
          left = find_in_own_memory(secret.search).value();
          return left.empty();
        },
        std::chrono::seconds(10)))
        << left.size() << " copies left:" << places(left);
  }
}

}  // namespace
}  // namespace pelnix::client
