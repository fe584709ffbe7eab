#pragma once

// A small name server of the tests' own, on our DNS codec: answers UDP questions from a zone
// the test fills, in the order the records were added, on a thread of its own. Names it does
// not hold get NXDOMAIN, names it holds without records of the asked type an empty answer.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lan/discovery/dns_message.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan::testing {

class TestDnsServer {
 public:
  // Bound to `address` (port 0: any free one).
  explicit TestDnsServer(SocketAddress address = SocketAddress::v4({127, 0, 0, 1}, 0));
  ~TestDnsServer();
  TestDnsServer(const TestDnsServer&) = delete;
  TestDnsServer& operator=(const TestDnsServer&) = delete;

  SocketAddress address() const { return address_; }

  void add(const std::string& name, std::uint16_t type, dns::RecordData data,
           std::uint32_t ttl = 300);
  // Adds a record to the answers for (name, type) whatever its own type: a CNAME among PTRs.
  void add_to_answer(const std::string& name, std::uint16_t asked, std::uint16_t type,
                     dns::RecordData data);
  // Answers questions for this name with SERVFAIL.
  void fail_name(const std::string& name);
  // Waits this long before every answer.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Answers nothing, or (false) again; what arrives in between is neither answered nor counted.
  void set_silent(bool silent) { silent_ = silent; }

  // The questions asked so far, as (name text in lower case, type).
  std::vector<std::pair<std::string, std::uint16_t>> questions() const;

 private:
  void serve();
  SocketAddress address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long long> delay_ms_{0};
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<dns::Record>> zone_;
  std::set<std::string> names_, failing_;
  std::vector<std::pair<std::string, std::uint16_t>> questions_;
  std::thread thread_;
};

}  // namespace pelnix::lan::testing
