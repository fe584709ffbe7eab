#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::http::whatwg {

// An absolute URL as the WHATWG URL rules parse and normalise it. Only what the service client
// needs is implemented: parsing without a base, and joining an absolute path onto a URL.
struct Url {
  std::string scheme;                      // lower case, without the ":"
  std::string username;                    // percent-encoded, empty when none
  std::string password;                    // percent-encoded, empty when none
  std::optional<std::string> host;         // as serialised: a domain, "1.2.3.4" or "[::1]"
  std::optional<std::uint16_t> port;       // none when absent or the scheme's default
  std::vector<std::string> path;           // the segments of a hierarchical path
  std::optional<std::string> opaque_path;  // the path of a URL such as "mailto:x"
  std::optional<std::string> query;        // without the "?"; empty but present for a lone "?"
  std::optional<std::string> fragment;     // without the "#"

  bool special() const;
  std::string serialised_path() const;
  // The serialisation (the "href").
  std::string href() const;
};

// Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces are dropped and
// tabs and newlines anywhere are removed, as the rules say. A failure's message says what failed.
Result<Url> parse_url(std::string_view input);

// `base` with its path, query and fragment replaced by those of `route`, an absolute path such
// as "/v1/sync?after=3", as the rules join such a reference onto a URL with a host.
Result<Url> join_absolute_path(const Url& base, std::string_view route);

}  // namespace pelnix::http::whatwg
