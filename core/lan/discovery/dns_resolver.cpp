/*
 * Puts DNS questions to name servers from one background thread and hands each outcome to the
 * coroutine that asked. query() encodes a question, queues a Job and writes to an eventfd; run()
 * wakes, turns jobs into Flights and polls their sockets; c-ares then calls on_answer, which
 * stores the result in the shared Pending and signals the waiter. State::mutex guards `jobs` and
 * `stopping`, while `flights` has no lock and belongs to the thread until it is joined. Changes
 * are made before wake_up(), so that the pass it triggers sees them.
 */
#include "core/lan/discovery/dns_resolver.hpp"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime/async_signal.hpp"

namespace pelnix::lan {

namespace {

constexpr const char* kNoData = "DNS server returned answer with no data";
constexpr const char* kNotFound = "Domain name not found";

struct Pending {
  std::mutex mutex;
  std::optional<Result<std::vector<dns::Record>>> result;
  runtime::AsyncSignal signal;
  std::atomic<bool> abandoned{false};  // its waiter has gone: the question is cancelled

  void finish(Result<std::vector<dns::Record>> r) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(r));
    }
    signal.notify();
  }
};

struct Job {
  std::vector<std::uint8_t> question;
  std::uint16_t type = 0;
  std::shared_ptr<Pending> pending;
};

// A question on the wire, on a channel of its own so that it can be cancelled alone: c-ares
// 1.18 cancels only every question of a channel together.
struct Flight {
  Job job;
  ares_channel channel = nullptr;
  std::uint16_t id = 0;
  bool done = false;
};

Result<std::vector<dns::Record>> read_answer(std::span<const std::uint8_t> bytes,
                                             std::uint16_t type) {
  auto message = dns::parse_message(bytes);
  if (!message) return std::unexpected(std::move(message).error().context("Malformed DNS answer"));
  // ares_send delivers the message undecoded, so the response code is judged here. A missing name
  // (3) gets the NoRecords cause, which lets a caller tell it from a server failure such as code
  // 2.
  if (message->rcode() == 3) return std::unexpected(Error::with_cause(NoRecords{}, kNotFound));
  if (message->rcode() != 0)
    return fail("DNS server failed with response code " + std::to_string(message->rcode()));
  // For an A question, an answer of one CNAME fails with kNoData, while a CNAME plus an A is
  // returned whole.
  const bool any = std::any_of(message->answers.begin(), message->answers.end(),
                               [&](const dns::Record& r) { return r.type == type; });
  if (!any) return std::unexpected(Error::with_cause(NoRecords{}, kNoData));
  return std::move(message->answers);
}

// Runs inside a c-ares call on the flight's own channel, so it only marks the flight done and
// leaves the channel for sweep() to destroy. `abuf` is read on success alone.
void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* flight = static_cast<Flight*>(arg);
  flight->done = true;
  const auto& pending = flight->job.pending;
  if (status == ARES_ENODATA)
    return pending->finish(std::unexpected(Error::with_cause(NoRecords{}, kNoData)));
  if (status == ARES_ENOTFOUND)
    return pending->finish(std::unexpected(Error::with_cause(NoRecords{}, kNotFound)));
  if (status != ARES_SUCCESS) return pending->finish(fail(ares_strerror(status)));
  pending->finish(read_answer({abuf, static_cast<std::size_t>(alen)}, flight->job.type));
}

struct Library {
  Library() { ares_library_init(ARES_LIB_INIT_ALL); }
};

}  // namespace

struct DnsResolver::State {
  std::string servers;  // empty: the system's
  int wake = -1;
  std::thread thread;
  std::mutex mutex;
  std::deque<Job> jobs;
  bool stopping = false;
  std::list<Flight> flights;  // the resolver thread's own

  ~State() {
    for (auto& job : jobs) job.pending->finish(fail("The DNS resolver has stopped."));
    // Answers every question still open with a failure.
    for (auto& flight : flights)
      if (flight.channel) ares_destroy(flight.channel);
    // Closed here and not by ~DnsResolver: an Abandon shares this state and may still write to
    // `wake` after the resolver is gone.
    if (wake >= 0) ::close(wake);
  }

  void wake_up() const {
    const std::uint64_t one = 1;
    // A write that would overflow the counter fails without blocking, but the counter is then
    // non-zero and poll() wakes anyway.
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  }

  // An id that no question on the wire has, drawn at random: whoever forges an answer must
  // guess it, and an answer to one question never completes another.
  std::uint16_t fresh_id() const {
    // A short or interrupted draw is repeated, as is a taken id. start() has already listed the
    // new flight with id 0, so 0 counts as taken and is not returned.
    for (;;) {
      std::uint16_t id = 0;
      if (::getrandom(&id, sizeof id, 0) != sizeof id) continue;
      const bool taken = std::any_of(flights.begin(), flights.end(),
                                     [&](const Flight& f) { return !f.done && f.id == id; });
      if (!taken) return id;
    }
  }

  void start(Job job) {
    // c-ares keeps &flight as the callback argument; a std::list leaves that address valid while
    // other flights come and go.
    auto& flight = flights.emplace_back();
    flight.job = std::move(job);
    auto made = make_channel();
    if (!made) {
      flight.done = true;
      flight.job.pending->finish(std::unexpected(std::move(made).error()));
      return;
    }
    flight.channel = *made;
    flight.id = fresh_id();
    auto& q = flight.job.question;
    // A DNS message begins with its id, high byte first: 0x1A2B becomes 0x1A, 0x2B.
    q[0] = static_cast<std::uint8_t>(flight.id >> 8);
    q[1] = static_cast<std::uint8_t>(flight.id & 0xFF);
    ares_send(flight.channel, q.data(), static_cast<int>(q.size()), on_answer, &flight);
  }

