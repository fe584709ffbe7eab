/*
 * Wraps the pasted bytes in a staging callback and hands it to stage_new_upload, which does the
 * locking, checks and registration.
 */
#include "core/transfer/pasted_image.hpp"

#include "core/staging/staging.hpp"
#include "core/transfer/new_transfers.hpp"

namespace pelnix::transfer {

runtime::awaitable<Result<records::Transfer>> share_pasted_image(runtime::Runtime& rt,
                                                                 TransferStateRef transfers,
                                                                 Uuid conversation,
                                                                 std::vector<std::uint8_t> bytes) {
  // Exactly 16777216 bytes still pass. An oversized image is refused before the change lock is
  // taken or anything is written.
  if (bytes.size() > kMaxPastedImageBytes) co_return fail("Pasted images can be up to 16 MiB");
  auto stage = [bytes = std::move(bytes)](const std::filesystem::path& staged, const Uuid& id) {
    return staging::stage_pasted_image(bytes, staged, id);
  };
  co_return co_await stage_new_upload(rt, std::move(transfers), conversation, std::move(stage));
}

}  // namespace pelnix::transfer
