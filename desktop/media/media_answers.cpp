/*
 * Supplies the steps a media request passes through on its way to an answer. The URI is first
 * reduced to a name, and the attachment found under an id then gets a media type from its file
 * name, which decides between the video and the image path. Image bytes are hashed and decoded
 * before they are served, while videos rely on the extension alone. The functions share no state.
 */
#include "desktop/media/media_answers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/images/user_image.hpp"
#include "core/json/uuid_text.hpp"
#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::desktop {

namespace {

// The path of `uri` without its scheme, authority, query and fragment.
std::string_view uri_path(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon != std::string_view::npos) uri.remove_prefix(colon + 1);
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    // With no path, query or fragment after the host the search gives npos, and removing more than
    // the size is undefined; the minimum leaves an empty path instead.
    uri.remove_prefix(std::min(uri.find_first_of("/?#"), uri.size()));
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<MediaName> parse_media_name(std::string_view uri) {
  std::string_view name = uri_path(uri);
  name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
  constexpr std::string_view kProfile = "profile_";
  if (name.starts_with(kProfile)) {
    const std::string_view rest = name.substr(kProfile.size());
    const std::size_t split = rest.find('_');
    if (split != std::string_view::npos) {
      auto user = json::parse_uuid_text(rest.substr(0, split));
      auto image = json::parse_uuid_text(rest.substr(split + 1));
      if (user && image) return ProfileImageName{*user, *image};
    }
  }
  // Also reached when the name has the profile prefix but either of its ids does not parse.
  if (auto id = json::parse_uuid_text(name)) return MediaName(*id);
  return std::nullopt;
}

std::optional<std::string_view> media_type_for_extension(const records::Attachment& attachment) {
  // Callers rely on the size check: a video answer starts from the range 0 to size - 1, which
  // would wrap for an empty file.
  if (attachment.kind == records::AttachmentKind::Folder || attachment.size == 0)
    return std::nullopt;
  const std::size_t dot = attachment.name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = attachment.name.substr(dot + 1);
  for (char& c : extension) c = ascii_lower(c);
  // For images this type only selects the path, since the answer carries the type of the decoded
  // format. A video is sent with the type listed here.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {"png", "image/png"},
      {"apng", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

// Bytes of 128 and above fail whether char is signed (negative) or unsigned (above 126). Empty
// text passes.
bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Appends without looking for an earlier header of the same name, so adding one twice leaves both.
void add_header(shell::MediaResponse& response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
}

// The status is only a starting point: a video answer changes it to 206 or 416 and keeps these
// headers.
shell::MediaResponse media_response_headers(std::string content_type) {
  // The shell sends the type as the answer's Content-Type.
  shell::MediaResponse response{.status = 200, .content_type = std::move(content_type)};
  add_header(response, "Cache-Control", "no-store");
  add_header(response, "X-Content-Type-Options", "nosniff");
  add_header(response, "Content-Security-Policy", "default-src 'none'; sandbox");
  return response;
}

Result<VerifiedImage> verify_media_image(std::vector<std::uint8_t> bytes,
                                         std::string_view expected_sha256) {
  // The digest is compared before decoding, so bytes that differ from the attachment never reach
  // the image decoder.
  if (to_hex(sha256(bytes)) != expected_sha256)
    return fail("The image does not match its attachment.");
  auto decoded = images::decode_user_image(bytes);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // The original bytes are passed on, not the decoded pixels; they are moved only now because the
  // decoder had to read them first.
  return VerifiedImage{images::mime_type(decoded->format), std::move(bytes)};
}

}  // namespace pelnix::desktop
