#include "desktop_client/platform/linux/linux_shell.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace desktop_client::platform::linux_impl {

namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
// A file manager may have to start first when it is activated by the call.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 10000;
// Questions to the bus daemon itself are answered at once.
constexpr int BUS_QUERY_TIMEOUT_MS = 2000;

struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

std::string absolute_path(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = fs::absolute(p);
  p = p.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string file_uri(const std::string& absolute) {
  ErrorText e;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &e.error);
  if (!uri) throw std::runtime_error(e.text());
  std::string text(uri);
  g_free(uri);
  return text;
}

std::string parent_folder(const std::string& absolute) {
  fs::path parent = fs::path(absolute).parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

// Starts a program found on PATH; the arguments never pass through a shell.
pid_t start_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Open files and sockets of ours stay ours: the child (and the file manager it may start,
  // which outlives us) gets only stdin, stdout and stderr.
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), args[0]);
  rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), args[0]);
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Its exit status says nothing we could act on.
}

void open_parent_folder(const std::string& absolute, bool wait) {
  const pid_t pid = start_program({"xdg-open", parent_folder(absolute)});
  if (wait) {
    wait_for(pid);
  } else {
    std::thread([pid] { wait_for(pid); }).detach();  // reaps it, keeps nothing alive
  }
}

class LinuxShell : public Shell {
 public:
  ~LinuxShell() override {
    if (connection_) g_object_unref(connection_);
  }

  // The XDG user folders (user-dirs.dirs), as GLib reads them.
  std::optional<std::string> user_folder(UserFolder which) const override {
    const gchar* folder = g_get_user_special_dir(which == UserFolder::desktop ? G_USER_DIRECTORY_DESKTOP
                                                                              : G_USER_DIRECTORY_DOCUMENTS);
    if (!folder || !*folder) return std::nullopt;
    return std::string(folder);
  }

  void reveal(const std::string& path, bool wait) override {
    if (path.empty()) throw std::runtime_error("cannot reveal an empty path");
    const std::string absolute = absolute_path(path);
    const std::string uri = file_uri(absolute);
    GDBusConnection* bus = session_bus();  // owned reference or null

    if (wait) {
      const bool shown = bus && show_items(bus, uri);
      if (bus) g_object_unref(bus);
      if (!shown) open_parent_folder(absolute, true);
      return;
    }

    if (bus && file_manager_reachable(bus)) {
      // The call may take a file manager's whole start; the caller must not wait for that.
      std::thread([bus, uri, absolute] {
        const bool shown = show_items(bus, uri);
        g_object_unref(bus);
        if (!shown) {
          try {
            open_parent_folder(absolute, false);
          } catch (const std::exception&) {
            // Nobody is left to tell; the caller asked not to wait.
          }
        }
      }).detach();
      return;
    }
    if (bus) g_object_unref(bus);
    open_parent_folder(absolute, false);
  }

 private:
  // A connection of our own, not the process's shared one: that one ends the process when
  // the bus goes away.
  GDBusConnection* session_bus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (!connection_) {
      ErrorText e;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
      if (!address) return nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e.error);
      g_free(address);
      if (!connection_) return nullptr;
    }
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
  }

  static bool show_items(GDBusConnection* bus, const std::string& uri) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    ErrorText e;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME, "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS,
        nullptr, &e.error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  // Whether a file manager owns the name now or the bus can start one for it.
  static bool file_manager_reachable(GDBusConnection* bus) {
    bool reachable = false;
    {
      ErrorText e;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", FILE_MANAGER_NAME), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, BUS_QUERY_TIMEOUT_MS, nullptr, &e.error);
      if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        reachable = owned;
      }
    }
    if (reachable) return true;
    ErrorText e;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        BUS_QUERY_TIMEOUT_MS, nullptr, &e.error);
    if (!reply) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (g_strcmp0(name, FILE_MANAGER_NAME) == 0) reachable = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return reachable;
  }

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::shared_ptr<Shell> make_linux_shell() { return std::make_shared<LinuxShell>(); }

}  // namespace desktop_client::platform::linux_impl
