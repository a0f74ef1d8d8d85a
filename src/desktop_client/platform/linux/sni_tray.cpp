/*
 * Shows a tray icon as a StatusNotifierItem on the session bus, with its menu served through the
 * dbusmenu interface. SniTray turns an image and a menu into an IconState, which is shared by
 * SniIcon, the bus callbacks and the work done on the GTK thread. SniIcon::run serves both objects
 * on a private connection and main context, registers with the watcher whenever one appears, and
 * runs the chosen menu actions on its own thread. Bus clicks, menu events and popup activations
 * only queue entry indexes under the state's mutex and wake the loop. stop() or destruction sets
 * stopping, which ends the loop and takes the item off the bus.
 */
#include "desktop_client/platform/linux/sni_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/platform/linux/gtk_thread.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

namespace {

// The watcher is addressed by this well-known name; every call to it times out after
// CALL_TIMEOUT_MS.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr int CALL_TIMEOUT_MS = 5000;

// Interface descriptions for the item and the menu. serve() parses them for each icon, and a parse
// failure throws logic_error.
constexpr const char* INTROSPECTION_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Called through report_once, so each icon writes it at most once.
void report_missing_host() {
  console_line("[SystemTray] 未检测到状态通知服务，托盘图标可能无法显示");
}

// One picture in the item's format: ARGB, 32 bits per pixel in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  // width * height * 4 bytes, row after row, each pixel stored as A, R, G, B.
  std::vector<std::uint8_t> argb;
};

// Everything one icon shares between its owner, its loop thread and the GTK thread.
struct IconState {
  std::string id;
  // Used both as the Title property and as the tooltip text.
  std::string tooltip;
  // The full-size picture comes first, followed by the smaller scales that make_pixmaps adds.
  std::vector<Pixmap> pixmaps;
  std::vector<TrayMenuEntry> entries;  // fixed after construction
  // The icon's own main context. run() makes it the thread default, so the connection, the
  // registrations and the watcher callbacks are dispatched here and not on the process's default
  // context.
  GMainContext* context = g_main_context_new();

  // Guards chosen, refresh, stopping and ran, which are written from other threads.
  std::mutex mutex;
  std::deque<std::size_t> chosen;  // entries picked, waiting for the loop
  // Set by update_menu; run() clears it and recomputes the labels.
  bool refresh = false;
  // Once true it stays true: choose() drops new picks, run() leaves its loop and request_stop
  // empties the queue.
  bool stopping = false;
  // Makes run() enterable only once per icon.
  bool ran = false;
  // Atomic and kept outside the mutex; request_stop reads it to decide whether close_popup must be
  // posted to the GTK thread.
  std::atomic<bool> popped{false};  // a context menu was asked for

  // run()'s thread only.
  std::vector<std::string> labels;
  // The layout revision. Each label change increments it and announces the new value with
  // LayoutUpdated, and GetLayout returns it.
  guint32 revision = 1;
  GDBusConnection* bus = nullptr;
  // The name given to the watcher: the connection's unique name, or the well-known name when
  // RequestName made this connection its primary owner.
  std::string bus_name;
  // Ids from register_object. Zero means not registered, and unserve skips those.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  // False until the watcher first appears or vanishes; on_watcher_vanished uses it to tell that no
  // watcher existed at start.
  bool watcher_seen = false;
  bool host_reported = false;
  // Cancelled by unserve, so watcher calls still pending finish with G_IO_ERROR_CANCELLED, and
  // their callbacks report nothing.
  GCancellable* cancellable = g_cancellable_new();

  // The GTK thread only: the menu popped up for ContextMenu.
  GtkWidget* popup = nullptr;

  IconState() = default;
  IconState(const IconState&) = delete;
  IconState& operator=(const IconState&) = delete;
  // Both objects come from the member initialisers, so both are released here in every case.
  ~IconState() {
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
};

// Callable from any thread: it queues an entry index for run()'s loop and wakes the icon's
// context. A pick made after stopping is dropped.
void choose(IconState& state, std::size_t index) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping) return;
    state.chosen.push_back(index);
  }
  g_main_context_wakeup(state.context);
}

// Returns the index of the first non-separator entry marked as default, or -1 when there is none;
// Activate runs that entry.
int default_entry(const IconState& state) {
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (state.entries[i].is_default && !state.entries[i].separator) return static_cast<int>(i);
  }
  return -1;
}

