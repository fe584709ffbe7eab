// Pasting an image through the dispatcher against the stand-in service: the type check, the
// order of the paste's refusals, and a pasted image becoming an upload like a shared file.

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/images/image_job.hpp"
#include "core/json/uuid_text.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/unit/images/image_fixtures.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Sends raw image bytes and headers through the application's dispatcher to the type check and to
// the paste itself, with a seeded service behind them. The fixture signs in, picks a conversation
// and then watches the two places where a paste leaves traces: the staging directory and the list
// of transfers. The tests cover the answers by type, the order of refusals, the upload of accepted
// images and the waiting for the image gate, whose two permits are shared by the whole process.
// The key home is registered here, before the tests run, and the test framework owns it from then
// on.
const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);
// The limit is inclusive: a body of exactly 16,777,216 bytes passes the size check, and one byte
// more is refused.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Headers into(std::string conversation) {
  return {{"pelnix-conversation", std::move(conversation)}};
}

class PasteImage : public ::testing::Test {
 protected:
  // Needs the seeded account, since it does not register one. The sync has to come before the
  // search, because the conversation is picked from the directory it returns: one without a title,
  // and the last such if there are several.
  void sign_in() {
    auto in =
        app.call("login", "{\"server\":" + json_str(service.url()) +
                              R"(,"handle":"alice","password":"pelnix-alice","register":false})");
    ASSERT_TRUE(in.ok) << in.json;
    auto state = app.call("sync");
    ASSERT_TRUE(state.ok) << state.json;
    const json::Value parsed = state.value();
    for (const auto& c : *parsed.find("directory")->find("conversations")->as_array())
      if (c.find("title") == nullptr || c.find("title")->is_null())
        conversation = *c.find("id")->as_string();
    ASSERT_FALSE(conversation.empty());
  }
  // Works only when signed in, as the directory's path comes from the signed-in client, which is
  // asked for on the application's own run time.
  std::vector<std::string> staged_files() {
    std::vector<std::string> out;
    auto chat =
        runtime::testing::run_sync(app.rt().executor(), desktop::require_client(app.desktop()))
            .value();
    for (const auto& e : fs::directory_iterator(chat->transfers_dir))
      out.push_back(e.path().filename().string());
    return out;
  }
  std::size_t transfer_rows() { return app.call("transfers").value().as_array()->size(); }
  // Waits for exactly this many complete transfers, not at least this many, so the caller passes
  // the total so far: 1 after the first paste, 2 after the second.
  bool all_complete(std::size_t count) {
    return runtime::testing::eventually([&] {
      std::size_t complete = 0;
      // Kept in a named value because the array below is a pointer into it.
      const json::Value listed = app.call("transfers").value();
      for (const auto& t : *listed.as_array())
        if (*t.find("status")->as_string() == "complete") ++complete;
      if (complete < count) std::this_thread::sleep_for(20ms);
      return complete == count;
    });
  }

  // Declared before the application, so it is still there to answer while the application shuts
  // down.
  FakeService service{{.seed_demo = true}};
  DataDir data;
  App app{data.path};
  std::string conversation;
};

