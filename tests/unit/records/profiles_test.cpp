/*
 * Runs the fixture table for profiles, contact notes, group invites and the answers that open a
 * session or create a conversation. A case's input goes through the record's reader, and the
 * result is written again so that it can be compared as text; a refused input gives the reader's
 * error message instead.
 */
#include "core/records/profiles.hpp"

#include <gtest/gtest.h>

#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

// Read is a template argument, so its signature must match exactly and T has to be named by the
// caller, while Write is deduced from the argument. The lambdas in the table exist to fix these
// arguments.
template <class T, Result<T> (*Read)(std::span<const std::uint8_t>), class Write>
Outcome read_answer(const FixtureCase& c, Write write) {
  // input_is has already failed the test at this point; the empty error only ends the case.
  if (!test::input_is(c, Input::Bytes)) return std::unexpected("");
  return test::outcome_of(Read(test::bytes_of(c.input_text)), write);
}

// Contact notes are read from a parsed page value and not from bytes, so they cannot use
// read_answer.
Outcome read_contact_notes(const FixtureCase& c) {
  if (!test::input_is(c, Input::Page)) return std::unexpected("");
  return test::outcome_of(contact_notes_from_json(test::page_value_of(c)), contact_notes_to_json);
}

TEST(ProfileRecords, Fixtures) {
  test::run_fixture_family(
      "profiles", {
                      // Session and ConversationCreated are read only: the test writes them with
                      // their descriptors to show what was read.
                      {"session",
                       [](const FixtureCase& c) {
                         return read_answer<Session, session_from_json>(c, test::written<Session>);
                       }},
                      {"profile",
                       [](const FixtureCase& c) {
                         return read_answer<Profile, profile_from_json>(c, encode_profile_reply);
                       }},
                      {"contact_notes", read_contact_notes},
                      {"group_invite",
                       [](const FixtureCase& c) {
                         return read_answer<GroupInvite, group_invite_from_json>(
                             c, encode_group_invite_reply);
                       }},
                      {"group_invite_preview",
                       [](const FixtureCase& c) {
                         return read_answer<GroupInvitePreview, group_invite_preview_from_json>(
                             c, encode_group_preview_reply);
                       }},
                      {"conversation_created",
                       [](const FixtureCase& c) {
                         return read_answer<ConversationCreated, conversation_created_from_json>(
                             c, test::written<ConversationCreated>);
                       }},
                  });
}

}  // namespace
}  // namespace pelnix::records
