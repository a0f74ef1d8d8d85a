/*
 * Test-side D-Bus helpers on a session bus connection of their own: a watcher that takes item
 * registrations, plus functions that read an item's properties, icon pixmaps and top-level menu
 * and click its entries. WatcherStandIn registers its object before it requests the watcher name,
 * so a call that arrives as soon as the name is owned is already served. Registrations go into a
 * vector guarded by a mutex: the method handler appends to it, the property handler lists it, and
 * wait_for_item blocks on a condition variable until it has an entry. The free functions all go
 * through call, return nullopt or false when it fails, and overwrite the caller's optional failure
 * string with the error.
 */
#pragma once

// Plays the desktop's part for tray tests: a StatusNotifierWatcher that takes item
// registrations and says a host is there, and the calls a panel makes to an item (its
// properties, its com.canonical.dbusmenu layout, clicks on menu entries).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sni {

// A connection of its own to the session bus, so that the test's names and objects never share
// the process's shared connection with the code under test.
inline GDBusConnection* new_bus_connection() {
  GError* error = nullptr;
  // The address is resolved here and connected to directly, because g_bus_get_sync would return
  // the process-wide shared connection.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus, so this connection gets a unique name
  // of its own and can own names and receive calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  // On failure this returns null after reporting it; WatcherStandIn then stays inert and owns
  // nothing.
  if (!bus) {
    ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
    g_error_free(error);
  }
  return bus;
}

// A synchronous call with a bounded wait; null (and the failure noted) when it fails.
inline GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
                      const char* interface, const char* method, GVariant* args,
                      const char* reply_type, std::string* failure = nullptr) {
  GError* error = nullptr;
  // Waits at most 5000 ms. NO_AUTO_START makes a call to an absent name fail at once instead of
  // starting a service. A null reply_type accepts any reply; a given one turns a mismatched reply
  // into a failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), interface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error);
  if (!reply) {
    // Overwrites any earlier text, so after several calls only the last failure remains.
    if (failure) *failure = std::string(method) + ": " + error->message;
    g_error_free(error);
  }
  return reply;
}

// Owns org.kde.StatusNotifierWatcher on its own bus connection. Method calls are served on
// the thread-default main context of the constructing thread (a test that runs the GTK loop
// itself), or with Serving::own_thread on a thread of the stand-in's own (a test whose process
// runs no main loop).
class WatcherStandIn {
 public:
  enum class Serving { caller_context, own_thread };

  explicit WatcherStandIn(Serving serving = Serving::caller_context) {
    // Without a bus the constructor stops here: owned_ stays false and the destructor returns at
    // once.
    bus_ = new_bus_connection();
    if (!bus_) return;
    if (serving == Serving::own_thread) {
      // GDBus dispatches a registered object's calls on the thread-default context that was
      // current at registration, so the new context is made current only for that step.
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
    }
    const bool registered = register_object();
    if (context_) {
      // The default is restored before the serving thread starts. That thread blocks in the
      // iteration until the destructor sets stop_ and wakes the context. It starts even when
      // registration failed, which keeps the destructor's join path the same.
      g_main_context_pop_thread_default(context_);
      thread_ = std::thread([this] {
        while (!stop_) g_main_context_iteration(context_, TRUE);
      });
    }
    // The name is requested only after the object is in place; without an object, owning the name
    // would be useless.
    if (!registered) return;
    GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // When the call fails, result stays 0, so owned_ is false and the destructor does not send
    // ReleaseName.
    owned_ = result == 1;  // primary owner
    EXPECT_TRUE(owned_) << "cannot own org.kde.StatusNotifierWatcher";
  }

  ~WatcherStandIn() {
    if (!bus_) return;
    if (owned_) {
      GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(u)");
      if (reply) g_variant_unref(reply);
    }
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (context_) {
      // Setting stop_ alone would leave the thread asleep in a blocking iteration; the wakeup
      // makes that iteration return so the loop can see the flag.
      stop_ = true;
      g_main_context_wakeup(context_);
      if (thread_.joinable()) thread_.join();
    }
    // The connection is closed and unreferenced only after the thread is joined, and the context
    // is unreferenced last, once nothing iterates it.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    if (context_) g_main_context_unref(context_);
  }

  WatcherStandIn(const WatcherStandIn&) = delete;
  WatcherStandIn& operator=(const WatcherStandIn&) = delete;

  GDBusConnection* bus() const { return bus_; }
  bool owned() const { return owned_; }

