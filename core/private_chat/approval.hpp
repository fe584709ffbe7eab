#pragma once

// The bytes an approval of a room signs. They are always rebuilt from the `Room` value this
// device holds, never taken from received text, so the host and every guest sign and check the
// same bytes as long as they hold equal rooms.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/records/private_chat.hpp"

namespace pelnix::private_chat {

// The tag (lan::kApprovalDomainTag), one zero byte, then `room_to_json` of the room.
std::vector<std::uint8_t> approval_signing_bytes(const records::Room& room);

// Every input one after another, in one buffer of their summed size.
std::vector<std::uint8_t> concat_bytes(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace pelnix::private_chat
