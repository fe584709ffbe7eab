#include "platform/notification_state.hpp"

#include <gio/gio.h>

#include <atomic>

namespace pelnix::platform {
namespace {

constexpr int kAnswerLimitMs = 250;

// GIO keeps the session bus connection once made; a session without a bus is not asked again,
// so that no pass tries to start one.
std::atomic<bool> no_session_bus{false};

}  // namespace

bool session_accepts_notifications() {
  if (no_session_bus) return true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    no_session_bus = true;
    return true;
  }
  // Not started on demand: a screen saver that is not running is not active.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
      "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return true;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  return active == FALSE;
}

}  // namespace pelnix::platform
