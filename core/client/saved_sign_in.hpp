#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/records/desktop_settings.hpp"
#include "core/util/error.hpp"

namespace pelnix::client {

// "saved-session.bin" in the data directory: the sealed JSON text of one SavedSession, nothing
// else (no header, no length). Every buffer that held the plain text is zeroed before release.
inline constexpr const char* kSavedSessionFile = "saved-session.bin";
inline constexpr std::size_t kSavedSessionLimit = 262'144;

// No file is no saved sign-in, not a failure.
Result<std::optional<records::SavedSession>> load_saved_sign_in(
    const std::filesystem::path& data_dir);
Result<> save_saved_sign_in(const std::filesystem::path& data_dir,
                            const records::SavedSession& session);
// A missing file counts as removed.
Result<> remove_saved_sign_in(const std::filesystem::path& data_dir);

// Seals (protect) or opens secrets at rest for the current user under a fixed entropy text;
// the stored AI keys use it too. Fails with "Credential protection failed".
Result<std::vector<std::uint8_t>> protect_bytes(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> entropy,
                                                bool protect);

}  // namespace pelnix::client
