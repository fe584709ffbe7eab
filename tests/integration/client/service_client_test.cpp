// The service client against the stand-in service: the status and body rules, the shape of the
// requests on the wire, many requests at once and aborted requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/client/api_client.hpp"
#include "core/json/command_error.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client {
namespace {

using runtime::awaitable;
using runtime::testing::eventually;
using runtime::testing::run_sync;

// Drives the shared request layer against a fake service whose faults prescribe the answer for a
// route: a status, a body of a given size, a delay, a stall or a broken connection. Requests are
// built with build_api_request and sent either through send_checked, which judges the status, or
// through request_json, which also reads and parses the body. Failures are reduced to a kind and a
// display text by outcome_of. The later tests start many tasks at once or abort them, and watch
// threads, descriptors and counters while the client runs. Tasks borrow the test's locals, so they
// are waited for or aborted before the test ends.
const std::string kUnreachable =
    "Could not reach the Pelnix server. Check your connection and that the server is online.";
const std::string kTimeout = "The Pelnix server took too long to respond. Try again in a moment.";
const std::string kInvalid = "The service returned an invalid response.";
const std::string kUnavailable = "The Pelnix server is temporarily unavailable. Try again later.";
const std::string kTooMany = "Too many requests. Wait a moment and try again.";

// Accepts any valid JSON, so that a failure of request_json comes from the status, the size, the
// transport or malformed text, and not from the shape of a record.
Result<json::Value> any_json(std::string_view text) {
  return json::parse_json_value(text);
}

// The client here has no token. The test that needs one sets it on a copy.
class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ApiClient> made = new_api_client(rt.executor(), service.url());
    ASSERT_TRUE(made) << made.error().describe();
    api.emplace(std::move(*made));
  }

  // Four workers, so tasks of one test can run at the same time and share state through atomics.
  // Declared first, the runtime outlives the client that uses its executor.
  runtime::Runtime rt{4};
  testing::FakeService service;
  std::optional<ApiClient> api;
};

// What one call came to: success, or the ApiError variant with its display text.
struct Outcome {
  std::string kind;  // "ok", "Network", "Rejected 401", "InvalidResponse"
  std::string text;
};

// Looks for the ApiError inside the error and tells a rejection, which has a status, from a
// transport failure and from an unusable body. A 401 without text becomes "Rejected 401" with the
// general sentence.
Outcome outcome_of(const Error& e) {
  const ApiError* api = e.find<ApiError>();
  // Puts the full description into the kind, so that a failed comparison prints which error it
  // was.
  if (api == nullptr) return {"no ApiError: " + e.describe(), e.message()};
  if (const auto* r = api->rejection())
    return {"Rejected " + std::to_string(r->status), e.message()};
  if (std::holds_alternative<ApiError::Network>(api->kind)) return {"Network", e.message()};
  return {"InvalidResponse", e.message()};
}

// The text a service error has when its whole JSON body is body_size bytes long. The wrapper takes
// 12 bytes, so 8192 leaves 8180 letters. A size below 12 would wrap around, as the subtraction is
// unsigned.
std::string x_message(std::size_t body_size) {
  return std::string(body_size - std::string(R"({"error":""})").size(), 'x');
}

