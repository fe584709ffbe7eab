#pragma once

#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace pelnix::http::whatwg {

// The host parser of the WHATWG URL rules. For a special scheme (http, https, ws, wss, ftp,
// file) the input is percent-decoded and turned into an ASCII domain (IDNA through libidn2), an
// IPv4 address in any of its number forms, or a bracketed IPv6 address; otherwise it is an opaque
// host. Returns the host as the URL serialiser writes it ("127.0.0.1", "[::1]", "xn--...").
Result<std::string> parse_host(std::string_view input, bool special);

// The IPv6 address of the text between the brackets, in the compressed form the URL serialiser
// writes (without the brackets).
Result<std::string> parse_ipv6(std::string_view input);

}  // namespace pelnix::http::whatwg
