/*
 * Tests three decisions behind answering a media request: what a URI names, which media type an
 * attachment may be served as, and whether image bytes match their digest and are an image at all.
 * Refusal shows as an empty or failed result, so accepted input is paired with near misses. The
 * tests share no state.
 */
#include "desktop/media/media_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"
#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::desktop {
namespace {

namespace images = pelnix::testing::images;

constexpr std::string_view kUser = "0b5e6f4c-2d7a-4c55-9a8e-3f1b2c4d5e6f";
constexpr std::string_view kImage = "9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

TEST(MediaName, AttachmentIdsAndProfileImages) {
  const std::string user(kUser), image(kImage);
  // The lambda takes the attachment form out of the variant; std::get would throw if a bare id
  // were read as a profile image name.
  const Uuid user_id = *parse_media_name(user).and_then(
      [](const MediaName& n) -> std::optional<Uuid> { return std::get<Uuid>(n); });
  EXPECT_EQ(user_id.to_string(), user);
  // All of these must lead to the same id: an extra slash, a query with fragment, no host part,
  // and braces.
  for (const std::string& uri : std::vector<std::string>{
           "pelnix-media://localhost/" + user, "pelnix-media://localhost//" + user,
           "pelnix-media://localhost/" + user + "?x=1#f", "pelnix-media:" + user,
           "pelnix-media://localhost/{" + user + "}"}) {
    auto name = parse_media_name(uri);
    ASSERT_TRUE(name && std::holds_alternative<Uuid>(*name)) << uri;
    EXPECT_EQ(std::get<Uuid>(*name), user_id) << uri;
  }
  auto profile = parse_media_name("pelnix-media://localhost/profile_" + user + "_" + image);
  ASSERT_TRUE(profile && std::holds_alternative<ProfileImageName>(*profile));
  EXPECT_EQ(std::get<ProfileImageName>(*profile).user.to_string(), user);
  EXPECT_EQ(std::get<ProfileImageName>(*profile).image.to_string(), image);

  // A profile name needs both ids and nothing after them. A slash after an attachment id is
  // refused, though an extra one before it is not.
  for (const std::string& uri : std::vector<std::string>{
           "pelnix-media://localhost/", "pelnix-media://localhost/profile_" + user,
           "pelnix-media://localhost/profile_" + user + "_",
           "pelnix-media://localhost/profile_" + user + "_" + image + "_",
           "pelnix-media://localhost/" + user + "/", "pelnix-media://localhost/%30" + user,
           "pelnix-media://localhost/profile__" + image})
    EXPECT_EQ(parse_media_name(uri), std::nullopt) << uri;
}

TEST(MediaName, MediaTypesByExtension) {
  // The text after the last dot decides, in either case: a.b.webm is a video, a.png.zip has no
  // type. The bare name .png counts too, where std::filesystem::path::extension would give
  // nothing.
  const struct {
    const char* name;
    const char* type;  // nullptr: not served
  } cases[] = {
      {"a.png", "image/png"},       {"a.APNG", "image/png"},    {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},     {"a.gif", "image/gif"},     {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},       {"clip.MP4", "video/mp4"},  {"a.m4v", "video/mp4"},
      {"a.mov", "video/quicktime"}, {"a.b.webm", "video/webm"}, {"notes.txt", nullptr},
      {"archive", nullptr},         {"ends.", nullptr},         {"png", nullptr},
      {".png", "image/png"},        {"a.png.zip", nullptr},     {"a.svg", nullptr},
  };
  for (const auto& c : cases) {
    records::Attachment a{Uuid::new_v4(), c.name, records::AttachmentKind::File, 10,
                          std::string(64, '0')};
    const auto type = media_type_for_extension(a);
    if (c.type == nullptr) {
      EXPECT_EQ(type, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(type, std::optional<std::string_view>(c.type)) << c.name;
    }
  }
  // This name gives image/png otherwise; a size of 0 here and the folder kind below each rule it
  // out alone.
  records::Attachment empty{Uuid::new_v4(), "a.png", records::AttachmentKind::File, 0,
                            std::string(64, '0')};
  EXPECT_EQ(media_type_for_extension(empty), std::nullopt);
  records::Attachment folder{Uuid::new_v4(), "a.png", records::AttachmentKind::Folder, 10,
                             std::string(64, '0')};
  EXPECT_EQ(media_type_for_extension(folder), std::nullopt);
}

TEST(MediaImage, DigestThenDecode) {
  const images::Bytes gif = images::gif(20, 10, 1);
  const std::string digest = to_hex(sha256(gif));
  // No name is passed in, so the type has to come from the content.
  auto verified = verify_media_image(gif, digest);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->media_type, "image/gif");
  EXPECT_EQ(verified->bytes, gif);

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_media_image(gif, upper)) << "compared as text";
  // One digit short of 64: a matching prefix is not enough.
  EXPECT_FALSE(verify_media_image(gif, digest.substr(0, 63)));
  // The digest is right here, so the refusal comes from the bytes not being an image.
  const images::Bytes text = {'h', 'i'};
  EXPECT_FALSE(verify_media_image(text, to_hex(sha256(text))));
}

}  // namespace
}  // namespace pelnix::desktop
