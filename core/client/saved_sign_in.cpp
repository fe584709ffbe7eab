/*
 * Keeps one saved sign-in on disk in sealed form. Saving runs from record to JSON to sealed bytes
 * to an atomic file write, and loading runs the same path backwards. Both directions go through
 * protect_bytes with the same entropy, and both apply the same size limit to the sealed bytes.
 * Nothing is cached, so each load reads the file again.
 */
#include "core/client/saved_sign_in.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/util/atomic_file.hpp"
#include "core/util/secure_zero.hpp"
#include "platform/data_protection.hpp"

namespace pelnix::client {

namespace {

// Used for this file only: content sealed with it opens with nothing else.
constexpr std::string_view kEntropy = "pelnix-saved-sign-in-v1";
// Changing the text, even at the same length, would make files already saved impossible to open.
static_assert(kEntropy.size() == 23);

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(what + " " + path.string() + ": " + std::strerror(err));
}

// Zeroes a plain-text byte buffer on every way out of a scope.
struct WipeBytes {
  // A reference, so the guard must be declared after its buffer to be destroyed before it.
  std::vector<std::uint8_t>& bytes;
  ~WipeBytes() { secure_clear(bytes); }
};

}  // namespace

Result<std::vector<std::uint8_t>> protect_bytes(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> entropy,
                                                bool protect) {
  // Both lengths must fit in 32 bits; a larger input gets the same message as a failed seal.
  if (data.size() > 0xFFFF'FFFFull || entropy.size() > 0xFFFF'FFFFull)
    return fail("Credential protection failed");
  auto out = platform::protect_bytes(data, entropy, protect);
  if (!out) return fail("Credential protection failed");
  return std::move(*out);
}

Result<std::optional<records::SavedSession>> load_saved_sign_in(
    const std::filesystem::path& data_dir) {
  // One byte past the limit is enough to tell a file that is too long.
  auto content =
      PELNIX_TRY(read_file_if_exists(data_dir / kSavedSessionFile, kSavedSessionLimit + 1));
  if (!content) return std::optional<records::SavedSession>();
  if (content->empty() || content->size() > kSavedSessionLimit)
    return fail("Invalid saved sign-in");
  std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(content->data()),
                                       content->size());

  std::vector<std::uint8_t> plain = PELNIX_TRY(protect_bytes(sealed, as_bytes(kEntropy), false));
  WipeBytes wipe{plain};
  auto session = records::parse_saved_session(std::span<const std::uint8_t>(plain));
  if (!session) return std::unexpected(std::move(session).error());
  return std::optional<records::SavedSession>(std::move(*session));
}

Result<> save_saved_sign_in(const std::filesystem::path& data_dir,
                            const records::SavedSession& session) {
  std::string plain = records::saved_session_to_json(session);
  auto sealed = protect_bytes(as_bytes(plain), as_bytes(kEntropy), true);
  // Wiped before the result is tested, so a failed seal leaves no plain text behind either.
  secure_clear(plain);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  // Refused before writing, so the previous file stays and no file is stored that loading would
  // reject.
  if (sealed->size() > kSavedSessionLimit) return fail("Saved sign-in is too large");
  return write_file_atomic(
      data_dir / kSavedSessionFile,
      std::span<const char>(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
}

Result<> remove_saved_sign_in(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSavedSessionFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error("could not remove", path, errno));
  return {};
}

}  // namespace pelnix::client
