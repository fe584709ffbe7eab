#include "core/http/http_transfer.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/http/transport_error.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::http::detail {

namespace asio = runtime::asio;

namespace {

TransportError::Kind kind_of(CURLcode code, CURL* easy) {
  using Kind = TransportError::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // GnuTLS reports a server that sent no certificate at all by this verification result.
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      return verify == GNUTLS_E_NO_CERTIFICATE_FOUND ? Kind::NoCertificate
                                                     : Kind::InvalidCertificate;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Kind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNRECOVERABLE_POLL:
      return Kind::Io;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Kind::InvalidRequest;
    default:
      return Kind::Other;
  }
}

bool is_token_char(unsigned char c) {
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool has_header(const HttpRequest& request, std::string_view wanted) {
  for (const auto& [name, value] : request.headers()) {
    if (name.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(name[i])) == wanted[i];
    if (same) return true;
  }
  return false;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string lower_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Handler, class Value>
void complete(HttpClient::Driver& driver, Transfer::Waiter<Handler> waiter,
              boost::system::error_code ec, Value value) {
  // The handler runs on the waiting task's own executor once the driver's turn is over, never
  // inside a curl callback or under the driver's lock.
  driver.ready(std::move(waiter.executor),
               [h = std::move(waiter.handler), ec, v = std::move(value)]() mutable {
                 std::move(h)(ec, std::move(v));
               });
}

std::unexpected<Error> aborted() {
  return std::unexpected(Error("the request was aborted"));
}

// How many bytes from the start `a` and `b` (of `n` bytes each) have in common: the whole in one
// comparison when they are the same, else block by block to the first that differs.
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (std::memcmp(a, b, n) == 0) return n;
  constexpr std::size_t kBlock = 256;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Transfer::Transfer(std::shared_ptr<HttpClient::Driver> d)
    : driver(std::move(d)), easy(driver->take_easy()) {}

Transfer::~Transfer() {
  driver->give_back(easy, keep_easy_);
  // The list holds copies of the request's header lines, a credential among them.
  for (curl_slist* entry = headers_; entry != nullptr; entry = entry->next)
    secure_zero(entry->data, std::strlen(entry->data));
  curl_slist_free_all(headers_);
  // The request's body and what is left of the answer may hold a password or a fresh token.
  secure_clear(body_);
  secure_clear(held_);
  secure_clear(rest_);
}

Result<> Transfer::prepare(HttpRequest& request, const HttpClientSettings& settings) {
  url_ = request.url();
  auto invalid = [&](std::string detail) {
    return std::unexpected(
        transport_error({TransportError::Kind::InvalidRequest, 0}, std::move(detail))
            .context("error building request for url (" + url_ + ")"));
  };
  if (easy == nullptr) return invalid("could not create a transfer");

  // The one header of our own; curl's "Expect: 100-continue" and its form content type for
  // bodies are switched off by naming them with no value.
  headers_ = curl_slist_append(headers_, "accept: */*");
  headers_ = curl_slist_append(headers_, "Expect:");
  const bool sends_body =
      request.body() || request.method() == HttpMethod::Post || request.method() == HttpMethod::Put;
  if (sends_body && !has_header(request, "content-type"))
    headers_ = curl_slist_append(headers_, "Content-Type:");
  for (const auto& [name, value] : request.headers()) {
    if (!is_sendable_header(name, value)) return invalid("invalid header " + name);
    // "name;" is curl's way of sending a header with an empty value.
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line += name;
    line += value.empty() ? ";" : ": ";
    line += value;
    headers_ = curl_slist_append(headers_, line.c_str());
    secure_clear(line);
  }

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  // A request limited by stalls has no limit on the whole unless it names one; 0 is none.
  const auto whole =
      request.stall_limited() ? std::chrono::milliseconds(0) : settings.request_timeout;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout().value_or(whole).count()));
  if (request.stall_limited()) {
    stall_limit_ = settings.stall_timeout;
    stall_floor_ = settings.stall_floor;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // curl looks once a second at a transfer whose speed it watches, also while nothing
    // arrives, so on_progress sees a slow transfer within a second of its limit. curl's own
    // check (less than a byte a second over its last few seconds, for as long) comes after ours,
    // which also knows when a transfer is held back by its reader.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(settings.stall_timeout).count();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(seconds, 1)));
    // Both checks count what curl has handed to the kernel; on_socket_made keeps that close to
    // what the link has taken.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket_made);
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // curl sends a request once more, unasked, when a reused connection closes before any answer
  // byte: the server may have dropped an idle connection, or it may have acted on the request
  // and then gone away. Only a request that changes nothing may risk that; the others go out
  // on a connection of their own, where such a close is reported and nothing is resent. (A PUT
  // sets a state at a fixed place, so a second copy is harmless.)
  // Such a connection is closed once its answer is in: kept, it would join the connections kept
  // for reuse after every POST and DELETE, beyond what the requests that reuse them need.
  keep_easy_ = !request.closed_after();
  if (request.method() == HttpMethod::Post || request.method() == HttpMethod::Delete ||
      request.closed_after()) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  // A request to be sent once keeps to kept-alive connections, which a stream of chunks needs
  // (a new connection for each costs a handshake and a slow start), and fails where curl would
  // send it again: on_request_ready refuses the second time.
  send_once_ = request.sent_once();
  if (stall_limit_ || send_once_) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_request_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A large answer read whole comes in fewer pieces through a larger buffer: at megabytes,
  // 64 KiB pieces cost a read, a readiness check and a hand-over each.
  receive_buffer_ = request.answer_is_large() ? kLargestReceiveBuffer : kReceiveBuffer;
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_));
  // An empty proxy name turns proxies off altogether, the environment's included.
  if (!settings.use_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
#ifdef PELNIX_TEST_SEAMS
  if (!settings.test_trusted_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.test_trusted_ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
#endif
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  driver->adopt_sockets(easy);

  static constexpr const char* kVerbs[] = {"GET", "POST", "PUT", "DELETE"};
  const char* verb = kVerbs[static_cast<int>(request.method())];
  if (sends_body) {
    // A body of known length, sent with content-length; the verb replaces curl's POST.
    body_ = std::move(request.body_).value_or("");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // curl sends a large body through its upload buffer, one buffer per send: 64 KiB by
    // default, which makes a 1 MiB chunk sixteen sends and as many waits for room. The largest
    // it takes, rather than the body's size: with a buffer just the size of a 1 MiB chunk next
    // to the chunk itself, the allocator kept handing pages back and faulting them in again.
    if (body_.size() > kDefaultUploadBuffer)
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargestUploadBuffer));
    if (request.method() != HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method() != HttpMethod::Get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
  }
  return {};
}

