#pragma once

// Process helpers the benchmarks share: starting programs with an argument vector and an
// environment of their own, and reading what a whole process tree costs from /proc.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The calling process's environment without the settings the program reads, with a fresh
// HOME (and XDG folders inside it) so no start finds another's cache or settings, and
// `extra` added.
std::vector<std::string> environment_with_home(const std::filesystem::path& home,
                                               const std::vector<std::string>& extra = {});

// posix_spawn of args[0] (a path, no shell); standard output to stdout_file when given, and
// standard error with it when also_stderr. -1 when it cannot be started.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
            const std::string& stdout_file = "", bool also_stderr = false);

// Wall time in ms of running args (args[0] looked up on PATH, no shell) to its end, its
// output thrown away; throws when it cannot be started or does not succeed.
double time_command(std::vector<std::string> args);

// Drops the page cache (needs root); false when it cannot.
bool drop_caches();

// root and every process below it, root first.
std::vector<pid_t> process_tree(pid_t root);

// RSS and PSS of the tree in KiB.
std::pair<long, long> tree_memory(pid_t root);

// What the live processes of a tree have used so far: CPU seconds (user + system) and
// context switches of all their threads.
struct TreeCost {
  double cpu_seconds = 0;
  long long context_switches = 0;
};
TreeCost tree_cost(pid_t root);

// SIGTERM to the tree, SIGKILL after 5 s; reaps root and waits (bounded) for the rest.
void end_tree(pid_t root);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

double median(std::vector<double> values);

// The file's bytes; "" when it cannot be read (yet).
std::string file_text(const std::filesystem::path& path);

}  // namespace bench
