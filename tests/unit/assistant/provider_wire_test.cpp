/*
 * Pins the JSON sent to the AI providers and the reading of what they send back. Request bodies
 * are compared as whole text, so key order and escaping count as well as content. For answers and
 * model lists, a result or an error is turned into one string, so successes and failures can share
 * an expected column.
 */
#include "core/assistant/provider_wire.hpp"

#include <gtest/gtest.h>

namespace pelnix::assistant {
namespace {

using records::AiProvider;

// The bytes stay owned by the string behind s, which must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ProviderWire, RequestBodies) {
  EXPECT_EQ(kSystemInstruction.size(), 180u);
  const std::string context = R"({"prompt":"Wie geht's? \"ok\"","messages":[],"files":[]})";
  // The context is JSON sent as a string inside JSON, so its quotes are escaped once more: \"ok\"
  // in the context becomes \\\"ok\\\" in the body. The text stops before the last member, the one
  // that differs between providers.
  const std::string input =
      std::string(R"({"input":[{"content":")") + std::string(kSystemInstruction) +
      R"(","role":"system"},{"content":"{\"prompt\":\"Wie geht's? \\\"ok\\\"\",)"
      R"(\"messages\":[],\"files\":[]}","role":"user"}],"max_output_tokens":4096,"model":"m-1",)";
  EXPECT_EQ(build_ai_request_body(AiProvider::OpenAi, "m-1", context), input + R"("store":false})");
  EXPECT_EQ(build_ai_request_body(AiProvider::Grok, "m-1", context), input + R"("store":false})");
  // DeepSeek gets the reasoning member where the other two get store.
  EXPECT_EQ(build_ai_request_body(AiProvider::DeepSeek, "m-1", context),
            input + R"("reasoning":{"effort":"none"}})");
  // Control characters are escaped, other characters written as UTF-8.
  EXPECT_NE(build_ai_request_body(AiProvider::OpenAi, "m", "a\nb\x01\u00e9")
                .find(R"(a\nb\u0001)"
                      "\u00e9"),
            std::string::npos);
}

TEST(ProviderWire, RejectionTexts) {
  // A redirect is worded as a rejection like the error statuses, and a code without a known phrase
  // still gets a full sentence.
  const std::pair<std::uint16_t, std::string> cases[] = {
      {401, "The AI provider rejected the request (HTTP 401 Unauthorized)"},
      {302, "The AI provider rejected the request (HTTP 302 Found)"},
      {413, "The AI provider rejected the request (HTTP 413 Payload Too Large)"},
      {418, "The AI provider rejected the request (HTTP 418 I'm a teapot)"},
      {422, "The AI provider rejected the request (HTTP 422 Unprocessable Entity)"},
      {429, "The AI provider rejected the request (HTTP 429 Too Many Requests)"},
      {599, "The AI provider rejected the request (HTTP 599 <unknown status code>)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(provider_rejection_text(status), text);
}

TEST(ProviderWire, AnswerTexts) {
  // The content array is left open; each case adds its parts and closes it.
  const std::string msg_open = R"({"type":"message","role":"assistant","content":[)";
  // Reasoning items are passed over, and text parts are joined by a line break without trimming:
  // "one" and " two " give "one\n two ". One unsupported item spoils the whole answer, even after
  // good text. Parts that hold only white space, U+3000 included, count as no answer, with a
  // longer text than a body that has no output array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"output":[{"type":"reasoning","summary":[]},)" + msg_open +
           R"({"type":"output_text","text":"one"},{"type":"output_text","text":" two "}]}]})",
       "ok: one\n two "},
      {R"({"output":[)" + msg_open +
           R"({"type":"refusal","refusal":"I can't help with that."}]}]})",
       "ok: I can't help with that."},
      {R"({"output":[)" + msg_open +
           R"({"type":"output_text","text":"a"}]},{"type":"function_call","name":"f"}]})",
       "The AI provider returned an unsupported action"},
      {R"({"output":[{"role":"assistant"}]})", "The AI provider returned an unsupported action"},
      {R"({"output":[{"type":"message","role":"user","content":[]}]})",
       "The AI provider returned an unsupported action"},
      {R"({"output":[{"type":"message","role":"assistant","content":"hi"}]})",
       "Invalid AI provider response"},
      {R"({"output":[)" + msg_open + R"({"type":"output_text","text":5}]}]})",
       "Invalid AI provider response"},
      {R"({"output":[)" + msg_open + R"({"type":"output_audio"}]}]})",
       "The AI provider returned unsupported content"},
      {R"({"output":[)" + msg_open + R"({"text":"x"}]}]})",
       "The AI provider returned unsupported content"},
      {R"({"output":[{"type":"reasoning"}]})",
       "The AI provider returned no answer. Try a shorter prompt or a different model."},
      {R"({"output":[)" + msg_open +
           R"({"type":"output_text","text":" \n"},{"type":"refusal","refusal":"\u3000"}]}]})",
       "The AI provider returned no answer. Try a shorter prompt or a different model."},
      {R"({"id":"r"})", "The AI provider returned no answer"},
      {R"([])", "The AI provider returned no answer"},
      {R"({"output":{}})", "The AI provider returned no answer"},
      {"not json", "Invalid AI provider response"},
  };
  for (const auto& [body, expected] : cases) {
    auto text = parse_ai_response(bytes_of(body));
    // The prefix keeps an answer whose text happens to equal an error message from passing as that
    // error.
    EXPECT_EQ(text ? "ok: " + *text : text.error().message(), expected) << body;
  }
}

TEST(ProviderWire, ModelLists) {
  // Ids are sorted, repeats dropped, and entries without a usable string id skipped: b, a, a, an
  // empty id, 5 and a missing id leave a,b. The flag is true when data is an array, even if
  // nothing in it is usable; other JSON gives false with no models, and text that is no JSON is an
  // error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"id":""},{"id":5},{"object":"model"}]})",
       "true a,b"},
      {R"({"data":[]})", "true "},
      {R"({"data":[{"id":"bad id"},"x"]})", "true "},
      {R"({"object":"list"})", "false "},
      {R"({"data":{}})", "false "},
      {R"([{"id":"a"}])", "false "},
      {"<html>", "Invalid model list. Enter a model ID manually."},
  };
  for (const auto& [body, expected] : cases) {
    auto test = parse_model_list(bytes_of(body));
    std::string got;
    if (test) {
      got = test->authenticated ? "true " : "false ";
      // The first model gets no comma, so an empty list ends right after the flag.
      for (std::size_t i = 0; i < test->models.size(); ++i) got += (i ? "," : "") + test->models[i];
    } else {
      got = test.error().message();
    }
    EXPECT_EQ(got, expected) << body;
  }
}

}  // namespace
}  // namespace pelnix::assistant
