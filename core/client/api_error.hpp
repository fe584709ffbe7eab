#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/util/error.hpp"

namespace pelnix::client {

// The service client's failure. Every call to the chat service fails with one of these, wrapped
// in an Error whose display text is display_text() of it, so that callers (and the command
// boundary, which looks for a 401 rejection) can find it by type anywhere in a chain of context.
struct ApiError {
  // The request could not be sent or its answer could not be received or read. `transport` is
  // the HTTP layer's error with its chain of causes (see core/http/http_client.hpp).
  struct Network {
    Error transport;
  };
  // The service answered with a status outside 200 to 299; `message` is what the user sees.
  struct Rejected {
    std::uint16_t status = 0;
    std::string message;
  };
  // An answer body was larger than its cap, or a success body was not the expected JSON.
  struct InvalidResponse {};

  std::variant<Network, Rejected, InvalidResponse> kind;

  static ApiError network(Error transport) { return {Network{std::move(transport)}}; }
  static ApiError rejected(std::uint16_t status, std::string message) {
    return {Rejected{status, std::move(message)}};
  }
  static ApiError invalid_response() { return {InvalidResponse{}}; }

  // The rejection, or null for the other variants.
  const Rejected* rejection() const { return std::get_if<Rejected>(&kind); }
  bool is_rejected_with(std::uint16_t status) const {
    const Rejected* r = rejection();
    return r != nullptr && r->status == status;
  }
};

// The sentence the user sees for this failure.
std::string display_text(const ApiError& error);

// The variant's name with its data, for diagnostics:
//   Network(<transport error>), Rejected { status: 401, message: "..." }, InvalidResponse
std::string debug_string(const ApiError& error);

// An Error carrying `error` as its cause, with display_text(error) as its message.
Error to_error(ApiError error);

// Whether `failure`'s chain holds the service's rejection with HTTP status `status`.
bool is_rejected_with(const Error& failure, std::uint16_t status);

// Whether `failure` is the transport's time-out: no connection within its limit, or a request
// limited by stalls that moved less than its floor (the text "took too long to respond").
bool is_timed_out(const Error& failure);

// Whether `failure` means the sign-in is no longer valid: a rejection with HTTP status 401.
inline bool is_session_expired(const Error& failure) {
  return is_rejected_with(failure, 401);
}

}  // namespace pelnix::client