// Menu entry ids: 0 is the root, entry i has id i + 1.
bool is_entry_id(const IconState& state, gint32 id) {
  // Example: with 3 entries, ids 1 to 3 are valid, while 0, 4 and -1 are not. Callers treat the
  // root id 0 separately.
  return id >= 1 && static_cast<std::size_t>(id) <= state.entries.size();
}

// dbusmenu reads "_" as an access-key mark; a literal one is doubled.
std::string menu_label(const std::string& text) {
  // Example: "a_b" becomes "a__b", which the panel shows as a_b with no access key.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<std::string> compute_labels(const IconState& state) {
  std::vector<std::string> labels;
  for (const TrayMenuEntry& entry : state.entries) {
    // Separators and entries without a label function get an empty string, so there is exactly one
    // label per entry and the indexes line up.
    labels.push_back(!entry.separator && entry.label ? entry.label() : std::string());
  }
  return labels;
}

// run()'s thread. Computes the labels anew; true (and the panel told) when they changed.
bool refresh_labels(IconState& state) {
  // Whole strings are compared, so any change in any label counts.
  std::vector<std::string> labels = compute_labels(state);
  if (labels == state.labels) return false;
  state.labels = std::move(labels);
  ++state.revision;
  if (state.bus) {
    // Parent 0 tells panels that the whole menu changed. Without a bus, only the revision moves.
    g_dbus_connection_emit_signal(state.bus, nullptr, MENU_PATH, MENU_INTERFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", state.revision, 0), nullptr);
  }
  return true;
}

// ---- the menu over D-Bus ---------------------------------------------------------------------

// An empty list of names (or none) asks for every property.
bool wanted(GVariant* names, const char* name) {
  // GetProperty passes null, so every property is built and looked up by name.
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const gchar* n = nullptr;
    g_variant_get_child(names, i, "&s", &n);
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

GVariant* entry_properties(const IconState& state, gint32 id, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Each value is a floating reference. An added one is owned by the builder; a skipped one is
  // sunk and then released, so neither leaks.
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // Id 0 is the root, whose children are shown as a submenu.
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const auto index = static_cast<std::size_t>(id - 1);
    if (state.entries[index].separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      // If labels were shorter than entries, an empty label is used instead of reading past the
      // end.
      const std::string& label = index < state.labels.size() ? state.labels[index] : std::string();
      add("label", g_variant_new_string(menu_label(label).c_str()));
      // Every entry is always enabled and visible; no per-entry state exists.
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&props);
}

// Builds the (id, properties, children) triple. The entries are flat, so only the root has
// children, each built with depth 0. A root asked for with depth 0 comes back without children.
// Example: 2 entries and depth -1 give root 0 with children 1 and 2.
GVariant* layout(const IconState& state, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
      g_variant_builder_add(&children, "v", layout(state, static_cast<gint32>(i + 1), 0, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, entry_properties(state, id, names), &children);
}

void return_no_entry(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry with id %d", id);
}

// A panel's event on an entry; false when the id names no entry.
bool menu_event(IconState& state, gint32 id, const gchar* event) {
  // The root, id 0, is accepted and does nothing.
  if (id != 0 && !is_entry_id(state, id)) return false;
  const auto index = static_cast<std::size_t>(id - 1);
  // Only "clicked" on a non-separator entry queues a pick; any other event is accepted and
  // ignored.
  if (id != 0 && std::strcmp(event, "clicked") == 0 && !state.entries[index].separator) {
    choose(state, index);
  }
  return true;
}

void on_menu_call(IconState& state, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation) {
  const std::string name = method;
  // An unknown parent gets InvalidArgs; any other parent gets the current revision and its layout.
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (parent != 0 && !is_entry_id(state, parent)) {
      return_no_entry(invocation, parent);
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", state.revision, layout(state, parent, depth, names)));
    }
    // The @ format handed out a new reference, which is released here; the ids and names below are
    // handled the same way.
    g_variant_unref(names);
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // An empty id list asks for every id: the root and each entry, from 0 to entries.size().
    // Example: 3 entries give ids 0, 1, 2 and 3. Unknown ids in a given list are skipped without
    // an error.
    for (gsize i = 0; i < (count == 0 ? state.entries.size() + 1 : count); ++i) {
      gint32 id = static_cast<gint32>(i);
      if (count != 0) g_variant_get_child(ids, i, "i", &id);
      if (id != 0 && !is_entry_id(state, id)) continue;
      g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(state, id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (id != 0 && !is_entry_id(state, id)) {
      return_no_entry(invocation, id);
      return;
    }
    // The builder's result is floating. Sinking it lets it be released after the lookup, which
    // returns a reference of its own.
    GVariant* props = g_variant_ref_sink(entry_properties(state, id, nullptr));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu entry %d has no property %s", id, property);
    }
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The data and the timestamp are not read; passing null for them skips them.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (menu_event(state, id, event)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      return_no_entry(invocation, id);
    }
  } else if (name == "EventGroup") {
    GVariant* events = g_variant_get_child_value(parameters, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    const gsize count = g_variant_n_children(events);
    gsize failed = 0;
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!menu_event(state, id, event)) {
        g_variant_builder_add(&errors, "i", id);
        ++failed;
      }
    }
    g_variant_unref(events);
    // The call fails only when every event named an unknown id; otherwise the bad ids are returned
    // in the list. An empty group gives an empty list.
    if (count > 0 && failed == count) {
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu entry with any of the ids");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (id != 0 && !is_entry_id(state, id)) {
      return_no_entry(invocation, id);
      return;
    }
    // The menu is about to be built on screen: its labels are computed anew.
    const bool changed = id == 0 && refresh_labels(state);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = g_variant_get_child_value(parameters, 0);
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (id != 0 && !is_entry_id(state, id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (id == 0 && refresh_labels(state)) {
        g_variant_builder_add(&updates, "i", id);
      }
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

// Properties of the menu object. An unknown name gives null, which on_get_property turns into
// UnknownProperty.
GVariant* menu_property(const gchar* property) {
  const std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// ---- the context menu on the GTK thread ------------------------------------------------------

struct Activation {
  // Weak, so an item that outlives its icon picks nothing.
  std::weak_ptr<IconState> state;
  std::size_t index;
};

// GTK's activate handler for a popup entry; it queues the entry only while the icon still exists.
void on_popup_item_activated(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  if (std::shared_ptr<IconState> state = activation->state.lock()) choose(*state, activation->index);
}

// GTK thread.
void close_popup(IconState& state) {
  // Clearing popup before destroying the menu makes a repeated call do nothing.
  if (!state.popup) return;
  GtkWidget* popup = state.popup;
  state.popup = nullptr;
  gtk_widget_destroy(popup);
  // Drops the reference that g_object_ref_sink took in pop_up.
  g_object_unref(popup);
}

// GTK thread. Shows the menu at the given screen point, as a panel without a menu of its own
// asks.
void pop_up(const std::shared_ptr<IconState>& state, const std::vector<std::string>& labels, int x, int y) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopping) return;
  }
  if (!gdk_display_get_default()) return;  // GTK was never started: there is no screen
  // Only one popup exists at a time: an earlier one is closed before the new one is built.
  close_popup(*state);
  GtkWidget* menu = gtk_menu_new();
  // Sinks the floating menu, so state->popup holds a real reference that close_popup releases.
  g_object_ref_sink(menu);
  for (std::size_t i = 0; i < state->entries.size(); ++i) {
    const bool separator = state->entries[i].separator;
    // labels is the copy taken on run()'s thread when ContextMenu arrived; this thread never reads
    // state->labels.
    GtkWidget* item = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(labels[i].c_str());
    if (!separator) {
      // Each item owns a heap Activation, which the closure's destroy notify deletes when the item
      // goes.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_popup_item_activated),
                            new Activation{state, i},
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  state->popup = menu;
  // Closed once the menu went away: after the chosen entry's activation, so on the next turn.
  g_signal_connect_data(
      menu, "deactivate",
      G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
        // A copy is taken because the heap weak pointer belongs to this closure and goes away with
        // the menu, before the posted task runs.
        auto* weak = static_cast<std::weak_ptr<IconState>*>(data);
        std::weak_ptr<IconState> target = *weak;
        GtkWidget* closed = GTK_WIDGET(shell);
        post_to_gtk(
            [target, closed] {
              // Only this same menu is closed; a newer popup that replaced it stays open.
              if (auto s = target.lock(); s && s->popup == closed) close_popup(*s);
            },
            "[SystemTray]");
      }),
      new std::weak_ptr<IconState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<IconState>*>(data); },
      GConnectFlags(0));
  // The request came over the bus, not from an input event: a button press at that point
  // stands in for the event that positions the menu and takes the pointer grab.
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds its own reference to the root window, which gdk_event_free releases.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  // Button 3, as for a right click.
  trigger->button.button = 3;
  trigger->button.x = trigger->button.x_root = x;
  trigger->button.y = trigger->button.y_root = y;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  // A 1x1 rectangle at the point, so with both gravities north-west the menu's top-left corner
  // lands on x, y.
  const GdkRectangle point{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger);
  gdk_event_free(trigger);
  // Without a grab (another program holds one) the menu does not open.
  if (!gtk_widget_get_visible(menu)) close_popup(*state);
}

// ---- the item over D-Bus ---------------------------------------------------------------------

GVariant* pixmaps_value(const std::vector<Pixmap>& pixmaps) {
  // An empty vector gives an empty array; the overlay, attention and tooltip pictures use that.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& p : pixmaps) {
    // The fixed array copies the bytes into the variant.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// Status is always Active, and every icon name is empty, so a panel has only IconPixmap to show.
// Menu points at MENU_PATH. An unknown name gives null.
GVariant* item_property(const IconState& state, const gchar* property) {
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(state.id.c_str());
  if (name == "Title") return g_variant_new_string(state.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps_value(state.pixmaps);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_value({});
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_value({}), state.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
  return nullptr;
}

void on_item_call(const std::shared_ptr<IconState>& state, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation) {
  const std::string name = method;
  // A click on the icon (and a middle click) runs the default entry.
  if (name == "Activate" || name == "SecondaryActivate") {
    if (const int index = default_entry(*state); index >= 0) {
      choose(*state, static_cast<std::size_t>(index));
    }
  } else if (name == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // The labels are recomputed here on run()'s thread, and a copy travels to the GTK thread.
    refresh_labels(*state);
    // Marks that GTK may hold a popup, so request_stop posts a close for it.
    state->popped = true;
    post_to_gtk([state, labels = state->labels, x, y] { pop_up(state, labels, x, y); }, "[SystemTray]");
  }
  // Every item method gets an empty reply, including Scroll, which does nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The registration's user data: the state stays alive while run() serves it.
struct Served {
  std::shared_ptr<IconState> state;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
  // The reference lives in the Served object, which its registration keeps until the object is
  // unregistered.
  const std::shared_ptr<IconState>& state = static_cast<Served*>(data)->state;
  // An exception never crosses GLib's C frames; the caller gets a failure.
  try {
    if (std::strcmp(interface, ITEM_INTERFACE) == 0) {
      on_item_call(state, method, parameters, invocation);
    } else {
      on_menu_call(*state, method, parameters, invocation);
    }
  } catch (const std::exception& e) {
    error_line(std::string("[SystemTray] ") + e.what());
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", e.what());
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError** error, gpointer data) {
  const IconState& state = *static_cast<Served*>(data)->state;
  GVariant* value = std::strcmp(interface, ITEM_INTERFACE) == 0 ? item_property(state, property)
                                                                 : menu_property(property);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// ---- registration with the watcher -----------------------------------------------------------

void report_once(IconState& state) {
  if (state.host_reported) return;
  state.host_reported = true;
  report_missing_host();
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A cancelled call comes from unserve and reports nothing.
  if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  bool host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value of the wrong type, or a call that failed, counts as no host.
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (!host) report_once(*static_cast<IconState*>(data));
}

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      console_line(std::string("[SystemTray] 托盘图标注册失败: ") + gerror_text(error, "unknown failure"));
      error = nullptr;
    }
    g_clear_error(&error);
  }
}

// A watcher is there (at start, or started anew after it went away): the item registers.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto& state = *static_cast<IconState*>(data);
  state.watcher_seen = true;
  // NO_AUTO_START asks only a watcher that is already running. The reply matters only for its
  // error, which on_registered reports unless the call was cancelled.
  g_dbus_connection_call(bus, owner, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", state.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, state.cancellable,
                         on_registered, &state);
  // The host question is asked only until a missing host has been reported once.
  if (!state.host_reported) {
    g_dbus_connection_call(bus, owner, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS,
                           state.cancellable, on_host_answer, &state);
  }
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& state = *static_cast<IconState*>(data);
  // Only the first answer, at start, means "no watcher"; a later one is a restart under way.
  if (!state.watcher_seen) report_once(state);
  state.watcher_seen = true;
}

// run()'s thread, with the icon's context as the thread's default. False (after its line)
// when the item cannot be served.
bool serve(const std::shared_ptr<IconState>& state) {
  GError* error = nullptr;
  // A connection of its own, not the shared session bus; closing it in unserve touches nothing
  // else in the process.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    state->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state->cancellable, &error);
    g_free(address);
  }
  // Any failure to reach the bus is reported as a missing host, once.
  if (!state->bus) {
    g_clear_error(&error);
    report_once(*state);
    return false;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, &error);
  if (!node) throw std::logic_error(gerror_text(error, "bad introspection data"));
  // Both objects share one table; the user data tells the handlers which icon they serve.
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  const auto served = [&](GDBusInterfaceInfo* info, const char* path) {
    GError* e = nullptr;
    const guint id = g_dbus_connection_register_object(
        state->bus, path, info, &vtable, new Served{state},
        [](gpointer data) { delete static_cast<Served*>(data); }, &e);
    if (!id) console_line(std::string("[SystemTray] ") + gerror_text(e, "cannot serve the tray item"));
    return id;
  };
  state->item_registration = served(g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE), ITEM_PATH);
  state->menu_registration = served(g_dbus_node_info_lookup_interface(node, MENU_INTERFACE), MENU_PATH);
  g_dbus_node_info_unref(node);
  // When only one registration succeeded, unserve later removes the one that exists.
  if (!state->item_registration || !state->menu_registration) return false;

  // The customary well-known name; without it the connection's own name serves as well.
  static std::atomic<unsigned> counter{0};
  // Example: the second icon of process 4321 asks for org.kde.StatusNotifierItem-4321-2. counter
  // is shared by every icon in the process.
  const std::string wanted_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // The unique name is used unless RequestName below makes the well-known one ours.
  state->bus_name = g_dbus_connection_get_unique_name(state->bus);
  GVariant* reply = g_dbus_connection_call_sync(
      state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", wanted_name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == 1) state->bus_name = wanted_name;  // primary owner
  }
  // The callbacks run on the icon's context, the thread default at this point: once at start, then
  // again whenever the watcher reappears. The raw state pointer is valid until unserve removes the
  // watch.
  state->watcher_watch = g_bus_watch_name_on_connection(
      state->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
      on_watcher_vanished, state.get(), nullptr);
  return true;
}

// run()'s thread: the item leaves the bus; answers still under way end here.
void unserve(IconState& state) {
  // Cancellation comes first, so pending watcher calls finish as cancelled, and the drain below
  // dispatches their callbacks while the state still exists.
  g_cancellable_cancel(state.cancellable);
  if (state.watcher_watch) g_bus_unwatch_name(state.watcher_watch);
  state.watcher_watch = 0;
  if (state.bus) {
    if (state.item_registration) g_dbus_connection_unregister_object(state.bus, state.item_registration);
    if (state.menu_registration) g_dbus_connection_unregister_object(state.bus, state.menu_registration);
    // Closing the connection before dropping it ends any calls still pending on it.
    g_dbus_connection_close_sync(state.bus, nullptr, nullptr);
    g_object_unref(state.bus);
    state.bus = nullptr;
  }
  // Dispatches every ready source without blocking, until nothing is left.
  while (g_main_context_iteration(state.context, FALSE)) {
  }
}

void run_action(const TrayMenuEntry& entry) {
  // A failing action ends there; the loop carries on serving the menu.
  try {
    // An entry without an action does nothing when picked.
    if (entry.action) entry.action();
  } catch (const std::exception& e) {
    console_line(std::string("[SystemTray] 菜单操作失败: ") + e.what());
  } catch (...) {
    console_line("[SystemTray] 菜单操作失败");
  }
}

// Callable from any thread, more than once, though only the first call acts. Pending picks are
// dropped, the loop is woken so it sees stopping, and a popup is closed on the GTK thread when one
// may exist.
void request_stop(const std::shared_ptr<IconState>& state) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
    state->chosen.clear();
  }
  g_main_context_wakeup(state->context);
  if (state->popped) post_to_gtk([state] { close_popup(*state); }, "[SystemTray]");
}

