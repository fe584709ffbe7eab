// The "pelnix-media" scheme against the stand-in service: alice shares files with bob through
// her upload worker, bob's history takes them in with a sync pass, and bob's page asks for them.

#include <chrono>
#include <future>
#include <thread>

#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "core/images/image_job.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/base64.hpp"
#include "desktop/media/media_server.hpp"
#include "tests/unit/images/image_fixtures.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

namespace images = pelnix::testing::images;
using shell::HeaderList;
using shell::MediaRequest;
using shell::MediaResponse;

// Spans five chunks of 1,048,576 bytes: the last one starts at 4 * 1,048,576 = 4,194,304 and is
// shorter than the others.
constexpr std::uint64_t kVideoSize = 5'000'000;

std::string header(const MediaResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return "<none>";
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Drives a MediaServer directly, without a window. The server asks clients() for the signed-in
// client, so a test signs out by resetting signed_in while the server stays as it is.
class MediaScheme : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    // Only after the base SetUp, and needed before any request: while signed_in is null the client
    // source answers with an error.
    signed_in = bob;
  }

  // Alice shares `content` as `name`; bob's history then holds the message.
  Uuid share(std::string_view content, std::string name) {
    StoredTransfer up = shared_file(content, std::move(name));
    // Without this pass bob's inbox has no row for the attachment, and its id would get the 404 of
    // an unknown one.
    auto synced = run_sync(rt.executor(), history::sync_once(*bob, bob->sync));
    EXPECT_TRUE(synced) << synced.error().describe();
    return up.transfer.attachment.id;
  }

  desktop::ClientSource clients() {
    // The lambda captures this and reads signed_in when called, not when the server is built, so a
    // later reset takes effect. A coroutine lambda's captures live in the lambda object, so that
    // object must outlive each call under way.
    return [this]() -> awaitable<Result<ChatClientRef>> {
      if (!signed_in) co_return fail("Sign in to continue");
      co_return signed_in;
    };
  }

  // One request through the scheme, as the shell hands it over; waits for its one answer.
  MediaResponse ask(std::string uri, HeaderList headers = {}, std::string method = "GET",
                    std::string window = "main") {
    // The callback shares ownership of the promise, so the promise lives as long as either side
    // needs it. A second answer would make set_value throw std::future_error.
    auto answer = std::make_shared<std::promise<MediaResponse>>();
    auto got = answer->get_future();
    shell::MediaResponder responder([answer](MediaResponse r) { answer->set_value(std::move(r)); });
    server.handle_media_request(
        MediaRequest{std::move(window), std::move(method), std::move(uri), std::move(headers)},
        std::move(responder));
    // Blocks the calling thread with no time limit, so requests meant to overlap must each come
    // from a thread of their own.
    return got.get();
  }
  MediaResponse ask_id(const Uuid& id, HeaderList headers = {}, std::string method = "GET") {
    return ask("pelnix-media://localhost/" + id.to_string(), std::move(headers), std::move(method));
  }

  // Changes bob's stored copy of the message, as if the service had sent it so.
  void patch_stored(const Uuid& id, std::string_view path, std::string_view json_value) {
    // json(?) parses the value, so a string must bring its own quotes ("\"folder\"") while
    // 20000000 goes in as a number. Only the payload changes: the attachment_id column still finds
    // the row.
    auto done = run_sync(rt.executor(), bob->pool->run([&](store::Database& db) -> Result<> {
      auto s = PELNIX_TRY(db.prepare(
          "UPDATE inbox SET payload = json_set(payload, ?, json(?)) WHERE attachment_id = ?"));
      s.bind(1, path).bind(2, json_value).bind(3, id.to_string());
      return s.run();
    }));
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(done) << done.error().describe();
  }

  // Counts file downloads of any attachment since the last clear_requests(), so a test clears
  // first and then reads how many fetches its own requests caused.
  std::size_t chunk_gets() {
    std::size_t n = 0;
    for (const auto& r : service.requests({}, "GET"))
      if (r.path.starts_with("/v1/files/")) ++n;
    return n;
  }

  ChatClientRef signed_in;
  // Declared after signed_in, so it is destroyed first and its client source never outlives the
  // member it reads.
  desktop::MediaServer server{rt, clients()};
};

