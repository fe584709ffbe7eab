/*
 * Answers DNS questions over UDP from records that the test adds while a thread of the server's
 * own runs serve(). The zone, the known and failing names and the list of questions are shared
 * under mutex_, while stop, delay and silence are atomics. Names are brought to one lower-case
 * text form before they serve as keys, so a question finds its records whatever its letter case.
 * Destruction stops and joins the thread before the socket is closed.
 */
#include "tests/support/test_dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/lan/net/socket_addresses.hpp"

namespace pelnix::lan::testing {

namespace {

// The text must parse as a DNS name, as the result is dereferenced at once.
std::string key(const std::string& name) {
  return dns::ascii_lower(dns::Name::from_text(name)->to_text());
}

}  // namespace

TestDnsServer::TestDnsServer(SocketAddress address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto bind_to = to_sockaddr(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0)
    throw std::runtime_error("the test name server cannot bind");
  // With port 0 the system picks the port, so it is read back from the bound socket.
  socklen_t len = sizeof bind_to;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bind_to), &len);
  address.port = ntohs(bind_to.sin_port);
  address_ = address;
  // Started last, since serve() uses the socket at once.
  thread_ = std::thread([this] { serve(); });
}

TestDnsServer::~TestDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void TestDnsServer::add(const std::string& name, std::uint16_t type, dns::RecordData data,
                        std::uint32_t ttl) {
  std::lock_guard lock(mutex_);
  // Known names are kept apart from the zone: a name with only an A record, asked for AAAA, gets
  // an empty answer and not NXDOMAIN.
  names_.insert(key(name));
  zone_[{key(name), type}].push_back(
      {*dns::Name::from_text(name), type, dns::kClassIn, false, ttl, std::move(data)});
}

void TestDnsServer::add_to_answer(const std::string& name, std::uint16_t asked, std::uint16_t type,
                                  dns::RecordData data) {
  std::lock_guard lock(mutex_);
  names_.insert(key(name));
  zone_[{key(name), asked}].push_back(
      {*dns::Name::from_text(name), type, dns::kClassIn, false, 300, std::move(data)});
}

void TestDnsServer::fail_name(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Needs no record for the name, as serve() looks up failing names first.
  failing_.insert(key(name));
}

std::vector<std::pair<std::string, std::uint16_t>> TestDnsServer::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void TestDnsServer::serve() {
  std::vector<std::uint8_t> buffer(65535);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The wait ends after 50 ms at the latest, so a stop is seen even when no packet comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto query = dns::parse_message({buffer.data(), static_cast<std::size_t>(n)});
    if (!query || query->questions.size() != 1 || silent_) continue;
    const auto& q = query->questions[0];
    const std::string name = dns::ascii_lower(q.name.to_text());
    dns::Message answer;
    answer.id = query->id;
    answer.flags = dns::Message::kResponse | dns::Message::kAuthoritative | 0x0180;
    answer.questions = query->questions;
    {
      // The lock ends before the delay, so a test can add records or read the questions meanwhile.
      std::lock_guard lock(mutex_);
      questions_.emplace_back(name, q.type);
      if (failing_.contains(name)) {
        answer.flags |= 2;  // SERVFAIL
      } else if (!names_.contains(name)) {
        answer.flags |= 3;  // NXDOMAIN
      } else if (const auto it = zone_.find({name, q.type}); it != zone_.end()) {
        answer.answers = it->second;
      }
    }
    // Keep the OPT record so that the resolver reads the answer as an EDNS one.
    for (const auto& r : query->additionals)
      if (r.type == 41) answer.additionals.push_back(r);
    // Waiting in slices of 10 ms lets the destructor end a long delay early. Questions are served
    // one by one, so delays add up: two sent together at 100 ms are answered after about 100 and
    // 200 ms.
    if (delay_ms_ > 0) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
      while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto bytes = dns::write_message(answer, 4096);
    if (!bytes) continue;
    ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace pelnix::lan::testing
