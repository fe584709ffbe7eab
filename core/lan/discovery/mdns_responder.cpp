/*
 * Runs a multicast DNS engine on one thread that owns the engine, the interface list and the
 * browse sinks, while callers reach it through a mutex-guarded queue and an eventfd. Each turn of
 * the loop takes the queued requests, ticks the engine, sends what it has to say, hands its events
 * to the browses and then polls for packets or a wake-up. Group memberships are the exception:
 * confine() changes them on the caller's thread before it queues the new list. The socket, the
 * final port and the eventfd must be ready before the thread starts.
 */
#include "core/lan/discovery/mdns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "core/lan/discovery/mdns_engine.hpp"
#include "core/lan/net/socket_addresses.hpp"

namespace pelnix::lan {

namespace {

using namespace std::chrono_literals;
constexpr const char* kStopped = "The mDNS responder has stopped.";
// Room in each browse's channel; events beyond it wait in the sink's pending queue.
constexpr std::size_t kEventQueue = 64;
// Keeps a busy network from holding up requests and timers: what is left stays in the socket, and
// the next poll returns at once for it.
constexpr int kMaxReadsPerTurn = 64;

// Reads errno, so call it before anything else can change it.
std::string os_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

struct Confine {
  std::vector<MdnsInterface> interfaces;
};
struct Browse {
  std::string type;
  runtime::Sender<BrowseEvent> events;
};
struct Register {
  ServiceAnnouncement announcement;
};
struct Unregister {
  std::string name;
  runtime::Sender<bool> reply;
};
struct Prefer {
  std::vector<std::string> txt_entries;
};
struct Proven {
  std::string full_name, txt_entry;
  SocketAddress address;
};
// The last request ever queued: push() sets `stopping` under the same lock, so nothing can follow
// it.
struct Shutdown {};
using Request = std::variant<Confine, Browse, Register, Unregister, Prefer, Proven, Shutdown>;

}  // namespace

// Held by the responder and by its thread, so the descriptors close only when both have let go.
struct MdnsResponder::State {
  MdnsOptions options;
  int fd = -1;
  int wake = -1;
  std::thread thread;

  std::mutex mutex;  // guards the fields below
  std::deque<Request> requests;
  bool stopping = false;
  std::vector<std::uint32_t>
      joined;  // interfaces in the group, changed by confine() on the caller's thread

