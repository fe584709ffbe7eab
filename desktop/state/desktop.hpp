#pragma once

// The one application-state object of the process. Every command, window handler and
// background task reaches shared state only through it; each slot has its own lock, so unrelated
// commands never wait for each other. Lock order: the session slot first; inside it the plain
// mutexes ("preferences", "signed-in session", "AI state", "drop state", "discovery status",
// "kept outcomes"), the session-task and private-runtime slots.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/assistant/ai_state.hpp"
#include "core/private_chat/discovery_status.hpp"
#include "core/records/desktop_settings.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/async_signal.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/task.hpp"
#include "core/session/chat_client.hpp"
#include "core/store/history_pools.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"
#include "desktop/state/kept_outcomes.hpp"

namespace pelnix::private_chat {
class PrivateRuntime;
}

namespace pelnix::desktop {

// A single file or folder dropped on the main window, waiting for the page to share it.
struct DroppedItem {
  Uuid ticket;
  std::filesystem::path path;
};

using AiState = assistant::AiState;

// How the private-chat runtime reaches the LAN. It is defined beside the runtime
// (desktop/private_runtime), which sees this state; the state sees neither.
struct PrivateLanSetup;

inline constexpr const char* kInvitationWindow = "private-invitation";
inline constexpr const char* kMainWindow = "main";

using DiscoveryStatus = private_chat::DiscoveryStatus;
std::string_view discovery_status_text(DiscoveryStatus status);

class Desktop {
 public:
  // Reads "preferences.json" from `data_dir`; a failure to read it is kept and reported by the
  // operations that need the preferences. `official_server` is the built-in default address;
  // `private_lan` is how a session's private chat reaches the LAN.
  Desktop(std::filesystem::path data_dir, std::string official_server,
          std::shared_ptr<const PrivateLanSetup> private_lan);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& official_server() const { return official_server_; }

  // The stored choice; exit when the preferences failed to load.
  std::optional<records::CloseAction> close_action();
  // False when the preferences failed to load.
  bool private_quiet_enabled();
  // The stored choice; Full until chosen and when the preferences failed to load.
  records::MessageNotices message_notices();
  // The service address of the preferences, or their load failure's message.
  Result<std::string> preferences_server();
  Result<records::PreferencesView> preferences_view(std::string_view window);
  Result<> save_preferences(std::string server);
  Result<> store_close_action(records::CloseAction action);
  Result<> store_private_quiet(bool quiet);
  Result<> store_message_notices(records::MessageNotices notices);

  using PreferencesSlot = std::variant<records::Preferences, Error>;

  runtime::Guarded<PreferencesSlot> preferences{"preferences", records::Preferences{}};
  runtime::AsyncGuarded<session::ChatClientRef> session;
  // Who the client in `session` is signed in as, for the synchronous `preferences`; set and
  // cleared with the slot's content, while it is locked.
  runtime::Guarded<std::optional<records::SignInResult>> signed_in{"signed-in session"};
  runtime::Guarded<AiState> ai_state{"AI state"};
  // Moves on, under "AI state", each time the signed-in session changes (a sign-in, a sign-out):
  // the AI views and requests of one session end with it.
  runtime::AsyncSignal ai_session;
  // Moves on each time the page stops a request that waits on its provider (`sending` of the AI
  // state, changed under "AI state").
  runtime::AsyncSignal ai_stops;
  // The running private-chat service, none while nothing private runs.
  runtime::AsyncGuarded<std::shared_ptr<private_chat::PrivateRuntime>> private_runtime;
  // Moves on each time a service is put into `private_runtime`, for a loop that has nothing to
  // do while none runs.
  runtime::AsyncSignal private_runtime_started;
  const std::shared_ptr<runtime::Guarded<std::set<Uuid>>> dismissed_rooms =
      std::make_shared<runtime::Guarded<std::set<Uuid>>>("dismissed rooms");
  runtime::AsyncGuarded<std::optional<runtime::TaskHandle>> session_task;
  runtime::Guarded<std::optional<DroppedItem>> dropped_item{"drop state"};
  runtime::Guarded<DiscoveryStatus> discovery_status{"discovery status", DiscoveryStatus::Starting};
  // Outcomes of calls whose page went away before their answer came (kept_outcomes.hpp).
  runtime::Guarded<KeptOutcomes> kept_outcomes{"kept outcomes"};
  // The conversation the main window's page has open (kept_outcomes.hpp).
  runtime::Guarded<std::optional<OpenConversation>> open_conversation{"open conversation"};
  // Replaced by tests before anyone signs in.
  std::shared_ptr<const PrivateLanSetup> private_lan;
  // Every history a session of this state has opened, for the application's end (ordered_end in
  // desktop/state/session.hpp): added as each sign-in opens its profile.
  store::HistoryPools histories;

 private:
  // Copies the stored preferences, changes them with `change` and writes them; the slot takes
  // the copy only once the file was replaced.
  template <class Change>
  Result<> store(Change change);

  const std::filesystem::path data_dir_;
  const std::string official_server_;
};

inline constexpr std::string_view kPreferencesLoadFailure =
    "Could not read saved server settings. Check preferences.json in your Pelnix data folder and "
    "restart the app.";

}  // namespace pelnix::desktop
