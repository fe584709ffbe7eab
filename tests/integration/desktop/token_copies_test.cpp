// Remembering a sign-in leaves no copy of the bearer token in memory that goes back to the heap,
// saving an assistant none of its API key, and sending a request none of its credential.
// This binary replaces the global allocation functions, and hands curl allocation functions of
// its own, so that every block given back while a check is armed can be searched; that is why
// it stands on its own.

#include <curl/curl.h>
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/provider_wire.hpp"
#include "core/assistant/providers.hpp"
#include "core/client/api_client.hpp"
#include "core/client/saved_sign_in.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/support/loopback_port.hpp"

namespace {

std::atomic<bool> g_armed{false};
const char* g_needle = nullptr;
std::size_t g_needle_size = 0;
std::atomic<int> g_freed_with_needle{0};

void inspect(void* block) {
  if (block == nullptr || !g_armed.load()) return;
  if (memmem(block, malloc_usable_size(block), g_needle, g_needle_size) != nullptr)
    ++g_freed_with_needle;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}

namespace {

void curl_free(void* block) {
  inspect(block);
  std::free(block);
}
void* curl_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  curl_free(block);
  return moved;
}
// Before the first HTTP client of the program initialises curl, which then keeps these.
const bool kCurlWatched =
    curl_global_init_mem(
        CURL_GLOBAL_DEFAULT, [](std::size_t size) { return std::malloc(size); }, curl_free,
        curl_realloc, [](const char* text) { return ::strdup(text); },
        [](std::size_t count, std::size_t size) { return std::calloc(count, size); }) == CURLE_OK;

}  // namespace

namespace pelnix::testing {
namespace {

const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

TEST(TokenCopies, RememberingASignInFreesNoBlockHoldingTheToken) {
  FakeService service;
  DataDir data;
  App app(data.path);
  auto signed_in = app.call(
      "login", "{\"server\":" + json_str(service.url()) +
                   ",\"handle\":\"kim\",\"password\":\"correct horse\",\"register\":true}");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  const std::string token(client::load_saved_sign_in(data.path).value().value().token.view());
  ASSERT_EQ(token.size(), 64u);
  session::ChatClientRef chat =
      runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()),
                              runtime::asio::use_future)
          .get()
          .value();

  g_needle = token.data();
  g_needle_size = token.size();
  g_armed.store(true);
  auto remembered = desktop::remember_sign_in(app.desktop(), *chat, std::nullopt);
  g_armed.store(false);

  ASSERT_TRUE(remembered) << remembered.error().message();
  EXPECT_EQ(g_freed_with_needle.load(), 0);
  EXPECT_EQ(client::load_saved_sign_in(data.path).value().value().token.view(), token);
}

TEST(TokenCopies, SavingAnAssistantFreesNoBlockHoldingTheKey) {
  FakeService service;
  DataDir data;
  App app(data.path);
  ASSERT_TRUE(
      app.call("login", "{\"server\":" + json_str(service.url()) +
                            ",\"handle\":\"kim\",\"password\":\"correct horse\",\"register\":true}")
          .ok);
  // Long enough to live on the heap, as real keys do; a short one would sit inside the string.
  const std::string key = "sk-proj-" + std::string(48, 'Q') + "-4f7a";
  const std::string args =
      R"({"provider":"open_ai","name":"helper","model":"gpt-4.1-mini","baseUrl":"","key":" )" +
      key + R"( "})";

  g_needle = key.data();
  g_needle_size = key.size();
  g_armed.store(true);
  auto saved = app.call("ai_save_assistant", args);
  g_armed.store(false);

  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(g_freed_with_needle.load(), 0);
  session::ChatClientRef chat =
      runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()),
                              runtime::asio::use_future)
          .get()
          .value();
  auto stored = assistant::load_assistants(client::profile_directory(*chat)).value();
  ASSERT_EQ(stored.size(), 1u);
  auto opened =
      assistant::protect_api_key(records::AiProvider::OpenAi, stored[0].protected_key, false)
          .value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), key);
}

// Refused before a byte is sent, a request's credential has been copied only by this program:
// into the request's header and into curl's list of header lines, which curl frees. (What curl
// copies while it sends a request is its own, and is not looked for here.)
TEST(TokenCopies, ARequestFreesNoBlockHoldingItsCredential) {
  ASSERT_TRUE(kCurlWatched);
  runtime::Runtime rt(2);
  LoopbackPort refusing;
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port()) + "/";
  // Long enough to live on the heap, as real tokens and keys do.
  const std::string token(64, 'e');
  const std::string key = "xai-" + std::string(40, 'K') + "-9c1d";

  auto chat = client::new_api_client(rt.executor(), "http://" + address);
  ASSERT_TRUE(chat) << chat.error().message();
  chat->set_token(token);
  const SecretString stored_key(key);
  const std::string provider_base = "https://" + address;

  struct Case {
    const char* what;
    const std::string& secret;
    std::function<runtime::awaitable<bool>()> send;
  };
  const Case cases[] = {
      {"the chat token", token,
       [&]() -> runtime::awaitable<bool> {
         auto sent = co_await client::send_checked(
             client::build_api_request(*chat, http::HttpMethod::Get, "/v1/sync"));
         co_return !sent && sent.error().find<client::ApiError>() != nullptr;
       }},
      {"an API key", key,
       [&]() -> runtime::awaitable<bool> {
         auto tested =
             co_await assistant::fetch_model_list(rt.executor(), provider_base, stored_key);
         co_return !tested && tested.error().message() == "Could not reach the AI provider";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_freed_with_needle.store(0);
    g_needle = c.secret.data();
    g_needle_size = c.secret.size();
    g_armed.store(true);
    const bool refused =
        runtime::asio::co_spawn(rt.executor(), c.send(), runtime::asio::use_future).get();
    g_armed.store(false);
    EXPECT_TRUE(refused);
    EXPECT_EQ(g_freed_with_needle.load(), 0);
  }
}

}  // namespace
}  // namespace pelnix::testing