  // A negative descriptor was never opened, so a start() that fails halfway closes just what it
  // had.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  Result<void> push(Request r) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return fail(kStopped);
      if (std::holds_alternative<Shutdown>(r)) stopping = true;
      requests.push_back(std::move(r));
    }
    // Several pushes may add up to one wake-up, which is enough because the thread takes the whole
    // queue at once. The write comes after the lock is released, so the woken thread does not run
    // into it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    return {};
  }

  // --- the responder's own thread from here on ---

  struct BrowseSink {
    std::string type;
    runtime::Sender<BrowseEvent> sender;
    std::deque<BrowseEvent> pending;  // what the channel had no room for, oldest first
  };

  mdns::Engine engine{options.port};
  std::vector<MdnsInterface> interfaces;
  std::vector<BrowseSink> sinks;

  void run() {
    for (;;) {
      std::deque<Request> batch;
      {
        std::lock_guard lock(mutex);
        // Swapping keeps the lock short: requests are handled, and packets sent, without holding
        // up callers.
        batch.swap(requests);
      }
      bool done = false;
      // handle() stands left of the || so that it runs for each request, whatever `done` already
      // says.
      for (auto& r : batch) done = handle(r) || done;
      const auto now = mdns::Clock::now();
      engine.tick(now);
      flush();
      if (done) return;
      auto wait = engine.next_wakeup() - mdns::Clock::now();
      // A full channel gives no signal here when its reader makes room, so waiting events are
      // tried again after 50 ms at the latest.
      bool backlog = false;
      for (const auto& s : sinks) backlog = backlog || !s.pending.empty();
      if (backlog) wait = std::min<mdns::Clock::duration>(wait, 50ms);
      // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would spin until the time is
      // reached. A wake-up already past is negative and becomes 0; one far off is cut to 1000.
      const auto ms = std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0, 1000);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(ms)) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        // One read resets the counter to zero; without it poll would report the eventfd as ready
        // on every turn.
        [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
      }
      // This only feeds the engine; its answers and events leave with the flush of the next turn.
      if (fds[0].revents & POLLIN) read_packets();
    }
  }

  // True for the request that ends the thread.
  bool handle(Request& r) {
    const auto now = mdns::Clock::now();
    if (auto* c = std::get_if<Confine>(&r)) {
      interfaces = c->interfaces;
      engine.set_interfaces(c->interfaces, now);
    } else if (auto* b = std::get_if<Browse>(&r)) {
      engine.add_browse(b->type, now);
      // Two browses of the same type get a sink each, and both receive every event of that type.
      sinks.push_back({b->type, std::move(b->events), {}});
    } else if (auto* g = std::get_if<Register>(&r)) {
      (void)engine.add_service(g->announcement, now);  // checked by register_service already
    } else if (auto* u = std::get_if<Unregister>(&r)) {
      const bool was = engine.remove_service(u->name);
      // The goodbyes go out before the reply, so a caller that waits for the reply may rely on
      // that order.
      flush();
      (void)u->reply.try_send(was);
    } else if (auto* p = std::get_if<Prefer>(&r)) {
      engine.prefer(p->txt_entries);
    } else if (auto* v = std::get_if<Proven>(&r)) {
      engine.proven(v->full_name, v->txt_entry, v->address);
    } else {
      engine.remove_all_services();
      // Flushed before the sinks go, which gives the last events a chance to reach their channels;
      // what still finds no room is dropped.
      flush();
      sinks.clear();  // the browses' event streams end here
      return true;
    }
    return false;
  }

  void read_packets() {
    std::vector<std::uint8_t> buffer(kMdnsMaxPacket);
    for (int i = 0; i < kMaxReadsPerTurn; ++i) {
      const auto got = receive_with_info(fd, buffer, MSG_DONTWAIT);
      // Negative also when the socket is simply empty, the usual end of the loop.
      if (got.size < 0) return;
      // A cut-off message cannot be relied on, and without the packet info the interface it came
      // in on is unknown.
      if (got.flags & (MSG_TRUNC | MSG_CTRUNC) || !got.info) continue;
      const auto ifindex = static_cast<std::uint32_t>(got.info->ipi_ifindex);
      // Another interface's packet, or a source outside the allowed LAN: dropped unread.
      const bool ours = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&](const MdnsInterface& x) { return x.index == ifindex; });
      if (!ours) continue;
      const auto source = from_sockaddr(got.from);
      // An unset check refuses everyone, so a responder without one hears nothing and sends no
      // unicast.
      if (!options.source_allowed || !options.source_allowed(source)) continue;
      const auto message = dns::parse_message({buffer.data(), static_cast<std::size_t>(got.size)});
      if (!message) continue;
      engine.receive(*message, source, ifindex, mdns::Clock::now());
    }
  }

  void flush() {
    for (auto& out : engine.take_outgoing()) send(out);
    for (auto& e : engine.take_events()) {
      for (auto& sink : sinks) {
        if (dns::ascii_lower(sink.type) != dns::ascii_lower(e.service_type)) continue;
        // A later state of an instance replaces any earlier one still waiting.
        std::erase_if(sink.pending,
                      [&](const BrowseEvent& p) { return p.full_name == e.event.full_name; });
        sink.pending.push_back(e.event);
      }
    }
    // An event leaves the queue only once the channel took it, which keeps the order. A full
    // channel keeps the sink for a later flush, a closed one removes it. The two are told apart by
    // the error's text, which must stay the same as the channel's.
    std::erase_if(sinks, [](BrowseSink& sink) {
      while (!sink.pending.empty()) {
        auto sent = sink.sender.try_send(sink.pending.front());
        if (!sent) return sent.error().message() == "channel closed";
        sink.pending.pop_front();
      }
      return false;
    });
  }

  // The address an interface's multicast leaves from. Peers drop what comes from outside their
  // own subnets, and a link-local address beside a private one is rarely the one they share.
  const MdnsInterface* sender(std::uint32_t index) const {
    // An interface listed first with a 169.254 address and then with a private one gives the
    // second. The link-local one serves only when there is no other, and null means the interface
    // is not listed.
    const MdnsInterface* first = nullptr;
    for (const auto& x : interfaces) {
      if (x.index != index) continue;
      if (!(x.address[0] == 169 && x.address[1] == 254)) return &x;
      if (!first) first = &x;
    }
    return first;
  }

  void send(const mdns::Outgoing& out) {
    const MdnsInterface* it = sender(out.interface);
    if (!it) return;
    // No destination means the multicast group, which needs no check.
    if (out.destination && (!options.source_allowed || !options.source_allowed(*out.destination)))
      return;
    const auto bytes = dns::write_message(out.message, kMdnsMaxPacket);
    if (!bytes) return;
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(it->index);
    std::memcpy(&via.imr_address, it->address.data(), 4);
    // The setting belongs to the socket and the previous message may have used another interface,
    // so it is made before each send. If it fails, sending would use the wrong interface.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return;
    const sockaddr_in to = out.destination
                               ? to_sockaddr(*out.destination)
                               : to_sockaddr(SocketAddress::v4(options.group, options.port));
    ::sendto(fd, bytes->data(), bytes->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
};

Result<std::shared_ptr<MdnsResponder>> MdnsResponder::start(MdnsOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // State built its engine with the default port, before the options were moved in, so it is
  // replaced here.
  state->engine = mdns::Engine(state->options.port);
  state->engine.set_second_query_after(state->options.second_query_after);
  state->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->fd < 0) return fail(os_error("mDNS socket"));
  // IP_PKTINFO supplies the interface index read_packets() needs; without it every packet would be
  // dropped. Multicast and unicast have separate TTL options, so both are set.
  const int on = 1, ttl = 255;
  // Another responder on this machine (avahi, say) keeps port 5353 too.
  if (::setsockopt(state->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(state->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::setsockopt(state->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(state->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(state->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) != 0)
    return fail(os_error("mDNS socket options"));
  const auto bind_to =
      to_sockaddr(SocketAddress::v4(state->options.bind_address, state->options.port));
  if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return fail(os_error("mDNS socket bind"));
  // With port 0 the system picks one. It is written back because send() and local_port() read it,
  // and the new engine needs its query interval set again.
  if (state->options.port == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(state->fd, reinterpret_cast<sockaddr*>(&local), &len);
    state->options.port = ntohs(local.sin_port);
    state->engine = mdns::Engine(state->options.port);
    state->engine.set_second_query_after(state->options.second_query_after);
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return fail(os_error("mDNS wake-up"));
  // The thread keeps the state it runs on until it ends, also where it lets go of the last
  // hold on its responder itself (stop).
  state->thread = std::thread([s = state] { s->run(); });
  // The constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<MdnsResponder>(new MdnsResponder(std::move(state)));
}

MdnsResponder::~MdnsResponder() {
  stop();
}

// Needs no lock: the port does not change once the thread runs.
std::uint16_t MdnsResponder::local_port() const {
  return state_->options.port;
}

Result<void> MdnsResponder::confine(std::vector<MdnsInterface> wanted) {
  {
    // Held over all the membership changes, so that two calls cannot mix and `joined` matches the
    // socket. It is released before push(), which locks the same mutex.
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return fail(kStopped);
    // The group is joined once per interface, however many of its addresses are listed: the
    // system refuses a second membership on the same interface.
    const auto membership = [&](std::uint32_t index, int option) {
      ip_mreqn m{};
      std::memcpy(&m.imr_multiaddr, state_->options.group.data(), 4);
      m.imr_ifindex = static_cast<int>(index);
      return ::setsockopt(state_->fd, IPPROTO_IP, option, &m, sizeof m) == 0;
    };
    const auto listed = [&](std::uint32_t index) {
      return std::any_of(wanted.begin(), wanted.end(),
                         [&](const MdnsInterface& i) { return i.index == index; });
    };
    // With 2 and 5 joined and 2, 2, 3 wanted, 5 is dropped, 2 is kept and 3 is joined once, which
    // leaves 2 and 3.
    std::vector<std::uint32_t> joined;
    for (const auto index : state_->joined) {
      if (listed(index))
        joined.push_back(index);
      else
        membership(index, IP_DROP_MEMBERSHIP);
    }
    for (const auto& i : wanted) {
      if (std::find(joined.begin(), joined.end(), i.index) != joined.end()) continue;
      if (!membership(i.index, IP_ADD_MEMBERSHIP)) {
        // Records what was joined before the failure, so that a later call does not join it twice.
        state_->joined = joined;
        return fail(os_error("mDNS group membership"));
      }
      joined.push_back(i.index);
    }
    state_->joined = joined;
  }
  return state_->push(Confine{std::move(wanted)});
}

Result<BrowseEvents> MdnsResponder::browse(std::string service_type) {
  // Checked here because the thread has no way to report a bad name to the caller.
  if (!dns::Name::from_text(service_type)) return fail("The service type is not a DNS name.");
  auto [sender, receiver] = runtime::make_channel<BrowseEvent>(kEventQueue);
  PELNIX_TRY(state_->push(Browse{std::move(service_type), std::move(sender)}));
  return std::move(receiver);
}

Result<void> MdnsResponder::prefer(std::vector<std::string> txt_entries) {
  return state_->push(Prefer{std::move(txt_entries)});
}

Result<void> MdnsResponder::proven(std::string full_name, std::string txt_entry,
                                   SocketAddress address) {
  return state_->push(Proven{std::move(full_name), std::move(txt_entry), address});
}

Result<void> MdnsResponder::register_service(ServiceAnnouncement announcement) {
  // The same checks the thread's engine makes, here where the caller can hear of them.
  mdns::Engine check(0, 0);
  PELNIX_TRY(check.add_service(announcement, mdns::Clock::now()));
  return state_->push(Register{std::move(announcement)});
}

Result<runtime::Receiver<bool>> MdnsResponder::unregister(std::string full_name) {
  // One slot is enough for the single reply, so the thread never has to wait to give it.
  auto [sender, receiver] = runtime::make_channel<bool>(1);
  PELNIX_TRY(state_->push(Unregister{std::move(full_name), std::move(sender)}));
  return std::move(receiver);
}

void MdnsResponder::shutdown() {
  (void)state_->push(Shutdown{});
}

// May be called again: a second Shutdown is refused by push(), and a thread already joined or
// detached is not joinable. The destructor relies on this, since destroying a joinable std::thread
// ends the program.
void MdnsResponder::stop() {
  shutdown();
  std::thread& thread = state_->thread;
  if (!thread.joinable()) return;
  // The thread's events may drop the last hold on what owns this responder, there on the thread
  // itself, which then ends on its own.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

}  // namespace pelnix::lan
