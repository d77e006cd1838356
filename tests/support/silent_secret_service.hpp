#pragma once
// A Secret Service that never answers: it owns org.freedesktop.secrets on a test's session bus and
// drops every method call sent to it, so a client waits for as long as its own limits let it, the
// way a keyring stuck behind a prompt nobody can see keeps a program waiting.
#include <gio/gio.h>

#include <string>

namespace bc::test {

class SilentSecretService {
public:
  explicit SilentSecretService(const std::string& bus_address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      g_clear_error(&err);
      return;
    }
    // Filters see every message first, on GDBus's own thread: a call dropped here is never
    // answered, not even with an error.
    g_dbus_connection_add_filter(conn_, drop_calls, nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName",
                                    g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ok_ = result == 1;  // PRIMARY_OWNER
  }
  ~SilentSecretService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  bool ok() const { return ok_; }

private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* conn_ = nullptr;
  bool ok_ = false;
};

}  // namespace bc::test
