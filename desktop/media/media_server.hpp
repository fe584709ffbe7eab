#pragma once

// The "pelnix-media" scheme behind the shell: attachments of the signed-in account's history and
// profile images, fetched from the service for each request and answered once. Nothing is kept
// between requests.

#include <functional>
#include <memory>

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "desktop/shell/face/media_scheme.hpp"

namespace pelnix::runtime {
class Runtime;
}
namespace pelnix::session {
struct ChatClient;
}

namespace pelnix::desktop {

// A new reference to the signed-in client, or a failure while nobody is signed in.
using ClientSource =
    std::function<runtime::awaitable<Result<std::shared_ptr<session::ChatClient>>>()>;

// One request to its answer: always hands exactly one response to `responder`; every failure is
// an empty 404.
runtime::awaitable<void> serve_media_request(runtime::Runtime& rt, ClientSource clients,
                                             shell::MediaRequest request,
                                             shell::MediaResponder responder);

class MediaServer final : public shell::MediaHandler {
 public:
  // `rt` runs the requests' tasks; `clients` must stay callable for as long as `rt` runs them.
  MediaServer(runtime::Runtime& rt, ClientSource clients) : rt_(rt), clients_(std::move(clients)) {}

  // Only the main window's page may use the scheme. Returns at once; the answer comes from a
  // task of the run time.
  void handle_media_request(shell::MediaRequest request, shell::MediaResponder responder) override;

 private:
  runtime::Runtime& rt_;
  ClientSource clients_;
};

}  // namespace pelnix::desktop
