#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::shell {

// One file of a folder carried in the executable (tools/embed-assets writes the tables).
struct EmbeddedAsset {
  std::string_view path;          // relative to the folder, "/"-separated: "index.html"
  std::string_view content_type;  // chosen from the file name when the table was written
  std::span<const std::uint8_t> data;
  std::size_t size = 0;     // decoded size
  bool compressed = false;  // brotli, else stored as is
};

struct AssetBundle {
  std::span<const EmbeddedAsset> assets;
};

// The asset at `path` (no leading "/"), or null.
const EmbeddedAsset* find_asset(const AssetBundle& bundle, std::string_view path);

// The file's bytes; a compressed asset is decoded here, on each call.
Result<std::vector<std::uint8_t>> asset_bytes(const EmbeddedAsset& asset);

}  // namespace pelnix::shell

namespace pelnix::embedded {

// Bundles written at build time. ui_page: ui/dist when it was built, else the shell's fallback
// page; shell_resources: the application icon.
const shell::AssetBundle& ui_page();
const shell::AssetBundle& shell_resources();

}  // namespace pelnix::embedded
