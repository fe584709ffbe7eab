/*
 * Turns a request built by chained setters into a transfer on the driver of the calling task's
 * execution context, and lets the response draw the body from that same transfer. send prepares
 * the transfer, then starts it with a waiter that holds an id, the task's executor and its
 * handler. A body read first tries to take what is already in and suspends with such a waiter only
 * when that gives nothing. Starting, reading, aborting and dropping a response each enter a driver
 * Turn before they touch the transfer.
 */
#include "core/http/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "core/http/http_driver.hpp"
#include "core/http/http_transfer.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::http {

namespace asio = runtime::asio;
using detail::Transfer;

namespace {

// One counter for the whole process, so an abort can name the one wait it was meant for. Relaxed
// order is enough: the ids need only differ, and no other data is published through them.
std::uint64_t next_wait_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Hands an abort of the waiting task to the transfer, in a turn of its own.
struct CancelWait {
  // Weak, so that a cancellation slot still holding this does not keep a finished transfer alive.
  std::weak_ptr<Transfer> transfer;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    using T = asio::cancellation_type;
    if ((type & (T::terminal | T::partial | T::total)) == T::none) return;
    auto t = transfer.lock();
    if (!t) return;
    // By the time the posted turn runs, the wait may be over and another begun on the same
    // transfer; the id says which one was meant. The lambda's strong reference keeps the transfer
    // alive until then.
    asio::post(t->driver->executor, [t, id = id] {
      HttpClient::Driver::Turn turn(*t->driver, HttpClient::Driver::Turn::Resume::Later);
      t->cancel(id);
    });
  }
};

