// Fuzz target of the DNS message codec: any bytes either fail to parse or parse into a message
// that writes out and reads back to the same bytes on the second round. Built and run by
// scripts/fuzz-dns; the unit tests replay its corpus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/lan/discovery/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelnix::lan::dns;
  const auto message = parse_message({data, size});
  if (!message) return 0;
  if (message->questions.size() + message->answers.size() + message->authorities.size() +
          message->additionals.size() >
      kMaxRecords)
    std::abort();
  for (const auto* section : {&message->answers, &message->authorities, &message->additionals})
    for (const auto& record : *section)
      if (record.name.wire_length() > kMaxNameWire) std::abort();
  // Our writer may compress differently from the sender, so only the second round is exact.
  const auto first = write_message(*message);
  if (!first) return 0;
  const auto again = parse_message(*first);
  if (!again) std::abort();
  const auto second = write_message(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
