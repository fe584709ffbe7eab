// Remembering a sign-in leaves no copy of the bearer token in memory that goes back to the heap,
// and saving an assistant none of its API key.
// This binary replaces the global allocation functions so that every block given back while a
// check is armed can be searched; that is why it stands on its own.

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/providers.hpp"
#include "core/client/saved_sign_in.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"

namespace {

std::atomic<bool> g_armed{false};
const char* g_needle = nullptr;
std::size_t g_needle_size = 0;
std::atomic<int> g_freed_with_needle{0};

void inspect(void* block) {
  if (block == nullptr || !g_armed.load()) return;
  if (memmem(block, malloc_usable_size(block), g_needle, g_needle_size) != nullptr) ++g_freed_with_needle;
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

namespace pelnix::testing {
namespace {


const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

TEST(TokenCopies, RememberingASignInFreesNoBlockHoldingTheToken) {
  FakeService service;
  DataDir data;
  App app(data.path);
  auto signed_in = app.call("login", "{\"server\":" + json_str(service.url()) +
                                         ",\"handle\":\"kim\",\"password\":\"correct horse\",\"register\":true}");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  const std::string token(client::load_saved_sign_in(data.path).value().value().token.view());
  ASSERT_EQ(token.size(), 64u);
  client::ChatClientRef chat =
      runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()), runtime::asio::use_future)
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
  ASSERT_TRUE(app.call("login", "{\"server\":" + json_str(service.url()) +
                                    ",\"handle\":\"kim\",\"password\":\"correct horse\",\"register\":true}")
                  .ok);
  // Long enough to live on the heap, as real keys do; a short one would sit inside the string.
  const std::string key = "sk-proj-" + std::string(48, 'Q') + "-4f7a";
  const std::string args =
      R"({"provider":"open_ai","name":"helper","model":"gpt-4.1-mini","baseUrl":"","key":" )" + key + R"( "})";

  g_needle = key.data();
  g_needle_size = key.size();
  g_armed.store(true);
  auto saved = app.call("ai_save_assistant", args);
  g_armed.store(false);

  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(g_freed_with_needle.load(), 0);
  client::ChatClientRef chat =
      runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()), runtime::asio::use_future)
          .get()
          .value();
  auto stored = assistant::load_assistants(client::profile_directory(*chat)).value();
  ASSERT_EQ(stored.size(), 1u);
  auto opened = assistant::protect_api_key(records::AiProvider::OpenAi, stored[0].protected_key, false).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), key);
}

}  // namespace
}  // namespace pelnix::testing