// There is no sign-in anywhere in this test. The two bodies of zeros separate the size check from
// the type check: at the limit the refusal is about the type, one byte above it about the size.
// The shortened PNG keeps its signature, so only decoding can find it out.
TEST_F(PasteImage, TheTypeCheckNeedsNoSignInAndDecodesTheWholeImage) {
  const struct {
    const char* what;
    Bytes body;
    std::string answer;  // the type, or the refusal's text
    bool ok;
  } cases[] = {
      {"PNG", images::png_rgba(30, 20, {1, 2, 3, 255}), "image/png", true},
      {"JPEG", images::jpeg(30, 20, 3), "image/jpeg", true},
      {"GIF", images::gif(30, 20, 2), "image/gif", true},
      {"WebP", images::webp_lossless(30, 20), "image/webp", true},
      {"BMP", images::bmp(30, 20, 24), "image/bmp", true},
      {"exactly 16 MiB, decoded", Bytes(kLimit, 0), "Choose a PNG, JPEG, WebP, GIF or BMP image.",
       false},
      {"one byte over 16 MiB", Bytes(kLimit + 1, 0), "Images can be up to 16 MiB.", false},
      {"a PNG cut short", cut(images::png_rgba(30, 20, {}), 60),
       "This image is damaged or could not be decoded.", false},
  };
  for (const auto& c : cases) {
    const Answer a = app.call_raw("check_pasted_image", c.body, {});
    EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.json;
    EXPECT_EQ(c.ok ? *a.value().as_string() : a.message(), c.answer) << c.what;
  }
  // A call with JSON arguments in place of raw bytes gets the same refusal as bytes of an unknown
  // type.
  EXPECT_EQ(app.call("check_pasted_image", "{}").message(),
            "Choose a PNG, JPEG, WebP, GIF or BMP image.");
  // Both permits are back, also after the refusals; one kept by a failed decode would slow or
  // block later images in this process.
  EXPECT_EQ(pelnix::images::image_gate().available(), 2u);
}