TEST_F(ServiceClient, StatusAndBodyRules) {
  // SendOnly drops a success body unread and so accepts an empty or malformed one; Json has to
  // read and parse it.
  enum class Call { SendOnly, Json };
  struct Case {
    const char* name;
    std::string fault;  // fields of a fault on /v1/probe
    Call call;
    std::string kind;
    std::string text;
  };
  // Rows come in pairs around the limits. An error body of 8192 bytes is still used for its text
  // and one of 8193 is not; a success body may have 16777216 bytes but not one more. Without a
  // text of its own, a status from 500 to 599 reads as unavailable, while 499 and 600 get the
  // general sentence with their number. An error string from the service takes precedence over
  // these.
  const Case cases[] = {
      {"302 is not followed", R"("status":302,"headers":{"location":"/v1/elsewhere"})",
       Call::SendOnly, "Rejected 302", "The service rejected the request (302)."},
      {"400 with an error string", R"("status":400,"error":"That handle is taken.")",
       Call::SendOnly, "Rejected 400", "That handle is taken."},
      {"400 whose error is a number", R"("status":400,"json":{"error":5})", Call::SendOnly,
       "Rejected 400", "The service rejected the request (400)."},
      {"400 with a body that is no JSON",
       R"("status":400,"raw":"<p>no</p>","content_type":"text/html")", Call::SendOnly,
       "Rejected 400", "The service rejected the request (400)."},
      {"400 with an error body of 8193 bytes", R"("kind":"oversized","status":400,"size":8193)",
       Call::SendOnly, "Rejected 400", "The service rejected the request (400)."},
      {"400 with an error body of exactly 8192 bytes",
       R"("kind":"oversized","status":400,"size":8192)", Call::SendOnly, "Rejected 400",
       x_message(8192)},
      {"401", R"("status":401)", Call::SendOnly, "Rejected 401",
       "The service rejected the request (401)."},
      {"429", R"("status":429)", Call::SendOnly, "Rejected 429", kTooMany},
      {"429 with an error string", R"("status":429,"error":"Slow down.")", Call::SendOnly,
       "Rejected 429", "Slow down."},
      {"503 with an error string", R"("status":503,"error":"Back at noon.")", Call::SendOnly,
       "Rejected 503", "Back at noon."},
      {"499", R"("status":499)", Call::SendOnly, "Rejected 499",
       "The service rejected the request (499)."},
      {"500", R"("status":500)", Call::SendOnly, "Rejected 500", kUnavailable},
      {"599", R"("status":599)", Call::SendOnly, "Rejected 599", kUnavailable},
      {"600", R"("status":600)", Call::SendOnly, "Rejected 600",
       "The service rejected the request (600)."},
      {"a success body of exactly 16 MiB", R"("kind":"oversized","status":200,"size":16777216)",
       Call::Json, "ok", ""},
      {"a success body of 16 MiB and one byte",
       R"("kind":"oversized","status":200,"size":16777217)", Call::Json, "InvalidResponse",
       kInvalid},
      {"an empty success body where a record is expected", R"("status":200)", Call::Json,
       "InvalidResponse", kInvalid},
      {"an empty success body that is dropped", R"("status":200)", Call::SendOnly, "ok", ""},
      {"a malformed success body where a record is expected", R"("kind":"non_json")", Call::Json,
       "InvalidResponse", kInvalid},
      {"a malformed success body that is dropped", R"("kind":"non_json")", Call::SendOnly, "ok",
       ""},
      // curl sends a request once more on a fresh connection when a reused one closes before
      // any answer (the keep-alive race), so the fault stays for every attempt.
      {"the connection closed without an answer", R"("kind":"drop","times":-1)", Call::SendOnly,
       "Network", kUnreachable},
      {"the connection reset", R"("kind":"drop","reset":true,"times":-1)", Call::SendOnly,
       "Network", kUnreachable},
      {"a body cut short",
       R"("kind":"truncate","status":200,"json":{"a":"0123456789"},"send_bytes":5)", Call::Json,
       "Network", kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults with times -1 never run out, so without this one row's fault could answer the next
    // row's request.
    service.clear_faults();
    service.clear_requests();
    // Completes the row's fields to one object: "status":401 becomes
    // {"path":"/v1/probe","status":401}.
    service.add_fault(std::string(R"({"path":"/v1/probe",)") + c.fault + "}");
    Outcome got = run_sync(rt.executor(), [&]() -> awaitable<Outcome> {
      http::HttpRequest request =
          client::build_api_request(*api, http::HttpMethod::Get, "/v1/probe");
      if (c.call == Call::SendOnly) {
        Result<http::HttpResponse> r = co_await send_checked(std::move(request));
        co_return r ? Outcome{"ok", ""} : outcome_of(r.error());
      }
      Result<json::Value> r = co_await request_json(std::move(request), any_json);
      co_return r ? Outcome{"ok", ""} : outcome_of(r.error());
    });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }
  // The redirect's target was never asked for.
  service.clear_faults();
  service.add_fault(R"({"path":"/v1/probe","status":302,"headers":{"location":"/v1/elsewhere"}})");
  // The log still holds the requests of the last row, and the count below has to cover just this
  // one.
  service.clear_requests();
  run_sync(rt.executor(), [&]() -> awaitable<void> {
    co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/probe"));
  });
  // Read without a route filter, so a request to the redirect's target would show up as a second
  // entry.
  std::vector<testing::LoggedRequest> log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/probe");
}

TEST_F(ServiceClient, A401UnderContextMeansTheSessionExpired) {
  service.add_fault(R"({"path":"/v1/sync","status":401,"error":"Sign in again."})");
  Result<http::HttpResponse> r =
      run_sync(rt.executor(), [&]() -> awaitable<Result<http::HttpResponse>> {
        co_return co_await send_checked(
            client::build_api_request(*api, http::HttpMethod::Get, "/v1/sync"));
      });
  ASSERT_FALSE(r);
  // The added context wraps the error, and the rejection has to be found beneath it.
  EXPECT_TRUE(is_session_expired(r.error().context("Could not sync.")));
  EXPECT_EQ(debug_string(*r.error().find<ApiError>()),
            "Rejected { status: 401, message: \"Sign in again.\" }");
}

TEST_F(ServiceClient, RequestsCarryOnlyTheirOwnHeaders) {
  std::string big(2 * 1024 * 1024, 'b');  // large enough that curl would ask for 100-continue
  // The requests are awaited one by one, so the log indices below follow this order: 0 is the
  // anonymous one, 6 the last bare PUT.
  run_sync(rt.executor(), [&]() -> awaitable<void> {
    co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/anonymous"));
    ApiClient signed_in = *api;
    signed_in.set_token("f00d");
    http::HttpRequest get = client::build_api_request(signed_in, http::HttpMethod::Get, "/v1/sync");
    // One value with a space, reserved characters and a letter outside ASCII. In the log the space
    // is a plus, the others are percent-encoded, and é becomes its two UTF-8 bytes, %C3%A9.
    get.query("after", "3").query("q", "a b&c=d/é");
    co_await send_checked(std::move(get));
    http::HttpRequest post =
        client::build_api_request(signed_in, http::HttpMethod::Post, "/v1/posted");
    post.json_body(R"({"big":")" + big + R"("})");
    co_await send_checked(std::move(post));
    co_await send_checked(client::build_api_request(signed_in, http::HttpMethod::Put, "/v1/put")
                              .body("png", "image/png"));
    co_await send_checked(
        client::build_api_request(signed_in, http::HttpMethod::Delete, "/v1/session"));
    co_await send_checked(client::build_api_request(signed_in, http::HttpMethod::Post, "/v1/bare"));
    co_await send_checked(client::build_api_request(signed_in, http::HttpMethod::Put, "/v1/bare"));
  });
  std::vector<testing::LoggedRequest> log = service.requests();
  ASSERT_EQ(log.size(), 7u);
  for (const testing::LoggedRequest& r : log) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("accept"), "*/*");
    // Counts the entries as well, since looking up a header by name would not reveal a second one.
    EXPECT_EQ(
        std::count_if(r.headers.begin(), r.headers.end(),
                      [](const auto& h) { return h.first == "accept" || h.first == "Accept"; }),
        1);
    // The calls above set none of these, so finding one would mean that the HTTP library had added
    // it.
    EXPECT_EQ(r.header("user-agent"), std::nullopt);
    EXPECT_EQ(r.header("accept-encoding"), std::nullopt);
    EXPECT_EQ(r.header("expect"), std::nullopt);
  }
  EXPECT_EQ(log[0].header("authorization"), std::nullopt);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].header("authorization"), "Bearer f00d");
  EXPECT_EQ(log[1].query, "after=3&q=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(log[1].header("content-type"), std::nullopt);
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].header("content-type"), "application/json");
  // The 2 MiB body has to arrive whole even though no 100-continue was asked for.
  EXPECT_EQ(log[2].body, R"({"big":")" + big + R"("})");
  EXPECT_EQ(log[3].method, "PUT");
  EXPECT_EQ(log[3].header("content-type"), "image/png");
  EXPECT_EQ(log[3].body, "png");
  EXPECT_EQ(log[4].method, "DELETE");
  EXPECT_EQ(log[4].body, "");
  // Without a body there is no content type at all, not curl's form type.
  for (std::size_t i : {4u, 5u, 6u}) {
    SCOPED_TRACE(log[i].method + " without a body");
    EXPECT_EQ(log[i].header("content-type"), std::nullopt);
    EXPECT_EQ(log[i].body, "");
  }
  EXPECT_EQ(log[5].method, "POST");
  EXPECT_EQ(log[6].method, "PUT");
}

