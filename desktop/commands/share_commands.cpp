// share and save_attachment: the native pickers and the drop slot in front of the core
// operations in core/transfer. The dialogs are shown from the blocking pool while the
// command waits, before any transfer lock is taken, so a dialog left open holds up nobody.

#include "core/json/command.hpp"
#include "core/records/attachment_check.hpp"
#include "core/records/transfers.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/chat_client.hpp"
#include "core/transfer/new_transfers.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

namespace fs = std::filesystem;
using runtime::awaitable;

// How a native picker ended: with a local path, cancelled, with a location that is no local
// file, or interrupted (its job on the blocking pool ended abnormally).
struct PickerOutcome {
  enum class Kind { Picked, Cancelled, NotLocal, Interrupted };
  Kind kind = Kind::Interrupted;
  fs::path path;  // set when picked
};

PickerOutcome picker_result(std::optional<shell::DialogChoice> choice) {
  if (!choice) return {PickerOutcome::Kind::Cancelled, {}};
  if (!choice->local || !choice->location.starts_with('/'))
    return {PickerOutcome::Kind::NotLocal, {}};
  return {PickerOutcome::Kind::Picked, fs::path(std::move(choice->location))};
}

PickerOutcome run_save_dialog(shell::PageWindows& app, std::string owner,
                              std::string proposed_name) {
  return picker_result(app.run_file_dialog({shell::FileDialogKind::Save, "Save attachment",
                                            std::move(owner), std::move(proposed_name)}));
}

PickerOutcome run_share_picker(shell::PageWindows& app, std::string owner, bool folder) {
  shell::FileDialog dialog{
      folder ? shell::FileDialogKind::OpenFolder : shell::FileDialogKind::OpenFile,
      folder ? "Share a folder" : "Share a file",
      std::move(owner),
      {}};
  return picker_result(app.run_file_dialog(std::move(dialog)));
}

// Runs a picker body on the blocking pool; "interrupted" when the job itself ended abnormally.
template <class Picker>
awaitable<PickerOutcome> on_blocking_pool(runtime::Runtime& rt, Picker picker) {
  PickerOutcome outcome;
  try {
    outcome = co_await runtime::run_blocking(rt.blocking_pool(), std::move(picker));
  } catch (...) {
    // The caller names the interruption in its own words.
  }
  co_return outcome;
}

// The parked item of `ticket`, taken out of the drop slot; a mismatch leaves the slot as it is.
Result<fs::path> take_dropped_item(Desktop& desktop, const Uuid& ticket) {
  auto slot = desktop.dropped_item.lock();
  if (!slot->has_value() || (*slot)->ticket != ticket)
    return fail("Drop the item again to share it");
  fs::path path = std::move((*slot)->path);
  slot->reset();
  return path;
}

awaitable<Result<std::string>> share(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto source = PELNIX_CO_TRY(records::share_source_from_json(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));

  fs::path path;
  if (const auto* dropped = std::get_if<records::ShareDropped>(&source)) {
    path = PELNIX_CO_TRY(take_dropped_item(env.desktop, dropped->ticket));
  } else {
    const bool folder = std::holds_alternative<records::ShareFolder>(source);
    shell::PageWindows& app = env.app;
    auto picker = [&app, owner = std::string(env.window), folder] {
      return run_share_picker(app, owner, folder);
    };
    PickerOutcome picked = co_await on_blocking_pool(env.rt, std::move(picker));
    switch (picked.kind) {
      case PickerOutcome::Kind::Interrupted:
        co_return fail("File picker was interrupted");
      case PickerOutcome::Kind::Cancelled:
        co_return records::encode_share_reply(std::nullopt);
      case PickerOutcome::Kind::NotLocal:
        co_return fail("Choose a local file or folder");
      case PickerOutcome::Kind::Picked:
        break;
    }
    path = std::move(picked.path);
  }
  PELNIX_CO_TRY_ASSIGN(
      shared, co_await transfer::share_path(env.rt, session::shared_transfers(std::move(chat)),
                                            conversation, std::move(path)));
  co_return records::encode_share_reply(shared);
}

awaitable<Result<std::string>> save_attachment(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(message, co_await transfer::find_valid_attachment(*chat, id));

  shell::PageWindows& app = env.app;
  std::string proposed = records::proposed_save_name(message.attachment->name);
  auto dialog = [&app, owner = std::string(env.window), name = std::move(proposed)] {
    return run_save_dialog(app, owner, name);
  };
  PickerOutcome chosen = co_await on_blocking_pool(env.rt, std::move(dialog));
  switch (chosen.kind) {
    case PickerOutcome::Kind::Interrupted:
      co_return fail("Save dialog was interrupted");
    case PickerOutcome::Kind::Cancelled:
      co_return records::encode_share_reply(std::nullopt);
    case PickerOutcome::Kind::NotLocal:
      co_return fail("Choose a local save location");
    case PickerOutcome::Kind::Picked:
      break;
  }
  fs::path destination = std::move(chosen.path);
  PELNIX_CO_TRY_ASSIGN(
      started, co_await transfer::start_download(env.rt, session::shared_transfers(std::move(chat)),
                                                 id, std::move(destination)));
  co_return records::encode_share_reply(started);
}

constexpr CommandSpec kCommands[] = {
    {"share", nullptr, share},
    {"save_attachment", nullptr, save_attachment},
};

}  // namespace

void add_share_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
