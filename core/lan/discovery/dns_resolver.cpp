#include "core/lan/discovery/dns_resolver.hpp"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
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

Result<std::vector<dns::Record>> read_answer(std::span<const std::uint8_t> bytes,
                                             std::uint16_t type) {
  auto message = dns::parse_message(bytes);
  if (!message) return std::unexpected(std::move(message).error().context("Malformed DNS answer"));
  if (message->rcode() == 3) return std::unexpected(Error::with_cause(NoRecords{}, kNotFound));
  if (message->rcode() != 0)
    return fail("DNS server failed with response code " + std::to_string(message->rcode()));
  const bool any = std::any_of(message->answers.begin(), message->answers.end(),
                               [&](const dns::Record& r) { return r.type == type; });
  if (!any) return std::unexpected(Error::with_cause(NoRecords{}, kNoData));
  return std::move(message->answers);
}

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  if (status == ARES_ENODATA)
    return job->pending->finish(std::unexpected(Error::with_cause(NoRecords{}, kNoData)));
  if (status == ARES_ENOTFOUND)
    return job->pending->finish(std::unexpected(Error::with_cause(NoRecords{}, kNotFound)));
  if (status != ARES_SUCCESS) return job->pending->finish(fail(ares_strerror(status)));
  job->pending->finish(read_answer({abuf, static_cast<std::size_t>(alen)}, job->type));
}

struct Library {
  Library() { ares_library_init(ARES_LIB_INIT_ALL); }
};

}  // namespace

struct DnsResolver::State {
  ares_channel channel = nullptr;
  int wake = -1;
  std::thread thread;
  std::mutex mutex;
  std::deque<Job> jobs;
  bool stopping = false;

  ~State() {
    for (auto& job : jobs) job.pending->finish(fail("The DNS resolver has stopped."));
    if (channel) ares_destroy(channel);  // answers every question still open with a failure
    if (wake >= 0) ::close(wake);
  }

  void run() {
    for (;;) {
      std::deque<Job> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        batch.swap(jobs);
      }
      for (auto& job : batch) {
        auto* owned = new Job(std::move(job));
        ares_send(channel, owned->question.data(), static_cast<int>(owned->question.size()),
                  on_answer, owned);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds = {{wake, POLLIN, 0}};
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
        if (events) fds.push_back({socks[i], events, 0});
      }
      timeval limit{1, 0}, tv{};
      const timeval* t = ares_timeout(channel, &limit, &tv);
      const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
      const int ready = ::poll(fds.data(), fds.size(), ms);
      if (ready < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
      }
      bool any = false;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP), w = fds[i].revents & POLLOUT;
        if (!r && !w) continue;
        any = true;
        ares_process_fd(channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
      }
      if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
  }

  static Result<std::shared_ptr<State>> open(const std::vector<SocketAddress>* servers) {
    static Library library;
    auto state = std::make_shared<State>();
    ares_options options{};
    options.flags = ARES_FLAG_EDNS;
    options.ednspsz = 4096;
    const int status =
        ares_init_options(&state->channel, &options, ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ);
    if (status != ARES_SUCCESS) {
      state->channel = nullptr;
      return fail(std::string("Could not read the DNS client configuration: ") +
                  ares_strerror(status));
    }
    if (servers) {
      std::string csv;
      for (const auto& s : *servers) csv += (csv.empty() ? "" : ",") + s.to_string();
      const int set = ares_set_servers_ports_csv(state->channel, csv.c_str());
      if (set != ARES_SUCCESS)
        return fail(std::string("Could not set the name servers: ") + ares_strerror(set));
    }
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return fail("Could not start the DNS resolver.");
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
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(state_->wake, &one, sizeof one);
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
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(state_->wake, &one, sizeof one);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(pending->mutex);
      if (pending->result) co_return std::move(*pending->result);
      seen = pending->signal.generation();
    }
    co_await pending->signal.wait_change(seen);
  }
}

}  // namespace pelnix::lan