// application/x-www-form-urlencoded, as query parameters are written.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a negative char would make `c >> 4` a negative index into kHex for bytes
  // from 0x80 up.
  for (unsigned char c : s) {
    // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range test covers both cases;
    // bytes from 0x80 up keep their high bit and fall outside it.
    bool plain = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F, which gives 2 and then 15, written "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The executor a strand runs its work on (a task's executor is a strand of a worker's).
runtime::Executor without_strand(const runtime::Executor& executor) {
  // Strands can be nested, so this one is peeled again until a strand directly on the io_context,
  // or no strand of these two types, is left.
  if (const auto* strand = executor.target<asio::strand<runtime::Executor>>())
    return without_strand(strand->get_inner_executor());
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

}  // namespace

HttpRequest::HttpRequest(std::shared_ptr<HttpClient> client, HttpMethod method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {}

HttpRequest::HeaderList& HttpRequest::HeaderList::operator=(HeaderList&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the move assignment frees the old entries as they are. The self-check
    // matters for the same reason: without it a list assigned to itself would lose its values.
    wipe();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

void HttpRequest::HeaderList::wipe() {
  for (auto& [name, value] : entries_) secure_clear(value);
}

void HttpRequest::HeaderList::add(std::string name, std::string value) {
  if (entries_.size() == entries_.capacity()) {
    // A short value lives inside its string, so a move copies it: the old elements are wiped
    // before their storage is freed, rather than left to the vector's own reallocation.
    Entries grown;
    // Capacity goes 0, 4, 8, 16. Reserving up front keeps `grown` from reallocating during the
    // moves, which would leave copies of short values behind.
    grown.reserve(std::max<std::size_t>(4, 2 * entries_.capacity()));
    for (auto& entry : entries_) grown.push_back(std::move(entry));
    wipe();
    entries_.swap(grown);
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers_.add(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::string value;
  // Reserved to the full length, so that no append reallocates and frees a buffer with part of the
  // token in it.
  value.reserve(kScheme.size() + token.size());
  value += kScheme;
  value += token;
  return header("authorization", std::move(value));
}

HttpRequest& HttpRequest::close_after() {
  closed_after_ = true;
  return *this;
}

HttpRequest& HttpRequest::large_answer() {
  large_answer_ = true;
  return *this;
}

HttpRequest& HttpRequest::query(std::string_view name, std::string_view value) {
  // The fragment is cut off first and put back last, since parameters belong before it and a '?'
  // inside it starts no query. Adding b = "c d" to "/p?a=1#x" gives "/p?a=1&b=c+d#x"; a URL that
  // ends in a bare '?' gets no separator.
  std::size_t hash = url_.find('#');
  std::string fragment = hash == std::string::npos ? "" : url_.substr(hash);
  if (hash != std::string::npos) url_.resize(hash);
  std::size_t question = url_.find('?');
  if (question == std::string::npos)
    url_ += '?';
  else if (question + 1 != url_.size())
    url_ += '&';
  url_ += form_encode(name) + "=" + form_encode(value) + fragment;
  return *this;
}

HttpRequest& HttpRequest::json_body(std::string json) {
  return body(std::move(json), "application/json");
}

HttpRequest& HttpRequest::body(std::string bytes, std::string content_type) {
  body_ = std::move(bytes);
  return header("content-type", std::move(content_type));
}

HttpRequest& HttpRequest::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

HttpRequest& HttpRequest::limit_stalls() {
  stall_limited_ = true;
  return *this;
}

HttpRequest& HttpRequest::send_once() {
  sent_once_ = true;
  return *this;
}

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer, std::uint16_t status,
                           std::vector<std::pair<std::string, std::string>> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    // Ends the transfer this response held before taking the other's. `other` is left without one,
    // so its destructor ends nothing.
    release();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  release();
}

void HttpResponse::release() {
  if (!transfer_) return;
  // The transfer is destroyed after the turn, which may be the driver's last use.
  std::shared_ptr<Transfer> t = std::move(transfer_);
  HttpClient::Driver::Turn turn(*t->driver, HttpClient::Driver::Turn::Resume::Later);
  t->abort();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, value] : headers_) {
    // Equal lengths keep `name[i]` in range below. Stored names are already in lower case, so only
    // the name asked for is folded.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i)
      same = same && n[i] == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value;
  }
  return std::nullopt;
}

namespace {

// A wait on the transfer for `Value`: `serve(transfer, waiter)` runs in a turn of the driver
// and completes the waiter, at once or once the transfer gets there.
template <class Value, class Serve>
runtime::awaitable<Result<Value>> wait_on(std::shared_ptr<Transfer> transfer, Serve serve) {
  using Signature = void(boost::system::error_code, Result<Value>);
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [t = std::move(transfer), serve = std::move(serve)](auto handler) mutable {
        // Executor and cancellation slot are both read from the handler before it is moved into
        // the waiter.
        auto executor = asio::get_associated_executor(handler);
        if (!t) {
          // Deferred, because a handler must not run inside the call that initiates its operation.
          // The failure travels in the Result; a set error_code would make the co_await throw
          // instead.
          asio::defer(executor, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{},
                         Result<Value>(std::unexpected(Error("no body"))));
          });
          return;
        }
        std::uint64_t id = next_wait_id();
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Armed before `serve` gets the waiter, so an abort finds its target from the start. A
        // task that cannot be cancelled has an unconnected slot, which must not be filled.
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, id});
        using Handler = std::move_only_function<void(boost::system::error_code, Result<Value>)>;
        Transfer::Waiter<Handler> waiter{id, executor, std::move(handler)};
        HttpClient::Driver::Turn turn(*t->driver, HttpClient::Driver::Turn::Resume::Later);
        serve(*t, std::move(waiter));
      },
      asio::use_awaitable);
}

// What a read gets without waiting, when the answer is already in: no suspension, no turn of
// the run time.
template <class Take>
auto take_now(const std::shared_ptr<Transfer>& t, Take take) -> decltype(take(*t)) {
  // With no transfer the caller gets an empty answer and goes on to wait_on, which reports "no
  // body".
  if (!t) return std::nullopt;
  HttpClient::Driver::Turn turn(*t->driver, HttpClient::Driver::Turn::Resume::Later);
  return take(*t);
}

}  // namespace

