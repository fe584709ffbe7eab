// Changing the avatar and the cover through the dispatcher against the stand-in service: which
// calls are refused before anything is sent, what is uploaded and served, and when the saved
// sign-in takes the new avatar.

#include "core/images/profile_image.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/client/saved_sign_in.hpp"
#include "core/images/image_job.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  auto at = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(png.at(i + k));
    return v;
  };
  return {at(16), at(20)};
}

Headers kind_header(std::string value) {
  return {{"pelnix-profile-image", std::move(value)}};
}

class ProfileImage : public ::testing::Test {
 protected:
  void sign_in(App& app) {
    auto args = "{\"server\":" + json_str(service.url()) +
                R"(,"handle":"dana","password":"correct horse","register":)" +
                (registered ? "false" : "true") + "}";
    auto answer = app.call("login", args);
    ASSERT_TRUE(answer.ok) << answer.json;
    registered = true;
    account_id = *answer.value().find("user")->find("id")->as_string();
  }
  std::string token() {
    return std::string(client::load_saved_sign_in(data.path).value().value().token.view());
  }
  // The account's current avatar or cover, as the service serves it.
  std::string served(std::string_view kind) {
    auto profile = service.call("GET", "/v1/profiles/" + account_id, {}, token());
    EXPECT_EQ(profile.first, 200) << profile.second;
    const json::Value parsed = json::parse_json_value(std::string_view(profile.second)).value();
    const json::Value* image = parsed.find(kind);
    if (image == nullptr || image->as_string() == nullptr) return {};
    auto got = service.call("GET", "/v1/profiles/" + account_id + "/images/" + *image->as_string(),
                            {}, token());
    EXPECT_EQ(got.first, 200);
    return got.second;
  }
  std::size_t uploads() { return service.requests({}, "PUT").size(); }

  FakeService service;
  DataDir data;
  bool registered = false;
  std::string account_id;
};

