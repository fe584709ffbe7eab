#pragma once

// Signed approvals of private rooms: a device's signature over a room's approval bytes and the
// moment of signing, made with its device key and checked against the credential authority.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/lan/identity/lan_identity.hpp"
#include "core/records/private_chat.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

// The tag that begins every approval's signed bytes, the same on every device (26 bytes).
inline constexpr std::string_view kApprovalDomainTag = "pelnix-private-approval-v1";
static_assert(kApprovalDomainTag.size() == 26);

// Dated in whole seconds at the identity's certificate clock (the chat service's clock as this
// device estimates it), which verify_consent checks by too.
Result<records::Consent> sign_consent(const LanIdentity& identity,
                                      std::span<const std::uint8_t> approval_bytes);
// `fresh`: also refuse an approval signed more than 60 seconds ago.
Result<void> verify_consent(const LanIdentity& identity, const records::Consent& consent,
                            std::span<const std::uint8_t> approval_bytes, const Uuid& account,
                            bool fresh);

// The same with the clock reading given (seconds since the Unix epoch).
Result<records::Consent> sign_consent_at(const LanIdentity& identity,
                                         std::span<const std::uint8_t> approval_bytes,
                                         std::uint64_t now);
Result<void> verify_consent_at(const LanIdentity& identity, const records::Consent& consent,
                               std::span<const std::uint8_t> approval_bytes, const Uuid& account,
                               bool fresh, std::uint64_t now);

// consent_to_json lives with the record (core/records/private_chat.hpp).
using records::consent_to_json;

}  // namespace pelnix::lan
