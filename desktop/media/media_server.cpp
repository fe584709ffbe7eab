#include "desktop/media/media_server.hpp"

#include <algorithm>
#include <string>

#include "core/client/profiles.hpp"
#include "core/history/directory_previews.hpp"
#include "core/images/image_job.hpp"
#include "core/images/profile_image.hpp"
#include "core/records/attachment_check.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/session/chat_client.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "desktop/media/byte_range.hpp"
#include "desktop/media/media_answers.hpp"
#include "desktop/shell/face/page_origin.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;
using shell::MediaRequest;
using shell::MediaResponse;
using transfer::kChunkSize;

constexpr std::string_view kMainWindow = "main";

// The page reads videos and pictures with fetch (into a blob the player opens, or for its
// picture worker to decode), which needs this.
void allow_page_reads(MediaResponse& response) {
  add_header(response, "Access-Control-Allow-Origin", std::string(shell::kPageOrigin));
}

const std::string* find_header(const MediaRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

awaitable<MediaResponse> profile_answer(session::ChatClient& chat, ProfileImageName name,
                                        bool head) {
  Result<http::Bytes> png = co_await client::fetch_profile_image(chat.api, name.user, name.image,
                                                                 images::kMaxProfileImageBytes);
  if (!png || !images::check_stored_profile_image(*png)) co_return media_not_found();
  MediaResponse response = media_response_headers("image/png");
  add_header(response, "Content-Length", std::to_string(png->size()));
  if (!head) response.body = std::move(*png);
  co_return response;
}

// The whole file, then checked and decoded under a permit of the image gate. The permit is not
// held while the bytes come in: a slow service would keep it as long as it liked, and every other
// image job of the process (a pasted picture's check among them) would wait for it.
awaitable<MediaResponse> image_answer(runtime::Runtime& rt, session::ChatClient& chat,
                                      const records::Attachment& attachment, bool head) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(attachment.size);
  for (std::uint64_t offset = 0; offset < attachment.size; offset += transfer::kChunkSize) {
    const std::uint64_t length = std::min(attachment.size - offset, kChunkSize);
    Result<http::Bytes> chunk =
        co_await transfer::files_request(chat, attachment.id, offset, length);
    if (!chunk) co_return media_not_found();
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  auto verify = [bytes = std::move(bytes), digest = attachment.sha256]() mutable {
    return verify_media_image(std::move(bytes), digest);
  };
  Result<VerifiedImage> image =
      co_await images::run_image_job(rt.blocking_pool(), std::move(verify));
  if (!image) co_return media_not_found();
  MediaResponse response = media_response_headers(std::string(image->media_type));
  add_header(response, "Accept-Ranges", "none");
  allow_page_reads(response);
  add_header(response, "Content-Length", std::to_string(image->bytes.size()));
  if (!head) response.body = std::move(image->bytes);
  co_return response;
}

// At most one chunk per answer: the window asked for, cut at the end of the chunk its start
// lies in. The page's player asks for the rest.
awaitable<MediaResponse> video_answer(session::ChatClient& chat,
                                      const records::Attachment& attachment,
                                      std::string_view media_type, const MediaRequest& request,
                                      bool head) {
  const std::uint64_t size = attachment.size;
  MediaResponse response = media_response_headers(std::string(media_type));
  add_header(response, "Accept-Ranges", "bytes");
  allow_page_reads(response);
  if (head) {
    add_header(response, "Content-Length", std::to_string(size));
    co_return response;
  }
  ByteRange range{0, size - 1};
  if (const std::string* value = find_header(request, "range")) {
    std::optional<ByteRange> asked =
        is_visible_ascii(*value) ? parse_byte_range(*value, size) : std::nullopt;
    if (!asked) {
      response.status = 416;
      add_header(response, "Content-Range", "bytes */" + std::to_string(size));
      co_return response;
    }
    range = *asked;
  }
  constexpr std::uint64_t kInChunk = transfer::kChunkSize - 1;
  const std::uint64_t end = std::min(range.start | kInChunk, range.end);
  const std::uint64_t chunk_offset = range.start & ~kInChunk;
  const std::uint64_t chunk_length = std::min(size - chunk_offset, kChunkSize);
  Result<http::Bytes> chunk =
      co_await transfer::files_request(chat, attachment.id, chunk_offset, chunk_length);
  if (!chunk) co_return media_not_found();
  response.status = 206;
  add_header(response, "Content-Range",
             "bytes " + std::to_string(range.start) + "-" + std::to_string(end) + "/" +
                 std::to_string(size));
  add_header(response, "Content-Length", std::to_string(end - range.start + 1));
  const auto first = chunk->begin() + static_cast<std::ptrdiff_t>(range.start - chunk_offset);
  const auto last = chunk->begin() + static_cast<std::ptrdiff_t>(end - chunk_offset + 1);
  response.body.assign(first, last);
  co_return response;
}

awaitable<MediaResponse> answer(runtime::Runtime& rt, const ClientSource& clients,
                                const MediaRequest& request) {
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") co_return media_not_found();
  // Only images and media elements may load these; a browser that says what it loads for must
  // say one of the two.
  if (const std::string* dest = find_header(request, "sec-fetch-dest");
      dest && *dest != "image" && *dest != "video")
    co_return media_not_found();
  const std::optional<MediaName> name = parse_media_name(request.uri);
  if (!name) co_return media_not_found();
  Result<session::ChatClientRef> chat = co_await clients();
  if (!chat) co_return media_not_found();

  if (const auto* profile = std::get_if<ProfileImageName>(&*name))
    co_return co_await profile_answer(**chat, *profile, head);

  Result<records::Message> message =
      co_await history::find_attachment_message(**chat, std::get<Uuid>(*name));
  if (!message || !message->attachment) co_return media_not_found();
  const records::Attachment& attachment = *message->attachment;
  // The history keeps messages whose attachment the client refuses; nothing of it is fetched.
  if (!records::validate_attachment(attachment)) co_return media_not_found();
  const std::optional<std::string_view> type = media_type_for_extension(attachment);
  if (!type) co_return media_not_found();
  if (type->starts_with("video/"))
    co_return co_await video_answer(**chat, attachment, *type, request, head);
  if (attachment.size > kMaxPreviewImageBytes) co_return media_not_found();
  co_return co_await image_answer(rt, **chat, attachment, head);
}

}  // namespace

awaitable<void> serve_media_request(runtime::Runtime& rt, ClientSource clients,
                                    MediaRequest request, shell::MediaResponder responder) {
  MediaResponse response = media_not_found();
  try {
    response = co_await answer(rt, clients, request);
  } catch (...) {
    // Out of memory, say: the page sees the same 404 as for every other failure.
    response = media_not_found();
  }
  responder.respond(std::move(response));
}

void MediaServer::handle_media_request(MediaRequest request, shell::MediaResponder responder) {
  if (request.window != kMainWindow) {
    responder.respond(media_not_found());
    return;
  }
  runtime::spawn(rt_.executor(),
                 [&rt = rt_, clients = clients_, request = std::move(request),
                  responder = std::move(responder)]() mutable -> awaitable<void> {
                   co_await serve_media_request(rt, std::move(clients), std::move(request),
                                                std::move(responder));
                 });
}

}  // namespace pelnix::desktop
