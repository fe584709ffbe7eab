#pragma once

// The pieces of a media-scheme answer that need no service: what a request names, which media
// type an attachment is served as, the headers every answer carries, and the check of a
// downloaded image.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"
#include "desktop/shell/face/media_scheme.hpp"

namespace pelnix::desktop {

// Images above this size (by the attachment's own size) are not previewed.
inline constexpr std::uint64_t kMaxPreviewImageBytes = 16'777'216;

struct ProfileImageName {
  Uuid user;
  Uuid image;
};
using MediaName = std::variant<Uuid, ProfileImageName>;  // an attachment id, or a profile image

// The resource a request URI names: its path with every leading "/" removed, read as
// "profile_" + user id + "_" + image id, or else as an attachment id. Host and query are not
// looked at. Nothing when neither form parses.
std::optional<MediaName> parse_media_name(std::string_view uri);

// The media type an attachment is served as, by the lower-cased extension of its name. Nothing
// for a folder, an empty file, a name without an extension, and every type that is not shown.
std::optional<std::string_view> media_type_for_extension(const records::Attachment& attachment);

// Visible ASCII characters (32 to 126) and tabs only: the text a header value may hold here.
bool is_visible_ascii(std::string_view text);

// A 200 answer of `content_type` that may not be cached, sniffed or run.
shell::MediaResponse media_response_headers(std::string content_type);

// Every failure: 404, no headers, no body, and no reason given.
inline shell::MediaResponse media_not_found() {
  return shell::MediaResponse{.status = 404};
}

void add_header(shell::MediaResponse& response, std::string name, std::string value);

struct VerifiedImage {
  std::string_view media_type;  // of the format the decoder recognised
  std::vector<std::uint8_t> bytes;
};

// The downloaded file, if its SHA-256 is `expected_sha256` (64 lower-case hexadecimal digits) and
// it decodes within the user-image limits. Blocks while it decodes: run it on the blocking pool.
Result<VerifiedImage> verify_media_image(std::vector<std::uint8_t> bytes,
                                         std::string_view expected_sha256);

}  // namespace pelnix::desktop
