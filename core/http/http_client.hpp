#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"

namespace pelnix::http {

using Bytes = std::vector<std::uint8_t>;

enum class HttpMethod { Get, Post, Put, Delete };

class HttpClient;
namespace detail {
struct Transfer;
}

// One request: method, URL, headers, an optional body and an optional limit of its own. Built by
// build_api_request (core/client/api_client.hpp) and handed to HttpClient::send.
class HttpRequest {
 public:
  HttpRequest(std::shared_ptr<HttpClient> client, HttpMethod method, std::string url);

  // Adds a header, sent exactly as given. A name or value that could not be sent as one header
  // line (line breaks, NUL, an empty or non-token name) makes the request fail when it is sent.
  HttpRequest& header(std::string name, std::string value);
  // Adds "authorization: Bearer <token>", built in one buffer of its own.
  HttpRequest& bearer(std::string_view token);
  // Appends `name=value` to the query, both form-encoded.
  HttpRequest& query(std::string_view name, std::string_view value);
  // The body, sent with "content-type: application/json".
  HttpRequest& json_body(std::string json);
  // The body, sent with the given content type.
  HttpRequest& body(std::string bytes, std::string content_type);
  // Replaces the client's limit on the whole request (connecting until the last body byte).
  HttpRequest& timeout(std::chrono::milliseconds limit);
  // For a request that moves a large body, which takes long on a slow link: instead of the
  // limit on the whole request, it fails once the bytes moved either way over the client's stall
  // limit fall below its floor (HttpClientSettings). Connecting keeps its own limit, and a
  // timeout() given as well still applies.
  HttpRequest& limit_stalls();
  // Never sent a second time. curl sends a request again on a new connection when a kept-alive
  // one closes before any answer byte; such a request fails instead, as any broken connection
  // does, while it still uses kept-alive connections.
  HttpRequest& send_once();
  // Leaves nothing of the exchange behind: it goes out on a connection of its own, which is closed
  // once the answer is in (the TLS session with it), and the curl handle that carried it is freed
  // rather than kept for the next request, so that its buffers, which held the request and the
  // answer, are wiped and go back to the heap at once. For a request that carries a secret the
  // program means to forget, such as an API key.
  HttpRequest& close_after();
  // An answer of megabytes, read whole: curl reads it through a larger receive buffer, in half
  // the pieces (each a read, a readiness check and a call into the transfer).
  HttpRequest& large_answer();

  HttpMethod method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_.entries();
  }
  const std::optional<std::string>& body() const { return body_; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  bool stall_limited() const { return stall_limited_; }
  bool sent_once() const { return sent_once_; }
  bool closed_after() const { return closed_after_; }
  bool answer_is_large() const { return large_answer_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }

 private:
  friend struct detail::Transfer;  // takes the body when the request is sent

  // Header values may carry a credential: every buffer that held one is wiped before it goes
  // back to the heap, when the list is dropped, replaced or grows.
  class HeaderList {
   public:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    HeaderList() = default;
    HeaderList(const HeaderList&) = default;
    HeaderList(HeaderList&&) noexcept = default;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList& operator=(HeaderList&& other) noexcept;
    ~HeaderList() { wipe(); }
    void add(std::string name, std::string value);
    const Entries& entries() const { return entries_; }

   private:
    void wipe();
    Entries entries_;
  };

  std::shared_ptr<HttpClient> client_;
  HttpMethod method_;
  std::string url_;
  HeaderList headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool stall_limited_ = false;
  bool sent_once_ = false;
  bool closed_after_ = false;
  bool large_answer_ = false;
};

// An answer whose status and headers are in and whose body is still on the wire. The body is
// taken chunk by chunk; the transfer pauses while a reader falls behind, so an unread body costs
// little memory. Dropping the response ends the transfer.
class HttpResponse {
 public:
  // A response with no transfer behind it: status 0, and reading its body fails.
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  // The first header of that name (compared without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrived, or none at its end. A failure is a transport
  // error (a broken connection, a body cut short, the request's time limit). An abort of the
  // calling task ends the wait with operation_aborted and ends the transfer. One read at a time.
  runtime::awaitable<Result<std::optional<std::string>>> next_chunk();

