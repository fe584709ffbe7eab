/*
 * Finds files embedded in the executable by exact path and hands out their contents as an owned
 * copy, unpacked from brotli where needed.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

namespace pelnix::shell {

const EmbeddedAsset* find_asset(const AssetBundle& bundle, std::string_view path) {
  for (const EmbeddedAsset& asset : bundle.assets) {
    // The first match wins; the pointer refers into the bundle's own table, not a copy.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> asset_bytes(const EmbeddedAsset& asset) {
  if (!asset.compressed) return std::vector<std::uint8_t>(asset.data.begin(), asset.data.end());
  std::vector<std::uint8_t> out(asset.size);
  // Goes in as the buffer's capacity and comes back as the bytes written: 90 for a recorded 100
  // decodes successfully yet still fails below.
  std::size_t decoded = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.data.size(), asset.data.data(), &decoded, out.data());
  // The table records the decoded size, so anything else means the table and data disagree.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("The embedded file " + std::string(asset.path) + " could not be decoded.");
  }
  return out;
}

}  // namespace pelnix::shell