  // The first registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_for_item(double seconds) {
    // The predicate covers registrations that came before the wait began and also spurious
    // wakeups. The result is always the first registration, even when more have arrived since.
    std::unique_lock<std::mutex> lock(mutex_);
    registered_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  static constexpr const char* INTERFACE_XML = R"(
    <node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
      </interface>
    </node>)";

  bool register_object() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
    if (!node) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    // The third slot, set_property, is null because every property in the XML is read-only.
    static const GDBusInterfaceVTable vtable = {&WatcherStandIn::on_method,
                                                &WatcherStandIn::on_property, nullptr, {}};
    // The XML holds one interface, so index 0 is the watcher. this is the user data, which is why
    // the destructor unregisters before the object goes away.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher",
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }

  // Runs on whichever context serves the object. Any method other than RegisterStatusNotifierItem,
  // such as RegisterStatusNotifierHost, gets an empty reply and changes nothing.
  static void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // The service value decides the pair: a path "/x" sent from ":1.7" gives (":1.7", "/x"), and
      // a bus name "n" gives ("n", "/StatusNotifierItem").
      g_variant_get(parameters, "(&s)", &service);
      // Items pass either their object path (the bus name is the sender) or a bus name.
      std::pair<std::string, std::string> item =
          service[0] == '/' ? std::make_pair(std::string(sender), std::string(service))
                            : std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Duplicates are kept, so the same item registering twice appears twice.
        self->items_.push_back(item);
      }
      // The notification is sent after the lock is released, so a waiter that wakes can take the
      // mutex at once.
      self->registered_.notify_all();
      const std::string full = item.first + item.second;
      // A null destination broadcasts the signal. It carries name and path joined, for example
      // ":1.7/StatusNotifierItem".
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    const std::string name = property;
    // A host always reports as present, so items act as if a panel were showing them.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property name falls through to the item list, built from the joined name-and-path
    // strings under the lock.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const auto& item : self->items_) {
      g_variant_builder_add(&items, "s", (item.first + item.second).c_str());
    }
    return g_variant_builder_end(&items);
  }

  GDBusConnection* bus_ = nullptr;
  // 0 means nothing is registered, which the destructor checks before unregistering.
  guint registration_ = 0;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  // Atomic because the destructor's thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable registered_;
  std::vector<std::pair<std::string, std::string>> items_;
};

struct MenuEntry {
  int id = 0;
  std::string text;  // the label, or "-" for a separator
};

// The top level of the exported menu, as a panel reads it.
inline std::optional<std::vector<MenuEntry>> read_menu(GDBusConnection* bus, const std::string& name,
                                                       const std::string& path,
                                                       std::string* failure) {
  const gchar* no_properties[] = {nullptr};
  // Asks for the root (id 0) at depth -1 with an empty property list. Only the root's direct
  // children are read below.
  GVariant* reply = call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))", failure);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // With "@" the layout stays a GVariant, so its third child, the av of children, can be taken
  // directly.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // The nullptr for av skips the grandchildren.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    // g_variant_lookup leaves the variable untouched when the key is missing, so an entry without
    // "visible" counts as visible.
    gboolean visible = TRUE;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "visible", "b", &visible);
    // An entry of type "separator" reads "-" whatever its label; an entry with no label reads "".
    entry.text = type && std::string(type) == "separator" ? "-" : (label ? label : "");
    // Hidden entries are dropped, so a position in the result need not match an id.
    if (visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

inline std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

// A string (or object path) property of the item.
inline std::optional<std::string> item_property(GDBusConnection* bus, const std::string& name,
                                                const std::string& path, const char* property,
                                                std::string* failure) {
  // A reply whose value is neither a string nor an object path gives nullopt without setting
  // failure.
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)",
                         failure);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    // Object paths are accepted too, which lets the Menu property be read as text.
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

struct Pixmap {
  int width = 0, height = 0;
  // The bytes are kept in the order received; nothing here checks that the count is
  // width*height*4.
  std::vector<unsigned char> argb;
};

// The item's IconPixmap property.
inline std::optional<std::vector<Pixmap>> item_pixmaps(GDBusConnection* bus, const std::string& name,
                                                       const std::string& path, std::string* failure) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), "(v)",
                         failure);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::vector<Pixmap>> pixmaps;
  // A value of another type gives nullopt with no failure text, while an empty a(iiay) gives an
  // engaged, empty vector.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    pixmaps.emplace();
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      Pixmap p;
      GVariant* bytes = nullptr;
      g_variant_get_child(value, i, "(ii@ay)", &p.width, &p.height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
      p.argb.assign(data, data + size);
      g_variant_unref(bytes);
      pixmaps->push_back(std::move(p));
    }
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return pixmaps;
}

// Clicks a menu entry the way a panel does.
inline bool click(GDBusConnection* bus, const std::string& name, const std::string& menu_path,
                  int id, std::string* failure) {
  // Sends the "clicked" event with int32 0 as data and timestamp 0; any reply type counts, and
  // success means only that the call returned.
  GVariant* reply = call(bus, name, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         failure);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace sni