void Transfer::start(Waiter<HeadersHandler> waiter) {
  headers_waiter_ = std::move(waiter);
  in_multi_ = true;
  driver->add(shared_from_this());
}

void Transfer::read_chunk(Waiter<ChunkHandler> waiter) {
  claimed_ = true;
  chunk_waiter_ = std::move(waiter);
  serve_chunk();
}

void Transfer::read_rest(Waiter<RestHandler> waiter, std::size_t cap, Bytes into) {
  claimed_ = true;
  rest_waiter_ = std::move(waiter);
  rest_mode_ = true;
  rest_cap_ = cap;
  rest_ = std::move(into);
  filled_ = 0;
  unchanged_ = 0;
  if (held_.size() > cap) {
    over_cap_ = true;
  } else {
    // The announced length is taken as a hint only: it never reserves more than the cap.
    std::size_t expected = held_.size();
    if (announced_ && *announced_ > received_) expected += *announced_ - received_;
    rest_.reserve(std::min(expected, cap));
    write_rest(held_.data(), held_.size());
  }
  secure_clear(held_);
  held_.shrink_to_fit();
  serve_rest();
}

void Transfer::cancel(std::uint64_t id) {
  auto keep = shared_from_this();
  if (headers_waiter_ && headers_waiter_->id == id) {
    auto w = std::move(*headers_waiter_);
    headers_waiter_.reset();
    complete(*driver, std::move(w), asio::error::operation_aborted,
             Result<HttpResponse>(aborted()));
    abort();
  } else if (chunk_waiter_ && chunk_waiter_->id == id) {
    auto w = std::move(*chunk_waiter_);
    chunk_waiter_.reset();
    complete(*driver, std::move(w), asio::error::operation_aborted,
             Result<std::optional<std::string>>(aborted()));
    abort();
  } else if (rest_waiter_ && rest_waiter_->id == id) {
    auto w = std::move(*rest_waiter_);
    rest_waiter_.reset();
    complete(*driver, std::move(w), asio::error::operation_aborted,
             Result<std::optional<Bytes>>(aborted()));
    abort();
  }
}

void Transfer::abort() {
  auto keep = shared_from_this();
  if (in_multi_) {
    in_multi_ = false;
    driver->remove(*this);
  }
  if (!finished_) {
    finished_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
  }
}

Transfer::Abandoned Transfer::abandon() {
  in_multi_ = false;
  if (!finished_) {
    finished_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
  }
  Abandoned left{std::move(headers_waiter_), std::move(chunk_waiter_), std::move(rest_waiter_)};
  headers_waiter_.reset();
  chunk_waiter_.reset();
  rest_waiter_.reset();
  return left;
}

