/*
 * Checks the readers that take a record out of a command invocation. For a fixture case, take()
 * builds the invocation from the command name and the body, calls the reader, and has the record
 * written back so that run_fixture_family can compare the text or the error.
 */
#include "core/records/command_args.hpp"

#include <gtest/gtest.h>

#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

// The case's invocation: "@ <reader> <command>" names the command; a raw body carries no value.
template <class T, Result<T> (*Take)(const json::Invocation&), class Write>
Outcome take(const FixtureCase& c, Write write) {
  // The command name is the single word after the reader's name, as in "@ file_filter <command>".
  // None or several is a mistake in the fixture file and fails the test before args[0] is used.
  if (c.args.size() != 1) {
    ADD_FAILURE() << "the reader line names no command";
    return std::unexpected("");
  }
  // Declared outside the branch below because inv.body points at it, and it must live until Take
  // has returned.
  json::Value body;
  // The null body stays for a RawBody case, so the reader sees an invocation that has a command
  // but no JSON value.
  json::Invocation inv{c.args[0], nullptr};
  if (c.input != Input::RawBody) {
    if (!test::input_is(c, Input::Body)) return std::unexpected("");
    body = test::page_value_of(c);
    inv.body = &body;
  }
  return test::outcome_of(Take(inv), write);
}

TEST(CommandArgs, Fixtures) {
  test::run_fixture_family(
      "command_args",
      {
          {"file_filter",
           [](const FixtureCase& c) {
             return take<FileFilter, file_filter_from_command_arg>(c, test::written<FileFilter>);
           }},
          {"ai_provider",
           [](const FixtureCase& c) {
             return take<AiProvider, ai_provider_from_command_arg>(c, ai_provider_to_json);
           }},
          {"read_update",
           [](const FixtureCase& c) {
             return take<ReadUpdate, read_update_from_command_arg>(c, read_update_to_json);
           }},
          {"send_message",
           [](const FixtureCase& c) {
             return take<SendMessage, send_message_from_command_arg>(c, send_message_to_json);
           }},
          {"contact_notes",
           [](const FixtureCase& c) {
             return take<ContactNotes, contact_notes_from_command_arg>(c, contact_notes_to_json);
           }},
          {"publish_ai_reply",
           [](const FixtureCase& c) {
             return take<PublishAiReply, publish_ai_reply_from_command_arg>(
                 c, publish_ai_reply_to_json);
           }},
          {"conversation_request",
           [](const FixtureCase& c) {
             return take<ConversationRequest, conversation_request_from_command_arg>(
                 c, conversation_request_to_json);
           }},
          {"direction",
           [](const FixtureCase& c) {
             return take<Direction, direction_from_command_arg>(c, test::written<Direction>);
           }},
          {"share_source",
           [](const FixtureCase& c) {
             // Despite its name, this reader is used here in the form that takes an Invocation,
             // since the template parameter of take() accepts no other signature.
             return take<ShareSource, share_source_from_json>(c, test::written<ShareSource>);
           }},
      });
}

}  // namespace
}  // namespace pelnix::records
