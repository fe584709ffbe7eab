// The page's secret fields (a password, an API key) take their text from the keyboard here: while
// one has the focus, the keys that would type into it are taken off the web view before the
// engine sees them, and the field's text is kept in a SecretText of the window's. The page's
// input shows one placeholder per character, told by the event `secret-field`; a secret call
// names the field (header `pelnix-secret-field`) and the shell puts its text into the call.
// So no copy of a typed secret is ever made by the engine: not in the web process (the DOM, the
// editing, the JavaScript strings) and not in this process's side of it (its IPC buffers).
//
// The page tells which field has the focus through the script message handler `pelnixSecret`;
// a click anywhere in the web view, and Tab, end the typing until the page says so again, so a
// key never lands in a field the focus has left. Keys the field has no use for (Enter, Escape,
// shortcuts) go on to the engine as always.

#include <gdk/gdkkeysyms.h>

#include <string>

#include "desktop/shell/json_text.hpp"
#include "desktop/shell/page_copies.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr const char* kHandlerName = "pelnixSecret";

// A field's name, as the page gives it: short, lower-case letters, digits and dashes.
bool is_field_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

SecretText* find_field(const PageWindow& window, std::string_view name) {
  auto found = window.secret_fields.find(name);
  return found != window.secret_fields.end() ? found->second.get() : nullptr;
}

SecretText& field_of(PageWindow& window, std::string_view name) {
  if (SecretText* text = find_field(window, name)) return *text;
  return *window.secret_fields.emplace(std::string(name), std::make_unique<SecretText>())
              .first->second;
}

std::string field_state(std::string_view name, const SecretText* text) {
  return std::string("{\"field\":")
      .append(json_quote(name))
      .append(",\"length\":")
      .append(std::to_string(text != nullptr ? text->characters() : 0))
      .append(",\"selected\":")
      .append(text != nullptr && text->selected() ? "true" : "false")
      .append("}");
}

void tell_page(PageWindow& window, std::string_view name) {
  emit_to_window(window, "secret-field", field_state(name, find_field(window, name)));
}

SecretKey key_of(const GdkEventKey* event, guint mods) {
  SecretKey key;
  key.control = (mods & GDK_CONTROL_MASK) != 0;
  key.alt = (mods & GDK_MOD1_MASK) != 0;
  using Kind = SecretKey::Kind;
  switch (event->keyval) {
    case GDK_KEY_BackSpace:
      key.kind = Kind::backspace;
      return key;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      key.kind = Kind::del;
      return key;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      key.kind = Kind::tab;
      return key;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      key.kind = Kind::enter;
      return key;
    case GDK_KEY_Escape:
      key.kind = Kind::escape;
      return key;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Up:
    case GDK_KEY_Down:
    case GDK_KEY_Home:
    case GDK_KEY_End:
    case GDK_KEY_Page_Up:
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_KP_Up:
    case GDK_KEY_KP_Down:
    case GDK_KEY_KP_Home:
    case GDK_KEY_KP_End:
    case GDK_KEY_KP_Page_Up:
    case GDK_KEY_KP_Page_Down:
      key.kind = Kind::caret;
      return key;
    default:
      break;
  }
  const gunichar character = gdk_keyval_to_unicode(event->keyval);
  if (character != 0) {
    key.kind = Kind::character;
    key.character = character;
  }
  return key;
}