runtime::awaitable<Result<std::optional<std::string>>> HttpResponse::next_chunk() {
  // Two layers of optional: an empty `now` means nothing can be had yet and the read must wait,
  // while a Result holding an empty optional is itself the answer, the end of the body.
  auto now = take_now(transfer_, [](Transfer& t) { return t.take_chunk_now(); });
  if (now) co_return std::move(*now);
  auto wait = wait_on<std::optional<std::string>>(
      transfer_,
      [](Transfer& t, Transfer::Waiter<Transfer::ChunkHandler> w) { t.read_chunk(std::move(w)); });
  co_return co_await std::move(wait);
}

runtime::awaitable<Result<std::optional<Bytes>>> HttpResponse::read_all(std::size_t cap,
                                                                        Bytes into) {
  auto now = take_now(transfer_, [cap, &into](Transfer& t) { return t.take_rest_now(cap, into); });
  if (now) co_return std::move(*now);
  // Both lambdas refer to `into`, which stays valid across the wait because it is a parameter kept
  // in this coroutine's frame. It is moved from only here, once the immediate attempt has given
  // nothing.
  auto wait = wait_on<std::optional<Bytes>>(
      transfer_, [cap, &into](Transfer& t, Transfer::Waiter<Transfer::RestHandler> w) {
        t.read_rest(std::move(w), cap, std::move(into));
      });
  co_return co_await std::move(wait);
}

std::size_t HttpResponse::unchanged_prefix() const {
  // Wrapped in an optional only to fit take_now, whose empty result for a missing transfer becomes
  // 0.
  return take_now(transfer_, [](const Transfer& t) { return std::optional(t.unchanged_prefix()); })
      .value_or(0);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(const runtime::Executor& executor,
                                                       HttpClientSettings settings) {
#ifdef PELNIX_TEST_SEAMS
  // Opened only to report an unreadable file at creation rather than at the first request.
  if (!settings.test_trusted_ca_file.empty() && !std::ifstream(settings.test_trusted_ca_file))
    return fail("cannot read the test certificate authority " + settings.test_trusted_ca_file);
#endif
  // The constructor is private, out of reach of make_shared, hence the plain `new`.
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
  // The driver of the worker it was made on is there from the start.
  client->driver_for(executor);
  return client;
}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<HttpClient::Driver> HttpClient::driver_for(const runtime::Executor& executor) {
  // Keyed by the context's address, so every strand on one worker finds the same driver. An
  // address names its context only while that lives, one reason the client must not outlive the
  // run time.
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // Held through the creation too, so that two tasks arriving together cannot make two drivers for
  // one context.
  std::lock_guard lock(drivers_mutex_);
  for (const auto& [c, driver] : drivers_)
    if (c == &context) return driver;
  // The context's own executor, not the caller's strand: the driver's timer and waits are
  // nobody's task.
  std::shared_ptr<Driver> driver = Driver::create(without_strand(executor));
  drivers_.emplace_back(&context, driver);
  return driver;
}

HttpClient::~HttpClient() = default;

runtime::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  using Signature = void(boost::system::error_code, Result<HttpResponse>);
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [this](auto handler, HttpRequest request) {
        auto executor = asio::get_associated_executor(handler);
        std::shared_ptr<Driver> driver = driver_for(executor);
        auto t = std::make_shared<Transfer>(driver);
        // A refused request is never started; its error is deferred to the task as an ordinary
        // failed Result. `request` ends with this initiation while the transfer goes on, so
        // prepare has to take over what the sending needs.
        if (Result<> ready = t->prepare(request, settings_); !ready) {
          asio::defer(executor, [h = std::move(handler), e = std::move(ready).error()]() mutable {
            std::move(h)(boost::system::error_code{}, Result<HttpResponse>(std::unexpected(e)));
          });
          return;
        }
        std::uint64_t id = next_wait_id();
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The abort hook is in place before the start, as in wait_on, and covers the wait for the
        // headers; each later body read that waits installs one with its own id.
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, id});
        Transfer::Waiter<Transfer::HeadersHandler> waiter{id, executor, std::move(handler)};
        HttpClient::Driver::Turn turn(*driver, HttpClient::Driver::Turn::Resume::Later);
        t->start(std::move(waiter));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace pelnix::http
