/*
 * Runs bootsim through the shell and hands back its exit status and output. RunBootsim redirects
 * both streams into a ScratchDir that lives only for that call, so ReadText has to load the files
 * before it returns. Setup, wrapper and arguments reach the shell unquoted; paths need Quote.
 */
#include "bootsim_run.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bootsim_test {

namespace fs = std::filesystem;

std::string Quote(const fs::path &path) {
  std::string out = "'";
  // A quote inside the path closes the string, adds an escaped quote and reopens it: a'b becomes
  // 'a'\''b'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

BootsimRun RunBootsim(const std::string &arguments, const std::string &wrapper, const std::string &setup) {
  ScratchDir dir;
  std::string command = setup + wrapper + Quote(fs::path(ZYN_BINARY_DIR) / "tools" / "bootsim") + " " + arguments +
                        " >" + Quote(dir / "out") + " 2>" + Quote(dir / "err");
  BootsimRun run;
  int raw = std::system(command.c_str());
  // -1 lies outside the exit codes 0 to 255, so a shell ended by a signal cannot pass for a normal
  // exit.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadText(dir / "out");
  run.err = ReadText(dir / "err");
  return run;
}

fs::path Example(const std::string &name) { return fs::path(ZYN_BINARY_DIR) / "examples" / name; }

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "bootsim-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, hence the mutable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteText(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace bootsim_test
