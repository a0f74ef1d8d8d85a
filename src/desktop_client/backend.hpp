#pragma once

// The connection to the back-end web service: finds it in the configured deployment mode at
// start-up (in local mode hosting it in process when nothing answers), and answers the
// page's health question while the offline page waits for it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_client/core/config.hpp"
#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/json.hpp"

namespace desktop_client {

class BackendConnection {
 public:
  // The web application the server component is asked to host.
  static constexpr const char* BACKEND_APP = "kestrune_backend.app:app";

  using Sleeper = std::function<void(double seconds)>;

  // install_dir: the installation folder (where ".env" is looked for). server_host may be
  // null: no server component on this machine.
  BackendConnection(core::ConfigManager& config, std::shared_ptr<platform::ServerHost> server_host,
                    std::string install_dir);

  // Finds or starts the back end once, at start-up; true when one is ready.
  bool start_backend();
  bool backend_ready() const { return backend_ready_; }

  // Probes; none ever throws, every failure is false.
  static bool _check_cloud_available(const std::string& cloud_url);
  static bool _check_remote_available(const std::string& base_url);
  static bool _check_backend_running(long long port, const std::string& host = "127.0.0.1");

  bool _start_backend_inprocess(const core::ServerConfig& server_config);

  // {"ok": true, "url": page} or {"ok": false, "url": null}.
  Json check_backend_health() const;

  // Replaces the 1 s sleep between readiness polls (tests).
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 private:
  static bool health_ok(const std::string& base_url, double timeout_seconds);
  static std::string lan_base(const core::ServerConfig& server);

  core::ConfigManager& config_;
  std::shared_ptr<platform::ServerHost> server_host_;
  std::string install_dir_;
  bool backend_ready_ = false;
  // The server thread of an in-process start; detached, so only its id is kept.
  std::optional<std::thread::id> backend_thread_;
  Sleeper sleep_;
};

}  // namespace desktop_client
