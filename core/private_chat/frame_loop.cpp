#include "core/private_chat/frame_loop.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <variant>
#include <vector>

#include "core/lan/identity/consent.hpp"
#include "core/private_chat/approval.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/util/random.hpp"

namespace pelnix::private_chat {

namespace {

namespace asio = runtime::asio;
using records::WireClosed;
using records::WireDecision;
using records::WireJoined;
using records::WireLeave;
using records::WireMessage;
using records::WireParticipants;
using records::WireSay;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// C++20 deduces this from the braces alone; clang 16, which the tidy checks run on, needs the
// guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr const char* kInvalidMessage = "Invalid private message.";
// The host's own account included.
constexpr std::ptrdiff_t kMaxApprovedAccounts = 48;

// Applied, or held back until a slow link has taken a frame.
using Applied = Result<std::optional<RelayWait>>;

// The rules of one role, applied to each frame read, with "private sessions" held. A frame
// held back is left as it was, to be applied again.
class FrameRules {
 public:
  virtual ~FrameRules() = default;
  virtual Applied apply(Wire& frame) = 0;
};

// A read finds frames that have already arrived without suspending, so without a turn given
// away after each frame a burst from the peer would be relayed whole, and the queues of every
// connection it reaches overrun, before this writer or another session on the worker sent one.
// A frame held back stops the reading: the peer's stream, and then its own queue, fill up,
// so a sender that outruns the slowest link of the room is the one that waits.
awaitable<Result<void>> read_frames(RecvStream& recv, FrameRules& rules, runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    PELNIX_CO_TRY_ASSIGN(frame, co_await read_private_frame(recv));
    for (;;) {
      PELNIX_CO_TRY_ASSIGN(held, rules.apply(frame));
      if (!held) break;
      if (held->taken)
        (void)co_await (held->taken->wait_change(held->seen) || clock.sleep_for(kStalledLink));
      else
        co_await clock.sleep_for(held->pause);
    }
    co_await runtime::yield_turn();
  }
}

awaitable<void> wait_taken_briefly(SendStream& send, runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // Either way the loop ends; a peer that never reads costs at most the wait.
  (void)co_await (send.wait_taken() || clock.sleep_for(kFinalTakeWait));
}

// The watched frames that the writer has written, each with the stream offset after it, until
// the peer's side acknowledges them. The activities of a loop share one strand.
struct Written {
  std::shared_ptr<WatchedTexts> watched;                     // none: nothing is watched
  std::deque<std::pair<std::uint64_t, std::uint64_t>> ends;  // own text number, end offset

