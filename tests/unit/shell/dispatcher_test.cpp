#include "desktop/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace pelnix::desktop {
namespace {

// The command's at-once body answers only while `ready` says it can.
struct PollEnv : CallEnv {
  struct Context {
    const bool* ready;
  };
  PollEnv(CallEnv call, const Context& context) : CallEnv(std::move(call)), ready(*context.ready) {}
  bool ready;
};

std::optional<Result<std::string>> kept(PollEnv& env) {
  if (!env.ready) return std::nullopt;
  return std::string(R"("kept")");
}

runtime::awaitable<Result<std::string>> listed(PollEnv& env) {
  co_return std::string(env.rt.on_worker() ? R"("listed on a worker")" : R"("listed elsewhere")");
}

constexpr BasicCommandSpec<PollEnv> kPoll[] = {{"poll", nullptr, listed, kept}};

// A call answered by the at-once body is answered before the dispatcher returns, on the calling
// thread; one it declines runs the asynchronous body as a task, as a command without one does.
TEST(Dispatcher, AnAtOnceBodyAnswersOnTheCallingThreadOrLeavesTheCallToItsTask) {
  runtime::Runtime rt(1, 1);
  struct Case {
    bool ready;
    std::string answer;
    bool before_return;
  };
  for (const Case& c :
       {Case{true, R"("kept")", true}, Case{false, R"("listed on a worker")", false}}) {
    SCOPED_TRACE(c.ready);
    bool ready = c.ready;
    BasicDispatcher<PollEnv> dispatcher(rt, PollEnv::Context{&ready});
    dispatcher.add(kPoll);
    std::promise<std::string> answered;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = false;
    CommandCall call{"poll", "main", JsonArgs{"{}"}};
    CommandReply reply([&](CommandReply::Outcome, std::string json) {
      on_caller = std::this_thread::get_id() == caller;
      answered.set_value(std::move(json));
    });
    auto answer = answered.get_future();
    ASSERT_TRUE(dispatcher.invoke(call, reply));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
              c.before_return);
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(on_caller, c.before_return);
  }
}

TEST(Dispatcher, AnAtOnceBodyNeedsAnAsynchronousOne) {
  runtime::Runtime rt(1, 1);
  bool ready = true;
  BasicDispatcher<PollEnv> dispatcher(rt, PollEnv::Context{&ready});
  constexpr BasicCommandSpec<PollEnv> alone[] = {{"alone", nullptr, nullptr, kept}};
  EXPECT_THROW(dispatcher.add(alone), std::logic_error);
}

}  // namespace
}  // namespace pelnix::desktop
