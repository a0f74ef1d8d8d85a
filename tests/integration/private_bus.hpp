/*
 * Runs a private D-Bus session bus for the test program and offers helpers on it. PrivateBus, a
 * gtest environment, starts dbus-daemon through Child with a generated config, reads the bus
 * address from the daemon's standard output and exports it in DBUS_SESSION_BUS_ADDRESS. Once that
 * is set, shared_bus and name_has_owner go through the process's shared session connection.
 * StandInService opens a connection of its own to that address, or to the session bus when no
 * private bus was started. It serves one object from a GMainContext iterated on its own thread and
 * owns a bus name until it is destroyed. SetUp has to run before any session-bus call, because the
 * shared connection takes its address the first time it is made.
 */
#pragma once

// A D-Bus session bus of the test's own, without service files (so nothing is started on
// demand), helpers to wait for bus names, child processes started with an argument vector,
// and stand-in services that answer method calls on their own thread.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace bustest {

// A child process started from an argument vector; ended (TERM, then KILL) and reaped when
// it goes out of scope.
class Child {
 public:
  // Each argv entry points into a string of args, which outlives the spawn call. posix_spawnp
  // looks args[0] up on PATH. If the constructor throws, no destructor runs, so nothing is
  // stopped.
  Child(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 in the child leaves the new fd 1 without close-on-exec. A pipe end opened with
    // O_CLOEXEC therefore stays open in the child only as its standard output.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // After the first call pid_ is -1, so further calls, including the one from the destructor, do
  // nothing. SIGTERM gets 5 s before SIGKILL and a blocking reap.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reaped_within(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  // Reaps without blocking every 20 ms until the limit passes, so a 5 s limit means roughly 250
  // tries. It returns true only once waitpid has collected this child.
  bool reaped_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // -1 means there is no child left to stop.
  pid_t pid_ = -1;
};

// Polls until check() is true or the limit has passed.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // check runs before the deadline is looked at, so it runs at least once even with a zero limit.
  // Between tries it sleeps 25 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The private bus. Started once per test program, before anything in the process touches
// the session bus, and ended after the last test.
class PrivateBus : public ::testing::Environment {
 public:
  // The config listens on a unix socket inside the temporary folder and allows any send,
  // eavesdropping and owning any name. It names no service folder, so the bus never activates
  // anything.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    const std::string config = (dir_->path() / "bus.conf").string();
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                             "<listen>unix:path=" << (dir_->path() / "bus").string() << "</listen>"
                             "<auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The read end keeps O_CLOEXEC and does not leak into the daemon. The write end becomes the
    // daemon's fd 1 through Child's dup2.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // --nofork keeps the spawned pid as the daemon itself, so Child can stop it. --print-address=1
    // writes the address to the pipe.
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                 "--print-address=1"},
        fds[1]);
    ::close(fds[1]);
    // Reads until a newline arrives or 10 s pass. The 100 ms poll keeps the deadline checked, and
    // a read of 0 or less means the daemon closed its output, so the loop stops.
    std::string address;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // A failed ASSERT returns from SetUp, which skips the rest, so the address stays empty and no
    // environment variable is set.
    ASSERT_NE(address.find('\n'), std::string::npos) << "dbus-daemon did not start";
    // Keeps only the text before the first newline, which is the address.
    address.erase(address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Stored in a static so StandInService can read it without a reference to the environment
    // object.
    address_ = address;
    // The process's shared connection would end the process when the bus goes away at the end.
    GError* error = nullptr;
    // This has to come after setenv: the first g_bus_get_sync creates the process's shared
    // connection from the address in the environment, and later calls return that same connection.
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(shared_, nullptr) << (error ? error->message : "");
    g_dbus_connection_set_exit_on_close(shared_, FALSE);
  }
  // The daemon is stopped before the temporary folder that holds its socket and config is removed.
  void TearDown() override {
    daemon_.reset();
    if (shared_) g_object_unref(shared_);
    shared_ = nullptr;
    dir_.reset();
  }
  // Empty until SetUp has read an address, and bus_address treats empty as "no private bus".
  static const std::string& address() { return address_; }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<Child> daemon_;
  GDBusConnection* shared_ = nullptr;
  static inline std::string address_;
};

