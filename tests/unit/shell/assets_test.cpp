/*
 * Checks that embedded files are found by path and that their bytes come back with the expected
 * type and content. A lookup yields a pointer, null when nothing matches, and asset_bytes then
 * decodes the data and reports failure through its result. A fixture bundle serves for the exact
 * comparisons, while the application's own bundles are checked for the entries named here.
 */
#include "desktop/shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelnix::embedded {
const shell::AssetBundle& fixture_assets();
}

namespace pelnix::shell {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Assets, AFolderComesBackWholeWithItsContentTypes) {
  const AssetBundle& bundle = embedded::fixture_assets();
  struct Case {
    const char* path;
    const char* type;
    std::string content;
  };
  const Case cases[] = {
      {"hello.txt", "text/plain", "hello, embedded\n"},
      {"empty.css", "text/css", ""},
      {"nested/mark.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
  };
  EXPECT_EQ(bundle.assets.size(), std::size(cases));  // dot files are left out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* asset = find_asset(bundle, c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_TRUE(asset->compressed);
    EXPECT_EQ(asset->content_type, c.type);
    auto bytes = asset_bytes(*asset);
    ASSERT_TRUE(bytes) << bytes.error().describe();
    EXPECT_EQ(text(*bytes), c.content);
  }
  EXPECT_EQ(find_asset(bundle, ".hidden"), nullptr);
  // Paths are relative to the bundled folder and carry no leading slash; the lookup does not strip
  // one.
  EXPECT_EQ(find_asset(bundle, "/hello.txt"), nullptr);
}

TEST(Assets, DataThatDoesNotDecodeToItsSizeFails) {
  const EmbeddedAsset* hello = find_asset(embedded::fixture_assets(), "hello.txt");
  ASSERT_NE(hello, nullptr);
  EmbeddedAsset wrong_size = *hello;
  // The data decodes to 16 bytes but the entry now claims 17, so the mismatch must be reported.
  wrong_size.size += 1;
  EXPECT_FALSE(asset_bytes(wrong_size));
  const std::vector<std::uint8_t> not_brotli = {'h', 'e', 'l', 'l', 'o'};
  // The stated size of 5 matches the raw bytes, so only the decoding can fail here.
  EXPECT_FALSE(asset_bytes(EmbeddedAsset{"x", "text/plain", not_brotli, 5, true}));
}

TEST(Assets, TheApplicationBundlesHaveWhatTheShellNeeds) {
  const EmbeddedAsset* index = find_asset(embedded::ui_page(), "index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  ASSERT_TRUE(asset_bytes(*index));
  const EmbeddedAsset* icon = find_asset(embedded::shell_resources(), "pelnix.png");
  ASSERT_NE(icon, nullptr);
  // PNG data is already compressed, and the bundle holds it as it stands.
  EXPECT_FALSE(icon->compressed);
}

}  // namespace
}  // namespace pelnix::shell
