#pragma once

// The unicast DNS resolver of site discovery: c-ares on a thread of its own, built from the
// system's DNS client configuration, answering one name and one type at a time with the raw
// answer read by our own codec. Each question goes out with an id of its own, drawn at random,
// so that no answer completes another question and a forger must guess it. A wait for an answer
// ends with its task's abort, and that cancels its question.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/lan/discovery/dns_message.hpp"
#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

// The cause of an answer that holds no records of the asked type, the name not existing
// (NXDOMAIN) included.
struct NoRecords {};

class DnsResolver {
 public:
  // Name servers and search list from the system's configuration (/etc/resolv.conf).
  static Result<std::shared_ptr<DnsResolver>> from_system();
  // Only these name servers; for tests.
  static Result<std::shared_ptr<DnsResolver>> with_servers(
      const std::vector<SocketAddress>& servers);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // The records of the answer section in their order (the answer may hold records of other
  // types, a CNAME say); fails with a NoRecords cause when none is of type `type`.
  runtime::awaitable<Result<std::vector<dns::Record>>> query(dns::Name name, std::uint16_t type);

  struct State;

 private:
  explicit DnsResolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelnix::lan
