/*
 * Turns typed text into a checked server address, or a message telling the user what to enter.
 */
#include "core/client/server_address.hpp"

#include "core/util/white_space.hpp"

namespace pelnix::client {

namespace {

// Compares the parser's normalised host, so "127.1" matches but the name "localhost" does not.
bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

Result<ServerAddress> check_server_address(std::string_view text) {
  Result<http::whatwg::Url> parsed = http::whatwg::parse_url(trim_unicode_white_space(text));
  if (!parsed)
    return std::unexpected(parsed.error().context(std::string(kEnterServerAddressMessage)));
  http::whatwg::Url& url = *parsed;
  bool loopback = url.host && is_loopback(*url.host);
  bool bare = url.host && !url.host->empty() && url.username.empty() && url.password.empty() &&
              !url.opaque_path && url.path.size() == 1 && url.path[0].empty() && !url.query &&
              !url.fragment;
  bool scheme_allowed = url.scheme == "https" || (url.scheme == "http" && loopback);
  if (!bare || !scheme_allowed) return fail(std::string(kUseHttpsMessage));
  // Serialised before the URL is moved away below.
  std::string href = url.href();
  return ServerAddress{std::move(url), std::move(href), loopback};
}

}  // namespace pelnix::client