  // The rest of the body in one buffer, which the transport writes into as the body arrives
  // (no hand-over per piece, no copy after). None when the rest would pass `cap` bytes: the
  // transfer ends there and nothing more is read. Failures and aborts as for next_chunk. Read a
  // body either with this or with next_chunk, not both. The body is written over `into`, which
  // is then cut to the body's size: a caller that reads bodies of the same size again and again
  // hands back the last one, whose memory is then neither given back to the system nor faulted
  // in again, and where the body is the same as the last one, it is compared rather than copied.
  runtime::awaitable<Result<std::optional<Bytes>>> read_all(std::size_t cap, Bytes into = {});
  // After read_all: how many bytes from the body's start are the same as those `into` held
  // there before (0 before read_all). A reader that kept what it found in the last body up to
  // there need not look at those bytes again.
  std::size_t unchanged_prefix() const;

 private:
  friend struct detail::Transfer;
  HttpResponse(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
               std::vector<std::pair<std::string, std::string>> headers);
  void release();

  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;  // names in lower case
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{20000};
  // For requests limited by stalls (HttpRequest::limit_stalls) in place of request_timeout: such
  // a request fails as timed out once fewer than stall_floor bytes a second have moved, on
  // average, over the last stall_timeout, so that a service sending a byte now and then cannot
  // hold it for ever. The floor (2 kbit/s) is below any real link. Measured: two downloads
  // sharing a 256 kbit/s link averaged 15 KB/s each, and the slowest 20 s of either still moved
  // 3.5 KB/s (TCP's back-off after drops stills a flow for up to 5 s); shared a dozen ways, that
  // is some 600 B/s, still more than twice the floor.
  std::chrono::milliseconds stall_timeout{20000};
  std::uint32_t stall_floor = 256;
  // False: no proxy at all, neither configured nor from the environment. True: the standard
  // proxy variables (https_proxy, all_proxy, no_proxy, ...) apply.
  bool use_proxy = true;
#ifdef PELNIX_TEST_SEAMS
  // Test builds only: server certificates are checked against this PEM file of authorities
  // instead of the system's trusted roots.
  std::string test_trusted_ca_file;
#endif
};

// An HTTP client on libcurl: a multi handle for each worker of the run time that sends with it,
// driven on that worker through the sockets' readiness and one timer, serves every request the
// worker's tasks send, so any number of requests run at once without a thread each, and a task's
// answer is taken in by its own worker. Each multi handle keeps its own connections for reuse.
// Redirects are never followed; the one header added to every request is "accept: */*" (no user
// agent, no accept-encoding, no "Expect: 100-continue"), and bodies are handed out as they arrive,
// without content decoding. TLS certificates are checked against the system's trusted roots. A POST
// or DELETE goes out on a new connection, so that it is never sent a second time behind the
// caller's back, and that connection is closed once answered; other requests reuse kept-alive
// connections, and one marked send_once is refused a second sending instead.
//
// The client may be used by many tasks at once. It must not outlive the run time whose executor
// it was made with.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(const runtime::Executor& executor,
                                                    HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes once the answer's status and headers are in, whatever the
  // status. A failure is a transport error: an Error whose chain carries a TransportError
  // (core/client/transport_error.hpp). An abort of the calling task ends the wait with
  // operation_aborted and the transfer with it.
  runtime::awaitable<Result<HttpResponse>> send(HttpRequest request);

  struct Driver;

 private:
  explicit HttpClient(HttpClientSettings settings);
  // The driver on the context of `executor` (a worker's, or a strand on it), made on first use.
  std::shared_ptr<Driver> driver_for(const runtime::Executor& executor);

  HttpClientSettings settings_;
  std::mutex drivers_mutex_;
  // One per context; a run time has a handful of workers, so a list is looked through.
  std::vector<std::pair<const void*, std::shared_ptr<Driver>>> drivers_;
};

}  // namespace pelnix::http
