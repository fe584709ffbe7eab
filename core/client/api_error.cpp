/*
 * Gives an ApiError its two texts, one for the user and one for diagnostics, and wraps it in the
 * general Error type. The predicates at the end go the other way and recover the typed cause from
 * an Error, so callers need not compare message texts.
 */
#include "core/client/api_error.hpp"

#include "core/http/transport_error.hpp"

namespace pelnix::client {

namespace {

constexpr const char* kCertificateText =
    "The server's security certificate could not be verified. Check the address and your system "
    "clock, or contact the server administrator.";
constexpr const char* kTimeoutText =
    "The Pelnix server took too long to respond. Try again in a moment.";
constexpr const char* kUnreachableText =
    "Could not reach the Pelnix server. Check your connection and that the server is online.";
constexpr const char* kInvalidResponseText = "The service returned an invalid response.";

// A certificate failure is tested before the kind, so its advice wins over the other texts.
// Without a TransportError as cause, the text is the unreachable one.
std::string network_text(const Error& transport) {
  const http::TransportError* cause = transport.find<http::TransportError>();
  if (cause != nullptr && cause->is_certificate_failure()) return kCertificateText;
  if (cause != nullptr && cause->kind == http::TransportError::Kind::Timeout) return kTimeoutText;
  return kUnreachableText;
}

// Escapes only quotes and backslashes: a"b becomes "a\"b", while line breaks and other control
// characters pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string display_text(const ApiError& error) {
  struct Visitor {
    std::string operator()(const ApiError::Network& n) const { return network_text(n.transport); }
    std::string operator()(const ApiError::Rejected& r) const { return r.message; }
    std::string operator()(const ApiError::InvalidResponse&) const { return kInvalidResponseText; }
  };
  // The visitor needs an overload for each kind, so a new kind without one does not compile.
  return std::visit(Visitor{}, error.kind);
}

std::string debug_string(const ApiError& error) {
  struct Visitor {
    std::string operator()(const ApiError::Network& n) const {
      return "Network(" + n.transport.describe() + ")";
    }
    std::string operator()(const ApiError::Rejected& r) const {
      return "Rejected { status: " + std::to_string(r.status) + ", message: " + quoted(r.message) +
             " }";
    }
    std::string operator()(const ApiError::InvalidResponse&) const { return "InvalidResponse"; }
  };
  return std::visit(Visitor{}, error.kind);
}

Error to_error(ApiError error) {
  // The text is made in its own statement because the next one moves the error away, and the order
  // in which arguments are evaluated is not fixed.
  std::string text = display_text(error);
  return Error::with_cause(std::move(error), std::move(text));
}

bool is_rejected_with(const Error& failure, std::uint16_t status) {
  const ApiError* cause = failure.find<ApiError>();
  return cause != nullptr && cause->is_rejected_with(status);
}

bool is_timed_out(const Error& failure) {
  const ApiError* cause = failure.find<ApiError>();
  // Two causes are nested here: the Error holds an ApiError, whose Network kind holds another
  // Error with the TransportError inside. A rejection with status 504 therefore does not count as
  // timed out.
  const auto* network = cause != nullptr ? std::get_if<ApiError::Network>(&cause->kind) : nullptr;
  if (network == nullptr) return false;
  const http::TransportError* transport = network->transport.find<http::TransportError>();
  return transport != nullptr && transport->kind == http::TransportError::Kind::Timeout;
}

}  // namespace pelnix::client
