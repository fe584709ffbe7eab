/*
 * Checks the JSON written for the views of private rooms and nearby devices. Nothing is read back
 * by a named reader here: the fixture table compares written text, and a second test builds a
 * nearly empty room view in code and compares it whole.
 */
#include "core/records/private_views.hpp"

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "tests/unit/records/case_reader.hpp"

namespace pelnix::records {
namespace {

using test::case_reader;
using test::framework_writer;
using test::golden_writer;

TEST(PrivateViewRecords, Fixtures) {
  test::run_fixture_family(
      "private_views",
      {
          {"private_rooms", golden_writer<PrivateRooms>(private_rooms_to_json)},
          {"private_room_view", golden_writer<PrivateRoomView>(private_room_view_to_json)},
          {"nearby_devices", golden_writer<NearbyDevices>(nearby_devices_to_json)},
          {"private_phases", golden_writer<std::vector<PrivatePhase>>(framework_writer)},
          {"nearby_statuses", golden_writer<std::vector<NearbyStatus>>(framework_writer)},
      });
}

// Built from values rather than read: a view written for a room that has nothing yet.
TEST(PrivateViewRecords, EmptyRoomView) {
  PrivateRoomView view;
  // One id goes to both places, so it must appear twice in the text: first as "id" and near the
  // end as "connection".
  view.summary.id = view.connection =
      *json::parse<Uuid>(R"("b1e2c3d4-a5f6-4789-8abc-def012345678")");
  view.summary.host = User{*json::parse<Uuid>(R"("5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f")"), "ada"};
  view.summary.phase = PrivatePhase::Waiting;
  view.summary.hosted = true;
  // The summary's members stand directly in the view's object, without a "summary" key around
  // them. Empty lists are written as [] and the unset conversation as null, so no key disappears.
  EXPECT_EQ(private_room_view_to_json(view),
            R"({"id":"b1e2c3d4-a5f6-4789-8abc-def012345678","conversation":null,)"
            R"("host":{"id":"5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f","handle":"ada"},"invited":[],)"
            R"("participants":[],"phase":"waiting","open":false,"hosted":true,)"
            R"("connection":"b1e2c3d4-a5f6-4789-8abc-def012345678","messages":[],"unsent":[]})");
  EXPECT_EQ(private_phase_to_json(PrivatePhase::Authenticating), R"("authenticating")");
}

}  // namespace
}  // namespace pelnix::records
