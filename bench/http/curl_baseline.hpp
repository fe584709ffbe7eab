#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelnix::bench {

// libcurl on its own, in this process: the work the HTTP benchmarks give the HTTP layer, done
// without it. Keeps curl's headers out of the benchmarks that include this.
class CurlBaseline {
 public:
  explicit CurlBaseline(std::string base_url);  // "http://127.0.0.1:PORT/"

  // `count` GETs of `route` one after the other on one easy handle (so on one kept-alive
  // connection). Each body goes into a fresh buffer of its own, or is counted and dropped.
  // Returns the body bytes of the 200 answers.
  std::size_t sequential(const std::string& route, int count, bool into_memory);
  // `count` GETs of `route` with `in_flight` at a time on a multi handle made for the call (so
  // on new connections), each body into a buffer of its own, as `curl --parallel` does.
  std::size_t parallel(const std::string& route, int count, int in_flight);
  // `count` PUTs of `body` to `route` one after the other on one easy handle, each from a fresh
  // copy of it (as a caller hands over a buffer of its own) and each small answer read into a
  // buffer of its own. Returns the answer bytes of the 200 answers.
  std::size_t puts(const std::string& route, int count, const std::string& body);

  // What a transfer worker's upload asks of the HTTP side: the start POST of `start_body` to
  // `start`, then `count` PUTs of `chunk` bytes each to `chunks` + the offset in decimal, curl
  // reading every body from `file` at its offset itself (as `curl -T` does), then an empty POST
  // to `complete`. `after_chunk`, when given, runs after each chunk's answer with the chunk's
  // number, and false from it ends the upload. Returns the bytes sent in the PUTs that were
  // answered 200.
  using AfterChunk = std::function<bool(int)>;
  std::size_t upload_file(const std::string& start, const std::string& start_body,
                          const std::string& chunks, const std::string& complete,
                          const std::string& file, std::size_t chunk, int count,
                          const AfterChunk& after_chunk = {});
  // What a download asks of it, curl's way: `count` GETs of `chunks` + the offset, every piece
  // written into `file` as it arrives (as `curl -o` does), `after_chunk` run as for the upload,
  // then, with `flush`, the file's data flushed to disk (fdatasync). Returns the bytes written,
  // or 0 when a write, `after_chunk` or the flush failed.
  std::size_t download_file(const std::string& chunks, std::size_t chunk, int count,
                            const std::string& file, bool flush = true,
                            const AfterChunk& after_chunk = {});

 private:
  std::string base_;
};

}  // namespace pelnix::bench
