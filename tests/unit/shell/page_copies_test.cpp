// The shell's copies of what the page sends are wiped before they go back to the heap: the text
// of a command call as JavaScriptCore hands it over, and a raw call's body as it is read. Every
// block freed while a check is armed is searched, through the address sanitizer's allocator
// hooks, which is why this binary stands on its own (and why it skips in a build without them).

#include "desktop/shell/page_copies.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "desktop/dispatch/command_sink.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header of it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#define PELNIX_ALLOCATOR_HOOKS 1
#endif

namespace pelnix::shell {
namespace {

std::atomic<bool> g_armed{false};
const char* g_needle = nullptr;
std::size_t g_needle_size = 0;
std::size_t g_watched_size = 0;  // 0: every block
std::atomic<int> g_freed{0}, g_freed_with_needle{0};

#ifdef PELNIX_ALLOCATOR_HOOKS
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* block) {
  if (block == nullptr || !g_armed.load()) return;
  const void* p = const_cast<const void*>(block);
  const std::size_t size = __sanitizer_get_allocated_size(p);
  if (g_watched_size != 0 && size != g_watched_size) return;
  ++g_freed;
  if (memmem(p, size, g_needle, g_needle_size) != nullptr) ++g_freed_with_needle;
}
const bool kHooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
#endif

void watch(const std::string& needle, std::size_t block_size) {
  g_needle = needle.data();
  g_needle_size = needle.size();
  g_watched_size = block_size;
  g_freed = 0;
  g_freed_with_needle = 0;
  g_armed = true;
}

class PageCopies : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PELNIX_ALLOCATOR_HOOKS
    GTEST_SKIP() << "needs the address sanitizer's allocator hooks (the test preset)";
#else
    ASSERT_TRUE(kHooked);
#endif
  }
  void TearDown() override { g_armed = false; }
};

// JavaScriptCore keeps copies of its own; the one it hands over is a block of the text's longest
// UTF-8 form (three bytes a character and a NUL), which is looked for here.
TEST_F(PageCopies, ACommandsTextIsWipedFromTheCopyJavaScriptCoreHandsOver) {
  const std::string password = "correct horse battery staple " + std::string(40, 'P');
  const std::string args = R"({"handle":"kim","password":")" + password + R"("})";
  JSCContext* context = jsc_context_new();
  JSCValue* call = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* text = jsc_value_new_string(context, args.c_str());
  jsc_value_object_set_property(call, "args", text);

  watch(password, 3 * args.size() + 1);
  std::optional<std::string> taken = string_property(call, "args");
  g_armed = false;

  EXPECT_EQ(taken.value_or(""), args);
  EXPECT_GE(g_freed.load(), 1) << "no block of JavaScriptCore's copy was freed";
  EXPECT_EQ(g_freed_with_needle.load(), 0);
  EXPECT_EQ(string_property(call, "missing"), std::nullopt);
  g_object_unref(text);
  g_object_unref(call);
  g_object_unref(context);
}

// A body written in many pieces makes the stream grow several times; no block it leaves behind,
// nor the body taken from it once that is dropped, goes back with the secret in it.
TEST_F(PageCopies, ARawBodyIsWipedFromEveryBufferItPassedThrough) {
  const std::string secret = "sk-proj-" + std::string(48, 'Q') + "-4f7a";
  std::string body;
  for (int i = 0; i < 2000; ++i) body += secret;

  watch(secret, 0);
  {
    GOutputStream* stream = new_wiping_memory_stream();
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, body.size() - at);
      ASSERT_TRUE(
          g_output_stream_write_all(stream, body.data() + at, n, nullptr, nullptr, nullptr));
    }
    ASSERT_TRUE(g_output_stream_close(stream, nullptr, nullptr));
    auto* memory = G_MEMORY_OUTPUT_STREAM(stream);
    const auto* data = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(memory));
    desktop::RawBody raw({data, data + g_memory_output_stream_get_data_size(memory)}, {});
    g_object_unref(stream);
    EXPECT_TRUE(std::ranges::equal(raw.bytes, body, {}, {},
                                   [](char c) { return static_cast<std::uint8_t>(c); }));
    desktop::RawBody moved = std::move(raw);
  }
  g_armed = false;

  EXPECT_GE(g_freed.load(), 3);
  EXPECT_EQ(g_freed_with_needle.load(), 0);
}

// The text of a JSON call taken over by a move leaves no copy behind in the object it came from:
// a short text lives inside that object (here on the heap), a long one in a block of its own.
TEST_F(PageCopies, ACallsTextLeavesNoCopyWhenMovedAndDropped) {
  for (const std::string& secret : {std::string("pw-4f7a"), "sk-" + std::string(60, 'K')}) {
    SCOPED_TRACE(secret.size());
    auto args = std::make_unique<desktop::JsonArgs>(secret);
    watch(secret, 0);
    {
      desktop::JsonArgs moved = std::move(*args);
      args.reset();
      EXPECT_EQ(moved.text, secret);
    }
    g_armed = false;
    EXPECT_GE(g_freed.load(), 1);
    EXPECT_EQ(g_freed_with_needle.load(), 0);
  }
}

}  // namespace
}  // namespace pelnix::shell
