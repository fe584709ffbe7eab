/*
 * Turns a typed stream failure into an error with readable text, keeping the failure as its cause
 * so that callers need not parse the words.
 */
#include "core/private_chat/stream.hpp"

namespace pelnix::private_chat {

Error stream_error(StreamFailure failure) {
  std::string text;
  // There is no default: a kind added without a case here would produce an empty text.
  switch (failure.kind) {
    case StreamFailure::Kind::Finished:
      text = "The peer ended the stream after " + std::to_string(failure.received) +
             " bytes of the expected data.";
      break;
    case StreamFailure::Kind::Reset:
      text = "The peer reset the stream (code " + std::to_string(failure.code) + ").";
      break;
    case StreamFailure::Kind::Stopped:
      text = "The peer stopped reading the stream (code " + std::to_string(failure.code) + ").";
      break;
    case StreamFailure::Kind::ConnectionClosed:
      text = "The connection closed (code " + std::to_string(failure.code) + ").";
      break;
  }
  return Error::with_cause(failure, std::move(text));
}

}  // namespace pelnix::private_chat