// A refusal carries no headers, type or body, so the page gets the same answer whatever the reason
// was.
void expect_not_found(const MediaResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_TRUE(r.headers.empty()) << what;
  EXPECT_TRUE(r.content_type.empty()) << what;
  EXPECT_TRUE(r.body.empty()) << what;
}

// Holds for whole and partial answers, and for HEAD as well as GET.
void expect_media_headers(const MediaResponse& r, std::string_view type) {
  EXPECT_EQ(r.content_type, type);
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'; sandbox");
}

// A window ends at the earliest of the end asked for, the end of the file and the end of the chunk
// that holds its start. For "bytes=1000000-" that is 1,048,575, the end of the first chunk, so
// 48,576 bytes come back.
TEST_F(MediaScheme, VideoIsServedInWindowsOfAtMostOneChunk) {
  const std::string video = pattern(kVideoSize);
  const Uuid id = share(video, "clip.MP4");

  struct Served {
    const char* range;  // nullptr: no Range header
    std::uint64_t start, end;
    std::uint64_t chunk;  // offset of the one chunk fetched
  };
  // "bytes=-100" means the last 100 bytes: 5,000,000 - 100 = 4,999,900. An end past the file is
  // cut rather than refused, plus signs before the numbers are accepted, and a request with no
  // Range still gets a 206 with the first window.
  const Served served[] = {
      {nullptr, 0, 1048575, 0},
      {"bytes=1000000-", 1000000, 1048575, 0},
      {"bytes=1048576-2000000", 1048576, 2000000, 1048576},
      {"bytes=-100", 4999900, 4999999, 4194304},
      {"bytes=4999999-", 4999999, 4999999, 4194304},
      {"bytes=0-99999999", 0, 1048575, 0},
      {"bytes=+5-+9", 5, 9, 0},
  };
  for (const auto& c : served) {
    const std::string what = c.range ? c.range : "no range";
    // Clears the fetches of the previous row, so the count below belongs to this request alone.
    service.clear_requests();
    HeaderList headers;
    if (c.range) headers.emplace_back("range", c.range);
    const MediaResponse r = ask_id(id, headers);
    EXPECT_EQ(r.status, 206) << what;
    expect_media_headers(r, "video/mp4");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << what;
    EXPECT_EQ(header(r, "Content-Range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/5000000")
        << what;
    // Both ends are inclusive, hence the + 1: 1,048,576 to 2,000,000 is 951,425 bytes.
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.end - c.start + 1)) << what;
    EXPECT_EQ(text_of(r.body), video.substr(c.start, c.end - c.start + 1)) << what;
    // The offset fetched is the start rounded down to a multiple of 1,048,576, so 4,999,900 comes
    // from the chunk at 4,194,304.
    const auto fetched = chunks("GET", id);
    ASSERT_EQ(fetched.size(), 1u) << what;
    EXPECT_EQ(fetched[0].first, std::to_string(c.chunk)) << what;
  }

  // Refused ranges are 416, never 404, and fetch nothing.
  service.clear_requests();
  // The first start equals the size, one past the last byte 4,999,999. The unit is matched by
  // case, several ranges are not served, and an empty value is refused although a missing header
  // is not.
  const char* refused[] = {
      "bytes=5000000-", "bytes=10-5", "bytes=-0",      "bytes=-",   "bytes=0-1,5-6",
      "bytes= 0-1",     "Bytes=0-1",  "bytes=0-1\x7f", "items=0-1", ""};
  for (const char* value : refused) {
    const MediaResponse r = ask_id(id, {{"range", value}});
    EXPECT_EQ(r.status, 416) << value;
    // The refusal still tells the total size, so the page can ask again within it.
    EXPECT_EQ(header(r, "Content-Range"), "bytes */5000000") << value;
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << value;
    EXPECT_TRUE(r.body.empty()) << value;
  }
  // HEAD says the size without downloading, whatever the Range.
  const MediaResponse head = ask_id(id, {{"range", "bytes=10-5"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  expect_media_headers(head, "video/mp4");
  EXPECT_EQ(header(head, "Content-Length"), "5000000");
  EXPECT_EQ(header(head, "Content-Range"), "<none>");
  EXPECT_TRUE(head.body.empty());
  // Covers the refused ranges too, as the requests were last cleared before them.
  EXPECT_EQ(chunk_gets(), 0u);
}

TEST_F(MediaScheme, RequestsThatAreNotTheMainPagesLoadingMediaGetAnEmpty404) {
  const std::string video = pattern(3000);
  const Uuid id = share(video, "clip.webm");
  const std::string uri = "pelnix-media://localhost/" + id.to_string();

  // The same resource by any number of leading slashes, and with a query; no Sec-Fetch-Dest is
  // fine.
  for (const std::string& same :
       {uri, "pelnix-media://localhost//" + id.to_string(), uri + "?t=1",
        "pelnix-media://localhost/" + id.to_simple(), "pelnix-media://other/" + id.to_string()}) {
    // Neither the host nor the way the id is written changes what is found.
    EXPECT_EQ(ask(same).status, 206) << same;
  }
  EXPECT_EQ(ask(uri, {{"sec-fetch-dest", "video"}}).status, 206);
  // The load's destination need not match the file's type: an image load of a video is served.
  EXPECT_EQ(ask(uri, {{"sec-fetch-dest", "image"}}).status, 206);

  // The defaults describe an acceptable request, so a row names just what differs. Method comes
  // before window, which is why the row about another window has to spell out "GET".
  struct Refused {
    const char* what;
    std::string uri;
    HeaderList headers;
    std::string method = "GET";
    std::string window = "main";
  };
  // Methods are compared by case. A well-formed id that nobody shared gets the same answer as a
  // name that is no id at all.
  const Refused refused[] = {
      {"another window", uri, {}, "GET", "private-invitation"},
      {"POST", uri, {}, "POST"},
      {"lower-case get", uri, {}, "get"},
      {"a document load", uri, {{"sec-fetch-dest", "document"}}},
      {"a script's fetch", uri, {{"sec-fetch-dest", "empty"}}},
      {"no UUID", "pelnix-media://localhost/clip.webm", {}},
      {"profile form without a second part",
       "pelnix-media://localhost/profile_" + id.to_string(),
       {}},
      {"unknown attachment", "pelnix-media://localhost/" + Uuid::new_v4().to_string(), {}},
      {"empty path", "pelnix-media://localhost/", {}},
  };
  for (const auto& c : refused) expect_not_found(ask(c.uri, c.headers, c.method, c.window), c.what);

  // Signed out: nothing is served.
  signed_in.reset();
  expect_not_found(ask(uri), "signed out");
}

TEST_F(MediaScheme, ImagesAreVerifiedDecodedAndServedWholeAsWhatTheyAre) {
  const images::Bytes jpeg = images::jpeg(64, 48, 3);
  const std::string jpeg_text(jpeg.begin(), jpeg.end());
  // Named .png but holding a JPEG: the image/jpeg expected below can come only from the bytes, not
  // from the name.
  const Uuid photo = share(jpeg_text, "photo.png");

  const MediaResponse r = ask_id(photo, {{"sec-fetch-dest", "image"}});
  // A 200 and not the 206 of videos: images are not served in ranges.
  EXPECT_EQ(r.status, 200);
  expect_media_headers(r, "image/jpeg");
  EXPECT_EQ(header(r, "Accept-Ranges"), "none");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(jpeg.size()));
  EXPECT_EQ(text_of(r.body), jpeg_text);
  // HEAD: the same answer without its body, after the same download and check.
  service.clear_requests();
  const MediaResponse head = ask_id(photo, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "image/jpeg");
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(jpeg.size()));
  EXPECT_TRUE(head.body.empty());
  // Exactly one fetch: the earlier GET left nothing to reuse, and the type can be told only once
  // the bytes have been checked, so even HEAD downloads them.
  EXPECT_EQ(chunk_gets(), 1u);

  // What is no image, or not this attachment's image, is not served.
  const Uuid text = share("just some words", "notes.txt");
  expect_not_found(ask_id(text), "a text file");
  // Begins with the real PNG signature, so this shows that a matching signature is not enough and
  // the picture has to decode.
  const Uuid garbage = share("\x89PNG\r\n\x1a\n and then nothing of the kind", "broken.png");
  expect_not_found(ask_id(garbage), "a damaged image");
  const Uuid other = share(jpeg_text, "other.jpg");
  // A well-formed digest that is not this file's, over bytes that are a good JPEG, so the
  // comparison is what refuses it.
  patch_stored(other, "$.attachment.sha256", "\"" + std::string(64, 'a') + "\"");
  expect_not_found(ask_id(other), "a digest mismatch");
  patch_stored(other, "$.attachment.kind", "\"folder\"");
  expect_not_found(ask_id(other), "a folder");

  // An attachment the client refuses is kept in the history but never fetched.
  const Uuid console = share(jpeg_text, "console.jpg");
  // CONIN$ names a console device on Windows, with or without an extension. The request carries
  // only the id, so the refusal rests on the name stored in the history.
  patch_stored(console, "$.attachment.name", "\"CONIN$.jpg\"");
  service.clear_requests();
  expect_not_found(ask_id(console, {{"sec-fetch-dest", "image"}}), "a name the client refuses");
  EXPECT_EQ(chunk_gets(), 0u);

  // Too large to preview: refused before any download.
  const Uuid large = share(jpeg_text, "large.jpg");
  // The file itself is still the small JPEG; the size recorded in the history decides before a
  // byte is asked for.
  patch_stored(large, "$.attachment.size", "20000000");
  service.clear_requests();
  expect_not_found(ask_id(large), "20,000,000 bytes");
  EXPECT_EQ(chunk_gets(), 0u);

  // Hidden on this device: gone from the scheme as well.
  auto seq =
      run_sync(rt.executor(), bob->pool->run([&](store::Database& db) -> Result<std::int64_t> {
        auto s = PELNIX_TRY(db.prepare("SELECT seq FROM inbox WHERE attachment_id = ?"));
        s.bind(1, photo.to_string());
        if (!PELNIX_TRY(s.step())) return fail("no row");
        return s.int64(0);
      }));
  ASSERT_TRUE(seq);
  auto hidden = run_sync(rt.executor(), bob->pool->run([&](store::Database& db) {
    return history::hide_stored_message(db, conversation, *seq);
  }));
  ASSERT_TRUE(hidden) << hidden.error().describe();
  // This photo was served at the top of the test, so the hiding alone accounts for the 404.
  expect_not_found(ask_id(photo), "a hidden message");
}