TEST_F(ServiceClient, AStalledAnswerRunsIntoTheRequestsOwnLimit) {
  // The answer is due after 5000 ms and the request allows 300, so the limit always comes first.
  service.add_fault(R"({"path":"/v1/sync/ack","kind":"pass","delay_ms":5000})");
  Result<http::HttpResponse> r =
      run_sync(rt.executor(), [&]() -> awaitable<Result<http::HttpResponse>> {
        http::HttpRequest request =
            client::build_api_request(*api, http::HttpMethod::Post, "/v1/sync/ack");
        request.json_body(R"({"batches":[]})").timeout(std::chrono::milliseconds(300));
        co_return co_await send_checked(std::move(request));
      });
  ASSERT_FALSE(r);
  // A timeout counts as a Network failure; just the text tells it from an unreachable server.
  EXPECT_EQ(outcome_of(r.error()).kind, "Network");
  EXPECT_EQ(r.error().message(), kTimeout);
}

TEST_F(ServiceClient, ABodyThatStallsMidwayRunsIntoTheLimitToo) {
  service.add_fault(
      R"({"path":"/v1/probe","kind":"truncate","status":200,"json":{"a":"0123456789"},"send_bytes":5,"stall_ms":5000})");
  Result<json::Value> r = run_sync(rt.executor(), [&]() -> awaitable<Result<json::Value>> {
    http::HttpRequest request = client::build_api_request(*api, http::HttpMethod::Get, "/v1/probe");
    // Here the head and 5 bytes of the body arrive in time, then nothing for 5 seconds. The limit
    // has to cover reading the body too, not end with the arrival of the head.
    request.timeout(std::chrono::milliseconds(300));
    co_return co_await request_json(std::move(request), any_json);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kTimeout);
}

// Reads the process's thread count from the kernel's status text: "Threads:" has 8 characters, and
// stoi skips the tab before the number. Gives -1 when there is no such line.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(ServiceClient, AHundredRequestsAtOnceWithoutAThreadEach) {
  // Each answer is held back a little, so that all hundred are in flight together.
  service.add_fault(
      R"({"path":"/v1/probe","status":200,"json":{"ok":true},"delay_ms":300,"times":-1})");
  // Taken with the runtime and the service already running, so their threads are part of the
  // baseline.
  const int before = thread_count();
  constexpr int kRequests = 100;
  std::atomic<int> succeeded{0}, finished{0}, most_threads{before};
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < kRequests; ++i) {
    tasks.push_back(runtime::spawn(rt.executor(), [&]() -> awaitable<void> {
      Result<json::Value> r = co_await request_json(
          client::build_api_request(*api, http::HttpMethod::Get, "/v1/probe"), any_json);
      if (r && r->find("ok") != nullptr) ++succeeded;
      // Counted after failures as well, so that the wait below ends and the test reports how many
      // succeeded instead of timing out.
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] {
    // The peak is sampled while polling. The 300 ms delay holds the requests open long enough for
    // a sample to fall among them.
    int now = thread_count();
    if (now > most_threads) most_threads = now;
    return finished.load() == kRequests;
  }));
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  EXPECT_EQ(succeeded.load(), kRequests);
  EXPECT_EQ(service.requests("/v1/probe").size(), static_cast<std::size_t>(kRequests));
  // A thread for each request would add about a hundred; the margin of 10 leaves room for a few
  // helper threads.
  EXPECT_LT(most_threads.load() - before, 10) << "threads before: " << before;
}