TEST_F(PasteImage, RefusalsComeInOrderAndLeaveNothingBehind) {
  const Bytes png = images::png_rgba(16, 16, {9, 9, 9, 255});
  const std::string nobody = Uuid::new_v4().to_string();
  const std::string header_text = "Open a normal chat before pasting an image";
  // Nothing is trimmed or repaired: a trailing space, a missing first digit or a control character
  // in front spoils an otherwise valid id, and a valid id under another header name does not
  // count.
  const Headers bad_headers[] = {{},
                                 into(""),
                                 into("general"),
                                 into(nobody + " "),
                                 into(nobody.substr(1)),
                                 into("\x01" + nobody),
                                 {{"pelnix-profile-image", nobody}}};
  // The header comes first, signed in or not; then the sign-in.
  for (const auto& h : bad_headers)
    EXPECT_EQ(app.call_raw("paste_image", png, h).message(), header_text);
  EXPECT_EQ(app.call("paste_image", "{}").message(), header_text);
  // The body is empty here, yet the answer is about the sign-in, so that check comes before any
  // look at the image.
  EXPECT_EQ(app.call_raw("paste_image", {}, into(nobody)).message(), "Sign in to continue");

  sign_in();
  // The damaged body is the eight-byte PNG signature with three stray bytes after it: enough to be
  // taken for a PNG, but not to be decoded. The last case has a good image, so its refusal can
  // only come from the conversation.
  const struct {
    const char* what;
    Bytes body;
    std::string chat;
    std::string message;
  } cases[] = {
      {"over 16 MiB", Bytes(kLimit + 1, 0), conversation, "Images can be up to 16 MiB."},
      {"damaged", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 'x', 'y', 'z'}, conversation,
       "This image is damaged or could not be decoded."},
      {"no image", Bytes{'h', 'i'}, conversation, "Choose a PNG, JPEG, WebP, GIF or BMP image."},
      {"a conversation not in the directory", png, nobody,
       "Select an available conversation before sharing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app.call_raw("paste_image", c.body, into(c.chat)).message(), c.message) << c.what;
  EXPECT_EQ(staged_files(), std::vector<std::string>{});
  EXPECT_EQ(transfer_rows(), 0u);
}

TEST_F(PasteImage, APastedImageIsUploadedLikeASharedFile) {
  sign_in();
  // Parsed so that it can be written again without hyphens for the third paste.
  const Uuid id = json::parse_uuid_text(conversation).value();
  // The page sends the hyphenated form; the other forms of a UUID name the same conversation.
  const struct {
    std::string header;
    Bytes body;
    const char* extension;
  } pastes[] = {
      {conversation, images::png_rgba(40, 30, {200, 0, 0, 255}), "png"},
      {"{" + conversation + "}", images::jpeg(40, 30, 3), "jpg"},
      {id.to_simple(), images::gif(8, 8, 1), "gif"},
  };
  std::vector<std::string> names;
  for (const auto& p : pastes) {
    const Answer a = app.call_raw("paste_image", p.body, into(p.header));
    ASSERT_TRUE(a.ok) << a.json;
    const json::Value view = a.value();
    const json::Value& attachment = *view.find("attachment");
    const std::string name = *attachment.find("name")->as_string();
    // The extension follows the detected type, since the page sends no file name; a JPEG becomes
    // "jpg".
    EXPECT_TRUE(std::regex_match(
        name, std::regex(std::string("Pasted image [0-9a-f]{8}\\.") + p.extension)))
        << name;
    // "Pasted image " is 13 characters long, so the eight digits start at index 13; they are the
    // first eight of the attachment's id.
    EXPECT_EQ(name.substr(13, 8), attachment.find("id")->as_string()->substr(0, 8));
    EXPECT_EQ(*attachment.find("kind")->as_string(), "file");
    EXPECT_EQ(*attachment.find("size")->as_unsigned(), p.body.size());
    EXPECT_EQ(*view.find("received")->as_unsigned(), 0u);
    EXPECT_EQ(*view.find("direction")->as_string(), "upload");
    // Whichever form the header used, the transfer carries the hyphenated id from the directory.
    EXPECT_EQ(*view.find("conversation_id")->as_string(), conversation);
    names.push_back(name);
    // Uploaded whole before the next paste: one made while two uploads still run is left
    // paused, as any new transfer then is.
    ASSERT_TRUE(all_complete(names.size())) << app.call("transfers").json;
  }
  // The conversation shows the three pictures as attachments.
  app.call("sync");
  const Answer files = app.call("messages", "{\"conversation\":" + json_str(conversation) + "}");
  ASSERT_TRUE(files.ok) << files.json;
  for (const auto& n : names) EXPECT_NE(files.json.find(n), std::string::npos) << n;
}

TEST_F(PasteImage, PastesWaitForTheImageGate) {
  sign_in();
  const Bytes png = images::png_rgba(24, 24, {0, 90, 0, 255});
  // Takes every permit, so each paste below has to wait. The check that they are held matters:
  // without them the pastes would run at once and the test would prove nothing.
  runtime::SemaphorePermit both = pelnix::images::image_gate().try_acquire(2);
  ASSERT_TRUE(both.held());
  std::vector<std::future<Answer>> pastes;
  // Each call blocks until its answer, so each gets a thread of its own; the references stay valid
  // because all three futures are collected before the test ends.
  for (int i = 0; i < 3; ++i)
    pastes.push_back(std::async(
        std::launch::async, [&] { return app.call_raw("paste_image", png, into(conversation)); }));
  // While the gate is full nothing is decoded, so nothing is admitted or staged.
  std::this_thread::sleep_for(300ms);
  // A wait of 0 ms only looks: a timeout means that the paste has neither been accepted nor
  // refused yet.
  for (auto& p : pastes) EXPECT_EQ(p.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(transfer_rows(), 0u);
  both.release();
  // A set, so two pastes of the same bytes sharing one attachment id would show as fewer than
  // three.
  std::set<std::string> ids;
  for (auto& p : pastes) {
    const Answer a = p.get();
    ASSERT_TRUE(a.ok) << a.json;
    const json::Value view = a.value();
    ids.insert(*view.find("attachment")->find("id")->as_string());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(transfer_rows(), 3u);
  EXPECT_EQ(pelnix::images::image_gate().available(), 2u);
  // The uploads settle before the application goes (two run, the third is left paused): one
  // still waiting for the network when the run time is torn down is not released.
  EXPECT_TRUE(runtime::testing::eventually([&] {
    // Paused counts as settled here, so the third transfer does not keep this waiting.
    const json::Value listed = app.call("transfers").value();
    for (const auto& t : *listed.as_array())
      if (*t.find("status")->as_string() == "running") return false;
    return true;
  })) << app.call("transfers").json;
}

}  // namespace
}  // namespace pelnix::testing
