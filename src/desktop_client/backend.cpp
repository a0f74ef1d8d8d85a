/*
 * Finds a ready back-end web service for the configured deployment mode and answers the page's
 * health question. start_backend works on a snapshot of the settings. In cloud or LAN mode it
 * probes the remote "/health" once. In local mode it tries a TCP connect to the configured port
 * first, and only when nothing answers and auto-start is on does it host the service on a detached
 * thread through the server component. That in-process path reads an optional ".env", takes host
 * and port from the environment, waits for the component's listening signal, then polls the port
 * about once a second. backend_ready_ is set only on a successful probe, and check_backend_health
 * probes afresh on each call without touching it.
 */
#include "desktop_client/backend.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "desktop_client/dotenv.hpp"
#include "desktop_client/http_client.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/secret_env.hpp"

namespace desktop_client {

namespace {

// Decimal integer text, blanks around it allowed; nullopt for anything else or a value that
// does not fit an int.
std::optional<int> decimal_int(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped here: "+8000"
  // parses as 8000, while "++8000" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Blank text, or a lone plus, has no digits left and is rejected.
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse such as "80x" stops before the end and is rejected, and so is out-of-range
  // text, for which from_chars reports result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tried in order by the local-mode health check; the first port that answers gives the page URL.
const char* const LOCAL_HEALTH_PORTS[] = {"9002", "8088"};

// Only the status of "/health" counts; an answer beyond this is not read on and counts as down.
constexpr std::size_t HEALTH_BODY_BOUND = 1024 * 1024;

}  // namespace

// The default sleeper blocks the calling thread for real seconds; set_sleeper replaces it so the
// readiness loop can run without waiting.
BackendConnection::BackendConnection(core::ConfigManager& config,
                                     std::shared_ptr<platform::ServerHost> server_host,
                                     std::string install_dir)
    : config_(config),
      server_host_(std::move(server_host)),
      install_dir_(std::move(install_dir)),
      sleep_([](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }) {}

std::string BackendConnection::lan_base(const core::ServerConfig& server) {
  return "http://" + server.lan_host + ":" + std::to_string(server.lan_port);
}

bool BackendConnection::health_ok(const std::string& base_url, double timeout_seconds) {
  try {
    // Any exception from the request becomes false, so no caller sees one; any status but 200, a
    // redirect included, also reads as down.
    return http::get(base_url + "/health", timeout_seconds, HEALTH_BODY_BOUND).status == 200;
  } catch (...) {
    return false;
  }
}

bool BackendConnection::_check_cloud_available(const std::string& cloud_url) {
  return health_ok(cloud_url, 5.0);
}

bool BackendConnection::_check_remote_available(const std::string& base_url) {
  return health_ok(base_url, 5.0);
}

bool BackendConnection::_check_backend_running(long long port, const std::string& host) {
  // Only a TCP connect with a one-second limit: any listener on the port counts as the back end
  // running.
  return http::tcp_connect(host, port, 1.0);
}

bool BackendConnection::start_backend() {
  // A copy, so the probes below see one consistent set of settings without holding the store's
  // lock.
  const core::AppConfig config = config_.snapshot();
  const core::ServerConfig& server = config.server;
  // In cloud and LAN mode nothing is started locally: one failed probe returns false at once.
  if (config.is_cloud_mode()) {
    console_line("[Backend] Cloud mode: " + server.cloud_url);
    if (_check_cloud_available(server.cloud_url)) {
      console_line("[Backend] Cloud service OK");
      backend_ready_ = true;
      return true;
    }
    console_line("[Backend] Cloud service unreachable");
    return false;
  }
  if (config.is_lan_mode()) {
    const std::string base = lan_base(server);
    console_line("[Backend] LAN mode: " + base);
    if (_check_remote_available(base)) {
      console_line("[Backend] LAN service OK (" + base + ")");
      backend_ready_ = true;
      return true;
    }
    console_line("[Backend] LAN service unreachable (" + base + ")");
    return false;
  }
  // A listener already on the configured port is used as it is, even when auto_start is off.
  if (_check_backend_running(server.port)) {
    console_line("[Backend] 后端已在运行 (端口 " + std::to_string(server.port) + ")");
    backend_ready_ = true;
    return true;
  }
  if (!server.auto_start) {
    console_line("[Backend] 自动启动已禁用");
    return false;
  }
  return _start_backend_inprocess(server);
}

bool BackendConnection::_start_backend_inprocess(const core::ServerConfig& server_config) {
  console_line("[Backend] 正在进程内启动后端服务...");
  // A local copy of the shared pointer is what the server thread captures, so the component stays
  // alive for that thread whatever happens to this object.
  const std::shared_ptr<platform::ServerHost> host_facility = server_host_;
  bool available = false;
  try {
    // A null host, or one whose available() throws, counts as unavailable, and no thread is
    // started.
    available = host_facility && host_facility->available();
  } catch (...) {
    available = false;
  }
  if (!available) {
    console_line("[Backend] 服务器组件不可用，此版本仅支持 cloud 和 lan 模式");
    console_line("[Backend] 请在配置中设置 deploy_mode 为 'cloud' 或 'lan'");
    return false;
  }

  std::error_code ec;
  const std::filesystem::path env_file = util::path_from(install_dir_) / ".env";
  // An error from exists() is reported through ec as false, so the file is then skipped silently.
  if (std::filesystem::exists(env_file, ec)) {
    load_dotenv(env_file);
    // A secret set there goes to the server component explicitly, not to every program
    // started later.
    util::withhold_secrets();
    console_line("[Backend] .env loaded from " + util::path_text(env_file));
  }

  // APP_PORT in the environment wins. The fallback is the configured port's text, which is
  // rejected too when it does not fit an int.
  const std::string port_text = get_env("APP_PORT").value_or(std::to_string(server_config.port));
  const std::optional<int> parsed = decimal_int(port_text);
  if (!parsed) {
    console_line("[Backend] APP_PORT 不是有效的端口号: " + port_text);
    return false;
  }
  const int port = *parsed;
  const std::string host = get_env("APP_HOST").value_or(server_config.host);

  // Set by the server thread when the component says it listens, or when the run is over
  // (failed or ended): the first readiness poll waits for one of them.
  struct Listening {
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;
  };
  // Held by shared pointer because the detached thread's settle callback may run after this
  // function has returned.
  const auto listening = std::make_shared<Listening>();
  const auto settle = [listening] {
    {
      std::lock_guard lock(listening->mutex);
      listening->settled = true;
    }
    listening->changed.notify_all();
  };
  bool told = false;
  try {
    // Whether the component will call settle once it listens. Without that, the wait below is
    // skipped and only the polls run.
    told = host_facility->reports_listening();
  } catch (...) {
    told = false;
  }

  try {
    // Captures no part of this object: the thread may outlive it, and nobody joins it.
    std::thread server_thread([host_facility, host, port, settle] {
      try {
        // available() is asked again on the thread; a false here ends the run through the same
        // failure path as an exception.
        if (!host_facility->available()) throw std::runtime_error("服务器组件不可用");
        console_line("[Backend] 后端服务器启动于 " + host + ":" + std::to_string(port));
        host_facility->run_notifying(BACKEND_APP, host, port, false, "info", settle);
      } catch (const std::exception& e) {
        console_line(std::string("[Backend] 后端服务器运行失败: ") + e.what());
      } catch (...) {
        console_line("[Backend] 后端服务器运行失败: unknown error");
      }
      // Runs after the component returns or throws, so a failed start also wakes the waiter
      // instead of leaving it for the whole timeout. A call after the listening callback only sets
      // the flag again.
      settle();
    });
    // The id is taken before detach, after which the thread object no longer refers to any thread.
    backend_thread_ = server_thread.get_id();
    server_thread.detach();
  } catch (const std::exception& e) {
    // Thread creation failure, reported as std::system_error, leaves nothing running and the start
    // failed.
    console_line(std::string("[Backend] 无法创建后端线程: ") + e.what());
    return false;
  }

  // Skipped when timeout is zero or negative; the poll loop then runs no times and the start
  // fails.
  if (told && server_config.timeout > 0) {
    // At most the time the polls below are given; they run unchanged afterwards.
    std::unique_lock lock(listening->mutex);
    // (Capped so a huge setting cannot overflow the clock.)
    const long long seconds = std::min<long long>(server_config.timeout, 24 * 3600);
    // The predicate covers spurious wake-ups and a settle that ran before the wait began. Example:
    // timeout 30 and listening after 4 s end the wait at 4 s.
    listening->changed.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return listening->settled; });
  }

