/*
 * Checks that a reply runs its callback once, with the first answer it is given, and that one
 * destroyed unanswered rejects by itself. Answers collects what the callbacks receive, so a test
 * can count and compare them once the replies are gone. The lookup of a raw body's headers is
 * tested beside them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/dispatch/command_sink.hpp"

namespace pelnix::desktop {
namespace {

struct Answers {
  std::vector<std::pair<CommandReply::Outcome, std::string>> got;
  // The callback keeps a pointer to this object, which must therefore outlive the replies made
  // from it.
  CommandReply reply() {
    return CommandReply([this](CommandReply::Outcome o, std::string json) {
      got.emplace_back(o, std::move(json));
    });
  }
};

TEST(CommandReply, AnswersExactlyOnce) {
  Answers answers;
  {
    CommandReply reply = answers.reply();
    reply.resolve("\"pong\"");
    reply.reject("\"late\"");
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].first, CommandReply::Outcome::resolved);
  EXPECT_EQ(answers.got[0].second, "\"pong\"");
}

TEST(CommandReply, ALostReplyRejectsAndAMovedOneDoesNot) {
  Answers answers;
  {
    CommandReply first = answers.reply();
    CommandReply second = std::move(first);  // first no longer answers anything
    EXPECT_TRUE(first.answered());
    // The join ends the thread before got is read, so the vector needs no lock.
    std::thread([reply = std::move(second)]() mutable {
      reply.reject("{\"expired\":false,\"message\":\"x\"}");
    }).join();
  }
  { CommandReply dropped = answers.reply(); }
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0].second, "{\"expired\":false,\"message\":\"x\"}");
  EXPECT_EQ(answers.got[1].first, CommandReply::Outcome::rejected);
  EXPECT_EQ(answers.got[1].second, "\"The command ended without an answer.\"");
}

TEST(RawBody, FindsHeadersByLowerCaseName) {
  // The name is listed twice, and the lookup gives the first value.
  RawBody body{{1, 2}, {{"pelnix-profile-image", "avatar"}, {"pelnix-profile-image", "cover"}}};
  ASSERT_NE(body.header("pelnix-profile-image"), nullptr);
  EXPECT_EQ(*body.header("pelnix-profile-image"), "avatar");
  EXPECT_EQ(body.header("pelnix-conversation"), nullptr);
}

}  // namespace
}  // namespace pelnix::desktop