  void note(std::uint64_t place, std::uint64_t end) {
    if (!watched) return;
    std::optional<std::uint64_t> number;
    {
      std::lock_guard lock(watched->mutex);
      if (const auto found = watched->by_place.find(place); found != watched->by_place.end()) {
        number = found->second;
        watched->by_place.erase(found);
      }
    }
    if (!number) return;
    ends.emplace_back(*number, end);
  }
};

using Confirm = std::function<void(std::uint64_t)>;

awaitable<Result<void>> write_frames(SendStream& send, FrameReceiver& queue, Written& written,
                                     runtime::Clock& clock) {
  for (std::uint64_t place = 0;; ++place) {
    std::optional<Wire> next = co_await queue.receive();
    if (!next) break;
    Result<void> wrote = co_await write_private_frame(send, std::move(*next));
    if (!wrote) co_return wrote;
    written.note(place, send.written());
    co_await runtime::yield_turn();
  }
  // Every sending half is gone: the registry no longer holds this connection.
  Result<void> finished = send.finish();
  if (!finished) co_return finished;
  co_await wait_taken_briefly(send, clock);
  co_return Result<void>{};
}

// Confirms what the peer's side has acknowledged of the watched frames written.
void confirm_acknowledged(const SendStream& send, Written& written, const Confirm& confirm) {
  const std::uint64_t acknowledged = send.acknowledged();
  while (!written.ends.empty() && written.ends.front().second <= acknowledged) {
    confirm(written.ends.front().first);
    written.ends.pop_front();
  }
}

// Confirms each watched frame once the peer's side has acknowledged it; ends when the
// connection does. With nothing watched it waits for what is written next to be acknowledged,
// by which time the writer has noted it if it is watched. Every wait is on the stream, which
// ends them all when the connection goes.
awaitable<Result<void>> confirm_written(SendStream& send, Written& written,
                                        const Confirm& confirm) {
  for (;;) {
    const std::uint64_t end =
        written.ends.empty() ? send.written() + 1 : written.ends.front().second;
    if (!co_await send.wait_acknowledged(end)) co_return Result<void>{};
    confirm_acknowledged(send, written, confirm);
  }
}

// Relays the host's own texts that a link of the room held back, as the links take what waits
// for them (or stop holding the room up). Every connection's loop in the room runs one, and
// whichever wakes first relays them; it ends only with its loop.
awaitable<Result<void>> relay_held(PrivateChat& service, const Uuid& room_id) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Clock& clock = service.clock();
  for (;;) {
    std::shared_ptr<runtime::AsyncSignal> held;
    std::uint64_t seen = 0;
    std::optional<RelayWait> wait;
    {
      auto sessions = lock_private_sessions(service);
      const auto found = sessions->hosted.find(room_id);
      if (found != sessions->hosted.end()) {
        held = found->second.held_texts.shared();
        seen = held->generation();
        wait =
            relay_held_texts(found->second, service.account(), clock.now(), now_unix_millis(clock));
      }
    }
    if (!held) {
      // The room is gone; the writer ends the loop once it has written what waits. A timer,
      // not a signal of this frame's own: one left waiting when the run time stops is dropped
      // with the rest of the work pending there.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Result<void>{};
    }
    if (wait)
      (void)co_await (wait->taken->wait_change(wait->seen) || clock.sleep_for(kStalledLink));
    else
      co_await held->wait_change(seen);
  }
}

awaitable<Result<void>> watch_connection(PrivateConnection& connection) {
  co_await connection.wait_closed();
  co_return Result<void>{};
}

std::size_t random_below(std::size_t n) {
  std::uint32_t drawn = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&drawn), sizeof drawn});
  return drawn % n;
}

