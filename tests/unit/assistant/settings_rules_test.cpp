/*
 * Checks the rules for a user's AI assistants: which base addresses, model ids, mention names and
 * keys are accepted, how keys are sealed, and how the list is saved and read back. The first tests
 * run tables of input against expected results and need no files. Those on AssistantChanges get
 * temporary folders and an environment of their own from WithKeyFile. Some cases hold more than
 * one fault, to fix which message wins.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/providers.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/random.hpp"

namespace pelnix::assistant {
namespace {

namespace fs = std::filesystem;
using records::AiProvider;
using records::StoredAssistant;

// Puts success and failure into one string; the prefix keeps an address from being taken for an
// error text.
std::string message_of(const Result<std::string>& r) {
  return r ? "ok: " + *r : r.error().message();
}

TEST(AssistantRules, BaseAddresses) {
  struct Case {
    std::optional<std::string> custom;
    std::string expected;  // the normalised address, or the failure text
  };
  const std::string plain =
      "Enter an HTTPS API base URL without credentials, query parameters or a fragment";
  // Absent, empty and blank input, a no-break space included, all choose the provider's default.
  // Accepted addresses are normalised: lower-case host, port 443 dropped, spaces encoded and a
  // closing slash added. Even an empty query or fragment is refused. The long address has 24 +
  // 2030 = 2054 bytes, over the 2048 allowed.
  const Case cases[] = {
      {std::nullopt, "ok: https://api.deepseek.com/"},
      {"", "ok: https://api.deepseek.com/"},
      {" \t\u00a0", "ok: https://api.deepseek.com/"},
      {"  https://LLM.Example.NET/v1  ", "ok: https://llm.example.net/v1/"},
      {"https://llm.example.net:443/a/b/", "ok: https://llm.example.net/a/b/"},
      {"https://llm.example.net:8443", "ok: https://llm.example.net:8443/"},
      {"https://llm.example.net/a b", "ok: https://llm.example.net/a%20b/"},
      {"http://llm.example.net/v1/", plain},
      {"https://me@llm.example.net/", plain},
      {"https://:secret@llm.example.net/", plain},
      {"https://llm.example.net/?", plain},
      {"https://llm.example.net/#", plain},
      {"https://llm.example.net/?q=1", plain},
      {"https://llm.example.net/" + std::string(2030, 'a'), plain},
      {"file:///etc/", plain},
      {"llm.example.net", "Enter a valid HTTPS API base URL"},
      {"https://", "Enter a valid HTTPS API base URL"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> custom;
    // Left unset for an absent address, which is a case of its own beside the empty string.
    if (c.custom) custom = *c.custom;
    EXPECT_EQ(message_of(validate_ai_base_url(AiProvider::DeepSeek, custom)), c.expected)
        << c.custom.value_or("(none)");
  }
  EXPECT_EQ(*validate_ai_base_url(AiProvider::OpenAi, std::nullopt), "https://api.openai.com/v1/");
  EXPECT_EQ(*validate_ai_base_url(AiProvider::Grok, std::nullopt), "https://api.x.ai/v1/");
}

// What the save stores is the normalised form, and every later use (a send, a test or a save
// with the stored key) validates that form again: it must be accepted there unchanged, within
// the same 2048 bytes, whatever was typed.
TEST(AssistantRules, EveryStoredBaseAddressValidatesUnchanged) {
  const std::string plain =
      "Enter an HTTPS API base URL without credentials, query parameters or a fragment";
  const std::string host = "https://llm.example.net/";  // 24 bytes
  const std::string e_acute = "\u00e9";                 // 2 bytes typed, 6 stored ("%C3%A9")
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string typed;
    std::size_t stored_bytes;  // 0: refused with the longer text
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443/" + repeat(e_acute, 400), 0},  // 823 typed, 2424 stored
      {host + repeat(e_acute, 300) + std::string(223, 'a'), 2048},
      {host + repeat(e_acute, 300) + std::string(224, 'a'), 0},
      {host + std::string(2023, 'a'), 2048},  // 2047 typed, the "/" added
      {host + std::string(2024, 'a'), 0},     // 2048 typed, 2049 with the "/"
      {host + std::string(2023, 'a') + "/", 2048},
      {host + std::string(2000, 'a') + " \"<>`{}", 2000 + 24 + 21 + 1},  // each encoded to 3
      {"https://b\u00fccher.example/v1", 33},                            // the host in punycode
      {"https://b\u00fccher.example/" + std::string(2020, 'a'), 0},      // 2044 typed, 2051 stored
      {"https://LLM.Example.NET:443/./a/../v1", 27},
      {"https:\\\\llm.example.net\\v1", 27},
      {"https://llm.exa\tmple.net/v\n1", 27},
      {"https://0x7f.1:8443/v1", 26},
      {"https://[0:0::1]/", 14},
      {"https://llm.example.net/%c3%a9%zz/", 34},
      {"  https://llm.example.net  ", 24},
  };
  for (const auto& c : cases) {
    // Shortened for the failure message, as some addresses run to 2 kB.
    const std::string what = c.typed.substr(0, 40) + "... (" + std::to_string(c.typed.size()) + ")";
    auto saved = custom_base_url(AiProvider::OpenAi, c.typed);
    // The error is read only when the assertion fails, and then there is one.
    ASSERT_TRUE(saved.has_value() || c.stored_bytes == 0) << what << saved.error().message();
    if (c.stored_bytes == 0) {
      // Should a bad address be accepted, the comparison shows how large its stored form became.
      EXPECT_EQ(saved ? "stored in " + std::to_string((*saved)->size()) + " bytes"
                      : saved.error().message(),
                plain)
          << what;
      continue;
    }
    // The result has two levels: the outer tells whether the address was accepted, the inner
    // whether there is one to store.
    ASSERT_TRUE(saved->has_value()) << what;
    const std::string& stored_text = **saved;
    EXPECT_EQ(stored_text.size(), c.stored_bytes) << stored_text;
    // Normalising a second time must change nothing: were a stored address encoded again, %C3
    // would turn into %25C3, and the text could outgrow the limit.
    EXPECT_EQ(message_of(validate_ai_base_url(AiProvider::OpenAi, stored_text)),
              "ok: " + stored_text);
    // A save without a key and a test with the stored key both accept it as it was stored.
    const std::vector<StoredAssistant> list = {
        StoredAssistant{{AiProvider::OpenAi, "o", "m", stored_text}, {9}}};
    // The lookup compares normalised addresses, so a stored form that changed on validation would
    // no longer match its own entry, and the key would be asked for again.
    auto kept = reusable_stored_key(list, AiProvider::OpenAi, stored_text);
    EXPECT_TRUE(kept) << (kept ? "" : kept.error().message()) << " for " << stored_text;
    auto again = custom_base_url(AiProvider::OpenAi, stored_text);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, stored_text);
  }
}

TEST(AssistantRules, ResponsesAddressesAreTheSealingEntropy) {
  // Stored keys open only under these exact texts: changing one locks its users out.
  EXPECT_EQ(default_responses_url(AiProvider::OpenAi), "https://api.openai.com/v1/responses");
  // Each text is the provider's default base address with "responses" added; DeepSeek's base has
  // no v1 part.
  EXPECT_EQ(default_responses_url(AiProvider::DeepSeek), "https://api.deepseek.com/responses");
  EXPECT_EQ(default_responses_url(AiProvider::Grok), "https://api.x.ai/v1/responses");
}

TEST(AssistantRules, ModelIdsNamesAndKeys) {
  struct Case {
    std::string text;
    bool valid;
  };
  // 128 characters are the most allowed. Slash, colon, dot, underscore and hyphen may appear, so
  // ids with an organisation or a tag fit; a space or an accented letter is refused.
  const Case models[] = {{"gpt-4.1-mini", true},
                         {"org/model:tag_v1.2", true},
                         {std::string(128, 'm'), true},
                         {std::string(129, 'm'), false},
                         {"", false},
                         {"gpt 4", false},
                         {"modèle", false}};
  for (const auto& c : models) EXPECT_EQ(is_valid_model_id(c.text), c.valid) << c.text;

  const Case names[] = {
      {"helper", true},
      {"Zo\u00eb-2", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"\u00e9" + std::string(31, 'e'), true},  // characters, not bytes
      {"my_bot", true},
      {"\u0663\u2167\u00bd", true},  // Nd, Nl, No
      {"", false},
      {"two words", false},
      {"dr.who", false},
      {"\U0001F600", false},
      {"\xff", false},
  };
  for (const auto& c : names) EXPECT_EQ(is_valid_mention_name(c.text), c.valid) << c.text;

  // White space around a key is forgiven, white space inside it is not, and 512 characters are the
  // most accepted.
  const Case keys[] = {{"sk-abc", true},
                       {"  sk-abc \n", true},
                       {std::string(512, 'k'), true},
                       {std::string(513, 'k'), false},
                       {"   ", false},
                       {"sk abc", false},
                       {"sk-\u00e9", false}};
  for (const auto& c : keys) {
    auto key = check_typed_api_key(c.text);
    EXPECT_EQ(key.has_value(), c.valid) << c.text;
    // The refusal is the same text for each fault here and does not repeat the key.
    if (!key) {
      EXPECT_EQ(key.error().message(), "Enter a valid API key");
    }
  }
  // The caller gets the trimmed key, not the text as typed.
  EXPECT_EQ(check_typed_api_key("  sk-abc \n")->view(), "sk-abc");
}

// The model is fixed at "m", which the file text expected in SettingsFile spells out.
StoredAssistant stored(AiProvider provider, std::string name, std::optional<std::string> base,
                       std::vector<std::uint8_t> sealed = {1, 2, 3}) {
  return StoredAssistant{{provider, std::move(name), "m", std::move(base)}, std::move(sealed)};
}

TEST(AssistantRules, ReusableStoredKey) {
  // Each entry has a sealed byte of its own, so the result shows which one was picked. OpenAi
  // appears twice to show that the first entry decides.
  const std::vector<StoredAssistant> list = {
      stored(AiProvider::Grok, "g", std::nullopt, {1}),
      stored(AiProvider::OpenAi, "o", "https://llm.example.net/v1/", {2}),
      stored(AiProvider::OpenAi, "o2", std::nullopt, {3})};
  struct Case {
    AiProvider provider;
    std::optional<std::string> base;
    std::string expected;  // the kept key's first byte, or the failure text
  };
  // A kept key goes only with the address it was stored for. OpenAi without a base is refused
  // although the third entry would match, because the provider's first entry has another address.
  // The http case fails on the address itself, before the question of a key for it.
  const Case cases[] = {
      {AiProvider::DeepSeek, std::nullopt, "Enter an API key"},
      {AiProvider::Grok, std::nullopt, "1"},
      {AiProvider::Grok, "https://API.x.ai/v1", "1"},  // the default typed out
      {AiProvider::Grok, "https://llm.example.net/", "Enter the API key for the new base URL"},
      {AiProvider::OpenAi, "https://llm.example.net/v1", "2"},  // the first entry decides
      {AiProvider::OpenAi, std::nullopt, "Enter the API key for the new base URL"},
      {AiProvider::OpenAi, "http://llm.example.net/v1/",
       "Enter an HTTPS API base URL without credentials, query parameters or a fragment"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> base;
    if (c.base) base = *c.base;
    auto kept = reusable_stored_key(list, c.provider, base);
    EXPECT_EQ(kept ? std::to_string((*kept)->protected_key.at(0)) : kept.error().message(),
              c.expected);
  }
}

// A per-user sealing key of this test's own, in a temporary configuration folder.
class WithKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything is sealed, so the key file lands in the temporary folder and not in the
    // user's configuration.
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // No socket is expected at this address, so the tests do not reach services on the user's own
    // session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelnix-test-bus", 1);
    fs::create_directories(home_ / "config");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since a folder that may not be written cannot be emptied;
    // errors are dropped so that a failed cleanup does not fail the test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }
  // Declared before dir_, whose initialiser uses it, as members are initialised in the order of
  // declaration. The random part keeps runs side by side apart.
  fs::path home_ = fs::temp_directory_path() / ("pelnix-assistant-" + random_alphanumeric(8));
  fs::path dir_ = home_ / "profile";
};

using AssistantChanges = WithKeyFile;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(AssistantChanges, SealingKeysUnderTheProvidersEntropy) {
  // The last argument chooses the direction: true seals, false opens.
  auto sealed = protect_api_key(AiProvider::OpenAi, bytes_of("sk-secret"), true);
  ASSERT_TRUE(sealed) << sealed.error().describe();
  auto opened = protect_api_key(AiProvider::OpenAi, *sealed, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "sk-secret");

  std::vector<std::uint8_t> damaged = *sealed;
  // One flipped bit must be noticed: opening damaged bytes has to fail, not return a wrong key.
  damaged.back() ^= 1;
  const std::string refused = "Windows could not unlock the API key. Check the key in Settings.";
  // The provider takes part in the sealing, so bytes sealed for OpenAi do not open for DeepSeek.
  // Both faults give the same text, so a caller cannot tell them apart by it.
  EXPECT_EQ(protect_api_key(AiProvider::DeepSeek, *sealed, false).error().message(), refused);
  EXPECT_EQ(protect_api_key(AiProvider::OpenAi, damaged, false).error().message(), refused);
}

TEST_F(AssistantChanges, SaveRules) {
  // The stored name has spaces around it, so the first case also shows that names are compared
  // without them.
  std::vector<StoredAssistant> list = {stored(AiProvider::Grok, " helper ", std::nullopt, {7}),
                                       stored(AiProvider::DeepSeek, "ds", std::nullopt, {8})};
  struct Case {
    const char* what;
    AssistantChange change;
    std::string expected;  // failure text, or empty for success
  };
  const std::string name_text =
      "Use 1\u201332 letters, numbers, underscores or hyphens for the mention name";
  // Names are compared with their letter case, so Helper is free while helper is taken, and a
  // provider does not collide with its own entry. Faults are reported in the order name, model,
  // key: a bad name hides the bad model beside it, and a bad model hides the blank key.
  const Case cases[] = {
      {"a name taken by another provider",
       {AiProvider::OpenAi, "helper", "m", {}, "sk-1"},
       "That mention name is already in use"},
      {"the name in another case", {AiProvider::OpenAi, "Helper", "m", {}, "sk-1"}, ""},
      {"its own name again", {AiProvider::Grok, "helper", "m", {}, {}}, ""},
      {"a bad name before a bad model", {AiProvider::OpenAi, "a b", "m m", {}, "sk-1"}, name_text},
      {"a bad model before the key",
       {AiProvider::OpenAi, "x", "m m", {}, " "},
       "Enter the provider's model ID"},
      {"no key and no entry", {AiProvider::OpenAi, "x", "m", {}, {}}, "Enter an API key"},
      {"no key for a new base",
       {AiProvider::Grok, "g", "m", "https://llm.example.net/", {}},
       "Enter the API key for the new base URL"},
      {"a bad key", {AiProvider::OpenAi, "x", "m", {}, "sk 1"}, "Enter a valid API key"},
  };
  for (const auto& c : cases) {
    auto changed = apply_assistant_change(list, c.change);
    EXPECT_EQ(changed ? "" : changed.error().message(), c.expected) << c.what;
  }

  // Saving a provider again moves it to the end, trimmed, keeping its sealed bytes without a key.
  auto changed = apply_assistant_change(list, {AiProvider::Grok, "  grokky ", " grok-3 ", {}, {}});
  ASSERT_TRUE(changed);
  // Still two: Grok's entry was moved, not added, and the successful OpenAi case above left the
  // list itself alone.
  ASSERT_EQ(changed->size(), 2u);
  // The sealed byte 7 comes from the old entry, because the change brought no key and kept the
  // default address.
  const StoredAssistant expected{{AiProvider::Grok, "grokky", "grok-3", std::nullopt}, {7}};
  EXPECT_EQ(changed->back(), expected);
  EXPECT_EQ(changed->front().info.provider, AiProvider::DeepSeek);
}

TEST_F(AssistantChanges, SettingsFile) {
  EXPECT_TRUE(load_assistants(dir_)->empty());  // nothing stored yet

  // 0 and 255 are the ends of a byte's range, and an empty key must survive the round trip as
  // well.
  const std::vector<StoredAssistant> list = {
      stored(AiProvider::OpenAi, "o", "https://llm.example.net/v1/", {0, 255}),
      stored(AiProvider::Grok, "g", std::nullopt, {})};
  auto infos = save_assistants(dir_, list);
  ASSERT_TRUE(infos) << infos.error().describe();
  EXPECT_EQ(infos->size(), 2u);
  std::ifstream in(dir_ / kAssistantsFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole text is compared, so a renamed or reordered member shows here. Key bytes are written
  // as numbers, and an absent base address as null.
  EXPECT_EQ(
      text,
      R"([{"info":{"provider":"open_ai","name":"o","model":"m","base_url":"https://llm.example.net/v1/"},)"
      R"("protected_key":[0,255]},{"info":{"provider":"grok","name":"g","model":"m","base_url":null},)"
      R"("protected_key":[]}])");
  EXPECT_EQ(*load_assistants(dir_), list);
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), kAssistantsFile) << "a temporary file was left behind";

  // Each of these can be read as a file but not as settings: empty, cut off, an object in place of
  // a list, text after the list, an unknown provider, and 256, which no byte can hold.
  for (const char* content :
       {"", "[", "{}", "[] x",
        R"([{"info":{"provider":"mistral","name":"g","model":"m"},"protected_key":[]}])",
        R"([{"info":{"provider":"grok","name":"g","model":"m"},"protected_key":[256]}])"}) {
    // The temporary stream closes at the end of this statement, so the load below sees the full
    // content.
    std::ofstream(dir_ / kAssistantsFile, std::ios::trunc) << content;
    auto loaded = load_assistants(dir_);
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error().message(), "Could not read assistant settings") << content;
  }

  fs::remove(dir_ / kAssistantsFile);
  // A folder under the file's name lets neither a load nor a save succeed. The load says "open"
  // where damaged content gives "read", which keeps the two faults apart.
  fs::create_directory(dir_ / kAssistantsFile);
  EXPECT_EQ(load_assistants(dir_).error().message(), "Could not open assistant settings");
  EXPECT_EQ(save_assistants(dir_, list).error().message(), "Could not save assistant settings");
  // Saving does not create a missing profile folder.
  EXPECT_EQ(save_assistants(home_ / "missing", list).error().message(),
            "Could not save assistant settings");
}

// A list far larger than any real one (valid settings padded with spaces, or a sparse file of
// 8 GiB) is refused as a file that cannot be opened, after its first megabyte.
TEST_F(AssistantChanges, AnOversizedSettingsFileIsRefusedAsUnreadable) {
  const fs::path file = dir_ / kAssistantsFile;
  // Two bytes over the cap, yet valid JSON: without the cap this would load as an empty list, so
  // only the size can cause the refusal.
  std::ofstream(file) << "[]" << std::string(kSettingsFileCap, ' ');
  auto padded = load_assistants(dir_);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "Could not open assistant settings");

  // Growing the file leaves a hole that takes up almost no space where the file system supports
  // sparse files.
  fs::resize_file(file, std::uintmax_t{8} << 30);
  auto sparse = load_assistants(dir_);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message(), "Could not open assistant settings");
}

// A FIFO in the file's place is refused at once. Its writer waits for a reader and then sends
// valid settings, so a reader that opens it and reads along gets them: the fault shows as a
// success, not as a test that hangs.
TEST_F(AssistantChanges, APipeInPlaceOfTheFileIsRefused) {
  const fs::path pipe = dir_ / kAssistantsFile;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A refused pipe can leave the writer without a reader, and the default action of SIGPIPE would
  // end the whole test process.
  const auto sigpipe = std::signal(SIGPIPE, SIG_IGN);  // the reader may be gone before the write
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until someone opens it for reading, which is why this
    // needs a thread.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "[]", 2);
    ::close(fd);
  });

  auto loaded = load_assistants(dir_);

  // A writer still waiting for its reader is let go.
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Joined while the reader is open: a writer still blocked in its own open would otherwise wait
  // for ever. O_NONBLOCK lets the reader's open return without waiting for a writer.
  writer.join();
  ::close(reader);
  // The checks wait until after the join and this reset, because a failed ASSERT leaves the
  // function at once, and destroying a std::thread that is still joinable ends the process.
  std::signal(SIGPIPE, sigpipe);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Could not open assistant settings");
}

}  // namespace
}  // namespace pelnix::assistant
