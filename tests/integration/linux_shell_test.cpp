/*
 * Tests the Linux shell's reveal and user_folder against a private bus and a controlled PATH. When
 * a FileManager1 service is on the bus, reveal sends ShowItems with the file's percent-encoded
 * file URI and an empty startup id, whether it waits or not. Without that service, reveal runs
 * xdg-open from PATH on the parent folder. A script records the arguments and open descriptors,
 * which shows whether reveal waited and what the child inherited. With no xdg-open on PATH, reveal
 * throws, and user_folder is checked against an XDG user-dirs.dirs file.
 */
#include "desktop_client/platform/linux/linux_shell.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/private_bus.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::platform::linux_impl::make_linux_shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

::testing::Environment* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new bustest::PrivateBus);

constexpr const char* FILE_MANAGER = "org.freedesktop.FileManager1";

// Introspection data for the one method used: ShowItems, taking a URI array and a startup id.
const char* const FILE_MANAGER_XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Percent-encodes every byte outside the unreserved set and "/".
std::string expected_uri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    // For example, a space becomes %20 and each UTF-8 byte of a Chinese character becomes its own
    // uppercase %XX.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

struct ShowItemsCall {
  std::vector<std::string> uris;
  std::string startup_id;
};

class StandInFileManager {
 public:
  // The method name is ignored, so every call is recorded as ShowItems. nullptr is returned as the
  // reply.
  StandInFileManager()
      : service_(FILE_MANAGER, "/org/freedesktop/FileManager1", FILE_MANAGER_XML,
                 [this](const std::string&, GVariant* parameters) -> GVariant* {
                   GVariantIter* uris = nullptr;
                   const gchar* startup = nullptr;
                   g_variant_get(parameters, "(as&s)", &uris, &startup);
                   ShowItemsCall call;
                   call.startup_id = startup;
                   const gchar* uri = nullptr;
                   while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
                   g_variant_iter_free(uris);
                   std::lock_guard<std::mutex> lock(mutex_);
                   calls_.push_back(call);
                   return nullptr;
                 }) {}

  std::vector<ShowItemsCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<ShowItemsCall> calls_;
  bustest::StandInService service_;
};

class LinuxShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits until no earlier test's file manager still holds the name on the bus.
    ASSERT_TRUE(bustest::eventually([] { return !bustest::name_has_owner(FILE_MANAGER); }));
    // The folder and file names carry spaces and non-ASCII characters to exercise the URI
    // encoding.
    folder_ = temp_.path() / "项目 资料";
    fs::create_directories(folder_);
    file_ = folder_ / "报告 2024 年.xlsx";
    testsupport::write_file(file_, "x");
  }

  // A folder that is all of PATH, optionally holding a stand-in "xdg-open" that writes its
  // arguments to a file (after a short pause, so a caller that does not wait is caught).
  fs::path path_folder(bool with_xdg_open) {
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    if (with_xdg_open) {
      const fs::path script = bin / "xdg-open";
      // The script lists its own descriptors first, then sleeps 0.3 s. It writes the argument
      // count and arguments to a temporary file and renames it, so args_file only appears,
      // complete, at the very end. It exits with status 3.
      testsupport::write_file(script,
                              "#!/bin/sh\n/bin/ls -l /proc/$$/fd > \"" + fds_file().string() +
                                  "\"\n/bin/sleep 0.3\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                  (temp_.path() / "xdg-open.args.tmp").string() + "\"\n"
                                  "exec /bin/mv \"" + (temp_.path() / "xdg-open.args.tmp").string() +
                                  "\" \"" + args_file().string() + "\"\n"
                                  "exit 3\n");
      ::chmod(script.c_str(), 0755);
    }
    return bin;
  }
  fs::path args_file() const { return temp_.path() / "xdg-open.args"; }
  fs::path fds_file() const { return temp_.path() / "xdg-open.fds"; }

  testsupport::TempDir temp_;
  fs::path folder_;
  fs::path file_;
};

TEST_F(LinuxShell, FileManagerIsAskedToShowTheItemByItsUri) {
  StandInFileManager manager;
  auto shell = make_linux_shell();
  shell->reveal(file_.string(), true);

  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{expected_uri(file_.string())});
  // Confirms that the spaces in the names were encoded.
  EXPECT_NE(calls[0].uris[0].find("%20"), std::string::npos);
  EXPECT_EQ(calls[0].startup_id, "");

  // A path with "." and ".." parts and a missing file is passed on in its plain form.
  const fs::path missing = folder_ / "子目录" / ".." / "不存在.pdf";
  shell->reveal(missing.string(), true);
  ASSERT_EQ(manager.calls().size(), 2u);
  // The ".." is resolved against the path text, since 子目录 is never created.
  EXPECT_EQ(manager.calls()[1].uris,
            std::vector<std::string>{expected_uri((folder_ / "不存在.pdf").string())});
}

