/*
 * Parses an absolute URL in one forward pass and writes it back in normalised form. parse_url()
 * cleans the text, reads the scheme and lets it choose the route: file URLs, authority-based URLs,
 * plain paths or opaque paths. The steps share a Cursor and a Url, each starting where the
 * previous one stopped and filling its own fields. The scheme must be set first, because special()
 * decides whether a backslash is a slash, which characters are escaped and which port is the
 * default. join_absolute_path() re-enters the same path code with a copied base.
 */
#include "core/http/whatwg_url.hpp"

#include "core/http/whatwg_host.hpp"

namespace pelnix::http::whatwg {

namespace {

bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// nullopt covers both unknown schemes and "file", which is special but has no port;
// is_special_scheme() therefore names "file" separately.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// The percent-encode sets of the rules, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Query is spelled out instead of building on Fragment, because it escapes '#' and leaves the
// backtick alone. The sets after it do build on Query. Control characters and bytes from 0x7f up
// are escaped in every set.
bool in_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1f || c >= 0x7f) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// '%' belongs to none of the sets, so an escape already in the text is kept: "%41" stays "%41",
// while a space in a path becomes "%20".
void append_encoded(std::string& out, char ch, EncodeSet set) {
  auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string preprocess(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Escaped dots count as dots, because append_encoded() passes "%2e" through and the segment would
// otherwise escape resolution.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A parse in progress: the text and the position of the next character.
struct Cursor {
  // A view, so the string behind it must outlive the cursor.
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  // Has no bounds check; ask at_end() first.
  char peek() const { return text[pos]; }
};

bool is_path_end(char c) {
  return c == '?' || c == '#';
}

// The path state: segments up to "?", "#" or the end, with "." and ".." segments resolved.
void parse_path(Cursor& in, Url& url) {
  const bool special = url.special();
  std::string buffer;
  while (true) {
    bool end = in.at_end() || is_path_end(in.peek());
    bool slash = !end && (in.peek() == '/' || (special && in.peek() == '\\'));
    if (end || slash) {
      if (is_double_dot(buffer)) {
        if (!url.path.empty() &&
            !(url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0])))
          url.path.pop_back();
        // A dot segment that ends the path leaves an empty segment, which writes the closing
        // slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment does that job.
        if (!slash) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        url.path.push_back(std::move(buffer));
      }
      // After the move above the buffer's content is unspecified, so it must be cleared before the
      // next segment is collected.
      buffer.clear();
      if (end) return;
      ++in.pos;
      continue;
    }
    append_encoded(buffer, in.peek(), EncodeSet::Path);
    ++in.pos;
  }
}

// What follows the path: an optional query and an optional fragment.
void parse_query_and_fragment(Cursor& in, Url& url) {
  if (!in.at_end() && in.peek() == '?') {
    ++in.pos;
    std::string query;
    EncodeSet set = url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    while (!in.at_end() && in.peek() != '#') append_encoded(query, in.text[in.pos++], set);
    url.query = std::move(query);
  }
  if (!in.at_end() && in.peek() == '#') {
    ++in.pos;
    std::string fragment;
    while (!in.at_end()) append_encoded(fragment, in.text[in.pos++], EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
}

// The path start state onwards, once the host (if any) is known.
void parse_path_start(Cursor& in, Url& url) {
  if (url.special()) {
    if (!in.at_end() && (in.peek() == '/' || in.peek() == '\\')) ++in.pos;
    parse_path(in, url);
  } else if (!in.at_end() && !is_path_end(in.peek())) {
    // The leading slash is consumed here because parse_path() treats a slash as the end of a
    // segment; "/a" would otherwise start with an empty one.
    if (in.peek() == '/') ++in.pos;
    parse_path(in, url);
  }
  parse_query_and_fragment(in, url);
}

Result<> parse_port(std::string_view digits, Url& url) {
  // A colon with nothing behind it is accepted and means no port.
  if (digits.empty()) return {};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return fail("invalid port");
    value = value * 10 + (c - '0');
    // Testing after each digit keeps value at 655359 or less, so a long run of digits cannot wrap
    // around.
    if (value > 65535) return fail("port out of range");
  }
  if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  return {};
}

// The authority state for a URL with "//" (or, for special schemes, any run of slashes).
Result<> parse_authority(Cursor& in, Url& url) {
  const bool special = url.special();
  auto ends_authority = [&](char c) {
    return c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };
  std::size_t end = in.pos;
  while (end < in.text.size() && !ends_authority(in.text[end])) ++end;
  std::string_view authority = in.text.substr(in.pos, end - in.pos);
  in.pos = end;

  // The last '@' ends the credentials, so "a@b@h" has the host "h" and the user name "a%40b".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    bool in_password = false;
    for (std::size_t i = 0; i < at; ++i) {
      char c = authority[i];
      // The first ':' starts the password; later ones are part of it and are written as "%3A".
      if (c == ':' && !in_password) {
        in_password = true;
        continue;
      }
      std::string& target = in_password ? url.password : url.username;
      if (c == '@')
        target += "%40";
      else
        append_encoded(target, c, EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("missing host");
  }

  // The host ends at the first ":" outside brackets; the rest is the port.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos))
    return fail("missing host");
  url.host = PELNIX_TRY(parse_host(host_text, special));
  if (colon != std::string_view::npos) PELNIX_TRY(parse_port(authority.substr(colon + 1), url));
  return {};
}

// "file:" URLs: a host (possibly empty) after two slashes, then a path.
Result<> parse_file(Cursor& in, Url& url) {
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (in.pos + 1 < in.text.size() && is_slash(in.text[in.pos]) && is_slash(in.text[in.pos + 1])) {
    in.pos += 2;
    std::size_t end = in.pos;
    while (end < in.text.size() && !is_slash(in.text[end]) && !is_path_end(in.text[end])) ++end;
    std::string_view host_text = in.text.substr(in.pos, end - in.pos);
    if (is_windows_drive_letter(host_text)) {
      url.host = "";
    } else {
      in.pos = end;
      std::string host = host_text.empty() ? "" : PELNIX_TRY(parse_host(host_text, true));
      // "localhost" is the same as no host in a file URL, and the comparison works on the parsed
      // host, which is already lower case.
      url.host = host == "localhost" ? "" : host;
    }
  } else {
    url.host = "";
    if (!in.at_end() && is_slash(in.peek())) ++in.pos;
  }
  parse_path_start(in, url);
  return {};
}

}  // namespace

bool Url::special() const {
  return is_special_scheme(scheme);
}

std::string Url::serialised_path() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) out.append("/").append(segment);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out += "@";
    }
    out += *host;
    if (port) out.append(":").append(std::to_string(*port));
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += serialised_path();
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  std::string text = preprocess(raw);
  Cursor in{text};
  Url url;

  std::size_t colon = 0;
  if (text.empty() || !is_ascii_alpha(text[0])) return fail("relative URL without a base");
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return fail("relative URL without a base");
  for (char c : std::string_view(text).substr(0, colon)) url.scheme += lower(c);
  in.pos = colon + 1;

  // "file" is special too, so it has to be tested before the general special case, which requires
  // a host.
  if (url.scheme == "file") {
    PELNIX_TRY(parse_file(in, url));
  } else if (url.special()) {
    while (!in.at_end() && (in.peek() == '/' || in.peek() == '\\')) ++in.pos;
    PELNIX_TRY(parse_authority(in, url));
    parse_path_start(in, url);
  } else if (text.compare(in.pos, 2, "//") == 0) {
    in.pos += 2;
    PELNIX_TRY(parse_authority(in, url));
    parse_path_start(in, url);
  } else if (!in.at_end() && in.peek() == '/') {
    parse_path_start(in, url);
  } else {
    // An opaque path is not split and its dots are not resolved. Only control characters and bytes
    // from 0x7f up are escaped, so inner spaces stay.
    std::string opaque;
    while (!in.at_end() && !is_path_end(in.peek()))
      append_encoded(opaque, in.text[in.pos++], EncodeSet::C0Control);
    url.opaque_path = std::move(opaque);
    parse_query_and_fragment(in, url);
  }
  return url;
}

Result<Url> join_absolute_path(const Url& base, std::string_view route) {
  // Cleaning comes before the slash test, so a slash, a tab and another slash are seen as "//".
  std::string text = preprocess(route);
  auto is_slash = [&](char c) { return c == '/' || (base.special() && c == '\\'); };
  // A second slash would make the route name a host of its own, so it is refused. For a special
  // base a backslash counts as well: "/\x" is refused like "//x".
  if (!base.host || text.empty() || !is_slash(text[0]) || (text.size() > 1 && is_slash(text[1])))
    return fail("not an absolute path");
  // The copy keeps the scheme, credentials, host and port of the base.
  Url url = base;
  url.path.clear();
  url.opaque_path.reset();
  url.query.reset();
  url.fragment.reset();
  Cursor in{text};
  parse_path_start(in, url);
  return url;
}

}  // namespace pelnix::http::whatwg