// Previews whose bytes come in slowly hold no permit of the image gate meanwhile: another image
// job (a pasted picture's check, say) runs while they wait, and they take a permit only to decode.
TEST_F(MediaScheme, ImagePreviewsTakeNoImagePermitWhileTheirBytesComeIn) {
  const images::Bytes png = images::png_rgba(32, 32, {10, 200, 10});
  const std::string png_text(png.begin(), png.end());
  // Three previews against a gate of two permits: if waiting previews held permits, the gate would
  // be full and the job below would have to wait.
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(share(png_text, "picture" + std::to_string(i) + ".png"));
  // A byte every 200 ms for 8 s, then the connection closes with the picture unfinished.
  service.add_fault(
      R"({"path_prefix":"/v1/files/","method":"GET","kind":"trickle","send_bytes":10,"every_ms":200,"for_ms":8000,"times":-1})");
  // The wait below counts GETs, so the ones made while sharing must not be among them.
  service.clear_requests();

  // Each request blocks its thread, so std::launch::async gives every preview its own. The threads
  // use this and ids, and destroying such a future waits for its thread, so none outlives the
  // test.
  auto preview_all = [&] {
    std::vector<std::future<MediaResponse>> previews;
    for (const Uuid& id : ids)
      previews.push_back(std::async(std::launch::async, [this, id] { return ask_id(id); }));
    return previews;
  };
  std::vector<std::future<MediaResponse>> trickling = preview_all();
  // Goes on only when every preview has a download under way; otherwise the job might run before
  // they had started.
  ASSERT_TRUE(runtime::testing::eventually([&] { return chunk_gets() == 3; }));
  const auto asked = std::chrono::steady_clock::now();
  auto job = run_sync(rt.executor(), pelnix::images::run_image_job(rt.blocking_pool(),
                                                                   [] { return Result<int>(7); }));
  // The time is recorded but not asserted, as it depends on the machine. What counts is the order
  // checked below.
  RecordProperty("image_job_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  EXPECT_EQ(job.value_or(0), 7);
  // Polls without waiting: a timeout means that preview is still unanswered, so the job finished
  // before all three.
  for (auto& f : trickling)
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (auto& f : trickling) EXPECT_EQ(f.get().status, 404);

  service.clear_faults();
  for (auto& f : preview_all()) EXPECT_EQ(f.get().status, 200);
  // Both permits are back, after the previews that failed as well as those that succeeded.
  EXPECT_EQ(pelnix::images::image_gate().available(), 2u);
}

TEST_F(MediaScheme, ProfileImagesAreFetchedAndCheckedAsStoredProfileImages) {
  // Alice's avatar, as the service stores it.
  const images::Bytes avatar = images::png_rgba(96, 96, {1, 2, 3});
  http::HttpRequest put =
      client::build_api_request(alice->api, http::HttpMethod::Put, "/v1/profiles/me/images/avatar");
  put.body(std::string(avatar.begin(), avatar.end()), "image/png");
  auto uploaded = run_sync(rt.executor(), fetch_json_reply(std::move(put)));
  ASSERT_TRUE(uploaded) << uploaded.error().describe();
  // The id starts after the 7 characters {"id":" and a UUID's text is 36 long. This relies on the
  // id being the reply's first field.
  const std::string image_id = std::string(as_text(*uploaded)).substr(7, 36);  // {"id":"…"}
  // The user comes first, then the image, and both are needed to build the service's path checked
  // below.
  const std::string name = "profile_" + alice->account.id.to_string() + "_" + image_id;

  const MediaResponse r = ask("pelnix-media://localhost/" + name, {{"sec-fetch-dest", "image"}});
  EXPECT_EQ(r.status, 200);
  expect_media_headers(r, "image/png");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(avatar.size()));
  // Left out altogether here, whereas a shared image says "none".
  EXPECT_EQ(header(r, "Accept-Ranges"), "<none>");
  EXPECT_EQ(text_of(r.body), std::string(avatar.begin(), avatar.end()));
  const auto asked = service.requests(
      "/v1/profiles/" + alice->account.id.to_string() + "/images/" + image_id, "GET");
  ASSERT_EQ(asked.size(), 1u);
  // The image is alice's, but the request is made with the token of bob, who is signed in.
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + std::string(*bob->api.token()));
  const MediaResponse head = ask("pelnix-media://localhost/" + name, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(avatar.size()));
  EXPECT_TRUE(head.body.empty());

  // Answers the service should not have given, for an image id of the test's own.
  const Uuid user = Uuid::new_v4(), image = Uuid::new_v4();
  const std::string path = "/v1/profiles/" + user.to_string() + "/images/" + image.to_string();
  const images::Bytes small = images::png_rgba(8, 8, {});
  struct Case {
    const char* what;
    images::Bytes body;
    std::string type;
    int status = 200;
  };
  // Just the first row is served. The type must be exactly image/png, so a parameter or a sound
  // JPEG labelled as one is refused. 2,097,153 is 2 MiB (2,097,152) plus one, and the last row has
  // a good picture under a 404 status.
  const Case cases[] = {
      {"the right answer", small, "image/png"},
      {"a type parameter", small, "image/png; charset=binary"},
      {"another type", images::jpeg(8, 8, 3), "image/jpeg"},
      {"one byte over 2 MiB", images::Bytes(2'097'153, 0), "image/png"},
      {"an animated PNG", images::apng_with_frames(8, 8, 2), "image/png"},
      {"1025 pixels wide", images::png_rgba(1025, 4, {}), "image/png"},
      {"not found", small, "image/png", 404},
  };
  for (const auto& c : cases) {
    // Every case answers on the same path, so the previous case's fault has to go before the next
    // is added.
    service.clear_faults();
    service.add_fault(R"({"path":")" + path + R"(","kind":"status","status":)" +
                      std::to_string(c.status) + R"(,"content_type":")" + c.type +
                      R"(","body_b64":")" + base64_encode(c.body) + "\"}");
    const MediaResponse got =
        ask("pelnix-media://localhost/profile_" + user.to_string() + "_" + image.to_string());
    // The name picks the expectation, so it must stay the same as in the table's first row.
    if (std::string_view(c.what) == "the right answer") {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body.size(), small.size());
    } else {
      expect_not_found(got, c.what);
    }
  }
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
