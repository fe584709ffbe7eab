// The assistant settings commands and the provider wire, through the dispatcher against the
// stand-in chat service and the stand-in AI provider.

#include <cstdlib>
#include <fstream>

#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/provider_wire.hpp"
#include "core/assistant/providers.hpp"
#include "core/session/chat_client.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/support/fake_ai_provider.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;

const auto* const kKeyHome = ::testing::AddGlobalTestEnvironment(new PrivateKeyHome);

// One signed-in account, the stand-in provider and the profile directory.
class Assistants : public ::testing::Test {
 protected:
  // The profile path can only be asked for once the login has succeeded, because it is derived
  // from the signed-in client. A failed assertion here makes GoogleTest skip the test body but
  // still run TearDown.
  void SetUp() override {
    assistant::set_provider_test_authority(provider.authority());
    auto reg = app.call(
        "login", "{\"server\":" + json_str(service.url()) +
                     ",\"handle\":\"ada\",\"password\":\"correct horse\",\"register\":true}");
    ASSERT_TRUE(reg.ok) << reg.json;
    // The coroutine runs on the app's executor while this thread blocks on the future, so another
    // thread has to be driving that executor or the wait would not end.
    auto client =
        runtime::asio::co_spawn(app.rt().executor(), desktop::require_client(app.desktop()),
                                runtime::asio::use_future)
            .get();
    profile = client::profile_directory(**client);
  }
  // The authority is set through a free function and not on the app, so destroying the fixture
  // would not undo it for the tests that follow.
  void TearDown() override { assistant::set_provider_test_authority(""); }

  // Returns the raw text, not parsed records, so that tests can compare the stored file byte for
  // byte.
  std::string file() { return read_text(profile / "assistants.json"); }
  // An absent base or key is left out of the JSON altogether, while an empty string is sent as a
  // value. The difference matters for the key: leaving it out asks the command to keep the one
  // already stored.
  Answer save(std::string_view provider, std::string_view name, std::string_view model,
              std::optional<std::string> base, std::optional<std::string> key) {
    std::string args = "{\"provider\":" + json_str(provider) + ",\"name\":" + json_str(name) +
                       ",\"model\":" + json_str(model);
    if (base) args += ",\"baseUrl\":" + json_str(*base);
    if (key) args += ",\"key\":" + json_str(*key);
    return app.call("ai_save_assistant", args + "}");
  }
  // Follows the same rule for absent values as save: without a key the command has to fall back on
  // the one stored for that provider.
  Answer test_connection(std::string_view provider, std::optional<std::string> base,
                         std::optional<std::string> key) {
    std::string args = "{\"provider\":" + json_str(provider);
    if (base) args += ",\"baseUrl\":" + json_str(*base);
    if (key) args += ",\"key\":" + json_str(*key);
    return app.call("ai_test_connection", args + "}");
  }

  FakeService service;
  FakeAiProvider provider;
  DataDir data;
  App app{data.path};
  fs::path profile;
};

