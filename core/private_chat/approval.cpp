/*
 * Lays out the exact bytes that signing and checking work on, copying the pieces into one buffer
 * the caller owns.
 */
#include "core/private_chat/approval.hpp"

#include <string>

#include "core/lan/identity/consent.hpp"

namespace pelnix::private_chat {

std::vector<std::uint8_t> approval_signing_bytes(const records::Room& room) {
  const std::string text = records::room_to_json(room);
  std::vector<std::uint8_t> out;
  const std::string_view tag = lan::kApprovalDomainTag;
  out.reserve(tag.size() + 1 + text.size());
  out.insert(out.end(), tag.begin(), tag.end());
  // The zero byte marks where the tag ends, so tag and JSON cannot run together.
  out.push_back(0);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Sizes are summed first so the buffer is allocated once.
std::vector<std::uint8_t> concat_bytes(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace pelnix::private_chat
