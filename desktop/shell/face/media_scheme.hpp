#pragma once

// The "pelnix-media" scheme as its handler sees it. The shell answers requests from any web view
// other than the main window's with status 404 before a handler is asked, and answers every
// request with 404 while no handler is installed.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelnix::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct MediaRequest {
  std::string window;  // label of the requesting web view's window
  std::string method;
  std::string uri;
  HeaderList headers;
};

struct MediaResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

// Answer exactly once, from any thread. Destroyed without an answer, it answers status 500.
class MediaResponder {
 public:
  using Deliver = std::move_only_function<void(MediaResponse)>;
  explicit MediaResponder(Deliver deliver) : deliver_(std::move(deliver)) {}
  MediaResponder(MediaResponder&& other) noexcept : deliver_(std::move(other.deliver_)) {
    other.deliver_ = nullptr;
  }
  MediaResponder& operator=(MediaResponder&&) = delete;
  MediaResponder(const MediaResponder&) = delete;
  MediaResponder& operator=(const MediaResponder&) = delete;
  ~MediaResponder() {
    if (deliver_) respond(MediaResponse{.status = 500});
  }

  void respond(MediaResponse response) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(response));
  }

 private:
  Deliver deliver_;
};

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  // Called on the GTK main thread; answer later through the responder.
  virtual void handle_media_request(MediaRequest request, MediaResponder responder) = 0;
};

}  // namespace pelnix::shell
