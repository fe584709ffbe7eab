/*
 * Checks how private-chat frames are written and read over an in-memory link. A frame is a
 * four-byte length, most significant byte first, followed by a JSON body of 1 to 32768 bytes.
 * Tests either send a message through write_private_frame or put hand-built bytes on the dialer's
 * stream, which allows bodies the writer would not produce, and then read on the acceptor's side.
 * The link's counters show how many bytes each step wrote or left unread. Failures in the
 * transport are told apart from bad frames by looking for a StreamFailure in the error.
 */
#include "core/private_chat/frames.hpp"

#include <gtest/gtest.h>

#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

namespace asio = runtime::asio;
using test::bytes_of;
using test::run;
using testing::make_memory_link;

// Each cast keeps the low eight bits of the shifted value, so 32768 (0x8000) becomes 0, 0, 128, 0.
std::vector<std::uint8_t> length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The length counts the body alone: the 16 bytes of {"type":"leave"} give a frame of 20 bytes that
// starts 0, 0, 0, 16.
std::vector<std::uint8_t> frame_of(std::string_view body) {
  // Sized first: g++ 12 at -O3 misreads an insert into a vector built from a four-byte list.
  const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> out(prefix.size() + body.size());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return out;
}

// A pair whose acceptor reads what the test puts on the dialer's side.
struct Pipe {
  // The link must stay the first member, because the initializers of both streams take them from
  // it. It is also destroyed last.
  testing::MemoryLink link = make_memory_link({}, {});
  std::unique_ptr<SendStream> send = link.dialer->take_send();
  std::unique_ptr<RecvStream> recv = link.acceptor->take_recv();

  // The write completes before anything reads, so a test can queue several pieces and read
  // afterwards.
  void put(const std::vector<std::uint8_t>& bytes) { EXPECT_TRUE(run(send->write_all(bytes))); }
  Result<Wire> read() { return run(read_private_frame(*recv)); }
};

// The JSON around the text takes 24 bytes, so a body of 32768 holds 32744 letters. The letter
// needs no escape and adds one byte each. A size below 24 would wrap the unsigned subtraction.
records::WireSay say_of_body_size(std::size_t size) {
  constexpr std::size_t kFrame = std::string_view(R"({"type":"say","text":""})").size();
  return records::WireSay{std::string(size - kFrame, 'a')};
}

TEST(PrivateFrames, WritesTheLengthThenTheBodyInTwoWrites) {
  Pipe pipe;
  ASSERT_TRUE(run(write_private_frame(*pipe.send, records::WireLeave{})));
  EXPECT_EQ(pipe.link.dialer->writes(), (std::vector<std::size_t>{4, 16}));
  std::vector<std::uint8_t> got(20);
  ASSERT_TRUE(run(pipe.recv->read_exact(got)));
  EXPECT_EQ(got, frame_of(R"({"type":"leave"})"));
  // Writing a frame leaves the stream open, since further frames follow on it.
  EXPECT_FALSE(pipe.link.dialer->send_finished());
}

TEST(PrivateFrames, BodyLimitOnWriting) {
  Pipe pipe;
  // The limit is inclusive: 32768 passes in both directions, and one byte more is refused.
  ASSERT_TRUE(run(write_private_frame(*pipe.send, say_of_body_size(32768))));
  EXPECT_EQ(pipe.link.dialer->writes(), (std::vector<std::size_t>{4, 32768}));
  const auto read = pipe.read();
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, Wire(say_of_body_size(32768)));

  const auto refused = run(write_private_frame(*pipe.send, say_of_body_size(32769)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Private frame too large.");
  // The two writes counted are those of the accepted frame. The size is checked before the prefix
  // goes out, as a lone prefix would leave the reader waiting for a body.
  EXPECT_EQ(pipe.link.dialer->writes().size(), 2u) << "nothing of the refused frame is written";
  EXPECT_EQ(pipe.link.acceptor->unread(), 0u);
}

TEST(PrivateFrames, LengthIsCheckedBeforeAnyByteOfTheBody) {
  const std::string body(40000, ' ');
  // Zero, one above the limit, and the largest value four bytes can hold.
  for (const std::uint32_t n : {0u, 32769u, 0xFFFFFFFFu}) {
    Pipe pipe;
    auto bytes = length_prefix(n);
    bytes.insert(bytes.end(), body.begin(), body.end());
    pipe.put(bytes);
    const auto read = pipe.read();
    ASSERT_FALSE(read) << n;
    EXPECT_EQ(read.error().message(), "Invalid private frame size.") << n;
    // Only the prefix was taken. The 40000 bytes behind it exceed 32769, so a reader that went on
    // to a body of that size would show here as a smaller count.
    EXPECT_EQ(pipe.link.acceptor->unread(), body.size()) << n;
  }
  Pipe pipe;
  pipe.put(length_prefix(32768));
  std::string padded = R"({"type":"leave"})";
  // Spaces after a JSON value are allowed, so 16 bytes of message and 32752 of padding make a
  // valid body exactly at the limit.
  padded.resize(32768, ' ');
  pipe.put(bytes_of(padded));
  const auto read = pipe.read();
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, Wire(records::WireLeave{}));
}