// One profile is carried through saves, a repeated save, refusals, a removal and a logout. Each
// stage expects exactly the state the previous one left, so the steps can't be reordered on their
// own.
TEST_F(Assistants, SaveListAndRemoveKeepTheFileExactAndTheKeySealed) {
  auto none = app.call("ai_assistants");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "[]");
  auto removed = app.call("ai_remove_assistant", R"({"provider":"grok"})");
  EXPECT_EQ(removed.json, "[]");
  EXPECT_EQ(file(), "[]");  // a removal writes the file even when nothing was there

  // The spaces around the name, model and key are trimmed: the answer shows "helper", and the key
  // opened further down is "sk-open-secret-1" without its blanks. An empty base URL is stored as
  // null.
  auto saved = save("open_ai", " helper ", " gpt-4.1-mini ", "", "  sk-open-secret-1 ");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json,
            R"([{"provider":"open_ai","name":"helper","model":"gpt-4.1-mini","base_url":null}])");
  saved = save("grok", "g", "grok-3", "https://LLM.example.net/v1", "xai-secret-2");
  ASSERT_TRUE(saved.ok) << saved.json;
  saved = save("deep_seek", "ds", "deepseek-chat", std::nullopt, "ds-secret-3");
  ASSERT_TRUE(saved.ok) << saved.json;
  // Saving open_ai again without a key keeps its sealed bytes and moves it to the end.
  auto before = assistant::load_assistants(profile).value();
  // Going from a null base to this explicit URL needs no new key, so the two count as the same
  // address for open_ai. The refusals below show the opposite case, where a changed address
  // without a key is turned down.
  saved = save("open_ai", "helper", "gpt-4o", "https://api.openai.com/v1/", std::nullopt);
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(
      saved.json,
      R"([{"provider":"grok","name":"g","model":"grok-3","base_url":"https://llm.example.net/v1/"},)"
      R"({"provider":"deep_seek","name":"ds","model":"deepseek-chat","base_url":null},)"
      R"({"provider":"open_ai","name":"helper","model":"gpt-4o","base_url":"https://api.openai.com/v1/"}])");
  EXPECT_EQ(app.call("ai_assistants").json, saved.json);

  auto list = assistant::load_assistants(profile).value();
  ASSERT_EQ(list.size(), 3u);
  // open_ai was saved first, so it is entry 0 of the earlier list and entry 2 now. Equal bytes
  // show that the sealed key was carried over and not sealed again.
  EXPECT_EQ(list[2].protected_key, before[0].protected_key);
  const std::string text = file();
  EXPECT_EQ(text, records::stored_assistant_list_to_json(list));
  EXPECT_TRUE(text.starts_with(
      R"([{"info":{"provider":"grok","name":"g","model":"grok-3","base_url":"https://llm.example.net/v1/"},"protected_key":[)"));
  // Listed in the order of the stored file after the repeated save, because the loop uses one
  // index for both this table and the list.
  const std::pair<records::AiProvider, std::string> keys[] = {
      {records::AiProvider::Grok, "xai-secret-2"},
      {records::AiProvider::DeepSeek, "ds-secret-3"},
      {records::AiProvider::OpenAi, "sk-open-secret-1"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text.find(keys[i].second), std::string::npos);
    // Passing false opens the sealed bytes and gives back the plain key, which must match the
    // trimmed text that was typed.
    auto opened = assistant::protect_api_key(keys[i].first, list[i].protected_key, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), keys[i].second);
    // Sealed under one provider's entropy, refused under the next one's.
    auto other = static_cast<records::AiProvider>((static_cast<int>(keys[i].first) + 1) % 3);
    EXPECT_FALSE(assistant::protect_api_key(other, list[i].protected_key, false));
  }

  // An empty text means that only the failure itself is checked, not its wording.
  struct Refusal {
    Answer answer;
    std::string text;
  };
  // The calls run here, in order, while the array is being built; the loop only inspects their
  // answers. In turn they use a name that deep_seek holds, drop grok's custom address without
  // giving a key, use plain HTTP, put a space in the name and name a provider that is not
  // accepted.
  const Refusal refusals[] = {
      {save("grok", "ds", "grok-3", std::nullopt, "k"), "That mention name is already in use"},
      {save("grok", "g", "grok-3", std::nullopt, std::nullopt),
       "Enter the API key for the new base URL"},
      {save("grok", "g", "grok-3", "http://llm.example.net/v1/", "k"),
       "Enter an HTTPS API base URL without credentials, query parameters or a fragment"},
      {save("grok", "g g", "grok-3", std::nullopt, "k"),
       "Use 1\u201332 letters, numbers, underscores or hyphens for the mention name"},
      {app.call("ai_save_assistant", R"({"provider":"mistral","name":"m","model":"m","key":"k"})"),
       ""},
  };
  for (const auto& r : refusals) {
    EXPECT_FALSE(r.answer.ok) << r.answer.json;
    if (!r.text.empty()) {
      EXPECT_EQ(r.answer.message(), r.text);
    }
    EXPECT_FALSE(r.answer.expired());
  }
  EXPECT_EQ(file(), text);  // a failed save leaves the settings as they were

  auto after = app.call("ai_remove_assistant", R"({"provider":"deep_seek"})");
  EXPECT_EQ(
      after.json,
      R"([{"provider":"grok","name":"g","model":"grok-3","base_url":"https://llm.example.net/v1/"},)"
      R"({"provider":"open_ai","name":"helper","model":"gpt-4o","base_url":"https://api.openai.com/v1/"}])");

  // The settings are reached through the session, so the command that has just listed assistants
  // answers with the sign-in message after a logout.
  ASSERT_TRUE(app.call("logout").ok);
  EXPECT_EQ(app.call("ai_assistants").message(), "Sign in to continue");
}

// The JSON breaks off inside the protected_key array. Saving and removing both rewrite the list,
// so they have to stop when loading fails; otherwise they would replace keys that might still be
// recovered from the file.
TEST_F(Assistants, AnUnreadableFileLocksTheCommandsOutAndStaysUntouched) {
  const std::string damaged =
      R"([{"info":{"provider":"open_ai","name":"a","model":"m"},"protected_key":[1,2)";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first command reads it.
  std::ofstream(profile / "assistants.json") << damaged;
  const Answer answers[] = {app.call("ai_assistants"),
                            save("grok", "g", "grok-3", std::nullopt, "key"),
                            app.call("ai_remove_assistant", R"({"provider":"open_ai"})"),
                            test_connection("open_ai", std::nullopt, std::nullopt)};
  for (const auto& a : answers) {
    EXPECT_FALSE(a.ok) << a.json;
    EXPECT_EQ(a.message(), "Could not read assistant settings");
  }
  EXPECT_EQ(file(), damaged);
}

// The private-invitation window has no AI view: its call is refused by label and the main
// window's view and draft stay as they were.
TEST_F(Assistants, TheAiViewOpensOnlyFromTheMainWindow) {
  const std::string view = Uuid::new_v4().to_string(), draft = Uuid::new_v4().to_string();
  const std::string chat = Uuid::new_v4().to_string();
  const std::string open =
      "{\"view\":" + json_str(view) + ",\"conversation\":" + json_str(chat) + "}";
  const std::string ids = "{\"view\":" + json_str(view) + ",\"draft\":" + json_str(draft) + "}";
  ASSERT_TRUE(app.call("ai_open_view", open).ok);
  ASSERT_TRUE(app.call("ai_begin", ids).ok);

  const std::string other = Uuid::new_v4().to_string();
  auto refused = app.call(
      "ai_open_view", "{\"view\":" + json_str(other) + ",\"conversation\":" + json_str(chat) + "}",
      "private-invitation");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.expired());
  EXPECT_EQ(refused.message(), "AI is only available in normal chats");
  // Repeating the id of the view that is already open makes no difference: the window label alone
  // decides the refusal.
  EXPECT_EQ(app.call("ai_open_view", open, "private-invitation").message(),
            "AI is only available in normal chats");

  // Looks at the state itself and not at an answer. Both ids must still be those set before the
  // two refused calls, which shows that neither call replaced the view or dropped its draft.
  auto state = app.desktop().ai_state.lock();
  ASSERT_TRUE(state->view.has_value());
  EXPECT_EQ(state->view->id.to_string(), view);
  ASSERT_TRUE(state->view->draft.has_value());
  EXPECT_EQ(state->view->draft->id.to_string(), draft);
}

TEST_F(Assistants, ConnectionTestAnswers) {
  const std::string base = provider.url() + "v1";
  // One list that is bigger than the cap once padded, one that fills it exactly.
  const std::string list = R"({"object":"list","data":[{"id":"m-1"}]})";
  // Each case scripts one provider answer and gives the single string expected back, either "ok: "
  // followed by the JSON or the bare error message.
  struct Case {
    const char* what;
    std::string script;  // empty: the stand-in's own answer
    std::string expected;
  };
  // A 404, a 405 or a list without a data array still counts as a successful call, with
  // authenticated false and no models; the 404 body is not even parsed. Other refusing statuses
  // are errors, worded with the standard reason phrase, so the scripted "Slow Down" does not
  // appear. The size cap is inclusive: 524288 bytes (512 * 1024) pass and 524289 fail.
  const Case cases[] = {
      {"the provider's own list", "",
       R"(ok: {"authenticated":true,"models":["deepseek-chat","gpt-4.1-mini","grok-3"]})"},
      {"ids sorted, repeats and bad ones dropped",
       R"({"path":"models","body":{"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"id":""},{"id":5},{"object":"model"}]}})",
       R"(ok: {"authenticated":true,"models":["a","b"]})"},
      {"no data array", R"({"path":"models","body":{"object":"list"}})",
       R"(ok: {"authenticated":false,"models":[]})"},
      {"no model list there", R"({"path":"models","status":404,"body":"not json at all"})",
       R"(ok: {"authenticated":false,"models":[]})"},
      {"405", R"({"path":"models","status":405})", R"(ok: {"authenticated":false,"models":[]})"},
      {"a rejected key",
       R"({"path":"models","status":401,"body":{"error":{"message":"Incorrect API key"}}})",
       "The AI provider rejected the request (HTTP 401 Unauthorized)"},
      {"a redirect is not followed",
       R"({"path":"models","status":302,"headers":{"Location":"https://127.0.0.1:1/v1/models"}})",
       "The AI provider rejected the request (HTTP 302 Found)"},
      {"too many requests", R"({"path":"models","status":429,"reason":"Slow Down"})",
       "The AI provider rejected the request (HTTP 429 Too Many Requests)"},
      {"a body of exactly the cap", R"({"path":"models","body":)" + list + R"(,"pad_to":524288})",
       R"(ok: {"authenticated":true,"models":["m-1"]})"},
      {"one byte more", R"({"path":"models","body":)" + list + R"(,"pad_to":524289})",
       "The AI provider response was too large"},
      {"a cut body",
       R"({"path":"models","body":)" + list + R"(,"pad_to":100000,"cut_after":40000})",
       "The AI provider response was interrupted"},
      {"not JSON", R"({"path":"models","body":"<html></html>"})",
       "Invalid model list. Enter a model ID manually."},
  };
  for (const auto& c : cases) {
    // Clears the previous case's script and request log; without this the count of exactly one
    // request would fail from the second case on.
    provider.reset();
    if (!c.script.empty()) provider.script(c.script);
    // The typed key has blanks around it, and the authorization header checked below must carry it
    // without them.
    auto a = test_connection("open_ai", base, " sk-typed ");
    EXPECT_EQ(a.ok ? "ok: " + a.json : a.message(), c.expected) << c.what;
    EXPECT_FALSE(a.expired()) << c.what;
    auto log = provider.requests();
    ASSERT_EQ(log.size(), 1u) << c.what;  // nothing retried, no redirect followed
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/v1/models");
    EXPECT_EQ(log[0].header("authorization"), "Bearer sk-typed");
  }
  // A provider's 401 never signs the person out.
  EXPECT_TRUE(app.call("ai_assistants").ok);

  // A stored key goes only to the address it was saved for.
  ASSERT_TRUE(save("deep_seek", "ds", "deepseek-chat", base, "ds-stored").ok);
  provider.reset();
  // The assistant was saved with a base that has no closing slash, yet the stored key is still
  // used, so addresses are compared in normal form.
  auto stored = test_connection("deep_seek", base + "/", std::nullopt);
  EXPECT_TRUE(stored.ok) << stored.json;
  auto elsewhere = test_connection("deep_seek", provider.url(), std::nullopt);
  EXPECT_EQ(elsewhere.message(), "Enter the API key for the new base URL");
  auto log = provider.requests();
  // Two connection tests ran but only one request arrived: the one for the other address was
  // refused before the stored key could leave the app.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer ds-stored");

  // No grok assistant is saved here, so there is no stored key to fall back on. A missing key and
  // a blank one get different messages.
  EXPECT_EQ(test_connection("grok", base, std::nullopt).message(), "Enter an API key");
  EXPECT_EQ(test_connection("grok", base, "   ").message(), "Enter a valid API key");
  EXPECT_EQ(test_connection("grok", "https://127.0.0.1:1/", "k").message(),
            "Could not reach the AI provider");
}

