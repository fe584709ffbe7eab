/*
 * Checks how records and enums are read from three sources and written back as JSON. The sources
 * are text, read directly with positions in the faults; a page value, parsed first and then
 * converted; and buffered content, which keeps repeated members. A case names one of the helpers
 * in_text, in_page or in_buffer, and run() compares the string it returns with the expected one.
 * The same input can be accepted or worded differently by source, so the choice of helper is part
 * of what a case checks.
 */
#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/unit/json/sample_records.hpp"

namespace pelnix::json {
namespace {

using namespace pelnix::sample;

// This is the spelling the writer produces, so an expected record can reuse the id exactly as it
// stands in the input.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// What a read gives: "ok " and the record written back, or the fault's text. Positions keep
// their line; the column is left out except where it is pinned (column 0 of an empty text).
std::string outcome_text(const Error& e) {
  // A message without a position passes through unchanged, so a case can still tell whether a line
  // was reported.
  static const std::regex column(" column [1-9][0-9]*$");
  return std::regex_replace(e.message(), column, "");
}

template <class T>
std::string in_text(std::string_view text) {
  auto r = parse<T>(text);
  return r ? "ok " + to_json(*r) : outcome_text(r.error());
}

template <class T>
std::string in_page(std::string_view text) {
  // The text is parsed in full before the conversion, so a syntax fault shows up as a bad fixture
  // and is not mistaken for a fault of the record.
  auto v = parse_json_value(text);
  if (!v) return "bad fixture: " + v.error().message();
  auto r = from_page_value<T>(*v);
  return r ? "ok " + to_json(*r) : r.error().message();
}

template <class T>
std::string in_buffer(std::string_view text) {
  // Buffered content keeps members in input order with repeats: read it as a tagged enum does.
  TextReader reader(text);
  // With false, read_value keeps repeated members, which lets from_buffered see and refuse a
  // duplicate. In a page value the repeat is already settled in favour of the later member.
  Value content;
  if (!reader.read_value(content, false)) return "bad fixture: " + reader.fault().text;
  auto r = from_buffered<T>(content);
  return r ? "ok " + to_json(*r) : r.error().message();
}

// The read member is one of the three helpers with its record type filled in, so a single table
// can mix types and sources.
struct Case {
  const char* what;
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

// Serves as input and as expected output, since its keys stand in the order in which the writer
// puts them.
std::string user(const char* handle = "ann") {
  return std::string(R"({"id":")") + kId + R"(","handle":")" + handle + R"("})";
}

// A mismatch does not stop the loop; the label and input in the failure message tell which case it
// was.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(c.read(c.input), c.expected) << c.what << "\n  input: " << c.input;
}

TEST(Records, ObjectForm) {
  const std::string ok_user = "ok " + user();
  run({
      {"keys in any order, unknown skipped", in_text<User>,
       std::string(R"({"handle":"ann","avatar":[1,{"x":null}],"id":")") + kId + R"("})", ok_user},
      {"missing second key", in_text<User>, std::string(R"({"id":")") + kId + R"("})",
       "missing field `handle` at line 1"},
      {"missing keys name the first", in_text<User>, "{}", "missing field `id` at line 1"},
      {"duplicate key, same value", in_text<User>,
       std::string(R"({"handle":"a","handle":"a","id":")") + kId + R"("})",
       "duplicate field `handle` at line 1"},
      {"keys compare exactly", in_text<User>, R"({"ID":"x","handle":"a"})",
       "missing field `id` at line 1"},
      {"not an object or array", in_text<User>, R"("ann")",
       R"(invalid type: string "ann", expected struct User at line 1)"},
      {"null", in_text<User>, "null", "invalid type: null, expected struct User at line 1"},
      {"line of a nested fault", in_text<Message>,
       "{\"seq\":1,\n\"sender\":{\"id\":\"" + std::string(kId) + "\",\n\"handle\":7}}",
       "invalid type: integer `7`, expected a string at line 3"},
      {"fault in a page value has no position", in_page<User>,
       std::string(R"({"handle":7,"id":")") + kId + R"("})",
       "invalid type: integer `7`, expected a string"},
      {"page value keeps the later of two", in_page<User>,
       std::string(R"({"handle":"a","handle":"b","id":")") + kId + R"("})", "ok " + user("b")},
      {"buffered content refuses a repeat", in_buffer<User>,
       std::string(R"({"handle":"a","handle":"b","id":")") + kId + R"("})",
       "duplicate field `handle`"},
  });
}

TEST(Records, OptionalDefaultedAndLeftOutKeys) {
  const std::string sender = user();
  // Absent optional keys are not written alike: text comes back as null, while ai_provider and
  // reply_to are left out. An empty text is a value and stays "". A default covers a missing key
  // but not an explicit null, so recalled refuses null where the optional keys take it. Output
  // follows field order, whatever the order of the input.
  run({
      {"only required keys", in_text<Message>, R"({"seq":1,"sender":)" + sender + "}",
       R"(ok {"seq":1,"sender":)" + sender + R"(,"text":null,"recalled":false})"},
      {"null for optional keys", in_text<Message>,
       R"({"seq":1,"sender":)" + sender + R"(,"text":null,"ai_provider":null,"reply_to":null})",
       R"(ok {"seq":1,"sender":)" + sender + R"(,"text":null,"recalled":false})"},
      {"all keys", in_text<Message>,
       R"({"reply_to":-4,"seq":1,"recalled":true,"sender":)" + sender +
           R"(,"text":"","ai_provider":"grok"})",
       R"(ok {"seq":1,"sender":)" + sender +
           R"(,"text":"","ai_provider":"grok","recalled":true,"reply_to":-4})"},
      {"a defaulted key refuses null", in_text<Message>,
       R"({"seq":1,"sender":)" + sender + R"(,"recalled":null})",
       "invalid type: null, expected a boolean at line 1"},
      {"conversation defaults", in_text<Conversation>,
       std::string(R"({"id":")") + kId + R"(","members":[]})",
       std::string(R"(ok {"id":")") + kId +
           R"(","title":null,"members":[],"preview_seq":null,"unread":0,"remarks":{}})"},
  });
}

TEST(Records, ArrayForm) {
  const std::string sender = user();
  // Elements are matched to fields by position. Defaulted fields at the end may be left off: three
  // elements are enough for a Message. Two are too few, because text has no default and must stand
  // as null here, although the object form lets its key be missing. A surplus element is worded by
  // source: text stops at the unexpected element, while the other two report the full length of 3.
  run({
      {"two elements", in_text<User>, std::string(R"([")") + kId + R"(","ann"])", "ok " + user()},
      {"too few", in_text<User>, std::string(R"([")") + kId + R"("])",
       "invalid length 1, expected struct User with 2 elements at line 1"},
      {"too few in a page value", in_page<User>, "[]",
       "invalid length 0, expected struct User with 2 elements"},
      {"one too many in text", in_text<User>, std::string(R"([")") + kId + R"(","ann",1])",
       "trailing characters at line 1"},
      {"a trailing comma in text", in_text<User>, std::string(R"([")") + kId + R"(","ann",])",
       "trailing comma at line 1"},
      {"one too many in a page value", in_page<User>, std::string(R"([")") + kId + R"(","ann",1])",
       "invalid length 3, expected fewer elements in array"},
      {"one too many in buffered content", in_buffer<User>,
       std::string(R"([")") + kId + R"(","ann",1])",
       "invalid length 3, expected 2 elements in sequence"},
      {"defaulted trailing elements may be left off", in_text<Message>, "[5," + sender + ",null]",
       R"(ok {"seq":5,"sender":)" + sender + R"(,"text":null,"recalled":false})"},
      {"an optional element without a default must stand", in_text<Message>, "[5," + sender + "]",
       "invalid length 2, expected struct Message with 6 elements at line 1"},
      {"conversation in array form", in_text<Conversation>,
       std::string(R"([")") + kId + R"(",null,[]])",
       std::string(R"(ok {"id":")") + kId +
           R"(","title":null,"members":[],"preview_seq":null,"unread":0,"remarks":{}})"},
  });
}

TEST(Records, UnitEnums) {
  // The kind is pasted in as raw JSON, so the caller supplies the quotes for a string and can pass
  // an object or null instead.
  auto kind_of = [](std::string kind) {
    return std::string(R"({"id":")") + kId + R"(","name":"n","kind":)" + kind +
           R"(,"size":1,"sha256":""})";
  };
  // The accepted spellings come back as the plain string form, so they share this expected text.
  const std::string folder = "ok " + kind_of(R"("folder")");
  // A variant is a string or an object with one key whose value is null. An empty object in place
  // of that null is refused in text and in a page value but accepted in buffered content. In text
  // a second member fails as a syntax fault; a page value reports that it wants a single key. Two
  // variants are listed as "a or b", three as "one of a, b, c".
  run({
      {"string", in_text<Attachment>, kind_of(R"("folder")"), folder},
      {"one-key object with null", in_text<Attachment>, kind_of(R"({"folder":null})"), folder},
      {"one-key object with an empty object in text", in_text<Attachment>,
       kind_of(R"({"folder":{}})"), "invalid type: map, expected unit at line 1"},
      {"one-key object with an empty object in buffered content", in_buffer<Attachment>,
       kind_of(R"({"folder":{}})"), folder},
      {"one-key object with 1", in_text<Attachment>, kind_of(R"({"folder":1})"),
       "invalid type: integer `1`, expected unit at line 1"},
      {"empty object in text", in_text<Attachment>, kind_of("{}"), "expected value at line 1"},
      {"second member in text", in_text<Attachment>, kind_of(R"({"file":null,"folder":null})"),
       "expected value at line 1"},
      {"null in text", in_text<Attachment>, kind_of("null"), "expected value at line 1"},
      {"null in buffered content", in_buffer<Attachment>, kind_of("null"),
       "invalid type: null, expected string or map"},
      {"letter case counts", in_text<Attachment>, kind_of(R"("Folder")"),
       "unknown variant `Folder`, expected `file` or `folder` at line 1"},
      {"three variants", in_page<Provider>, R"("openai")",
       "unknown variant `openai`, expected one of `open_ai`, `deep_seek`, `grok`"},
      {"page one-key object", in_page<Provider>, R"({"grok":null})", R"(ok "grok")"},
      {"page empty object", in_page<Provider>, "{}",
       "invalid value: map, expected map with a single key"},
      {"page two keys", in_page<Provider>, R"({"grok":null,"open_ai":null})",
       "invalid value: map, expected map with a single key"},
      {"page number", in_page<Provider>, "1", "invalid type: integer `1`, expected string or map"},
      {"page one-key object with an empty object", in_page<Provider>, R"({"grok":{}})",
       "invalid type: map, expected unit"},
  });
}

TEST(Records, TaggedEnums) {
  // The tag stands first because the writer puts it there, so the same string works as input and
  // as expected output.
  const std::string direct = std::string(R"({"kind":"direct","contact_id":")") + kId + R"("})";
  // In array form the tag is the first element and is not counted: ["direct"] has length 0 and
  // ["prompt",1] has length 1. Faults about the tag carry a line when read from text, but a fault
  // inside the chosen variant does not. Unknown keys are ignored unless the variant refuses them:
  // sequences fails for recent, while limit is ignored for prompt.
  run({
      {"tag first", in_page<Request>, direct, "ok " + direct},
      {"tag last, other keys ignored", in_text<Request>,
       std::string(R"({"contact_id":")") + kId + R"(","x":[1],"kind":"direct"})", "ok " + direct},
      {"group", in_page<Request>, R"({"kind":"group","title":"t","contact_ids":[]})",
       R"(ok {"kind":"group","title":"t","contact_ids":[]})"},
      {"array form", in_page<Request>, std::string(R"(["direct",")") + kId + R"("])",
       "ok " + direct},
      {"array form too short", in_page<Request>, R"(["direct"])",
       "invalid length 0, expected struct variant Request::Direct with 1 element"},
      {"array form too long", in_page<Request>, std::string(R"(["direct",")") + kId + R"(",1])",
       "invalid length 2, expected 1 element in sequence"},
      {"array form too long in text", in_text<Request>,
       std::string(R"(["direct",")") + kId + R"(",1])",
       "invalid length 2, expected 1 element in sequence"},
      {"empty array", in_page<Request>, "[]", "missing field `kind`"},
      {"no tag", in_page<Request>, R"({"title":"t"})", "missing field `kind`"},
      {"no tag in text", in_text<Request>, R"({"title":"t"})", "missing field `kind` at line 1"},
      {"two tags in text", in_text<Request>, R"({"kind":"group","kind":"group"})",
       "duplicate field `kind` at line 1"},
      {"unknown tag", in_text<Request>, R"({"kind":"Direct"})",
       "unknown variant `Direct`, expected `direct` or `group` at line 1"},
      {"tag of another type", in_page<Request>, R"({"kind":5})",
       "invalid type: integer `5`, expected variant identifier"},
      {"not an object or array", in_page<Request>, R"("direct")",
       R"(invalid type: string "direct", expected internally tagged enum Request)"},
      {"a variant's fault in a whole text has no position", in_text<Request>, R"({"kind":"group"})",
       "missing field `title`"},
      {"a variant's repeated key", in_text<Request>, R"({"kind":"group","title":"a","title":"b"})",
       "duplicate field `title`"},
      {"field-less variant ignores keys", in_page<Scope>, R"({"kind":"prompt","limit":5})",
       R"(ok {"kind":"prompt"})"},
      {"field-less variant refuses elements", in_page<Scope>, R"(["prompt",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"refused unknown key of a variant", in_page<Scope>,
       R"({"kind":"recent","limit":5,"sequences":[]})",
       "unknown field `sequences`, expected `limit`"},
      {"usize", in_page<Scope>, R"({"kind":"recent","limit":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"usize in array form", in_page<Scope>, R"(["recent",5])",
       R"(ok {"kind":"recent","limit":5})"},
  });
}

TEST(Records, TaggedEnumFaultTakesThePlaceOfTheRecordAround) {
  // Inside a record read from text, a variant's fault is placed where that record stopped.
  EXPECT_EQ(in_text<Selection>(R"({"provider":"grok","device":[1,2,3,4],"certificate":[],)"
                               "\n\"scope\":{\"kind\":\"recent\"}}"),
            "missing field `limit` at line 2");
}

TEST(Records, UntaggedEnums) {
  // Variants are tried in order and the first that fits is taken. An object without a receipt
  // still fits the first one, giving null. When none fits, the reasons from the single attempts
  // are lost: the unknown status "x" yields the same general text as [1.5]. A syntax fault is not
  // swallowed in this way and keeps its own text and line.
  run({
      {"first variant", in_text<ReadResult>, R"({"receipt":{"seq":42,"status":"folder"}})",
       R"(ok {"receipt":{"seq":42,"status":"folder"}})"},
      {"receipt in array form", in_text<ReadResult>, R"({"receipt":[42,"file"]})",
       R"(ok {"receipt":{"seq":42,"status":"file"}})"},
      {"no receipt", in_text<ReadResult>, R"({"other":1})", R"(ok {"receipt":null})"},
      {"second variant", in_text<ReadResult>, "[41,42]", "ok [41,42]"},
      {"no variant", in_text<ReadResult>, "[1.5]",
       "data did not match any variant of untagged enum ReadResult"},
      {"unknown status", in_text<ReadResult>, R"({"receipt":{"seq":1,"status":"x"}})",
       "data did not match any variant of untagged enum ReadResult"},
      {"syntax fault", in_text<ReadResult>, "{} {}", "trailing characters at line 1"},
  });
}

TEST(Records, FlattenedKeys) {
  // Its keys are already in written order, so it can be pasted into inputs and into the expected
  // job alike.
  const std::string attachment =
      std::string(R"({"id":")") + kId + R"(","name":"n","kind":"file","size":3,"sha256":"s"})";
  // The inner record's keys stand beside destination with no object around them. The absent error
  // is written as null, and destination comes last even when the input has it first.
  const std::string job =
      R"({"attachment":)" + attachment +
      R"(,"direction":"folder","received":1,"error":null,"destination":"/tmp/x"})";
  // Inner keys are read as buffered content is, so {"folder":{}} passes here although an
  // Attachment read from text refuses it. A missing inner key can be known only once the object
  // closes, which is why the line is 3. Repeats are refused for inner and outer keys. Array form
  // is refused, unlike for the plain records above.
  run({
      {"reads and writes flat", in_text<Job>,
       R"({"destination":"/tmp/x","received":1,"x":2,"direction":"folder","attachment":)" +
           attachment + "}",
       "ok " + job},
      {"one-key object with an empty object reads inside", in_text<Job>,
       R"({"direction":{"folder":{}},"received":1,"attachment":)" + attachment +
           R"(,"destination":"/tmp/x"})",
       "ok " + job},
      {"missing inner key, placed at the close", in_text<Job>,
       "{\"received\":1,\n\"attachment\":" + attachment + "\n}",
       "missing field `direction` at line 3"},
      {"repeated inner key", in_text<Job>, R"({"received":1,"received":2})",
       "duplicate field `received` at line 1"},
      {"repeated outer key", in_text<Job>, R"({"destination":null,"destination":null})",
       "duplicate field `destination` at line 1"},
      {"destination of another type", in_text<Job>, R"({"destination":1})",
       "invalid type: integer `1`, expected path string at line 1"},
      {"no array form", in_text<Job>, "[]",
       "invalid type: sequence, expected struct Job at line 1"},
  });
  Job bad;
  // Writing can fail as well: the byte 0xff does not occur in valid UTF-8, so this path cannot
  // become a JSON string. try_to_json returns that as an error.
  bad.destination = std::filesystem::path("/tmp/\xff");
  EXPECT_EQ(try_to_json(bad).error().message(), "path contains invalid UTF-8 characters");
}

TEST(Records, GenericValueFieldFromBufferedContentIsOrdered) {
  // Converting buffered content to a generic Value sorts the members and keeps the later of two:
  // b, a, b becomes a, b with b as 0, and the list first held by b is gone.
  TextReader reader(R"({"b":[{"z":1,"y":2,"z":3}],"a":null,"b":0})");
  Value content;
  ASSERT_TRUE(reader.read_value(content, false));
  EXPECT_EQ(to_json(*from_buffered<Value>(content)), R"({"a":null,"b":0})");
  // The same holds for objects inside a list, so the conversion has to go down through the levels.
  TextReader nested(R"([{"z":1,"y":2,"z":3}])");
  ASSERT_TRUE(nested.read_value(content, false));
  EXPECT_EQ(to_json(*from_buffered<Value>(content)), R"([{"y":2,"z":3}])");
}

TEST(Records, RefusedUnknownKeysAndByteArrays) {
  // The braces are left off so that a case can add its own members, and device and certificate are
  // absent until it does.
  const std::string base = R"("provider":"grok","scope":{"kind":"prompt"})";
  // An unknown key is refused where it stands, so x is reported in text although device and
  // certificate are missing too. The device array takes exactly four numbers; in text a fifth
  // fails because the closing bracket was due. Bytes run from 0 to 255, and a string is not taken
  // as bytes. The last case nests array forms, the scope inside the record, and comes back in
  // object form.
  run({
      {"unknown key", in_page<Selection>,
       "{" + base + R"(,"device":[1,2,3,4],"certificate":[],"x":1})",
       "unknown field `x`, expected one of `provider`, `scope`, `device`, `certificate`"},
      {"unknown key in text", in_text<Selection>, "{" + base + R"(,"x":1})",
       "unknown field `x`, expected one of `provider`, `scope`, `device`, `certificate` at line 1"},
      {"fixed array too short", in_page<Selection>,
       "{" + base + R"(,"device":[1,2,3],"certificate":[]})",
       "invalid length 3, expected an array of length 4"},
      {"fixed array too long in buffered content", in_buffer<Selection>,
       "{" + base + R"(,"device":[1,2,3,4,5],"certificate":[]})",
       "invalid length 5, expected 4 elements in sequence"},
      {"fixed array too long in text", in_text<Selection>,
       "{" + base + R"(,"device":[1,2,3,4,5],"certificate":[]})", "trailing characters at line 1"},
      {"fixed array not an array", in_page<Selection>,
       "{" + base + R"(,"device":"x","certificate":[]})",
       R"(invalid type: string "x", expected an array of length 4)"},
      {"byte 256", in_text<Selection>, "{" + base + R"(,"device":[1,2,3,4],"certificate":[256]})",
       "invalid value: integer `256`, expected u8 at line 1"},
      {"byte as a string", in_text<Selection>,
       "{" + base + R"(,"device":[1,2,3,4],"certificate":"abc"})",
       R"(invalid type: string "abc", expected a sequence at line 1)"},
      {"written back", in_page<Selection>, "[\"grok\",[\"prompt\"],[1,2,3,4],[0,255]]",
       R"(ok {"provider":"grok","scope":{"kind":"prompt"},"device":[1,2,3,4],"certificate":[0,255]})"},
  });
}

}  // namespace
}  // namespace pelnix::json