TEST(PrivateFrames, ReadingRules) {
  // The enclosing object counts as a level: 126 arrays inside it make 127, which is accepted, and
  // 127 arrays make 128, which is refused.
  const std::string levels_127 = std::string(126, '[') + std::string(126, ']');
  const std::string levels_128 = std::string(127, '[') + std::string(127, ']');
  // Unknown members are skipped and may repeat, but a repeated known one is refused. Skipped
  // values must still be valid: 1e309 does not fit a double and fails the frame. A message may
  // also be an array of its type and then its fields, with the exact count.
  const struct {
    std::string body;
    std::string read;  // the message written back; empty: refused
  } cases[] = {
      {R"({"type":"leave","deep":)" + levels_127 + "}", R"({"type":"leave"})"},
      {R"({"type":"leave","deep":)" + levels_128 + "}", ""},
      {R"({"type":"say","text":"a","text":"a"})", ""},
      {R"({"type":"say","text":"a","other":{"x":[1,2]},"other":null})",
       R"({"type":"say","text":"a"})"},
      {R"({"type":"Say","text":"a"})", ""},
      {R"({"type":"say","type":"say","text":"a"})", ""},
      {R"({"type":5})", ""},
      {R"({"text":"a"})", ""},
      {R"({"text":"a","type":"say"})", R"({"type":"say","text":"a"})"},
      {"{}", ""},
      {"[]", ""},
      {R"(["closed",true])", R"({"type":"closed","declined":true})"},
      {R"(["leave"])", R"({"type":"leave"})"},
      {R"(["closed"])", ""},
      {R"(["closed",true,false])", ""},
      {R"(["leave",1])", ""},
      {R"({"type":"decision"})", R"({"type":"decision","approval":null})"},
      {R"({"type":"joined","participants":[]})", ""},
      {" \t\r\n{\"type\":\"leave\"} \n", R"({"type":"leave"})"},
      {R"({"type":"leave"}{"type":"leave"})", ""},
      {R"({"type":"leave"} x)", ""},
      {"\xEF\xBB\xBF{\"type\":\"leave\"}", ""},
      {R"({"type":"leave","n":1e309})", ""},
      {R"({"type":"leave","n":-1.7976931348623157e308})", R"({"type":"leave"})"},
      {"{\"type\":\"say\",\"text\":\"\xFF\"}", ""},
      {R"("leave")", ""},
      {R"({"type":"scan","room":"B1E2C3D4A5F647898ABCDEF012345678",)"
       R"("secret":"{c0ffee00-1234-4abc-8def-0123456789ab}"})",
       R"({"type":"scan","room":"b1e2c3d4-a5f6-4789-8abc-def012345678",)"
       R"("secret":"c0ffee00-1234-4abc-8def-0123456789ab"})"},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.put(frame_of(c.body));
    const auto read = pipe.read();
    // This holds for refused bodies too, so the stream then stands at the start of the next frame.
    EXPECT_EQ(pipe.link.acceptor->unread(), 0u) << "the frame is consumed whole: " << c.body;
    if (c.read.empty()) {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().message(), "Invalid private frame.") << c.body;
      EXPECT_GT(read.error().chain().size(), 1u) << "the reader's cause is kept: " << c.body;
    } else {
      ASSERT_TRUE(read) << c.body << ": " << read.error().describe();
      // Comparing the rewritten JSON also checks the normal form, such as UUIDs in small letters
      // with hyphens whatever form they arrived in.
      EXPECT_EQ(records::wire_to_json(*read), c.read) << c.body;
    }
  }
}