  for (long long i = 0; i < server_config.timeout; ++i) {
    if (_check_backend_running(port)) {
      console_line("[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~" +
                   std::to_string(i + 1) + "s)");
      backend_ready_ = true;
      return true;
    }
    sleep_(1.0);
  }
  console_line("[Backend] 进程内后端启动超时");
  return false;
}

Json BackendConnection::check_backend_health() const {
  const core::AppConfig config = config_.snapshot();
  auto up = [](const std::string& page) { return Json{{"ok", true}, {"url", page}}; };
  if (config.is_cloud_mode() || config.is_lan_mode()) {
    // The LAN address is built by lan_base, as in start_backend, so both use the same address.
    const std::string base = config.is_cloud_mode() ? config.server.cloud_url : lan_base(config.server);
    if (health_ok(base, 3.0)) return up(base + "/chat");
  } else {
    // Local mode probes the fixed port list, not server.port.
    for (const char* port : LOCAL_HEALTH_PORTS) {
      const std::string base = std::string("http://127.0.0.1:") + port;
      if (health_ok(base, 2.0)) return up(base + "/chat");
    }
  }
  // Every probe failed: the page gets ok false and a JSON null URL.
  return Json{{"ok", false}, {"url", nullptr}};
}

}  // namespace desktop_client
