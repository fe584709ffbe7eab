#pragma once

#include <string_view>

namespace pelnix::shell {

// The one origin the embedded page is served from, and the shell's names under it.
inline constexpr std::string_view kPageScheme = "pelnix";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "pelnix://localhost";
inline constexpr std::string_view kPageEntry = "index.html";
// A raw-body call is a POST to kPageOrigin + kRawCallPath + the command name.
inline constexpr std::string_view kRawCallPath = "/.ipc/";
// A POST there answers the picture on the system clipboard (see handle_clipboard_image).
inline constexpr std::string_view kClipboardImagePath = "/.clipboard/image";
inline constexpr std::string_view kMediaScheme = "pelnix-media";
// The refusal of a call from anything but one of our page windows showing the page origin.
inline constexpr std::string_view kForeignCall = "The call did not come from the Pelnix page.";

// The content-security policy of every page response: the page's own origin for scripts,
// styles (inline styles too) and everything else; connections only to the raw call path; images
// and the clipboard picture; images also from data:, blob: and the media scheme; media from blob:
// and the media scheme; no objects, frames or base URL, and no form is ever sent.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: pelnix-media:; media-src 'self' blob: pelnix-media:; "
    "connect-src pelnix://localhost/.ipc/ pelnix://localhost/.clipboard/ pelnix-media:; object-src "
    "'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// True when `url` belongs to the page's origin: scheme and host compared exactly as the URL
// parser left them; port, path, query and fragment are not looked at.
bool is_page_origin(std::string_view url);

// True for a link that a message may open outside the page, in the desktop's own application
// for it: an http or https URL with a host, or a mailto address, parsed whole, without spaces,
// control characters or bidirectional controls. Every other scheme (javascript:, file:, data:,
// the page's own) is never opened.
bool is_external_link(std::string_view url);

// The navigation guard of every page window: only the page's origin is admitted.
inline bool main_navigation_allowed(std::string_view url) {
  return is_page_origin(url);
}

}  // namespace pelnix::shell