// Returns a new reference to the shared session connection, which the caller must unref. It throws
// with GIO's message when there is none.
inline GDBusConnection* shared_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }
  return bus;
}

// Asks the bus daemon with a 2 s timeout. A failed or timed-out call leaves owned FALSE, so errors
// read as "not owned".
inline bool name_has_owner(const std::string& name) {
  GDBusConnection* bus = shared_bus();
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// A service that owns a bus name and answers calls to one object on a thread of its own.
// handler gets the method name and parameters and returns the reply (null for no values).
class StandInService {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

  // Order matters here: parse the XML, open a private connection, register the object while
  // context_ is thread-default so calls are dispatched to context_, start the thread that iterates
  // it, then claim the name.
  StandInService(const std::string& name, const std::string& object_path, const std::string& xml,
                 Handler handler)
      : name_(name), handler_(std::move(handler)) {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node_) throw std::runtime_error(error->message);
    // The two flags make this a full message-bus client, which authenticates and registers with
    // the bus. It is separate from the shared connection, so its dispatching stays on context_.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(error->message);
    context_ = g_main_context_new();
    // Only method calls are handled; the property get and set slots are null.
    static const GDBusInterfaceVTable vtable = {&StandInService::on_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context_);
    // Only the first interface in the XML is registered; NOTIFICATIONS_XML has exactly one.
    registration_ = g_dbus_connection_register_object(connection_, object_path.c_str(),
                                                      node_->interfaces[0], &vtable, this, nullptr,
                                                      &error);
    g_main_context_pop_thread_default(context_);
    if (!registration_) throw std::runtime_error(error->message);
    // g_main_context_iteration blocks until something happens, so stop_ is looked at only between
    // events. shut_down wakes the context to end the loop.
    thread_ = std::thread([this] {
      while (!stop_) g_main_context_iteration(context_, TRUE);
    });
    // In the D-Bus spec, flag 4 asks not to be queued, and reply 1 means this connection became
    // the primary owner. A name that is already taken therefore makes the constructor fail instead
    // of waiting.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // The destructor does not run for a constructor that throws, so shut_down is called here to
    // release the thread, connection and context.
    if (result != 1) {
      shut_down();
      throw std::runtime_error("cannot own " + name);
    }
  }
  ~StandInService() { shut_down(); }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

 private:
  // Runs on the service thread, so anything the handler shares with the test thread needs
  // synchronisation. A null handler result replies with no values.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* service = static_cast<StandInService*>(self);
    g_dbus_method_invocation_return_value(invocation, service->handler_(method, parameters));
  }

  // The private bus when the test program started one, else the session bus it was given.
  static std::string bus_address() {
    // A private bus started by PrivateBus takes precedence over the session bus the process was
    // given.
    if (!PrivateBus::address().empty()) return PrivateBus::address();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      std::string text = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      throw std::runtime_error(text);
    }
    std::string text = address;
    g_free(address);
    return text;
  }

  // connection_ being null makes a second call do nothing. The name is released first so
  // name_has_owner sees it go. The thread is joined before the connection is closed and the
  // context freed, because the thread iterates context_.
  void shut_down() {
    if (!connection_) return;
    g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ReleaseName",
                                g_variant_new("(s)", name_.c_str()), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // Without the wakeup, the thread could stay blocked in iteration and join would wait forever.
    stop_ = true;
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    g_main_context_unref(context_);
    g_dbus_node_info_unref(node_);
  }

  // Kept for ReleaseName in shut_down.
  std::string name_;
  Handler handler_;
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  guint registration_ = 0;
  // Written by the thread that destroys the service and read by the service thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Introspection of the freedesktop notification service, for stand-in daemons.
inline const char* const NOTIFICATIONS_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace bustest
