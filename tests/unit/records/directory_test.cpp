/*
 * Checks that a directory survives being read and written. Fixtures cover the whole directory and
 * two of its parts; the tests written out here handle what a fixed text cannot, namely maps whose
 * written order may vary, and the defaults for members that the input leaves out.
 */
#include "core/records/directory.hpp"

#include <gtest/gtest.h>

#include "core/json/uuid_text.hpp"
#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

// The whole directory is read from JSON text, so a case with another kind of input ends with an
// empty error.
Outcome read_directory(const FixtureCase& c) {
  if (!test::input_is(c, Input::Text)) return std::unexpected("");
  return test::outcome_of(directory_from_json(c.input_text), directory_to_json);
}

TEST(DirectoryRecords, Fixtures) {
  test::run_fixture_family("directory",
                           {
                               {"directory", read_directory},
                               {"conversation", test::read_in_context<Conversation>},
                               {"pending_contact", test::read_in_context<PendingContact>},
                           });
}

// For valid literals only, as the parse result is dereferenced unchecked.
Uuid id(const char* text) {
  return *json::parse_uuid_text(text);
}

TEST(DirectoryRecords, MapsWithSeveralEntriesRoundTripWhateverTheirOrder) {
  // Member order of the maps is not defined, so compare the written text as generic values.
  const std::string stored =
      R"({"contacts":[],"conversations":[],"remarks":{"9A8B7C6D5E4F4A3B8C2D1E0F9A8B7C6D":"Bob",)"
      R"("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a":"Ann"},"avatars":{)"
      R"("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",)"
      R"("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a":"d4c3b2a1-0f9e-4d8c-9b7a-6f5e4d3c2b1a"}})";
  // The input has one remark key in upper case without hyphens. It must be read as the same id as
  // the hyphenated lower-case form, which is how it is looked up below and how it is written back.
  auto d = directory_from_json(stored);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->remarks.size(), 2u);
  EXPECT_EQ(d->remarks.at(id("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d")), "Bob");
  EXPECT_EQ(d->avatars.at(id("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a")),
            id("d4c3b2a1-0f9e-4d8c-9b7a-6f5e4d3c2b1a"));

  const auto written = json::parse_json_value(directory_to_json(*d));
  // The expected text also has pending_contacts and read_receipts, which the input lacks: the
  // writer puts out members that were filled by default.
  const auto expected = json::parse_json_value(
      R"({"contacts":[],"conversations":[],"pending_contacts":[],"remarks":{)"
      R"("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d":"Bob","0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a":"Ann"},)"
      R"("avatars":{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",)"
      R"("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a":"d4c3b2a1-0f9e-4d8c-9b7a-6f5e4d3c2b1a"},"read_receipts":false})");
  ASSERT_TRUE(written && expected);
  EXPECT_EQ(*written, *expected);

  // Reading the written text again compares the records themselves, which does not depend on map
  // order either.
  auto again = directory_from_json(directory_to_json(*d));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *d);
}

TEST(DirectoryRecords, TheEmptyDirectoryIsWhatTheDefaultsGive) {
  // Just these two members are given; the others must come out equal to those of a default
  // Directory.
  auto read = directory_from_json(R"({"contacts":[],"conversations":[]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Directory{});
  EXPECT_EQ(
      encode_directory_reply(Directory{}),
      R"({"contacts":[],"conversations":[],"pending_contacts":[],"remarks":{},"avatars":{},"read_receipts":false})");
}

}  // namespace
}  // namespace pelnix::records
