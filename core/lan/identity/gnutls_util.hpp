#pragma once

// Small owners for GnuTLS objects, for this folder's sources only.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <span>
#include <string>

#include "core/util/error.hpp"

namespace pelnix::lan::tls {

struct CrtFree {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct PrivkeyFree {
  void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); }
};
struct PubkeyFree {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
using Privkey = std::unique_ptr<gnutls_privkey_st, PrivkeyFree>;
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyFree>;

inline gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

inline Error library_error(int code) {
  return Error(gnutls_strerror(code));
}

// A DER certificate, or the library's error.
Result<Crt> import_certificate(std::span<const std::uint8_t> der);
// A PKCS#8 DER private key.
Result<Privkey> import_private_key(std::span<const std::uint8_t> pkcs8);

// The text the library gives a verification status, such as "The certificate is NOT trusted.
// The certificate issuer is unknown.".
std::string verification_text(unsigned status);

}  // namespace pelnix::lan::tls