TEST_F(LinuxShell, WithoutWaitingRevealReturnsAtOnceAndTheCallStillArrives) {
  StandInFileManager manager;
  auto shell = make_linux_shell();
  const auto started = std::chrono::steady_clock::now();
  shell->reveal(file_.string(), false);
  // The call must return quickly, yet the ShowItems call must still arrive later.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(bustest::eventually([&] { return manager.calls().size() == 1; }));
  EXPECT_EQ(manager.calls()[0].uris, std::vector<std::string>{expected_uri(file_.string())});
}

TEST_F(LinuxShell, WithoutFileManagerServiceXdgOpenGetsTheParentFolder) {
  // PATH holds only the script's folder, and no FileManager1 service is started, so reveal falls
  // back to xdg-open.
  testsupport::ScopedEnv path("PATH", path_folder(true).string());
  auto shell = make_linux_shell();

  // A descriptor of ours without close-on-exec, like an upload source, stays ours.
  const fs::path marker = temp_.path() / "inherited.marker";
  testsupport::write_file(marker, "x");
  const int fd = ::open(marker.c_str(), O_RDONLY);
  // A descriptor of 3 or above is an ordinary one, not stdin, stdout or stderr.
  ASSERT_GE(fd, 3);
  shell->reveal(file_.string(), true);  // its exit status 3 is not a failure
  ::close(fd);
  // The script's final rename comes after its 0.3 s sleep, so the file's presence shows that
  // reveal waited.
  ASSERT_TRUE(fs::exists(args_file())) << "reveal returned before xdg-open ended";
  // Exactly one argument is passed: the parent folder, not the file.
  EXPECT_EQ(testsupport::read_file(args_file()), "1\n" + folder_.string() + "\n");
  const std::string fds = testsupport::read_file(fds_file());
  // The child keeps stderr (descriptor 2) but must not have the marker file open.
  EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find(marker.filename().string()), std::string::npos) << fds;

  fs::remove(args_file());
  const auto started = std::chrono::steady_clock::now();
  shell->reveal(file_.string(), false);
  // 250 ms is below the script's 0.3 s sleep, so a non-waiting reveal must not wait for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_TRUE(bustest::eventually([&] { return fs::exists(args_file()); }));
  EXPECT_EQ(testsupport::read_file(args_file()), "1\n" + folder_.string() + "\n");
}

TEST_F(LinuxShell, NothingToStartIsAClearError) {
  testsupport::ScopedEnv path("PATH", path_folder(false).string());
  auto shell = make_linux_shell();
  // Both modes must throw, with the same message about the missing program.
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    try {
      shell->reveal(file_.string(), wait);
      ADD_FAILURE() << "reveal did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "xdg-open: No such file or directory");
    }
  }
  // An empty path is also rejected with a runtime_error.
  EXPECT_THROW(shell->reveal("", true), std::runtime_error);
}

}  // namespace

namespace {

// The user folders are the XDG ones: a desktop and documents folder the user's user-dirs.dirs
// names elsewhere are found there. (GLib reads the file once per process, on first use.)
TEST(LinuxShellUserFolders, FollowTheXdgUserDirs) {
  testsupport::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / ".config");
  // The desktop folder is given relative to $HOME and the documents folder as an absolute path,
  // covering both forms.
  testsupport::write_file(home / ".config" / "user-dirs.dirs",
                          "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"" +
                              testsupport::text(tmp.path() / "文档") + "\"\n");
  // HOME and XDG_CONFIG_HOME are redirected before the shell is made, so the lookups read this
  // file.
  testsupport::ScopedEnv home_env("HOME", testsupport::text(home));
  testsupport::ScopedEnv config_env("XDG_CONFIG_HOME", testsupport::text(home / ".config"));
  auto shell = make_linux_shell();
  using desktop_client::platform::UserFolder;
  EXPECT_EQ(shell->user_folder(UserFolder::desktop), testsupport::text(home / "Schreibtisch"));
  EXPECT_EQ(shell->user_folder(UserFolder::documents), testsupport::text(tmp.path() / "文档"));
}

}  // namespace
