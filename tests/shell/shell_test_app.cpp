// The application (the shell and the real back end) with a few commands of the tests' own and a
// media handler. It writes every call, the exit task and every media request as JSON lines on
// stdout and turns lines on stdin into page events, or answers the open file dialog:
//   emit LABEL EVENT PAYLOAD-JSON      (LABEL "*" for every page)
//   dialog describe | dialog accept PATH | dialog cancel
//                                      (each prints the open dialog as {"dialog": ...}, or null)
// The command test_file_dialog {kind, title, owner, name} shows a native file dialog from a
// thread of its own, as a blocking-pool thread does, and answers what the user chose.
// test_invitation {invited} puts a pending invitation from a room with that many invited
// accounts into a private-chat service without a LAN side and starts the invitation pop-up's
// loop (once); test_answer_invitation answers every pending invitation.

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/private_chat/service.hpp"
#include "core/runtime/task.hpp"
#include "desktop/backend/desktop_backend.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell.hpp"

namespace pelnix::embedded {
const shell::AssetBundle& test_page();
}

namespace {

using namespace pelnix;
using desktop::CommandCall;
using desktop::CommandReply;
using shell::json_quote;

std::mutex output_lock;

void print_line(const std::string& line) {
  std::lock_guard lock(output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string raw_json(const desktop::RawBody& raw) {
  std::string bytes = "[";
  for (std::size_t i = 0; i < raw.bytes.size(); ++i) {
    if (i) bytes += ",";
    bytes += std::to_string(raw.bytes[i]);
  }
  bytes += "]";
  std::string headers = "{";
  bool first = true;
  for (const auto& [name, value] : raw.headers) {
    if (!name.starts_with("pelnix-")) continue;
    if (!first) headers += ",";
    first = false;
    headers += json_quote(name) + ":" + json_quote(value);
  }
  headers += "}";
  return "{\"bytes\":" + bytes + ",\"headers\":" + headers + "}";
}

void emit_line(shell::PageWindows& windows, std::string_view line);
void answer_dialog(std::string_view what);

// The application's own back end with a few commands of the tests' own in front of it, and the
// exit task logged.
class TestBackend final : public desktop::CommandSink,
                          public shell::ShellHost,
                          public shell::MediaHandler {
 public:
  // Built on the main thread during set-up; stdin is read by the main loop from then on.
  TestBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows)
      : app_(data_dir, windows, PELNIX_DEFAULT_SERVER), windows_(windows) {
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    watch_ = g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, this);
    g_io_channel_unref(input);
  }
  ~TestBackend() override {
    if (watch_ != 0) g_source_remove(watch_);
    for (auto& worker : workers_) worker.join();
  }

  bool invoke(CommandCall& call, CommandReply& reply) override {
    std::string args = call.is_raw() ? raw_json(std::get<desktop::RawBody>(call.body))
                                     : std::get<desktop::JsonArgs>(call.body).text;
    print_line("{\"call\":" + json_quote(call.name) + ",\"window\":" + json_quote(call.window) +
               ",\"raw\":" + (call.is_raw() ? "true" : "false") + ",\"args\":" + args + "}");
    if (call.name == "ping" || call.name == "report") {
      reply.resolve(call.name == "ping" ? "\"pong\"" : "null");
    } else if (call.name == "echo" || call.name == "echo_raw") {
      // Answered from another thread, as the run time's tasks answer.
      workers_.emplace_back([reply = std::move(reply), args]() mutable { reply.resolve(args); });
    } else if (call.name == "fail") {
      reply.reject("{\"expired\":false,\"message\":\"It failed\"}");
    } else if (call.name == "open_other") {
      windows_.open_window({"other", "Other", 480, 360});
      reply.resolve("null");
    } else if (call.name == "test_file_dialog") {
      auto v = json::parse_json_value(std::string_view(args)).value();
      auto text = [&v](std::string_view key) {
        const auto* m = v.find(key);
        return m && m->as_string() ? *m->as_string() : std::string();
      };
      const std::string kind = text("kind");
      shell::FileDialog dialog{kind == "save"          ? shell::FileDialogKind::Save
                               : kind == "open-folder" ? shell::FileDialogKind::OpenFolder
                                                       : shell::FileDialogKind::OpenFile,
                               text("title"), text("owner"), text("name")};
      workers_.emplace_back([this, reply = std::move(reply), dialog = std::move(dialog)]() mutable {
        auto choice = windows_.run_file_dialog(std::move(dialog));
        reply.resolve(!choice ? "null"
                              : "{\"location\":" + json_quote(choice->location) +
                                    ",\"local\":" + (choice->local ? "true" : "false") + "}");
      });
    } else if (call.name == "test_invitation" || call.name == "test_answer_invitation") {
      std::size_t invited = 0;
      if (call.name == "test_invitation") {
        auto v = json::parse_json_value(std::string_view(args)).value();
        const auto* n = v.find("invited");
        invited = n && n->as_unsigned() ? static_cast<std::size_t>(*n->as_unsigned()) : 1;
      }
      runtime::spawn(app_.rt().executor(), pending_invitation(invited, std::move(reply)));
    } else if (call.name == "test_dropped_item") {
      auto item = app_.desktop().dropped_item.lock();
      reply.resolve(!*item ? "null"
                           : "{\"ticket\":" + json_quote((*item)->ticket.to_string()) +
                                 ",\"path\":" + json_quote((*item)->path.string()) + "}");
    } else {
      return app_.invoke(call, reply);
    }
    return true;
  }

  void main_window_drop(std::span<const std::filesystem::path> paths) override {
    app_.main_window_drop(paths);
  }
  void main_window_close(const std::function<void()>& hide,
                         const std::function<void()>& exit) override {
    app_.main_window_close(hide, exit);
  }
  void exit_task(std::move_only_function<void()> done) override {
    print_line("{\"host\":\"exit_task\"}");
    app_.exit_task(std::move(done));
  }

  void handle_media_request(shell::MediaRequest request, shell::MediaResponder responder) override {
    print_line("{\"media\":" + json_quote(request.uri) +
               ",\"window\":" + json_quote(request.window) + "}");
    // A 1 by 1 transparent PNG.
    static const std::vector<std::uint8_t> png = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78,
        0xda, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0xe9, 0xfa, 0xdc, 0xd8,
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    responder.respond({.status = 200, .content_type = "image/png", .headers = {}, .body = png});
  }

 private:
  // With `invited` 0, the pending invitations are answered (their rooms go) instead.
  runtime::awaitable<void> pending_invitation(std::size_t invited, CommandReply reply) {
    desktop::Desktop& desktop = app_.desktop();
    {
      auto slot = co_await desktop.private_runtime.lock();
      if (!*slot) {
        private_chat::PrivateChatParts parts;
        parts.account = {Uuid::new_v4(), "dana"};
        parts.dismissed = desktop.dismissed_rooms;
        parts.executor = app_.rt().executor();
        *slot = std::make_shared<private_chat::PrivateRuntime>(
            std::make_shared<private_chat::PrivateChat>(std::move(parts)), runtime::TaskHandle{});
      }
      auto sessions = (*slot)->service->lock_sessions();
      if (invited == 0) {
        sessions->joined.clear();
      } else {
        private_chat::JoinedRoom joined;
        joined.summary.id = Uuid::new_v4();
        joined.summary.host = {Uuid::new_v4(), "host"};
        joined.summary.phase = records::PrivatePhase::Invited;
        for (std::size_t i = 0; i < invited; ++i)
          joined.summary.invited.push_back({Uuid::new_v4(), "guest"});
        sessions->joined.emplace(joined.summary.id, std::move(joined));
      }
    }
    {
      // The loop is the session's task, so the exit task ends it as it ends a signed-in one's.
      auto task = co_await desktop.session_task.lock();
      if (!*task)
        *task =
            runtime::spawn(app_.rt().executor(), desktop::run_invitation_loop(windows_, desktop));
    }
    reply.resolve("null");
  }

  static gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* self = static_cast<TestBackend*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      std::string_view text(line, length);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      if (text.starts_with("dialog "))
        answer_dialog(text.substr(7));
      else
        emit_line(self->windows_, text);
    }
    g_free(line);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  desktop::DesktopBackend app_;
  shell::PageWindows& windows_;
  std::vector<std::thread> workers_;  // touched on the main thread only
  guint watch_ = 0;
};