// The "responses" call that sending uses, straight on the wire layer.
TEST_F(Assistants, ResponsesRequestsAndAnswers) {
  const std::string base = provider.url() + "v1/";
  // Runs one request to its end and returns its result. The key is a local of this lambda, and
  // get() blocks until the coroutine has finished, so the key outlives the request that uses it.
  auto ask = [&](records::AiProvider which, std::string model, std::string context) {
    SecretString key("sk-ask");
    return runtime::asio::co_spawn(
               app.rt().executor(),
               assistant::ask_provider(app.rt().executor(), which, base, std::move(model), key,
                                       std::move(context)),
               runtime::asio::use_future)
        .get();
  };
  // The text holds escaped quotes and a newline, so a mistake in nesting this JSON inside the
  // request body would show up in the comparison of bodies.
  const std::string context =
      R"({"prompt":"Say hi","messages":[{"sender":"bo","text":"\"hi\"\n"}],"files":[]})";
  for (auto which :
       {records::AiProvider::OpenAi, records::AiProvider::DeepSeek, records::AiProvider::Grok}) {
    provider.reset();
    auto answer = ask(which, "model-x", context);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, "Answer from model-x: Say hi");
    auto log = provider.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/responses");
    EXPECT_EQ(log[0].header("authorization"), "Bearer sk-ask");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].body, assistant::build_ai_request_body(which, "model-x", context));
  }

  const std::string message =
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"fine"}]})";
  const std::string padded = R"({"output":[)" + message + "]}";
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  };
  // A tool call fails the whole answer even when a usable message comes before it. A refusal's
  // text is returned as an ordinary answer, while output made only of blanks counts as none. The
  // size limit is the same inclusive 524288 bytes as for the model list.
  const Case cases[] = {
      {"a tool call after a message",
       R"({"body":{"output":[)" + message +
           R"(,{"type":"function_call","name":"run","arguments":"{}"}]}})",
       "The AI provider returned an unsupported action"},
      {"a refusal only",
       R"({"body":{"output":[{"type":"message","role":"assistant","content":[{"type":"refusal","refusal":"No."}]}]}})",
       "ok: No."},
      {"blank output",
       R"({"body":{"output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"  "}]}]}})",
       "The AI provider returned no answer. Try a shorter prompt or a different model."},
      {"401", R"({"status":401,"body":{"error":{"message":"bad key"}}})",
       "The AI provider rejected the request (HTTP 401 Unauthorized)"},
      {"302", R"({"status":302,"headers":{"Location":"/elsewhere"}})",
       "The AI provider rejected the request (HTTP 302 Found)"},
      {"429", R"({"status":429})",
       "The AI provider rejected the request (HTTP 429 Too Many Requests)"},
      {"exactly the cap", R"({"body":)" + padded + R"(,"pad_to":524288})", "ok: fine"},
      {"one byte over", R"({"body":)" + padded + R"(,"pad_to":524289})",
       "The AI provider response was too large"},
      {"cut short", R"({"body":)" + padded + R"(,"pad_to":200000,"cut_after":70000})",
       "The AI provider response was interrupted"},
      {"not JSON", R"({"body":"Internal error"})", "Invalid AI provider response"},
  };
  for (const auto& c : cases) {
    provider.reset();
    provider.script(c.script);
    auto answer = ask(records::AiProvider::OpenAi, "m", context);
    EXPECT_EQ(answer ? "ok: " + *answer : answer.error().message(), c.expected) << c.what;
    // Even a 401 from the provider must not surface as the chat client's own error type, so
    // callers can tell a rejected provider key from a rejected chat session.
    if (!answer) {
      EXPECT_EQ(answer.error().find<client::ApiError>(), nullptr) << c.what;
    }
    // One request per case means that the redirect, the 429 and the interrupted body were each
    // reported at once and not followed or tried again.
    EXPECT_EQ(provider.requests().size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace pelnix::testing
