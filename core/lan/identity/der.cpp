/*
 * Splits DER bytes into elements without copying: read takes one element off the front, and
 * certificate_parts steps through a certificate's fields with it. The results are views, so the
 * caller's bytes must outlive them.
 */
#include "core/lan/identity/der.hpp"

namespace pelnix::lan::der {

std::optional<Element> read(std::span<const std::uint8_t> bytes) {
  // Low tag bits that are all ones announce a tag number in further bytes, which is not handled.
  if (bytes.size() < 2 || (bytes[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = bytes[1];
  std::size_t header = 2;
  // Long form: 82 01 0A means two length bytes, so the length is 266 and the header 4.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    header += count;
  }
  // Subtracting the header, already known to fit, avoids an overflowing sum.
  if (bytes.size() - header < length) return std::nullopt;
  return Element{bytes[0], bytes.first(header + length), bytes.subspan(header, length)};
}

std::optional<CertificateParts> certificate_parts(std::span<const std::uint8_t> bytes) {
  const auto cert = read(bytes);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  const auto tbs = read(cert->content);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::span<const std::uint8_t> rest = tbs->content;
  const auto next = [&rest]() -> std::optional<Element> {
    auto e = read(rest);
    if (e) rest = rest.subspan(e->whole.size());
    return e;
  };
  auto field = next();
  if (field && field->tag == 0xa0) field = next();  // version
  // serialNumber was `field`; then signature, issuer, validity, subject.
  for (int i = 0; i < 4 && field; ++i) field = next();
  if (!field) return std::nullopt;
  const auto spki = next();
  if (!spki || spki->tag != 0x30) return std::nullopt;
  const auto algorithm = read(spki->content);
  if (!algorithm) return std::nullopt;
  const auto bits = read(spki->content.subspan(algorithm->whole.size()));
  if (!bits || bits->tag != 0x03 || bits->content.empty()) return std::nullopt;
  return CertificateParts{cert->whole, spki->whole, bits->content.subspan(1)};
}

}  // namespace pelnix::lan::der
