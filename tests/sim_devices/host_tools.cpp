/*
 * Finds and runs command-line tools for tests, and supplies the scratch directories, files and
 * bytes they work on. RunTool looks its program up through FindTool, spawns it without a shell and
 * drains its standard output through a pipe before it collects the exit status. WriteFile and
 * ReadFile move whole files as raw bytes, and Pattern makes content that the same length and seed
 * reproduce.
 */
#include "host_tools.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern char **environ;

namespace sim_devices_test {
namespace fs = std::filesystem;

std::string FindTool(const std::string &name) {
  std::vector<std::string> dirs;
  if (const char *path = std::getenv("PATH")) {
    std::string p = path;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find(':', i);
      if (j == std::string::npos) j = p.size();
      dirs.push_back(p.substr(i, j - i));
      // Stepping past the colon also ends the loop: "a:b" yields "a" at 0 and "b" at 2, then i
      // becomes 4, beyond the size of 3.
      i = j + 1;
    }
  }
  // These come last, so a tool found through PATH wins.
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/bin"});
  for (const auto &d : dirs) {
    fs::path candidate = fs::path(d) / name;
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

int RunTool(const std::vector<std::string> &argv, std::string *output) {
  std::string tool = FindTool(argv.at(0));
  if (tool.empty()) return -1;
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args[0] = const_cast<char *>(tool.c_str());
  args.push_back(nullptr);
  // mtools refuses images whose geometry it dislikes unless told not to care.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end must close before the read loop, since read() reports end of file only
  // when no process holds one.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "simdev-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  // The seed changes just the low byte, so the xorshift state starts nonzero and can never become
  // stuck at zero.
  uint32_t x = 2463534242u ^ seed;
  for (auto &b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace sim_devices_test
