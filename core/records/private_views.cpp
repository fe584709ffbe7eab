/*
 * Turns the state of private chat into the JSON text the page receives. Each record is described
 * once, as a table of keys bound to struct members, and the functions at the end hand a whole
 * value to json::to_json, which writes it by these tables. The descriptors are function-local
 * statics: each is built on its first call and shared by reference afterwards, so no set-up order
 * between source files is needed.
 */
#include "core/records/private_views.hpp"

#include "core/json/record.hpp"

namespace pelnix::records {

// The key order of a summary is the one the page was built against: id, conversation, host,
// invited, participants, phase, open, hosted.
const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomSummary>) {
  static const json::RecordDesc desc = json::record<PrivateRoomSummary>(
      "PrivateRoomSummary", json::field<&PrivateRoomSummary::id>("id"),
      json::field<&PrivateRoomSummary::conversation>("conversation"),
      json::field<&PrivateRoomSummary::host>("host"),
      json::field<&PrivateRoomSummary::invited>("invited"),
      json::field<&PrivateRoomSummary::participants>("participants"),
      json::field<&PrivateRoomSummary::phase>("phase"),
      json::field<&PrivateRoomSummary::open>("open"),
      json::field<&PrivateRoomSummary::hosted>("hosted"));
  return desc;
}

// Nothing here sorts: the rooms are written in the order the vector holds them, so the ascending
// order of id has to be in place before the call.
const json::RecordDesc& json_descriptor(json::Tag<PrivateRooms>) {
  static const json::RecordDesc desc =
      json::record<PrivateRooms>("PrivateRooms", json::field<&PrivateRooms::rooms>("rooms"),
                                 json::field<&PrivateRooms::prompt>("prompt"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomMessage>) {
  static const json::RecordDesc desc = json::record<PrivateRoomMessage>(
      "PrivateRoomMessage", json::field<&PrivateRoomMessage::seq>("seq"),
      json::field<&PrivateRoomMessage::sender>("sender"),
      json::field<&PrivateRoomMessage::text>("text"),
      json::field<&PrivateRoomMessage::created_at>("created_at"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PrivateUnsentText>) {
  static const json::RecordDesc desc = json::record<PrivateUnsentText>(
      "PrivateUnsentText", json::field<&PrivateUnsentText::number>("number"),
      json::field<&PrivateUnsentText::text>("text"),
      json::field<&PrivateUnsentText::failed>("failed"));
  return desc;
}

// `unsent` follows the keys the page was first built against.
const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomView>) {
  // Flattening puts the summary's eight keys at the top level, ahead of the three named here, so
  // the object has eleven keys and none called "summary". A key added to PrivateRoomSummary
  // therefore appears here too, and must not be "connection", "messages" or "unsent".
  static const json::RecordDesc desc =
      json::record<PrivateRoomView>("PrivateRoomView", json::flatten<&PrivateRoomView::summary>(),
                                    json::field<&PrivateRoomView::connection>("connection"),
                                    json::field<&PrivateRoomView::messages>("messages"),
                                    json::field<&PrivateRoomView::unsent>("unsent"))
          .object_only();
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<NearbyStatus>) {
  // Names are tied to enumerators by position alone: Starting is 0 and gives "starting",
  // ClockWrong is 4 and gives "clock_wrong". An enumerator inserted in the middle needs its name
  // at the same place, or those after it go out under the wrong word.
  static const json::UnitEnumDesc desc{
      "NearbyStatus",
      {"starting", "network_unavailable", "discovery_failed", "ready", "clock_wrong"}};
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<NearbyDevice>) {
  static const json::RecordDesc desc =
      json::record<NearbyDevice>("NearbyDevice", json::field<&NearbyDevice::id>("id"),
                                 json::field<&NearbyDevice::matched_account>("matched_account"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<NearbyDevices>) {
  static const json::RecordDesc desc =
      json::record<NearbyDevices>("NearbyDevices", json::field<&NearbyDevices::status>("status"),
                                  json::field<&NearbyDevices::devices>("devices"));
  return desc;
}

std::string private_rooms_to_json(const PrivateRooms& rooms) {
  return json::to_json(rooms);
}
std::string private_room_view_to_json(const PrivateRoomView& view) {
  return json::to_json(view);
}
std::string nearby_devices_to_json(const NearbyDevices& devices) {
  return json::to_json(devices);
}

}  // namespace pelnix::records
