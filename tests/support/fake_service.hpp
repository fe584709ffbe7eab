#pragma once

// The stand-in chat service (tools/fake-service) as a child process of a C++ test.
//
//   pelnix::testing::FakeService service;                 // starts it, on a free loopback port
//   std::string base = service.url();                     // "http://127.0.0.1:PORT/"
//   service.add_fault(R"({"path":"/v1/sync","kind":"status","status":503})");
//   ... drive the client ...
//   auto log = service.requests("/v1/sync");              // what reached the service
//   EXPECT_EQ(log.at(0).header("authorization"), "Bearer ...");
//
// The service is started with --test-controls (and --tls-cert/--tls-key when asked) and stopped
// with SIGTERM when the object is destroyed (SIGKILL if it has not ended within 10 seconds), or
// when the test process dies; create it on the test's own thread, which it is tied to.
// Every failure to start or to use a control throws std::runtime_error, which fails the test
// with the service's complaint. The control calls are plain blocking HTTP of their own, so they
// work whatever state the client under test is in; they need a plain-HTTP service (a TLS one has
// no control calls here). They never enter the request log and never meet faults.
//
// Finding the service: $PELNIX_SOURCE_DIR (set by pelnix_test for every test) or the source
// folder the tests were built from.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace pelnix::testing {

// One entry of the service's request log.
struct LoggedRequest {
  std::int64_t index = 0;
  std::string method;
  std::string path;
  std::string query;                                         // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // the raw bytes
  std::string status;  // "200", "503", ..., "dropped", or empty while the answer is not sent

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeService {
 public:
  struct Options {
    bool seed_demo = false;  // --seed demo: alice, bob and carol with their conversations
    std::string tls_cert;    // PEM files; both set means the service speaks HTTPS only
    std::string tls_key;
    std::vector<std::string> extra_args;
    // Another stand-in with the same command line and control routes, under the source folder
    // (tools/fake-ai-provider/serve.py). One that speaks HTTPS announces a plain-HTTP control
    // port on a second line, "control on http://HOST:PORT/".
    std::string program = "tools/fake-service/serve.py";
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT/" (or https), exactly as the service announced it.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

  // POST /_test/reset: clears state, log, faults, queued sync pages and the clock shift, then
  // seeds "demo" or "none". Returns the seeded accounts' {"handle","password"} list.
  json::Value reset(std::string_view seed = "none");
  // POST /_test/faults with the fault as JSON text (see tools/fake-service/README.md); returns
  // the fault's id.
  std::int64_t add_fault(std::string_view fault_json);
  void remove_fault(std::int64_t id);
  void clear_faults();
  // GET /_test/requests, oldest first, optionally only those of one path (exact) and method.
  std::vector<LoggedRequest> requests(std::string_view path = {}, std::string_view method = {});
  void clear_requests();
  // Any other control: the method, the path under the service ("/_test/clock") and an optional
  // JSON body. Returns the answer's JSON (null for an empty answer); a status other than 2xx
  // throws.
  json::Value control(std::string_view method, std::string_view path,
                      std::string_view json_body = {});
  // A service call with a bearer token (empty: none), past the request log's controls; the
  // status and the raw answer.
  std::pair<int, std::string> call(std::string_view method, std::string_view path,
                                   std::string_view json_body = {}, std::string_view token = {});

 private:
  void stop();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool tls_ = false;
  std::string url_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace pelnix::testing
