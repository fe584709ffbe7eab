#include "core/records/attachment_check.hpp"

#include <array>
#include <string>

#include "core/util/white_space.hpp"

namespace pelnix::records {

namespace {

// UTF-16 code units of valid UTF-8: one per character, two for those of four bytes.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char b : s) {
    if ((b & 0xc0) != 0x80) ++units;
    if (b >= 0xf0) ++units;
  }
  return units;
}

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control_or_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(b)) != std::string_view::npos)
      return true;
  }
  return false;
}

bool is_reserved_device(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  // Only trailing white space is ignored: a leading marker keeps the start as it is.
  std::string marked(1, 'x');
  marked.append(stem);
  std::string upper(trim_unicode_white_space(marked).substr(1));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == fixed) return true;
  std::string_view rest(upper);
  if (!rest.starts_with("COM") && !rest.starts_with("LPT")) return false;
  rest.remove_prefix(3);
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
  return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
}

// The longest file name Linux file systems hold, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

// The length of the bidirectional control that starts `s`, or 0.
std::size_t bidi_control_at(std::string_view s) {
  const auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  if (byte(0) == 0xd8 && byte(1) == 0x9c) return 2;  // U+061C
  if (byte(0) != 0xe2) return 0;
  const unsigned second = byte(1), third = byte(2);
  if (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae)))
    return 3;
  if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
  return 0;
}

// The longest start of `s` of at most `limit` bytes that ends between two characters.
std::string_view cut_at_character(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string proposed_save_name(std::string_view name) {
  std::string plain;
  plain.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t control = bidi_control_at(name.substr(i))) {
      i += control;
      continue;
    }
    plain += name[i++];
  }
  if (plain == "." || plain == "..") return {};
  if (plain.size() <= kMaxFileNameBytes) return plain;
  // The extension stays when the name keeps room for at least one character before it.
  const std::size_t dot = plain.rfind('.');
  std::string_view extension;
  if (dot != std::string::npos && dot > 0 && plain.size() - dot + 4 <= kMaxFileNameBytes)
    extension = std::string_view(plain).substr(dot);
  const std::string_view stem = std::string_view(plain).substr(0, plain.size() - extension.size());
  std::string shortened(cut_at_character(stem, kMaxFileNameBytes - extension.size()));
  shortened += extension;
  return shortened;
}

bool check_windows_name(std::string_view name) {
  if (name.empty()) return false;
  if (utf16_length(name) > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (has_control_or_forbidden(name)) return false;
  return !is_reserved_device(name);
}

namespace {

bool size_and_digest_fit(const records::Attachment& attachment) {
  if (attachment.size > kMaxAttachmentSize) return false;
  if (attachment.sha256.size() != 64) return false;
  for (char c : attachment.sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool validate_attachment(const records::Attachment& attachment) {
  return size_and_digest_fit(attachment) && check_windows_name(attachment.name);
}

Result<> check_received_attachment(const records::Attachment& attachment) {
  if (!size_and_digest_fit(attachment)) return fail("Invalid attachment");
  if (!check_windows_name(attachment.name)) return fail(std::string(kWindowsNameNeeded));
  return {};
}

}  // namespace pelnix::records