// The file chooser that GtkFileChooserNative shows when no portal is there: a toplevel
// GtkFileChooserDialog. Described, then answered as the user would.
void answer_dialog(std::string_view what) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w != nullptr; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(toplevels);
  if (found == nullptr) {
    print_line("{\"dialog\":null}");
    return;
  }
  GtkWindow* window = GTK_WINDOW(found);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(found);
  const char* actions[] = {"open", "save", "select-folder", "create-folder"};
  GtkWindow* parent = gtk_window_get_transient_for(window);
  gchar* name = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE
                    ? gtk_file_chooser_get_current_name(chooser)
                    : nullptr;
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  print_line(std::string("{\"dialog\":{\"title\":") + json_quote(gtk_window_get_title(window)) +
             ",\"action\":" + json_quote(actions[gtk_file_chooser_get_action(chooser)]) +
             ",\"name\":" + json_quote(name ? name : "") +
             ",\"modal\":" + (gtk_window_get_modal(window) ? "true" : "false") +
             ",\"parent\":" + json_quote(parent ? gtk_window_get_title(parent) : "") +
             ",\"overwrite_confirmation\":" +
             (gtk_file_chooser_get_do_overwrite_confirmation(chooser) ? "true" : "false") +
             ",\"multiple\":" + (gtk_file_chooser_get_select_multiple(chooser) ? "true" : "false") +
             ",\"folder\":" + json_quote(folder ? folder : "") + "}}");
  g_free(name);
  g_free(folder);
  if (what == "describe") return;
  if (what.starts_with("accept ")) {
    const std::string path(what.substr(7));
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_folder(chooser,
                                          std::filesystem::path(path).parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, std::filesystem::path(path).filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    // The chooser selects the item once it has loaded its folder; answer when it has.
    struct Pending {
      GtkWidget* dialog;
      std::string path;
      int tries = 0;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p->dialog));
          const bool ready = chosen != nullptr && p->path == chosen;
          g_free(chosen);
          if (!ready && ++p->tries < 1200)
            return G_SOURCE_CONTINUE;  // a minute on a loaded machine
          gtk_dialog_response(GTK_DIALOG(p->dialog), GTK_RESPONSE_ACCEPT);
          delete p;
          return G_SOURCE_REMOVE;
        },
        new Pending{found, path});
  } else {
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  }
}

// "emit LABEL EVENT PAYLOAD"
void emit_line(shell::PageWindows& windows, std::string_view rest) {
  auto word = [&rest]() {
    std::size_t space = rest.find(' ');
    std::string out(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    return out;
  };
  if (word() != "emit") return;
  std::string label = word();
  std::string event = word();
  std::string payload(rest.empty() ? "null" : rest);
  if (label == "*") {
    windows.emit_all(event, payload);
  } else {
    windows.emit_to(label, event, payload);
  }
}

}  // namespace

int main(int argc, char** argv) {
  shell::ShellOptions options{
      .page = &embedded::test_page(),
      .resources = &embedded::shell_resources(),
      .make_backend =
          [](const std::filesystem::path& data_dir, shell::PageWindows& windows) {
            print_line("{\"backend\":" + json_quote(data_dir.string()) + "}");
            auto backend = std::make_shared<TestBackend>(data_dir, windows);
            return shell::ShellBackend{.commands = backend, .host = backend, .media = backend};
          },
  };
  int code = shell::run_desktop(std::move(options), argc, argv);
  print_line("{\"exit\":" + std::to_string(code) + "}");
  return code;
}
