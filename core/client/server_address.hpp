#pragma once

#include <string>
#include <string_view>

#include "core/http/whatwg_url.hpp"
#include "core/util/error.hpp"

namespace pelnix::client {

// A server address that the check accepted.
struct ServerAddress {
  http::whatwg::Url url;
  // The serialised base URL: scheme, host, a port other than the default, and a closing "/".
  // This exact text names the profile folder and is what saved sign-ins are compared by.
  std::string text;
  // The host is exactly "127.0.0.1" or "[::1]" as the parser writes it.
  bool loopback = false;
};

inline constexpr std::string_view kEnterServerAddressMessage =
    "Enter a server address such as https://chat.example.com";
inline constexpr std::string_view kUseHttpsMessage =
    "Use an HTTPS server address without a path. Local development can use HTTP on loopback.";

// Trims white space (every Unicode White_Space character) from both ends of `text`, parses the
// rest by the WHATWG URL rules and accepts only an "https" address (or "http" on a loopback
// host) with the path "/" and no user, password, query or fragment. Fails with one of the two
// messages above; for a text that is no URL at all the parser's complaint is kept as the cause.
Result<ServerAddress> check_server_address(std::string_view text);

}  // namespace pelnix::client