class SniIcon : public TrayIcon {
 public:
  explicit SniIcon(std::shared_ptr<IconState> state) : state_(std::move(state)) {}
  // Destruction stops the loop in the same way as stop().
  ~SniIcon() override { request_stop(state_); }

  // Blocks the calling thread until stopped. A second call throws logic_error, and a call made
  // after stop returns at once without serving.
  void run() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->ran) throw std::logic_error("the tray icon's loop runs only once");
      state_->ran = true;
      if (state_->stopping) return;
    }
    // The context becomes this thread's default, so everything that serve creates dispatches here.
    // PopContext restores the old default on every way out, including a throw.
    g_main_context_push_thread_default(state_->context);
    struct PopContext {
      GMainContext* context;
      ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{state_->context};
    // Labels are computed here, on the loop's thread, like every later refresh.
    state_->labels = compute_labels(*state_);
    try {
      // If serve throws, whatever it had registered is taken off the bus before the exception goes
      // on.
      serve(state_);
    } catch (...) {
      unserve(*state_);
      throw;
    }
    while (true) {
      // Blocks until a bus message arrives or choose, update_menu or request_stop wakes the
      // context.
      g_main_context_iteration(state_->context, TRUE);
      std::unique_lock<std::mutex> lock(state_->mutex);
      // Work is taken one item at a time with the lock released, so an action may itself call
      // update_menu or stop without deadlock. A pending refresh is handled before queued picks.
      while (!state_->stopping && (state_->refresh || !state_->chosen.empty())) {
        if (state_->refresh) {
          state_->refresh = false;
          lock.unlock();
          refresh_labels(*state_);
        } else {
          const std::size_t index = state_->chosen.front();
          state_->chosen.pop_front();
          lock.unlock();
          // entries is fixed after construction, so it is read without the lock.
          run_action(state_->entries[index]);
        }
        lock.lock();
      }
      // Picks still queued when stopping is set were discarded by request_stop and never run.
      if (state_->stopping) break;
    }
    unserve(*state_);
  }

  void stop() override { request_stop(state_); }

  // Callable from any thread: it marks the labels for recomputation on run()'s thread, which
  // announces a change with LayoutUpdated.
  void update_menu() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->refresh = true;
    }
    g_main_context_wakeup(state_->context);
  }

 private:
  std::shared_ptr<IconState> state_;
};

