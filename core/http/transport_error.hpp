#pragma once

#include <string>

#include "core/util/error.hpp"

namespace pelnix::http {

// The cause carried by every failure of the HTTP layer: what went wrong on the wire, sorted into
// the kinds the service client tells apart, and the transport's own code for diagnostics.
struct TransportError {
  enum class Kind {
    Resolve,             // the host name was not found
    Connect,             // no connection (refused, unreachable)
    Timeout,             // the connection or the whole-request limit ran out
    InvalidCertificate,  // the server's certificate did not verify
    NoCertificate,       // the server presented no certificate
    Tls,                 // any other TLS failure
    Io,                  // sending or receiving broke off (reset, closed early, bad framing)
    InvalidRequest,      // the request itself could not be made (bad URL, bad header)
    Other,
  };
  Kind kind = Kind::Other;
  int code = 0;  // the transport library's result code

  bool is_certificate_failure() const {
    return kind == Kind::InvalidCertificate || kind == Kind::NoCertificate;
  }
};

// An Error whose innermost link carries `cause` and reads `detail`.
inline Error transport_error(TransportError cause, std::string detail) {
  return Error::with_cause(cause, std::move(detail));
}

}  // namespace pelnix::http