void Transfer::on_done(CURLcode result) {
  in_multi_ = false;
  finished_ = true;
  result_ = result;
  if (!headers_done_ && headers_waiter_) {
    auto w = std::move(*headers_waiter_);
    headers_waiter_.reset();
    complete(*driver, std::move(w), {}, Result<HttpResponse>(std::unexpected(failure())));
  }
  serve_chunk();
  serve_rest();
}

Error Transfer::failure() const {
  CURLcode code = result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_;
  std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  if (stalled_) {
    code = CURLE_OPERATION_TIMEDOUT;
    detail = "fewer than " + std::to_string(stall_floor_) + " bytes a second moved over " +
             std::to_string(stall_limit_->count()) + " ms";
  } else if (resend_refused_) {
    code = CURLE_GOT_NOTHING;
    detail = "the connection closed before any answer; the request is not sent again";
  }
  Error wire = transport_error({kind_of(code, easy), static_cast<int>(code)}, detail);
  if (!headers_done_)
    return std::move(wire).context("error sending request for url (" + url_ + ")");
  return std::move(wire).context("error reading the answer body from url (" + url_ + ")");
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  if (t->headers_done_) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response_headers_.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim answer; the final one follows
    t->status_ = static_cast<std::uint16_t>(code);
    t->headers_done_ = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      t->announced_ = static_cast<std::size_t>(length);
    // A body that fits in curl's receive buffer most likely came in with the head.
    if (!t->announced_ || *t->announced_ > t->receive_buffer_) t->driver->body_started(t->easy);
    if (t->headers_waiter_) {
      auto w = std::move(*t->headers_waiter_);
      t->headers_waiter_.reset();
      HttpResponse response(t->shared_from_this(), t->status_, std::move(t->response_headers_));
      complete(*t->driver, std::move(w), {}, Result<HttpResponse>(std::move(response)));
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response_headers_.emplace_back(lower_case(trim(line.substr(0, colon))),
                                      trim(line.substr(colon + 1)));
  return n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  if (t->rest_mode_) {
    if (n > t->rest_cap_ - t->filled_) {
      t->over_cap_ = true;
      return 0;  // curl ends the transfer; nothing more is read
    }
    t->write_rest(data, n);
    t->received_ += n;
    return n;
  }
  if (t->held_.size() >= t->hold_limit()) {
    // curl keeps this piece and offers it again once the transfer is resumed.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (n == 0) return 0;
  if (t->held_.empty()) {
    // Room for everything held until the next hand-over, so the buffer is never moved.
    std::size_t room = t->hold_limit() + t->receive_buffer_;
    if (t->announced_ && *t->announced_ > t->received_)
      room = std::min(room, *t->announced_ - t->received_);
    t->held_.reserve(std::max(room, n));
  }
  t->held_.append(data, n);
  t->received_ += n;
  // A waiting reader is served once this turn of curl is over, with everything it brought in:
  // one hand-over per turn instead of one per piece.
  if (t->chunk_waiter_ && !t->serve_posted_) {
    t->serve_posted_ = true;
    t->driver->serve_later(t->shared_from_this());
  }
  return n;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t,
                          curl_off_t sent) {
  using namespace std::chrono_literals;
  auto* t = static_cast<Transfer*>(self);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = received + sent;
  // Connecting has a limit of its own, and a transfer held back because its reader is behind
  // is not slow: the window starts again.
  if (!t->request_out_ || t->paused_) {
    t->moved_.clear();
    return 0;
  }
  // curl calls this on every piece; a few moments a second are enough to measure by.
  if (t->moved_.empty() || now - t->moved_.back().at >= 250ms) t->moved_.push_back({now, moved});
  const auto window_start = now - *t->stall_limit_;
  while (t->moved_.size() >= 2 && t->moved_[1].at <= window_start) t->moved_.pop_front();
  const Moved& oldest = t->moved_.front();
  if (oldest.at > window_start) return 0;  // not a whole window yet
  const double seconds = std::chrono::duration<double>(now - oldest.at).count();
  if (static_cast<double>(moved - oldest.bytes) >= t->stall_floor_ * seconds) return 0;
  t->stalled_ = true;
  return 1;  // curl ends the transfer
}

// A connection made for a request limited by stalls keeps at most kUnsentLimit bytes in its
// socket that have not gone out yet, so that curl hands over more only as the link takes what it
// has. Without the limit the kernel takes a send buffer's worth at once (some 100 KB on a slow
// link, megabytes on a fast one), and while a slow link drains it curl counts nothing: an upload
// whose bytes were still leaving was failed as stalled.
int Transfer::on_socket_made(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int limit = kUnsentLimit;
  // On a socket that is not TCP (a proxy's Unix socket) this fails, and nothing is limited.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  return CURL_SOCKOPT_OK;
}

// Called once the connection is ready, right before the request goes out on it.
int Transfer::on_request_ready(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->request_out_ = true;
  t->moved_.clear();
  if (t->send_once_ && ++t->sends_ > 1) {
    t->resend_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

void Transfer::serve() {
  serve_posted_ = false;
  serve_chunk();
}

std::optional<Result<std::optional<std::string>>> Transfer::take_chunk_now() {
  if (chunk_waiter_ || rest_mode_) return std::nullopt;
  if (!held_.empty()) {
    claimed_ = true;
    std::string chunk = std::move(held_);
    held_.clear();
    resume_if_drained();
    return Result<std::optional<std::string>>(std::move(chunk));
  }
  if (!finished_) return std::nullopt;
  if (result_ != CURLE_OK) return Result<std::optional<std::string>>(std::unexpected(failure()));
  return Result<std::optional<std::string>>(std::nullopt);
}

std::optional<Result<std::optional<Bytes>>> Transfer::take_rest_now(std::size_t cap, Bytes& into) {
  if (!finished_ || chunk_waiter_ || rest_mode_) return std::nullopt;
  claimed_ = true;
  if (result_ != CURLE_OK) return Result<std::optional<Bytes>>(std::unexpected(failure()));
  if (held_.size() > cap) return Result<std::optional<Bytes>>(std::nullopt);
  rest_ = std::move(into);
  filled_ = 0;
  unchanged_ = 0;
  write_rest(held_.data(), held_.size());
  held_.clear();
  rest_.resize(filled_);
  return Result<std::optional<Bytes>>(std::move(rest_));
}

void Transfer::write_rest(const char* data, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  const std::size_t over = filled_ < rest_.size() ? std::min(n, rest_.size() - filled_) : 0;
  std::uint8_t* at = rest_.data() + filled_;
  std::size_t same = 0;
  // While the body is the same as the one the buffer held (a poll answered as before), each piece
  // is compared where it would go, while it is still in the cache, and not copied.
  if (unchanged_ == filled_ && over > 0) {
    same = common_prefix(at, bytes, over);
    unchanged_ += same;
  }
  if (same < over) std::memcpy(at + same, bytes + same, over - same);
  rest_.insert(rest_.end(), bytes + over, bytes + n);
  filled_ += n;
}

std::size_t Transfer::hold_limit() const {
  return claimed_ ? kBufferedBodyLimit : kUnclaimedBodyLimit;
}

void Transfer::serve_chunk() {
  if (!chunk_waiter_) return;
  if (!held_.empty()) {
    // Everything held goes out as one piece (at most the hold limit and one piece more).
    std::string chunk = std::move(held_);
    held_.clear();
    auto w = std::move(*chunk_waiter_);
    chunk_waiter_.reset();
    complete(*driver, std::move(w), {}, Result<std::optional<std::string>>(std::move(chunk)));
    resume_if_drained();
    return;
  }
  if (finished_) {
    auto w = std::move(*chunk_waiter_);
    chunk_waiter_.reset();
    if (result_ == CURLE_OK)
      complete(*driver, std::move(w), {}, Result<std::optional<std::string>>(std::nullopt));
    else
      complete(*driver, std::move(w), {},
               Result<std::optional<std::string>>(std::unexpected(failure())));
    return;
  }
  resume_if_drained();
}

void Transfer::serve_rest() {
  if (!rest_waiter_) return;
  if (over_cap_) {
    auto w = std::move(*rest_waiter_);
    rest_waiter_.reset();
    rest_ = Bytes();
    complete(*driver, std::move(w), {}, Result<std::optional<Bytes>>(std::nullopt));
    abort();
    return;
  }
  if (finished_) {
    auto w = std::move(*rest_waiter_);
    rest_waiter_.reset();
    // What the buffer held beyond the body goes (never more than it held: no bytes are made).
    if (filled_ < rest_.size()) rest_.resize(filled_);
    if (result_ == CURLE_OK)
      complete(*driver, std::move(w), {}, Result<std::optional<Bytes>>(std::move(rest_)));
    else
      complete(*driver, std::move(w), {}, Result<std::optional<Bytes>>(std::unexpected(failure())));
    return;
  }
  resume_if_drained();
}

void Transfer::resume_if_drained() {
  if (!paused_ || !in_multi_ || held_.size() >= hold_limit()) return;
  paused_ = false;
  moved_.clear();
  // May hand the held-back piece to on_write at once.
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

}  // namespace pelnix::http::detail