// The image in the item's format, at its own size and at the smaller sizes panels use.
std::vector<Pixmap> make_pixmaps(const Image& image) {
  // Four bytes per pixel, row after row, with no padding. Example: a 32x32 image needs exactly
  // 4096 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("tray image size does not match its pixels");
  }
  // The pixbuf's rows may be padded to its rowstride, so the rows are copied one at a time.
  GdkPixbuf* source = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!source) throw std::runtime_error("cannot allocate the tray image");
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(gdk_pixbuf_get_pixels(source) +
                    static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(source),
                &image.pixels[row_bytes * static_cast<std::size_t>(y)], row_bytes);
  }
  std::vector<Pixmap> pixmaps;
  const auto add = [&](GdkPixbuf* pixbuf) {
    Pixmap p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    p.argb.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
    for (int y = 0; y < p.height; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < p.width; ++x) {
        const guchar* px = row + static_cast<std::ptrdiff_t>(x) * 4;
        // The pixbuf stores R, G, B, A; the item wants A, R, G, B.
        p.argb.insert(p.argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    pixmaps.push_back(std::move(p));
  };
  add(source);
  const int longest = std::max(image.width, image.height);
  // Only sizes below the image's longest side are made, keeping the aspect ratio. Example: a 40x20
  // image adds 32x16, 24x12, 22x11 and 16x8 to the original.
  for (const int size : {48, 32, 24, 22, 16}) {
    if (size >= longest) continue;
    // The lower bound of 1 keeps a very thin image at least one pixel wide and high.
    const int w = std::max(1, image.width * size / longest), h = std::max(1, image.height * size / longest);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_HYPER);
    // A size that cannot be scaled is left out; the others still come.
    if (!scaled) continue;
    add(scaled);
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return pixmaps;
}

class SniTray : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                        const std::string& tooltip,
                                        std::vector<TrayMenuEntry> menu) override {
    // make_pixmaps may throw on a bad image before any icon or loop exists.
    auto state = std::make_shared<IconState>();
    state->id = name;
    state->tooltip = tooltip;
    state->pixmaps = make_pixmaps(image);
    state->entries = std::move(menu);
    return std::make_unique<SniIcon>(std::move(state));
  }
};

}  // namespace

// Each call builds a new facility with no state of its own; each icon keeps its own state.
std::shared_ptr<TrayFacility> make_sni_tray() { return std::make_shared<SniTray>(); }

}  // namespace desktop_client::platform::linux_impl