  // Ends the questions whose waiters have gone, and forgets those that are done.
  void sweep() {
    for (auto it = flights.begin(); it != flights.end();) {
      if (!it->done && it->job.pending->abandoned) {
        ares_destroy(it->channel);  // answers it with a failure that nobody reads
        it->channel = nullptr;
        it->done = true;
      }
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->channel) ares_destroy(it->channel);
      it = flights.erase(it);
    }
  }

  void run() {
    for (;;) {
      std::deque<Job> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        batch.swap(jobs);
      }
      for (auto& job : batch) start(std::move(job));
      // Must precede the loop below: a flight that failed in start() may have a null channel,
      // which ares_getsock cannot take.
      sweep();
      std::vector<pollfd> fds = {{wake, POLLIN, 0}};
      std::vector<Flight*> owners = {nullptr};
      timeval limit{1, 0};
      for (auto& flight : flights) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(flight.channel, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
          if (!events) continue;
          fds.push_back({socks[i], events, 0});
          owners.push_back(&flight);
        }
        timeval tv{};
        // Narrows `limit` to the earliest deadline: from 1 s, a channel due in 300 ms makes it 300
        // ms, and one due in 700 ms leaves it there.
        limit = *ares_timeout(flight.channel, &limit, &tv);
      }
      // Rounded up, 250,400 microseconds giving 251 ms: waking just before a deadline would find
      // nothing to time out and make the loop spin.
      const int ms = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000) + 1;
      const int ready = ::poll(fds.data(), fds.size(), ms);
      if (ready < 0) continue;
      // Reading resets the counter; left non-zero, it would make the next poll() return at once.
      // Merged wake-ups lose nothing, since the next pass takes the whole queue.
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // Errors and hang-ups count as readable, so that c-ares meets the error when it reads. The
        // `done` check covers a flight that finished through an earlier socket in this pass.
        const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP), w = fds[i].revents & POLLOUT;
        if ((!r && !w) || owners[i]->done) continue;
        ares_process_fd(owners[i]->channel, r ? fds[i].fd : ARES_SOCKET_BAD,
                        w ? fds[i].fd : ARES_SOCKET_BAD);
      }
      for (auto& flight : flights)  // time-outs
        if (!flight.done) ares_process_fd(flight.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  // A channel of the system's configuration, or of `servers` when set.
  Result<ares_channel> make_channel() const {
    ares_options options{};
    options.flags = ARES_FLAG_EDNS;
    options.ednspsz = 4096;
    ares_channel made = nullptr;
    const int status = ares_init_options(&made, &options, ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ);
    if (status != ARES_SUCCESS)
      return fail(std::string("Could not read the DNS client configuration: ") +
                  ares_strerror(status));
    if (!servers.empty()) {
      const int set = ares_set_servers_ports_csv(made, servers.c_str());
      if (set != ARES_SUCCESS) {
        ares_destroy(made);
        return fail(std::string("Could not set the name servers: ") + ares_strerror(set));
      }
    }
    return made;
  }

  static Result<std::shared_ptr<State>> open(const std::vector<SocketAddress>* list) {
    // A function-local static initializes once even under concurrent calls, and before the first
    // channel is made.
    static Library library;
    auto state = std::make_shared<State>();
    if (list)
      for (const auto& s : *list)
        state->servers += (state->servers.empty() ? "" : ",") + s.to_string();
    // The configuration is read now, so that a broken one fails here rather than each question.
    ares_destroy(PELNIX_TRY(state->make_channel()));
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return fail("Could not start the DNS resolver.");
    // Started last, so that a failed open() leaves no thread to join. It holds a bare pointer,
    // which is why ~DnsResolver joins it before releasing `state_`.
    state->thread = std::thread([s = state.get()] { s->run(); });
    return state;
  }
};

Result<std::shared_ptr<DnsResolver>> DnsResolver::from_system() {
  auto state = PELNIX_TRY(State::open(nullptr));
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(state)));
}

Result<std::shared_ptr<DnsResolver>> DnsResolver::with_servers(
    const std::vector<SocketAddress>& servers) {
  auto state = PELNIX_TRY(State::open(&servers));
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(state)));
}

DnsResolver::~DnsResolver() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake_up();
  if (state_->thread.joinable()) state_->thread.join();
}

runtime::awaitable<Result<std::vector<dns::Record>>> DnsResolver::query(dns::Name name,
                                                                        std::uint16_t type) {
  dns::Message question;
  question.flags = 0x0100;  // recursion desired
  question.questions.push_back({std::move(name), type, dns::kClassIn, false});
  PELNIX_CO_TRY_ASSIGN(bytes, dns::write_message(question, 512));
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back({std::move(bytes), type, pending});
  }
  state_->wake_up();
  // A wait that ends unanswered, its task aborted, cancels the question: left on the wire it
  // would only draw answers for nobody.
  struct Abandon {
    std::shared_ptr<State> state;
    std::shared_ptr<Pending> pending;
    ~Abandon() {
      bool answered = false;
      {
        std::lock_guard lock(pending->mutex);
        // Still true after a normal return: moving the value out leaves the optional engaged.
        answered = pending->result.has_value();
      }
      if (answered) return;
      // Should an answer arrive just before this, sweep() finds the flight done and ignores the
      // flag.
      pending->abandoned = true;
      state->wake_up();
    }
  } const abandon{state_, pending};
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(pending->mutex);
      if (pending->result) co_return std::move(*pending->result);
      // Read under the lock that guards `result`: a result stored later is notified after `seen`
      // was taken, so the wait does not miss it.
      seen = pending->signal.generation();
    }
    co_await pending->signal.wait_change(seen);
  }
}

}  // namespace pelnix::lan