// Counts the entries of the process's descriptor directory. The descriptor opened for the listing
// is among them, but it is in both counts that get compared.
int descriptor_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// Bursts of requests of every method, again and again: the connections of POSTs and DELETEs
// (each made for its request alone) are closed once answered, and the GETs' are reused, so the
// process holds no more descriptors after the tenth burst than after the first.
TEST_F(ServiceClient, IdleConnectionsDoNotPileUp) {
  service.add_fault(R"({"path":"/v1/probe","status":200,"json":{},"delay_ms":50,"times":-1})");
  // One worker's tasks share its connections.
  const runtime::Executor executor = rt.executor();
  // Sends 6 requests of each of 3 methods at once, 18 in all, and returns when they have all
  // ended. The delay of 50 ms makes them overlap, so they cannot simply take turns on one
  // connection.
  auto burst = [&] {
    std::vector<runtime::TaskHandle> tasks;
    for (http::HttpMethod method :
         {http::HttpMethod::Post, http::HttpMethod::Delete, http::HttpMethod::Get})
      for (int i = 0; i < 6; ++i)
        tasks.push_back(runtime::spawn(executor, [&, method]() -> awaitable<void> {
          // The method is captured by value because the loop variable may have moved on by the
          // time the task runs.
          http::HttpRequest request = client::build_api_request(*api, method, "/v1/probe");
          if (method == http::HttpMethod::Post) request.json_body("{}");
          Result<http::HttpResponse> r = co_await send_checked(std::move(request));
          EXPECT_TRUE(r) << r.error().describe();
        }));
    for (auto& t : tasks) run_sync(executor, t.wait());
  };
  burst();
  // The first burst opens what is meant to stay, such as connections kept for reuse, so the
  // baseline is taken after it.
  const int after_first = descriptor_count();
  for (int i = 0; i < 9; ++i) burst();
  // Allows 2 descriptors of drift. Leaving even one connection open per burst would add 9 and
  // fail.
  EXPECT_LE(descriptor_count(), after_first + 2) << "after the first burst: " << after_first;
  // Ten bursts of 18 make 180, so no request was lost or sent twice.
  EXPECT_EQ(service.requests("/v1/probe").size(), 180u);
}

