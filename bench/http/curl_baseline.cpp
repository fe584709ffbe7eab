// The baseline of the HTTP benchmarks: libcurl itself, in this process, against the same
// loopback server and doing the same work as the HTTP layer above it does in http_bench.cpp.
// Its settings are the ones the HTTP layer gives curl that matter for speed (64 KiB receive
// buffer, curl's largest upload buffer for a large body, no content decoding, no signals).

#include "bench/http/curl_baseline.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace pelnix::bench {

namespace {

// Where one transfer's body goes. An easy handle keeps this object's address in both of its
// callbacks, so between transfers the callers assign a new value to the same Sink, which redirects
// the body and zeroes the count in one step.
struct Sink {
  std::vector<std::uint8_t>* into = nullptr;  // none: the body is counted and dropped
  std::size_t received = 0;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* sink = static_cast<Sink*>(self);
  std::size_t n = size * count;
  sink->received += n;
  // As the HTTP layer appends: bytes of the buffer's own element type, so one memmove (from char
  // the insert would copy element by element).
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (sink->into != nullptr) sink->into->insert(sink->into->end(), bytes, bytes + n);
  return n;
}

// The caller's buffer gets the announced length up front, as read_body_limited reserves it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* sink = static_cast<Sink*>(self);
  // curl passes one header line per call, with its CRLF and no terminating null, so the view takes
  // its length from the arguments.
  std::size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kLength = "content-length:";
  // The strict length test keeps line[i] in range in the loop below and leaves at least one
  // character after the colon.
  if (sink->into != nullptr && line.size() > kLength.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kLength.size(); ++i)
      match = match && std::tolower(static_cast<unsigned char>(line[i])) == kLength[i];
    // For "Content-Length: 1048576\r\n" the substring is " 1048576\r\n"; stoull skips the space
    // and stops at the CR, giving 1048576. With that much reserved, on_write appends without
    // reallocating.
    if (match) sink->into->reserve(std::stoull(std::string(line.substr(kLength.size()))));
  }
  // Anything other than the full size would make curl abort the transfer, so lines that don't
  // match are reported as consumed too.
  return n;
}

// The handle stores the address of `sink`, which must therefore stay in place for as long as the
// handle transfers. The caller owns the handle and cleans it up.
CURL* new_easy(Sink& sink) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
  return easy;
}

}  // namespace

CurlBaseline::CurlBaseline(std::string base_url) : base_(std::move(base_url)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// All requests run one after another on a single handle, which lets curl keep its connection open
// between them. The result is the number of body bytes from answers with status 200; other answers
// add nothing.
std::size_t CurlBaseline::sequential(const std::string& route, int count, bool into_memory) {
  Sink sink;
  CURL* easy = new_easy(sink);
  std::string url = base_ + route;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    // A fresh vector each round makes every request pay for its own allocation, instead of reusing
    // the capacity of the previous body.
    std::vector<std::uint8_t> body;
    sink = Sink{into_memory ? &body : nullptr, 0};
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status == 200) total += into_memory ? body.size() : sink.received;
  }
  curl_easy_cleanup(easy);
  return total;
}

// Returns the bytes of the answers received, not the bytes uploaded.
std::size_t CurlBaseline::puts(const std::string& route, int count, const std::string& body) {
  Sink sink;
  CURL* easy = new_easy(sink);
  std::string url = base_ + route;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The headers the HTTP layer sends with a body: its type, and no "Expect: 100-continue".
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // CURLOPT_POST makes curl send the body from memory; this option changes just the method word in
  // the request line.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::string copy = body;
    // curl does not copy POSTFIELDS, so `copy` has to live until curl_easy_perform returns. The
    // explicit size below lets the body contain zero bytes, where curl would otherwise use strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, copy.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(copy.size()));
    // The upload buffer the HTTP layer gives a body this large: curl's largest.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    std::vector<std::uint8_t> answer;
    sink = Sink{&answer, 0};
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status == 200) total += answer.size();
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return total;
}