TEST_F(ProfileImage, RefusalsBeforeAnythingIsSent) {
  App app(data.path);
  const Bytes image = images::png_rgba(40, 20, {200, 10, 10});
  const std::string kind_text = "Choose an avatar or cover image";

  // The kind is looked at first, signed in or not; only the exact words count.
  struct KindCase {
    const char* name;
    Headers headers;
  };
  const KindCase kinds[] = {
      {"missing", {}},
      {"capital", kind_header("Avatar")},
      {"leading space", kind_header(" avatar")},
      {"trailing space", kind_header("cover ")},
      {"trailing tab", kind_header("cover\t")},
      {"empty", kind_header("")},
      {"route word", kind_header("banner")},
      {"other header only", {{"pelnix-conversation", "avatar"}}},
  };
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in(app);
    for (const auto& c : kinds)
      EXPECT_EQ(app.call_raw("set_profile_image", image, c.headers).message(), kind_text) << c.name;
    // Arguments sent as JSON carry no kind either.
    EXPECT_EQ(app.call("set_profile_image", "{}").message(), kind_text);
    if (!signed_in) {
      // A valid kind with nobody signed in fails before the body is looked at.
      EXPECT_EQ(app.call_raw("set_profile_image", {}, kind_header("avatar")).message(),
                "Sign in to continue");
    }
  }

  // The size limit comes before decoding: exactly 16 MiB is decoded (and is no image), one
  // byte more is not.
  const std::size_t limit = 16 * 1024 * 1024;
  struct BodyCase {
    const char* name;
    Bytes body;
    std::string message;
  };
  Bytes jpeg_tail = images::png_rgba(2, 2, {});
  const BodyCase bodies[] = {
      {"one byte over 16 MiB", Bytes(limit + 1, 0), "Images can be up to 16 MiB."},
      {"exactly 16 MiB", Bytes(limit, 0), "Choose a PNG, JPEG, WebP, GIF or BMP image."},
      {"empty", {}, "Choose a PNG, JPEG, WebP, GIF or BMP image."},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "Choose a PNG, JPEG, WebP, GIF or BMP image."},
      {"over the pixel limit", images::png_rgba(8192, 1954, {}),
       "Images can be up to 8192 pixels per side and 16 megapixels in total."},
  };
  for (const auto& c : bodies)
    EXPECT_EQ(app.call_raw("set_profile_image", c.body, kind_header("cover")).message(), c.message)
        << c.name;
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(ProfileImage, AvatarAndCoverAreUploadedAndServed) {
  App app(data.path);
  sign_in(app);
  const std::string before_avatar = read_text(data.path / "saved-session.bin");

  // A cover: re-encoded as PNG, served back, and nothing local changes.
  auto cover = app.call_raw("set_profile_image", images::jpeg(1600, 400, 3), kind_header("cover"));
  ASSERT_TRUE(cover.ok) << cover.json;
  EXPECT_EQ(cover.json, "null");
  auto put = service.requests("/v1/profiles/me/images/cover", "PUT");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("content-type"), "image/png");
  EXPECT_EQ(put[0].header("authorization"), "Bearer " + token());
  std::string served_cover = served("cover");
  EXPECT_EQ(served_cover, put[0].body);
  EXPECT_EQ(png_size(served_cover), std::make_pair(1024u, 256u));
  EXPECT_TRUE(
      pelnix::images::check_stored_profile_image(Bytes(served_cover.begin(), served_cover.end())));
  EXPECT_EQ(read_text(data.path / "saved-session.bin"), before_avatar);
  EXPECT_EQ(served("avatar"), "");

  // An avatar: uploaded, served, and its thumbnail kept with the saved sign-in.
  auto avatar = app.call_raw("set_profile_image", images::png_rgba(300, 150, {10, 200, 10}),
                             kind_header("avatar"));
  ASSERT_TRUE(avatar.ok) << avatar.json;
  std::string served_avatar = served("avatar");
  EXPECT_EQ(png_size(served_avatar), std::make_pair(300u, 150u));
  EXPECT_EQ(served_avatar, service.requests("/v1/profiles/me/images/avatar", "PUT").at(0).body);
  auto saved = client::load_saved_sign_in(data.path).value().value();
  ASSERT_TRUE(saved.account.avatar);
  const auto& thumb = *saved.account.avatar;
  EXPECT_EQ(png_size(std::string_view(reinterpret_cast<const char*>(thumb.data()), thumb.size())),
            std::make_pair(96u, 48u));
  EXPECT_EQ(served("cover"), served_cover);

  // The service's refusal reaches the page, and the saved avatar stays.
  service.add_fault(R"({"path":"/v1/profiles/me/images/avatar","kind":"status","status":503})");
  auto refused =
      app.call_raw("set_profile_image", images::png_rgba(50, 50, {}), kind_header("avatar"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(client::load_saved_sign_in(data.path).value().value().account.avatar,
            saved.account.avatar);
}

runtime::awaitable<Result<>> sign_out_here(App& app) {
  auto slot = co_await app.desktop().session.lock();
  co_return co_await desktop::sign_out(app.desktop(), app.windows(), *slot, false);
}

// The saved avatar is refreshed only for the client that started the upload: a sign-out during
// the upload, and a new sign-in of the same account, leave the saved sign-in as they made it.
TEST_F(ProfileImage, SavedAvatarOnlyForTheClientThatUploaded) {
  App app(data.path);
  sign_in(app);
  ASSERT_TRUE(app.call_raw("set_profile_image", images::png_rgba(64, 64, {255, 0, 0}),
                           kind_header("avatar"))
                  .ok);

  for (bool sign_in_again : {false, true}) {
    SCOPED_TRACE(sign_in_again ? "signed in again" : "signed out");
    if (!client::load_saved_sign_in(data.path).value()) sign_in(app);
    service.clear_requests();
    service.add_fault(R"({"path":"/v1/profiles/me/images/avatar","kind":"pass","delay_ms":1500})");
    auto upload = std::async(std::launch::async, [&] {
      return app.call_raw("set_profile_image", images::png_rgba(64, 64, {0, 0, 255}),
                          kind_header("avatar"));
    });
    while (service.requests("/v1/profiles/me/images/avatar", "PUT").empty())
      ASSERT_NE(upload.wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
          << upload.get().json;
    // Signed out on this device only, so that the service still takes the upload's token.
    auto signed_out =
        boost::asio::co_spawn(app.rt().executor(), sign_out_here(app), boost::asio::use_future);
    ASSERT_TRUE(signed_out.get());
    if (sign_in_again) sign_in(app);
    const std::string after_change = read_text(data.path / "saved-session.bin");
    const auto saved_avatar =
        sign_in_again ? client::load_saved_sign_in(data.path).value().value().account.avatar
                      : std::nullopt;

    auto answer = upload.get();
    EXPECT_TRUE(answer.ok) << answer.json;  // the upload itself still succeeded
    EXPECT_EQ(read_text(data.path / "saved-session.bin"), after_change);
    if (!sign_in_again) {
      EXPECT_FALSE(fs::exists(data.path / "saved-session.bin"));
    } else {
      ASSERT_TRUE(saved_avatar);
      EXPECT_EQ(client::load_saved_sign_in(data.path).value().value().account.avatar, saved_avatar);
    }
  }
}

// At most two image jobs of the process run at once; a job that throws fails its caller with a
// sentence and gives its permit back.
TEST(ImageJob, AtMostTwoAtOnceAndAThrowIsAFailure) {
  runtime::Runtime rt(2, 6);
  std::atomic<int> running = 0, most = 0;
  auto job = [&]() -> Result<int> {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    return 1;
  };
  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < 5; ++i)
    results.push_back(boost::asio::co_spawn(rt.executor(),
                                            pelnix::images::run_image_job(rt.blocking_pool(), job),
                                            boost::asio::use_future));
  auto throws = boost::asio::co_spawn(
      rt.executor(),
      pelnix::images::run_image_job(rt.blocking_pool(),
                                    []() -> Result<int> { throw std::bad_alloc(); }),
      boost::asio::use_future);
  for (auto& r : results) EXPECT_EQ(r.get().value(), 1);
  auto failed = throws.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), pelnix::images::kImageJobLost);
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(pelnix::images::image_gate().available(), 2u);
}

}  // namespace
}  // namespace pelnix::testing
