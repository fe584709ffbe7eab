#pragma once

// What the page polls to follow private LAN chat: the room list (`private_list`), one room with
// its messages (`private_view`) and the nearby devices (`private_nearby`). Only ever written; the
// private-chat code hands over values it has already copied out and sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/describe.hpp"
#include "core/records/private_chat.hpp"
#include "core/records/users.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {

// One room as the page lists it.
struct PrivateRoomSummary {
  Uuid id;
  std::optional<Uuid> conversation;
  User host;
  std::vector<User> invited;
  std::vector<User> participants;
  PrivatePhase phase = PrivatePhase::Discovering;
  bool open = false;
  bool hosted = false;  // this device hosts the room

  friend bool operator==(const PrivateRoomSummary&, const PrivateRoomSummary&) = default;
};

struct PrivateRooms {
  std::vector<PrivateRoomSummary> rooms;  // in ascending order of id
  std::optional<Uuid> prompt;             // the room whose invitation the window asks about

  friend bool operator==(const PrivateRooms&, const PrivateRooms&) = default;
};

struct PrivateRoomMessage {
  std::uint64_t seq = 0;  // grows by one with each message of the room
  User sender;
  std::string text;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch, 0 before 1970

  friend bool operator==(const PrivateRoomMessage&, const PrivateRoomMessage&) = default;
};

// A text this device sent to the room that nobody has confirmed yet (`failed` false), or that
// the connection carrying it lost before anybody did (`failed` true).
struct PrivateUnsentText {
  std::uint64_t number = 0;  // this device's texts in the room, counted from 1
  std::string text;
  bool failed = false;

  friend bool operator==(const PrivateUnsentText&, const PrivateUnsentText&) = default;
};

// One open room: the summary's keys, then these.
struct PrivateRoomView {
  PrivateRoomSummary summary;
  Uuid connection;                           // this device's current connection for the room
  std::vector<PrivateRoomMessage> messages;  // oldest first
  std::vector<PrivateUnsentText> unsent;     // oldest first

  friend bool operator==(const PrivateRoomView&, const PrivateRoomView&) = default;
};

enum class NearbyStatus : std::uint8_t {
  Starting,
  NetworkUnavailable,
  DiscoveryFailed,
  Ready,
  ClockWrong
};

struct NearbyDevice {
  Uuid id;                              // the device's discovery identity
  std::optional<User> matched_account;  // the known account whose tag it announces

  friend bool operator==(const NearbyDevice&, const NearbyDevice&) = default;
};

struct NearbyDevices {
  NearbyStatus status = NearbyStatus::Starting;
  std::vector<NearbyDevice> devices;  // in ascending order of id

  friend bool operator==(const NearbyDevices&, const NearbyDevices&) = default;
};

const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomSummary>);
const json::RecordDesc& json_descriptor(json::Tag<PrivateRooms>);
const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomMessage>);
const json::RecordDesc& json_descriptor(json::Tag<PrivateUnsentText>);
const json::RecordDesc& json_descriptor(json::Tag<PrivateRoomView>);
const json::UnitEnumDesc& json_descriptor(json::Tag<NearbyStatus>);
const json::RecordDesc& json_descriptor(json::Tag<NearbyDevice>);
const json::RecordDesc& json_descriptor(json::Tag<NearbyDevices>);

std::string private_rooms_to_json(const PrivateRooms& rooms);
std::string private_room_view_to_json(const PrivateRoomView& view);
std::string nearby_devices_to_json(const NearbyDevices& devices);

}  // namespace pelnix::records
