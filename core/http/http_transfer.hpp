#pragma once

// One request on the wire: its curl easy handle, the answer as it comes in and the task waiting
// for it. Internal to the HTTP client; everything here but construction runs in a turn of the
// driver (HttpClient::Driver::Turn).

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http_client.hpp"
#include "core/http/http_driver.hpp"

namespace pelnix::http::detail {

struct Transfer : std::enable_shared_from_this<Transfer> {
  using HeadersHandler =
      std::move_only_function<void(boost::system::error_code, Result<HttpResponse>)>;
  using ChunkHandler =
      std::move_only_function<void(boost::system::error_code, Result<std::optional<std::string>>)>;
  using RestHandler =
      std::move_only_function<void(boost::system::error_code, Result<std::optional<Bytes>>)>;

  template <class Handler>
  struct Waiter {
    std::uint64_t id = 0;
    runtime::Executor executor;
    Handler handler;
  };

  // A paused transfer resumes once the reader has taken the buffered body below this.
  static constexpr std::size_t kBufferedBodyLimit = std::size_t{256} * 1024;
  // Until the caller first asks for the body, only this much is held: whatever is held then
  // is copied once more when the caller takes the rest whole.
  static constexpr std::size_t kUnclaimedBodyLimit = std::size_t{64} * 1024;
  // The largest piece curl hands over at once (its receive buffer), unless the request asks for
  // a larger one (HttpRequest::large_answer). That one stays below 128 KiB: a block that size or
  // larger goes back to the system when freed (platform/heap.hpp), and with 512 KiB two more
  // blocks were mapped and faulted in for every sync poll (strace), which cost more than the
  // reads it saved.
  static constexpr std::size_t kReceiveBuffer = std::size_t{64} * 1024;
  static constexpr std::size_t kLargestReceiveBuffer = std::size_t{127} * 1024;
  // curl's upload buffer: its default, and the most it takes.
  static constexpr std::size_t kDefaultUploadBuffer = std::size_t{64} * 1024;
  static constexpr std::size_t kLargestUploadBuffer = std::size_t{2} * 1024 * 1024;
  // What a connection of a request limited by stalls holds that has not gone out (on_socket_made).
  static constexpr int kUnsentLimit = 16 * 1024;

  explicit Transfer(std::shared_ptr<HttpClient::Driver> driver);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up the easy handle for `request` (taking its body); a failure is the transport error
  // to report.
  Result<> prepare(HttpRequest& request, const HttpClientSettings& settings);

  void start(Waiter<HeadersHandler> waiter);
  void read_chunk(Waiter<ChunkHandler> waiter);
  // From here on curl writes the body straight into one buffer, which the waiter gets at the
  // end of the body (or none once the body would pass `cap`, which ends the transfer); that
  // buffer is `into`, written over, so that its memory serves again (see unchanged_prefix).
  void read_rest(Waiter<RestHandler> waiter, std::size_t cap, Bytes into);
  // Of the body taken whole (read_rest, take_rest_now), how many bytes from its start are those
  // the buffer it was written over held there before.
  std::size_t unchanged_prefix() const { return unchanged_; }
  // Ends a wait whose task was aborted (when it is still the wait `id`), and the transfer.
  void cancel(std::uint64_t id);
  // Ends the transfer quietly (its response was dropped).
  void abort();
  // What is left of the waits when the run time goes; destroyed outside the driver's lock,
  // since a task let go may release responses of its own, which take turns.
  struct Abandoned {
    std::optional<Waiter<HeadersHandler>> headers;
    std::optional<Waiter<ChunkHandler>> chunk;
    std::optional<Waiter<RestHandler>> rest;
  };
  // In a turn, with the transfer already out of the multi handle: ends it and hands over its
  // waiters uncompleted.
  Abandoned abandon();
  // curl is done with the transfer: `result` says how it ended.
  void on_done(CURLcode result);
  // Hands what a waiting reader can have (after serve_later).
  void serve();
  // What a reader that calls now gets without waiting (held body, or the end), or none when it
  // must wait. The body is taken whole only when the transfer is already over.
  std::optional<Result<std::optional<std::string>>> take_chunk_now();
  // `into` is written over and holds the body when it is taken.
  std::optional<Result<std::optional<Bytes>>> take_rest_now(std::size_t cap, Bytes& into);

  std::shared_ptr<HttpClient::Driver> driver;
  CURL* easy = nullptr;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
  static int on_request_ready(void* self, char*, char*, int, int);
  static int on_socket_made(void*, curl_socket_t fd, curlsocktype purpose);
  void serve_chunk();
  void serve_rest();
  void write_rest(const char* data, std::size_t n);
  void resume_if_drained();
  std::size_t hold_limit() const;
  Error failure() const;

  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  bool headers_done_ = false;
  std::optional<std::size_t> announced_;  // the body length the answer gave
  std::size_t received_ = 0;              // body bytes curl has handed over
  std::string held_;                      // body bytes not yet handed to the caller
  bool claimed_ = false;                  // the caller has asked for the body
  // Set by read_rest: the body goes straight into `rest_`, up to `rest_cap_`.
  bool rest_mode_ = false;
  bool over_cap_ = false;
  std::size_t rest_cap_ = 0;
  Bytes rest_;
  std::size_t filled_ = 0;     // bytes of the body in `rest_`; what lies beyond is the old content
  std::size_t unchanged_ = 0;  // how far the body is the same as what `rest_` held
  std::size_t receive_buffer_ = kReceiveBuffer;
  bool paused_ = false;
  bool serve_posted_ = false;
  bool in_multi_ = false;
  bool finished_ = false;
  bool keep_easy_ = true;  // the handle goes back to the driver's idle ones when done
  CURLcode result_ = CURLE_OK;

  // A request limited by stalls: whether it has gone out on a connection, and how many bytes had
  // moved either way at moments since then, a few a second, back to the last one at least the
  // stall limit ago.
  struct Moved {
    std::chrono::steady_clock::time_point at;
    curl_off_t bytes = 0;
  };
  std::optional<std::chrono::milliseconds> stall_limit_;
  std::uint32_t stall_floor_ = 0;
  bool request_out_ = false;
  std::deque<Moved> moved_;
  bool stalled_ = false;
  // A request sent at most once: how often curl was about to send it.
  bool send_once_ = false;
  int sends_ = 0;
  bool resend_refused_ = false;

  std::optional<Waiter<HeadersHandler>> headers_waiter_;
  std::optional<Waiter<ChunkHandler>> chunk_waiter_;
  std::optional<Waiter<RestHandler>> rest_waiter_;
};

}  // namespace pelnix::http::detail
