// Upload, folder import and download throughput and memory of the bridge operations, each
// against curl doing the same request to the same reference back end in the same run.
//
//   transfer_bench [--size-mib N] [--files N] [--backend PATH]
//
// curl is given --compressed so that it asks for the same answer encodings as our client.
// Every transfer runs in a child process of its own (ours re-executes this program), so the
// peak resident set of each is measured alone; "idle" is our child doing everything but the
// transfer.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_test_app.hpp"
#include "support/support.hpp"

// Lets posix_spawn hand each child the bench's own environment, so TALLOWIN_BACKEND and HOME reach
// the re-executed child as they are.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;

// Outcome of one child: wall time, the peak resident set that wait4 reports for it, and its exit
// code.
struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  int exit_code = -1;
};

// Starts a program with an argument vector (no shell) and waits for it.
Run run_program(const std::vector<std::string>& args, bool quiet) {
  // The pointers come from the strings in args, which outlive the spawn because the caller holds
  // them.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Quiet only silences standard output; standard error still shows, so a child's failure message
  // is printed.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the time includes process start and, for our child,
  // building its TestApp.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn does not search PATH, so each command must be a full path, as /usr/bin/curl is.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // wait4 both reaps this one child and returns its resource usage; on Linux ru_maxrss is in KiB.
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  // A child ended by a signal reads as 128 plus its number, e.g. SIGKILL (9) gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Not waited for: the caller has to stop and reap the child itself, as main does with the back
// end.
pid_t spawn_background(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  return pid;
}

// True as soon as something listens on the loopback port; used only to poll the back end's start.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Seeded, so each run writes the same bytes; random bytes do not compress, so --compressed cannot
// shrink any transfer. Each pass fills a 1 MiB block and writes only what is left, e.g. 7096 bytes
// for a 7096-byte file.
void write_random_file(const fs::path& path, std::uintmax_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::uintmax_t written = 0; written < size;) {
    for (auto& word : block) word = gen();
    const std::uintmax_t n = std::min<std::uintmax_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- the child that runs one bridge operation ----

int child_main(const std::vector<std::string>& args) {
  // The folder import keeps every selected file open at once.
  rlimit limit{};
  // Raises the soft limit to the hard one; if either call fails the child goes on with the old
  // limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Each child gets its own temporary directory and app, so no state carries over between
  // transfers.
  testsupport::TempDir tmp;
  bridgetest::TestApp app(tmp.path());
  const std::string& mode = args.at(0);
  // Returns once the app is built, so its peak RSS is the client's baseline without any transfer.
  if (mode == "idle") return 0;
  // Arguments after the mode: path or URL, port, and for a download the target directory.
  const int port = std::stoi(args.at(2));
  app.config().update([&](auto& cfg) {
    cfg.server.deploy_mode = "local";
    cfg.server.host = "127.0.0.1";
    cfg.server.port = port;
  });
  Json answer;
  if (mode == "upload") {
    answer = app.upload_local_file(Json{{"path", args.at(1)}});
  } else if (mode == "import") {
    answer = app.import_folder_via_upload(Json{{"folder_path", args.at(1)}});
  } else if (mode == "download") {
    app.config().update([&](auto& cfg) { cfg.download_dir = args.at(3); });
    answer = app.save_download_file(Json{{"url", args.at(1)}, {"filename", "big.bin"}});
  }
  // Anything but success true is a failure: the answer goes to standard error, and report marks
  // the run FAILED.
  if (answer.value("success", false) != true) {
    std::cerr << mode << " failed: " << answer.dump() << "\n";
    return 1;
  }
  return 0;
}

// Throughput is size over the whole child's time, e.g. 1024 MiB in 4.0 s gives 256.0 MiB/s.
void report(const std::string& what, const std::string& who, const Run& run, double mib) {
  std::printf("%-28s %-9s %8.2f s %9.1f MiB/s %9.1f MiB peak RSS%s\n", what.c_str(), who.c_str(), run.seconds,
              mib / run.seconds, static_cast<double>(run.peak_rss_kib) / 1024.0,
              run.exit_code == 0 ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Dispatched before any option parsing, so a child never prepares files or starts a back end.
  if (!args.empty() && args[0] == "--child") return child_main({args.begin() + 1, args.end()});

  std::uintmax_t size_mib = 1024;
  int file_count = 2000;
  std::string backend_program;
  if (const char* env = std::getenv("TALLOWIN_BACKEND")) backend_program = env;
  // Options are read in pairs; unknown ones are skipped, and a last option with no value is
  // ignored.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mib") size_mib = std::stoul(args[i + 1]);
    if (args[i] == "--files") file_count = std::stoi(args[i + 1]);
    if (args[i] == "--backend") backend_program = args[i + 1];
  }
  // Neither TALLOWIN_BACKEND nor --backend given: use the reference back end beside the bench's
  // build.
  if (backend_program.empty()) {
    backend_program = (fs::path(self_path()).parent_path() / ".." / "tests" / "backend" / "reference_backend").string();
  }

  testsupport::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "folder";
  const fs::path saved = tmp / "saved";
  // The folder tree is created file by file in the loop below.
  fs::create_directories(data);
  fs::create_directories(saved);
  std::printf("preparing %ju MiB file and %d small files...\n", size_mib, file_count);
  // The shift turns MiB into bytes: 1024 << 20 is 1073741824.
  write_random_file(data / "big.bin", size_mib << 20, 1);
  std::vector<std::string> small_files;
  for (int i = 0; i < file_count; ++i) {
    // Files go 100 to a subdirectory (d0 to d19 for 2000 files) and cycle through seven sizes from
    // 4096 to 10096 bytes.
    const fs::path file = folder / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".xlsx");
    fs::create_directories(file.parent_path());
    write_random_file(file, 4096 + static_cast<std::uintmax_t>(i % 7) * 1000, static_cast<unsigned>(i + 2));
    small_files.push_back(file.string());
  }
  double small_mib = 0;
  // Sums the real file sizes so the import rate counts exactly the bytes sent.
  for (const std::string& f : small_files) small_mib += static_cast<double>(fs::file_size(f)) / (1 << 20);

  const int port = testsupport::free_port();
  // The back end is given the data directory, and both downloads below fetch /files/big.bin from
  // it.
  const pid_t backend = spawn_background(
      {backend_program, "--host", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()});
  // Polls at most 500 times, 10 ms apart (about 5 s), and goes on even if nothing ever answers.
  for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string self = self_path();
  const double big_mib = static_cast<double>(size_mib);

  const Run idle = run_program({self, "--child", "idle"}, true);
  std::printf("idle client process: %.1f MiB peak RSS\n\n", static_cast<double>(idle.peak_rss_kib) / 1024.0);

  const std::string label = "upload " + std::to_string(size_mib) + " MiB";
  report(label, "tallowin",
         run_program({self, "--child", "upload", (data / "big.bin").string(), std::to_string(port)}, true), big_mib);
  report(label, "curl",
         run_program({"/usr/bin/curl", "-sS", "--compressed", "-o", "/dev/null", "-F", "file=@" + (data / "big.bin").string(),
                      base + "/api/upload"},
                     true),
         big_mib);

  const std::string import_label = "import " + std::to_string(file_count) + " files";
  report(import_label, "tallowin",
         run_program({self, "--child", "import", folder.string(), std::to_string(port)}, true), small_mib);
  // One request carries every file as its own files part plus the source_folder field, as our
  // import does.
  std::vector<std::string> curl_import{"/usr/bin/curl", "-sS", "--compressed", "--compressed", "-o", "/dev/null"};
  for (const std::string& f : small_files) {
    curl_import.push_back("-F");
    curl_import.push_back("files=@" + f);
  }
  curl_import.push_back("-F");
  curl_import.push_back("source_folder=" + folder.string());
  curl_import.push_back(base + "/api/upload-and-unpack");
  report(import_label, "curl", run_program(curl_import, true), small_mib);

  const std::string download_label = "download " + std::to_string(size_mib) + " MiB";
  report(download_label, "tallowin",
         run_program({self, "--child", "download", base + "/files/big.bin", std::to_string(port), saved.string()}, true),
         big_mib);
  // Our download left big.bin in this directory; emptying it gives curl the same empty target.
  fs::remove_all(saved);
  fs::create_directories(saved);
  report(download_label, "curl",
         run_program({"/usr/bin/curl", "-sS", "--compressed", "-o", (saved / "big.bin").string(), base + "/files/big.bin"}, true),
         big_mib);

  // The back end was never waited for, so it is stopped and then reaped here.
  kill(backend, SIGTERM);
  waitpid(backend, nullptr, 0);
  return 0;
}
