/*
 * Loads the preferences once, at construction, and then serves reads and saves from the
 * `preferences` slot, which holds either the parsed record or the load error. Getters with a plain
 * return type turn that error into a default, while members returning a Result report it. Each
 * save goes through `store`, which changes a copy, writes the file and then updates the slot under
 * one lock. Nothing here reads the file again, so later calls to these members do not clear a load
 * error.
 */
#include "desktop/state/desktop.hpp"

#include "core/client/saved_sign_in.hpp"
#include "core/util/atomic_file.hpp"

namespace pelnix::desktop {

namespace {

Desktop::PreferencesSlot load_preferences(const std::filesystem::path& data_dir,
                                          const std::string& official) {
  // The outer result tells of a failed read, the optional inside it of a missing file.
  auto text = read_whole_file_if_exists(data_dir / "preferences.json");
  if (!text) return std::move(text).error().context(std::string(kPreferencesLoadFailure));
  // A missing file is no error: the slot gets a usable record with the official server, so the
  // first save can create the file.
  if (!text->has_value()) return records::Preferences{official, false, std::nullopt};
  auto parsed = records::parse_preferences(std::string_view(**text));
  if (!parsed)
    return std::move(parsed)
        .error()
        .context("Invalid server settings")
        .context(std::string(kPreferencesLoadFailure));
  return std::move(*parsed);
}

// A stored load failure reaches callers as a fresh error with its outermost message only.
Error stored_failure(const Error& failure) {
  return Error(failure.message());
}

}  // namespace

std::string_view discovery_status_text(DiscoveryStatus status) {
  switch (status) {
    case DiscoveryStatus::Starting:
      return "starting";
    case DiscoveryStatus::NetworkUnavailable:
      return "network_unavailable";
    case DiscoveryStatus::DiscoveryFailed:
      return "discovery_failed";
    case DiscoveryStatus::Ready:
      return "ready";
    case DiscoveryStatus::ClockWrong:
      return "clock_wrong";
  }
  return "starting";
}

// The body passes the members, as both parameters have been moved from by then.
Desktop::Desktop(std::filesystem::path data_dir, std::string official_server,
                 std::shared_ptr<const PrivateLanSetup> private_lan)
    : private_lan(std::move(private_lan)),
      data_dir_(std::move(data_dir)),
      official_server_(std::move(official_server)) {
  *preferences.lock() = load_preferences(data_dir_, official_server_);
}

std::optional<records::CloseAction> Desktop::close_action() {
  auto slot = preferences.lock();
  // A loaded record may still return an empty choice; Exit stands in only for a failed load.
  if (auto* p = std::get_if<records::Preferences>(&*slot)) return p->close_action;
  return records::CloseAction::Exit;
}

bool Desktop::private_quiet_enabled() {
  auto slot = preferences.lock();
  if (auto* p = std::get_if<records::Preferences>(&*slot)) return p->private_quiet;
  return false;
}

records::MessageNotices Desktop::message_notices() {
  auto slot = preferences.lock();
  if (auto* p = std::get_if<records::Preferences>(&*slot))
    return p->message_notices.value_or(records::MessageNotices::Full);
  return records::MessageNotices::Full;
}

Result<std::string> Desktop::preferences_server() {
  auto slot = preferences.lock();
  if (auto* p = std::get_if<records::Preferences>(&*slot)) return p->server;
  return std::unexpected(stored_failure(std::get<Error>(*slot)));
}

// `change` runs with the slot locked, so it must not call a member that locks `preferences` again.
template <class Change>
Result<> Desktop::store(Change change) {
  // Held across the whole save, so saves never interleave and file and memory agree.
  auto slot = preferences.lock();
  auto* current = std::get_if<records::Preferences>(&*slot);
  // Refusing here keeps a file that could not be read or parsed from being overwritten.
  if (current == nullptr) return std::unexpected(stored_failure(std::get<Error>(*slot)));
  records::Preferences copy = *current;
  change(copy);
  // A failed write returns here with the slot untouched: after a failed store_private_quiet(true),
  // private_quiet_enabled() still gives the old value.
  PELNIX_TRY(
      write_file_atomic(data_dir_ / "preferences.json", records::preferences_to_json(copy), 0600));
  *slot = std::move(copy);
  return {};
}

Result<> Desktop::save_preferences(std::string server) {
  return store([&](records::Preferences& p) { p.server = std::move(server); });
}

Result<> Desktop::store_close_action(records::CloseAction action) {
  return store([&](records::Preferences& p) { p.close_action = action; });
}

Result<> Desktop::store_private_quiet(bool quiet) {
  return store([&](records::Preferences& p) { p.private_quiet = quiet; });
}

Result<> Desktop::store_message_notices(records::MessageNotices notices) {
  return store([&](records::Preferences& p) { p.message_notices = notices; });
}

Result<records::PreferencesView> Desktop::preferences_view(std::string_view window) {
  records::PreferencesView view;
  {
    // This block frees the preferences before the saved sign-in is read from disk and before
    // `signed_in` is locked.
    auto slot = preferences.lock();
    auto* p = std::get_if<records::Preferences>(&*slot);
    if (p == nullptr) return std::unexpected(stored_failure(std::get<Error>(*slot)));
    view.server = p->server;
    view.private_quiet = p->private_quiet;
    view.close_action = p->close_action;
    view.message_notices = p->message_notices;
  }
  view.official_server = official_server_;
  // Only the main window offers the saved account; the token is never used here and is wiped
  // with the session record.
  if (window == "main") {
    auto saved = client::load_saved_sign_in(data_dir_);
    // A failed or empty load just offers no account. So does one saved for another server: after a
    // switch from server A to B, the account saved for A is left out.
    if (saved && saved->has_value() && (*saved)->account.server == view.server)
      view.saved_account = (*saved)->account;
    view.session = *signed_in.lock();
  }
  return view;
}

}  // namespace pelnix::desktop
