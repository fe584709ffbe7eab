#pragma once

// Just enough DER walking to find the elements of a certificate that must be read byte for
// byte as encoded (the TLS library re-encodes what it parses).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pelnix::lan::der {

struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;  // tag, length and content
  std::span<const std::uint8_t> content;
};

// The element at the start of `bytes`, or nothing when it is cut short or its length is not
// in the definite form.
std::optional<Element> read(std::span<const std::uint8_t> bytes);

// The parts of a certificate this system reads.
struct CertificateParts {
  std::span<const std::uint8_t> whole;       // the certificate without anything after it
  std::span<const std::uint8_t> spki;        // SubjectPublicKeyInfo, as encoded
  std::span<const std::uint8_t> public_key;  // the BIT STRING's bits, without the unused count
};
std::optional<CertificateParts> certificate_parts(std::span<const std::uint8_t> bytes);

}  // namespace pelnix::lan::der