// Bodies of many requests coming in together: readiness of one socket often arrives while a
// turn for another holds the driver, and is then handled by that turn. None may be lost (a lost
// one would leave its reader waiting) or land in another request's body.
TEST_F(ServiceClient, ManyBodiesAtOnceEachArriveWhole) {
  // Has to equal the size in the fault below. It also serves as the read limit, which a body of
  // exactly that size may reach.
  constexpr std::size_t kSize = 300000;
  service.add_fault(
      R"({"path":"/v1/big","kind":"oversized","status":200,"size":300000,"times":-1})");
  constexpr int kRequests = 40;
  std::atomic<int> whole{0}, finished{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < kRequests; ++i) {
    // Odd tasks take the body piece by piece and even ones read it whole, 20 each, so both ways of
    // reading compete for the driver.
    const bool piece_by_piece = i % 2 == 1;
    tasks.push_back(runtime::spawn(rt.executor(), [&, piece_by_piece]() -> awaitable<void> {
      std::string body;
      Result<http::HttpResponse> r =
          co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/big"));
      if (r && piece_by_piece) {
        while (true) {
          Result<std::optional<std::string>> piece = co_await r->next_chunk();
          // An error and an empty optional both end the loop, but the empty one is the regular end
          // of the body.
          if (!piece || !*piece) {
            // A partial body is thrown away, so that a failed read cannot count as whole.
            if (!piece) body.clear();
            break;
          }
          body += **piece;
        }
      } else if (r) {
        Result<http::Bytes> all = co_await read_body_limited(*r, kSize);
        if (all) body.assign(all->begin(), all->end());
      }
      // The size is tested first, which keeps front and back from being called on an empty string.
      // The braces show that the body starts and ends where its own JSON does.
      if (body.size() == kSize && body.front() == '{' && body.back() == '}') ++whole;
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kRequests; }));
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  EXPECT_EQ(whole.load(), kRequests);
}

TEST_F(ServiceClient, AnAbortedRequestEndsAtOnceAndTheClientGoesOn) {
  service.add_fault(R"({"path":"/v1/slow","kind":"pass","delay_ms":10000})");
  std::atomic<bool> answered{false};
  runtime::TaskHandle task = runtime::spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/slow"));
    answered = true;
  });
  // Waits until the service has seen the request, so that the abort meets one in flight and not a
  // task that has yet to start. The answer is 10 seconds away.
  ASSERT_TRUE(eventually([&] { return !service.requests("/v1/slow").empty(); }));
  run_sync(rt.executor(), task.abort_and_wait());
  // The task sets the flag right after its await, so it stays false only if the abort ended the
  // wait.
  EXPECT_FALSE(answered.load());

  // A body abandoned after its first piece, and an aborted body read, leave the client usable.
  service.add_fault(
      R"({"path":"/v1/big","kind":"oversized","status":200,"size":4000000,"times":2})");
  run_sync(rt.executor(), [&]() -> awaitable<void> {
    Result<http::HttpResponse> r =
        co_await send_checked(client::build_api_request(*api, http::HttpMethod::Get, "/v1/big"));
    EXPECT_TRUE(r);
    if (r) {
      // Takes one piece of a body of 4000000 bytes and then lets the response go out of scope with
      // the rest unread.
      Result<std::optional<std::string>> first = co_await r->next_chunk();
      EXPECT_TRUE(first && *first);
    }
  });
  // The body stops after its first bytes, so the reader ends up waiting: for the next piece, or
  // for the end of a body read whole.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read whole" : "piece by piece");
    service.add_fault(
        R"({"path":"/v1/stalls","kind":"truncate","status":200,"raw":"0123456789","send_bytes":4,"stall_ms":10000})");
    // Tells the test that the reader is under way: a count of pieces in one mode, a plain 1 in the
    // other.
    std::atomic<int> progress{0};
    runtime::TaskHandle reader = runtime::spawn(rt.executor(), [&]() -> awaitable<void> {
      Result<http::HttpResponse> r = co_await send_checked(
          client::build_api_request(*api, http::HttpMethod::Get, "/v1/stalls"));
      if (!r) co_return;
      if (whole) {
        // Set before the read, because reading whole reports nothing until the end. It shows that
        // the head has arrived, not that bytes of the body have.
        progress = 1;
        // The limit of 100 is well above the 10 bytes announced, so the stall and not the limit
        // keeps the reader waiting.
        co_await read_body_limited(*r, 100);
      } else {
        while (true) {
          Result<std::optional<std::string>> piece = co_await r->next_chunk();
          if (!piece || !*piece) break;
          ++progress;
        }
      }
      progress = -1000;  // never reached: the abort ends the wait
    });
    ASSERT_TRUE(eventually([&] { return progress.load() >= 1; }));
    run_sync(rt.executor(), reader.abort_and_wait());
    // Had the reader got past its wait, progress would be -1000.
    EXPECT_GE(progress.load(), 1);
  }

  // A plain request through the same client, after an aborted request, an abandoned body and two
  // aborted reads, has to succeed as usual.
  Result<json::Value> after = run_sync(rt.executor(), [&]() -> awaitable<Result<json::Value>> {
    service.add_fault(R"({"path":"/v1/after","status":200,"json":{"fine":1}})");
    co_return co_await request_json(
        client::build_api_request(*api, http::HttpMethod::Get, "/v1/after"), any_json);
  });
  ASSERT_TRUE(after) << after.error().describe();
  EXPECT_NE(after->find("fine"), nullptr);
}

}  // namespace
}  // namespace pelnix::client
