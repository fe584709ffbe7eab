// Test builds only: test_memory_copies, which says where a run of bytes lies in this process's
// memory, so that a test driving the real window or the headless driver sees what a sign-out or a
// request leaves behind (core/util/own_memory.hpp).

#include "core/json/command.hpp"
#include "core/util/own_memory.hpp"
#include "desktop/commands/commands.hpp"

namespace pelnix::desktop {

namespace {

// {"hex": "<the bytes, hex-encoded>"} -> every place, as "0x<address> <its mapping>" (and the
// thread whose stack it is, where one is known).
Result<std::string> test_memory_copies(CommandEnv& env) {
  auto hex = PELNIX_TRY(json::take_arg<std::string>(env.args, "hex"));
  auto found = PELNIX_TRY(find_in_own_memory(hex));
  std::vector<std::string> places;
  places.reserve(found.size());
  for (const MemoryCopy& copy : found) places.push_back(describe(copy));
  return json::encode_reply(places);
}

constexpr CommandSpec kCommands[] = {
    {"test_memory_copies", test_memory_copies, nullptr},
};

}  // namespace

void add_seam_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