TEST(PrivateFrames, TextEscapesRoundTrip) {
  Pipe pipe;
  const std::string text = "a\"b\nc\td\\e/\x7F\x01\u00e9";
  ASSERT_TRUE(run(write_private_frame(*pipe.send, records::WireSay{text})));
  std::vector<std::uint8_t> frame(4 + pipe.link.dialer->writes()[1]);
  ASSERT_TRUE(run(pipe.recv->read_exact(frame)));
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()),
            "{\"type\":\"say\",\"text\":\"a\\\"b\\nc\\td\\\\e/\x7F\\u0001\u00e9\"}");
  // The raw read above consumed the frame, so the same bytes are sent again for the frame reader.
  pipe.put(frame);
  EXPECT_EQ(*pipe.read(), Wire(records::WireSay{text}));
}

TEST(PrivateFrames, AFrameSplitIntoSingleBytesIsReadWhole) {
  auto link = make_memory_link({}, {});
  auto send = link.dialer->take_send();
  auto recv = link.acceptor->take_recv();
  link.dialer->set_write_chunk(1);
  const records::WireMessage message{records::User{Uuid::new_v4(), "ada"}, "hello there"};
  // Reader and writer share one context so that the reader can wait in the middle of a frame while
  // the writer goes on.
  asio::io_context io;
  auto read = asio::co_spawn(io, read_private_frame(*recv), asio::use_future);
  auto wrote = asio::co_spawn(io, write_private_frame(*send, message), asio::use_future);
  io.run();
  ASSERT_TRUE(wrote.get());
  const auto got = read.get();
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(*got, Wire(message));
}

TEST(PrivateFrames, TheEndOfTheStreamFailsTheRead) {
  const auto ended_after = [](std::vector<std::uint8_t> bytes, bool reset) {
    Pipe pipe;
    if (!bytes.empty()) pipe.put(bytes);
    if (reset) {
      pipe.link.dialer->reset_send(7);
    } else {
      EXPECT_TRUE(pipe.send->finish());
    }
    return pipe.read();
  };
  auto whole = frame_of(R"({"type":"leave"})");
  struct Case {
    std::string title;
    std::vector<std::uint8_t> bytes;
    bool reset;
    StreamFailure::Kind kind;
    // Counts the bytes of the piece being read, the length or the body, not of the frame: nine
    // bytes sent are four of length and five of body, giving 5. A reset reports 0 although three
    // bytes were sent before it.
    std::size_t received;
  } cases[] = {
      {"nothing", {}, false, StreamFailure::Kind::Finished, 0},
      {"two bytes of a length", {0, 0}, false, StreamFailure::Kind::Finished, 2},
      {"a length and part of a body",
       {whole.begin(), whole.begin() + 9},
       false,
       StreamFailure::Kind::Finished,
       5},
      {"a reset", {0, 0, 0}, true, StreamFailure::Kind::Reset, 0},
  };
  for (const auto& c : cases) {
    const auto read = ended_after(c.bytes, c.reset);
    ASSERT_FALSE(read) << c.title;
    const auto* failure = read.error().find<StreamFailure>();
    ASSERT_NE(failure, nullptr) << c.title << ": " << read.error().describe();
    EXPECT_EQ(failure->kind, c.kind) << c.title;
    EXPECT_EQ(failure->received, c.received) << c.title;
  }

  Pipe pipe;
  pipe.put(whole);
  ASSERT_TRUE(pipe.send->finish());
  EXPECT_TRUE(pipe.read());
  // An end between two frames looks like an end before the first one: Finished with nothing
  // received.
  const auto after = pipe.read();
  ASSERT_FALSE(after);
  ASSERT_NE(after.error().find<StreamFailure>(), nullptr);
  EXPECT_EQ(after.error().find<StreamFailure>()->received, 0u);
}

TEST(PrivateFrames, AClosedConnectionFailsBothDirections) {
  for (const std::uint64_t code : {kCloseNormal, kCloseShutDown}) {
    Pipe pipe;
    // The helper that runs a coroutine to its end would not do here, because the close has to come
    // while the read is suspended.
    asio::io_context io;
    auto read = asio::co_spawn(io, read_private_frame(*pipe.recv), asio::use_future);
    io.run_one();  // the read is waiting now
    pipe.link.dialer->close(code);
    io.run();
    const auto failed = read.get();
    ASSERT_FALSE(failed);
    const auto* failure = failed.error().find<StreamFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, StreamFailure::Kind::ConnectionClosed);
    EXPECT_EQ(failure->code, code);
    EXPECT_EQ(pipe.link.acceptor->close_code(), code);
    // The side that closed the connection cannot write any more either.
    const auto wrote = run(write_private_frame(*pipe.send, records::WireLeave{}));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().find<StreamFailure>()->kind, StreamFailure::Kind::ConnectionClosed);
  }
}

}  // namespace
}  // namespace pelnix::private_chat