// Runs the activities side by side until the first of them ends, and cancels the others where
// they stand. They start in turn from one chosen at random and take turns from then on, each
// giving its turn away after every frame, so none of them has priority.
template <std::size_t N>
awaitable<Result<void>> first_to_end(std::array<awaitable<Result<void>>, N> activities) {
  namespace experimental = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  using Launch = decltype(asio::co_spawn(executor, std::move(activities[0]), asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(N);
  const std::size_t start = random_below(N);
  for (std::size_t i = 0; i < N; ++i)
    launches.push_back(
        asio::co_spawn(executor, std::move(activities[(start + i) % N]), asio::deferred));
  auto [order, failures, outcomes] = co_await experimental::make_parallel_group(std::move(launches))
                                         .async_wait(experimental::wait_for_one(), asio::deferred);
  const std::size_t first = order.front();
  if (failures[first]) std::rethrow_exception(failures[first]);
  co_return std::move(outcomes[first]);
}

// What a host's loop does besides: confirm its own texts that the guest's side acknowledged,
// and relay those that were held back.
struct HostSide {
  std::shared_ptr<WatchedTexts> watched;
  Confirm confirm;
  PrivateChat* service = nullptr;
  Uuid room;
};

awaitable<Result<void>> run_frame_loop(SendStream& send, RecvStream& recv, FrameReceiver& queue,
                                       PrivateConnection& connection, runtime::Clock& clock,
                                       FrameRules& rules, const HostSide* host = nullptr) {
  Written written{host != nullptr ? host->watched : nullptr, {}};
  Result<void> ended;
  if (host != nullptr) {
    const Confirm& confirm = host->confirm;
    std::array<awaitable<Result<void>>, 5> activities{
        read_frames(recv, rules, clock), write_frames(send, queue, written, clock),
        watch_connection(connection), confirm_written(send, written, confirm),
        relay_held(*host->service, host->room)};
    ended = co_await first_to_end(std::move(activities));
    // What was acknowledged just before the end.
    confirm_acknowledged(send, written, confirm);
  } else {
    std::array<awaitable<Result<void>>, 3> activities{read_frames(recv, rules, clock),
                                                      write_frames(send, queue, written, clock),
                                                      watch_connection(connection)};
    ended = co_await first_to_end(std::move(activities));
  }
  // When the connection closes, the reader or the writer may notice before the watcher does;
  // it is the same end, and it carries no failure.
  if (!ended) {
    const auto* stream = ended.error().find<StreamFailure>();
    if (stream != nullptr && stream->kind == StreamFailure::Kind::ConnectionClosed)
      co_return Result<void>{};
  }
  co_return ended;
}

class HostRules final : public FrameRules {
 public:
  explicit HostRules(const HostLoop& loop) : loop_(loop) {}

  Applied apply(Wire& frame) override {
    PrivateChat& service = *loop_.service;
    const auto identity = current_lan_identity(service);
    auto sessions = lock_private_sessions(service);
    const auto found = sessions->hosted.find(loop_.room);
    if (found == sessions->hosted.end()) return fail("The private session ended.");
    HostedRoom& room = found->second;
    const auto entry = room.connections.find(loop_.peer_device);
    if (entry == room.connections.end() || entry->second.token != loop_.token)
      return fail("The device left.");
    const User& own = service.account();
    runtime::Clock& clock = service.clock();
    return std::visit(Overloaded{
                          [&](WireDecision& decision) -> Applied {
                            PELNIX_TRY(decide(room, own, *identity, clock, decision));
                            return std::nullopt;
                          },
                          [&](WireSay& say) -> Applied {
                            RoomConnection& connection = entry->second;
                            if (!connection.admitted || !valid_private_text(say.text))
                              return fail(kInvalidMessage);
                            // Beyond its pace the guest's stream, and then its own queue, fill.
                            if (const auto pause = connection.pace.wait(clock.now());
                                pause > runtime::Duration::zero())
                              return RelayWait{nullptr, 0, pause};
                            if (auto wait = relay_backlog(room, connection.user.id, clock.now()))
                              return wait;
                            connection.pace.take(clock.now());
                            const User sender = connection.user;
                            relay_private_text(room, sender, say.text, clock.now(),
                                               now_unix_millis(clock));
                            return std::nullopt;
                          },
                          [&](WireLeave&) -> Applied {
                            remove_participant(room, own, loop_.peer_account);
                            return std::nullopt;
                          },
                          [](auto&) -> Applied { return fail(kInvalidMessage); },
                      },
                      frame);
  }

 private:
  Result<void> decide(HostedRoom& room, const User& own, const lan::LanIdentity& identity,
                      runtime::Clock& clock, WireDecision& decision) {
    const Uuid& account = loop_.peer_account;
    // An account answers once per room; a decline cannot be turned into an approval.
    if (room.approvals.contains(account)) return {};
    if (!decision.approval) {
      remove_participant(room, own, account);
      return {};
    }
    if (loop_.qr_secret && !qr_secret_valid(room, *loop_.qr_secret, clock.now()))
      return fail("The private QR code expired.");
    const auto bytes = approval_signing_bytes(room.room);
    PELNIX_TRY(lan::verify_consent(identity, *decision.approval, bytes, account, true));
    const auto approved = std::ranges::count_if(
        room.approvals, [](const auto& answer) { return answer.second.has_value(); });
    if (approved >= kMaxApprovedAccounts) return fail("This private group is full.");
    room.approvals[account] = *decision.approval;
    for (auto& [digest, connection] : room.connections)
      if (connection.user.id == account) connection.admitted = true;
    admit_participant(room, own, account, *decision.approval, clock.now());
    return {};
  }

  const HostLoop& loop_;
};

class GuestRules final : public FrameRules {
 public:
  explicit GuestRules(const GuestLoop& loop) : loop_(loop) {}

  Applied apply(Wire& frame) override {
    PELNIX_TRY(apply_now(frame));
    return std::nullopt;
  }

 private:
  Result<void> apply_now(Wire& frame) {
    PrivateChat& service = *loop_.service;
    const auto identity = current_lan_identity(service);
    auto sessions = lock_private_sessions(service);
    const auto found = sessions->joined.find(loop_.room);
    if (found == sessions->joined.end() || found->second.connection != loop_.connection_id)
      return fail("The private session ended.");
    JoinedRoom& room = found->second;
    PrivateRoomSummary& summary = room.summary;
    const Uuid& own = service.account().id;
    runtime::Clock& clock = service.clock();
    return std::visit(
        Overloaded{
            [&](WireJoined& joined) -> Result<void> {
              const bool accepted =
                  room.room.open || room.room.conversation.has_value() ||
                  (room.answered && summary.phase == PrivatePhase::Authenticating);
              if (!accepted) return fail("A nearby invitation requires fresh consent.");
              const auto bytes = approval_signing_bytes(room.room);
              // The host hands back this account's own approval, which may be old.
              PELNIX_TRY(lan::verify_consent(*identity, joined.approval, bytes, own, false));
              if (!check_roster(room.room, joined.participants, own))
                return fail("Invalid private roster.");
              summary.phase = PrivatePhase::Connected;
              summary.participants = std::move(joined.participants);
              return {};
            },
            [&](WireParticipants& update) -> Result<void> {
              if (summary.phase != PrivatePhase::Connected) return fail(kInvalidMessage);
              if (!check_roster(room.room, update.participants, own))
                return fail("Invalid private roster.");
              summary.participants = std::move(update.participants);
              return {};
            },
            [&](WireMessage& message) -> Result<void> {
              const bool listed = std::ranges::any_of(summary.participants, [&](const User& u) {
                return u.id == message.sender.id && u.handle == message.sender.handle;
              });
              if (summary.phase != PrivatePhase::Connected || !valid_private_text(message.text) ||
                  !listed)
                return fail(kInvalidMessage);
              // The host passed one of this device's texts back: it reached the room.
              if (message.sender.id == own) (void)confirm_own_text(room.own, 0, message.text);
              push_private_message(room.log, std::move(message.sender), std::move(message.text),
                                   clock.now(), now_unix_millis(clock));
              return {};
            },
            [&](WireClosed& closed) -> Result<void> {
              if (closed.declined || summary.phase != PrivatePhase::Invited)
                summary.phase = PrivatePhase::Ended;
              else
                summary.phase = PrivatePhase::Missed;
              // Nobody is in a closed room, also in a view taken before the session has wound up.
              summary.participants.clear();
              return fail("Private session closed.");
            },
            [](auto&) -> Result<void> { return fail(kInvalidMessage); },
        },
        frame);
  }

  const GuestLoop& loop_;
};

}  // namespace

awaitable<Result<void>> run_host_loop(HostLoop loop) {
  HostRules rules(loop);
  PrivateChat& service = *loop.service;
  const Confirm confirm = [&](std::uint64_t number) {
    auto sessions = lock_private_sessions(service);
    const auto found = sessions->hosted.find(loop.room);
    if (found == sessions->hosted.end()) return;
    confirm_host_text(found->second, number);
  };
  const HostSide host{loop.watched, confirm, &service, loop.room};
  co_return co_await run_frame_loop(*loop.send, *loop.recv, loop.queue, *loop.connection,
                                    service.clock(), rules, &host);
}

awaitable<Result<void>> run_guest_loop(GuestLoop loop) {
  GuestRules rules(loop);
  co_return co_await run_frame_loop(*loop.send, *loop.recv, loop.queue, *loop.connection,
                                    loop.service->clock(), rules);
}

}  // namespace pelnix::private_chat