namespace {

// The window [at, end) of the file that is still to be sent as one request body.
struct FileSource {
  int fd = -1;
  std::uint64_t at = 0;
  std::uint64_t end = 0;
};

std::size_t read_from_file(char* into, std::size_t size, std::size_t count, void* self) {
  auto* source = static_cast<FileSource*>(self);
  // Clamps the read to the window: with at = 100, end = 150 and room for 64 bytes, n is 50, and
  // the following call gets 0, which tells curl the body is complete.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, source->end - source->at));
  if (n == 0) return 0;
  const ssize_t got = ::pread(source->fd, into, n, static_cast<off_t>(source->at));
  // A file that ends inside the window makes pread return 0. Passing that on would look like a
  // normal end of the body, so the transfer is aborted instead.
  if (got <= 0) return CURL_READFUNC_ABORT;
  source->at += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

struct FileSink {
  int fd = -1;
  std::size_t written = 0;
  bool failed = false;
};

// write may accept part of the data, so the loop continues from `done` until the whole piece is
// written. On failure, returning 0 for a non-empty piece makes curl end the transfer with an
// error.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* self) {
  auto* sink = static_cast<FileSink*>(self);
  const std::size_t n = size * count;
  for (std::size_t done = 0; done < n;) {
    const ssize_t put = ::write(sink->fd, data + done, n - done);
    if (put <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(put);
  }
  sink->written += n;
  return n;
}

}  // namespace

// Runs the whole upload on one handle: a POST to `start`, one PUT per chunk, then a POST to
// `complete`. A failed transfer or an `after_chunk` that returns false stops the sequence and
// makes the result 0.
std::size_t CurlBaseline::upload_file(const std::string& start, const std::string& start_body,
                                      const std::string& chunks, const std::string& complete,
                                      const std::string& file, std::size_t chunk, int count,
                                      const AfterChunk& after_chunk) {
  Sink sink;
  CURL* easy = new_easy(sink);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  // Sets the URL, headers and body on every call, because the handle is shared with the chunk
  // PUTs. curl copies the URL but not the body, which the caller's reference keeps alive during
  // the transfer.
  auto post = [&](const std::string& route, const std::string& body) {
    const std::string url = base_ + route;
    std::vector<std::uint8_t> answer;
    sink = Sink{&answer, 0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return curl_easy_perform(easy) == CURLE_OK;
  };
  bool ok = post(start, start_body);
  curl_slist* put_headers = curl_slist_append(nullptr, "content-type: application/octet-stream");
  put_headers = curl_slist_append(put_headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, put_headers);
  // From here the handle sends PUT requests whose bodies come from read_from_file.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_from_file);
  FileSource source;
  source.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  std::size_t total = 0;
  for (int i = 0; ok && source.fd >= 0 && i < count; ++i) {
    // The cast comes first so the product is computed in 64 bits. With chunk = 4194304 and i = 3
    // the offset is 12582912, which is both the end of the URL and the start of the file window.
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * chunk;
    const std::string url = base_ + chunks + std::to_string(offset);
    source.at = offset;
    source.end = offset + chunk;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Announces the body length, which must equal source.end - source.at.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(chunk));
    std::vector<std::uint8_t> answer;
    sink = Sink{&answer, 0};
    long status = 0;
    ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (ok && status == 200) total += chunk;
    if (ok && after_chunk) ok = after_chunk(i);
  }
  if (source.fd >= 0) ::close(source.fd);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);  // the POSTFIELDS that follow make it a POST again
  ok = ok && post(complete, "");
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(put_headers);
  return ok ? total : 0;
}

// Fetches the chunks in order and appends each at the descriptor's current position, so the file
// is assembled without seeking. Any failure gives 0, even if some chunks were written.
std::size_t CurlBaseline::download_file(const std::string& chunks, std::size_t chunk, int count,
                                        const std::string& file, bool flush,
                                        const AfterChunk& after_chunk) {
  Sink unused;
  CURL* easy = new_easy(unused);
  FileSink sink;
  sink.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    curl_easy_cleanup(easy);
    return 0;
  }
  // Replaces just the body callback. on_header still receives `unused`, whose null `into` makes it
  // ignore the announced length.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  for (int i = 0; i < count && !sink.failed; ++i) {
    const std::string url = base_ + chunks + std::to_string(static_cast<std::uint64_t>(i) * chunk);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(easy) != CURLE_OK) sink.failed = true;
    if (!sink.failed && after_chunk && !after_chunk(i)) sink.failed = true;
  }
  // The flush needs the descriptor open, so it comes before close; when no flush is asked for,
  // fdatasync is skipped and this is true.
  const bool flushed = !flush || ::fdatasync(sink.fd) == 0;
  ::close(sink.fd);
  curl_easy_cleanup(easy);
  return !sink.failed && flushed ? sink.written : 0;
}

std::size_t CurlBaseline::parallel(const std::string& route, int count, int in_flight) {
  CURLM* multi = curl_multi_init();
  std::string url = base_ + route;
  struct Lane {
    Sink sink;
    std::vector<std::uint8_t> body;
    CURL* easy = nullptr;
  };
  // Sized once and not resized afterwards, because curl holds pointers to each lane and its sink
  // while transfers run.
  std::vector<Lane> lanes(static_cast<std::size_t>(in_flight));
  int started = 0;
  std::size_t total = 0;
  auto start = [&](Lane& lane) {
    lane.body.clear();
    lane.body.shrink_to_fit();
    lane.sink = Sink{&lane.body, 0};
    // A new handle per request, as the curl tool's parallel mode makes one per transfer.
    lane.easy = new_easy(lane.sink);
    curl_easy_setopt(lane.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(lane.easy, CURLOPT_PRIVATE, &lane);
    curl_multi_add_handle(multi, lane.easy);
    ++started;
  };
  // With count = 3 and in_flight = 8, three lanes start and the other five stay idle.
  for (Lane& lane : lanes)
    if (started < count) start(lane);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Lane* lane = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &lane);
      // The message is read before the handle is removed, since removal invalidates what `msg`
      // points to.
      if (msg->data.result == CURLE_OK) total += lane->body.size();
      curl_multi_remove_handle(multi, lane->easy);
      curl_easy_cleanup(lane->easy);
      lane->easy = nullptr;
      if (started < count) {
        start(*lane);
        // `running` was counted before this new transfer was added. With one lane and two requests
        // it is 0 when the first finishes, and the outer loop would end before the second ran.
        running = 1;
      }
    }
    // Sleeps until a socket is ready or 1000 ms pass, so the loop does not spin.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_cleanup(multi);
  return total;
}

}  // namespace pelnix::bench
