/*
 * Pins how an ApiError reads to the user, how it survives being turned into a general Error, and
 * which failures count as a time-out or an expired session. wire() builds layered transport errors
 * that are wrapped in ApiError::network, and to_error then carries them into an Error chain. The
 * checks look through that chain by type, so sentences added on top must not hide the cause.
 */
#include "core/client/api_error.hpp"

#include <gtest/gtest.h>

#include "core/http/transport_error.hpp"

namespace pelnix::client {
namespace {

using Kind = http::TransportError::Kind;

const std::string kCertificate =
    "The server's security certificate could not be verified. Check the address and your system "
    "clock, or contact the server administrator.";
const std::string kTimeout = "The Pelnix server took too long to respond. Try again in a moment.";
// Doubles as the fallback: a general TLS failure, a refused connection, a broken body and an Error
// with no transport cause all read this way.
const std::string kUnreachable =
    "Could not reach the Pelnix server. Check your connection and that the server is online.";

// The typed error sits below the outer sentence, so the certificate and time-out rows pass only if
// the classification searches the chain.
Error wire(Kind kind) {
  // A transport failure as the HTTP layer reports it: the wire cause under a sentence of its own.
  return http::transport_error({kind, 0}, "wire detail").context("error sending request");
}

TEST(ApiError, DisplayTextOfEachCase) {
  struct Case {
    const char* name;
    ApiError error;
    std::string text;
  };
  const Case cases[] = {
      {"invalid certificate", ApiError::network(wire(Kind::InvalidCertificate)), kCertificate},
      {"no certificate", ApiError::network(wire(Kind::NoCertificate)), kCertificate},
      {"certificate under further context",
       ApiError::network(wire(Kind::InvalidCertificate).context("io").context("outer")),
       kCertificate},
      {"other TLS failure", ApiError::network(wire(Kind::Tls)), kUnreachable},
      {"time-out", ApiError::network(wire(Kind::Timeout)), kTimeout},
      {"refused", ApiError::network(wire(Kind::Connect)), kUnreachable},
      {"broken body", ApiError::network(wire(Kind::Io)), kUnreachable},
      {"no typed cause", ApiError::network(Error("something")), kUnreachable},
      {"rejected shows its message alone", ApiError::rejected(503, "Down for repairs."),
       "Down for repairs."},
      {"invalid response", ApiError::invalid_response(),
       "The service returned an invalid response."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_text(c.error), c.text) << c.name;
    Error e = to_error(c.error);
    EXPECT_EQ(e.message(), c.text) << c.name;
    // A null here would mean the conversion kept the text but lost the type that later lookups
    // depend on.
    ASSERT_NE(e.find<ApiError>(), nullptr) << c.name;
    // What the transfer worker tries again after a pause: exactly what reads as a time-out.
    EXPECT_EQ(is_timed_out(e.context("Could not fetch the chunk.")), c.text == kTimeout) << c.name;
  }
}

// Both the type and the status matter: a 403 rejection and a network failure stay false, while the
// 401 is found beneath the profile sentence.
TEST(ApiError, SessionExpiredOnlyForA401RejectionAnywhereInTheChain) {
  struct Case {
    const char* name;
    Error failure;
    bool expired;
  };
  const Case cases[] = {
      {"401 under context",
       to_error(ApiError::rejected(401, "Sign in again.")).context("Could not load the profile."),
       true},
      {"403", to_error(ApiError::rejected(403, "No.")), false},
      {"invalid response", to_error(ApiError::invalid_response()), false},
      {"network", to_error(ApiError::network(Error("refused"))), false},
      {"plain failure", Error("Plain failure."), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_session_expired(c.failure), c.expired) << c.name;
}

TEST(ApiError, DebugFormNamesTheVariant) {
  EXPECT_EQ(debug_string(ApiError::network(Error("refused").context("error sending request"))),
            "Network(error sending request: refused)");
  // The message holds two plain quotes and the debug form puts a backslash before each, so the end
  // of the field stays unambiguous.
  EXPECT_EQ(debug_string(ApiError::rejected(401, "Sign in \"again\"")),
            "Rejected { status: 401, message: \"Sign in \\\"again\\\"\" }");
  EXPECT_EQ(debug_string(ApiError::invalid_response()), "InvalidResponse");
}

TEST(ApiError, FoundByTypeUnderContext) {
  // message() gives the outermost sentence, while find reaches the rejection below it with its
  // status intact.
  Error e = to_error(ApiError::rejected(401, "Session expired")).context("Could not sync.");
  EXPECT_EQ(e.message(), "Could not sync.");
  ASSERT_NE(e.find<ApiError>(), nullptr);
  EXPECT_TRUE(e.find<ApiError>()->is_rejected_with(401));
  EXPECT_FALSE(e.find<ApiError>()->is_rejected_with(403));
}

}  // namespace
}  // namespace pelnix::client