// The window of `widget` while one of its secret fields takes the keys, else null.
PageWindow* typing_window(GtkWidget* widget, gpointer shell) {
  PageWindow* window = static_cast<Shell*>(shell)->window_of(WEBKIT_WEB_VIEW(widget));
  return window != nullptr && !window->secret_typing.empty() ? window : nullptr;
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  PageWindow* window = typing_window(widget, data);
  if (window == nullptr) return FALSE;
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const std::string name = window->secret_typing;
  SecretText& text = field_of(*window, name);
  const SecretKey key = key_of(event, mods);
  const SecretKeyAction action =
      is_paste_key(event) ? SecretKeyAction::paste : secret_key_action(key);
  switch (action) {
    case SecretKeyAction::type:
      if (!text.type(key.character)) return TRUE;
      break;
    case SecretKeyAction::erase:
      text.erase();
      break;
    case SecretKeyAction::erase_selection:
      text.erase_selection();
      break;
    case SecretKeyAction::clear:
      text.clear();
      break;
    case SecretKeyAction::select_all:
      text.select_all();
      break;
    case SecretKeyAction::paste:
      paste_for_person(*static_cast<Shell*>(data), WEBKIT_WEB_VIEW(widget));
      return TRUE;
    case SecretKeyAction::swallow:
      if (key.kind == SecretKey::Kind::caret) text.deselect();
      break;
    case SecretKeyAction::leave_field:
      text.deselect();
      window->secret_typing.clear();
      tell_page(*window, name);
      return FALSE;
    case SecretKeyAction::leave:
      return FALSE;
  }
  tell_page(*window, name);
  return TRUE;
}

// The release of a key the field took stays here too: its event would carry the character.
gboolean on_key_release(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  if (typing_window(widget, data) == nullptr) return FALSE;
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const SecretKey key = key_of(event, mods);
  switch (secret_key_action(key)) {
    case SecretKeyAction::leave:
    case SecretKeyAction::leave_field:
      return FALSE;
    default:
      return TRUE;
  }
}

// A click may move the focus anywhere; the page says again when it is in a secret field.
gboolean on_button_press(GtkWidget* widget, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (PageWindow* window = shell.window_of(WEBKIT_WEB_VIEW(widget))) window->secret_typing.clear();
  return FALSE;
}

// {"action": "focus" | "blur" | "clear", "field": NAME}, answered with the field's state.
gboolean on_secret_message(WebKitUserContentManager* content, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  PageWindow* window = shell.window_of(content);
  std::optional<std::string> action;
  std::optional<std::string> name;
  if (jsc_value_is_object(message)) {
    action = string_property(message, "action");
    name = string_property(message, "field");
  }
  auto answer = [&](std::string_view text) {
    const std::string owned(text);
    GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), owned.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    return TRUE;
  };
  if (!shows_page_origin(window) || !action || !name || !is_field_name(*name)) {
    return answer("null");
  }
  if (*action == "focus") {
    field_of(*window, *name).deselect();
    window->secret_typing = *name;
  } else if (*action == "blur") {
    if (window->secret_typing == *name) window->secret_typing.clear();
    if (SecretText* text = find_field(*window, *name)) text->deselect();
  } else if (*action == "clear") {
    if (SecretText* text = find_field(*window, *name)) text->clear();
  } else {
    return answer("null");
  }
  return answer(field_state(*name, find_field(*window, *name)));
}

}  // namespace

void install_secret_fields(Shell& shell, PageWindow& window) {
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content,
                                                                         kHandlerName, nullptr);
  g_signal_connect(window.content, "script-message-with-reply-received::pelnixSecret",
                   G_CALLBACK(on_secret_message), &shell);
  // Before the paste keys' handler and the engine's own.
  g_signal_connect(window.web_view, "key-press-event", G_CALLBACK(on_key_press), &shell);
  g_signal_connect(window.web_view, "key-release-event", G_CALLBACK(on_key_release), &shell);
  g_signal_connect(window.web_view, "button-press-event", G_CALLBACK(on_button_press), &shell);
}

std::string_view secret_field_text(const PageWindow& window, std::string_view name) {
  const SecretText* text = find_field(window, name);
  return text != nullptr ? text->text() : std::string_view();
}

void paste_into_secret_field(PageWindow& window, std::string_view field, std::string_view utf8) {
  SecretText* text = find_field(window, field);
  if (text != nullptr && text->paste(utf8)) tell_page(window, field);
}

void forget_secret_fields(PageWindow& window) {
  window.secret_fields.clear();
  window.secret_typing.clear();
}

}  // namespace pelnix::shell
