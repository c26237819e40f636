// Runs Debian's disk tools (gdisk, dosfstools, mtools) from tests to make
// real images. Tests skip themselves when a tool is not installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim_devices_test {

// Full path of a tool from PATH, /usr/sbin or /sbin; empty when absent.
std::string FindTool(const std::string &name);
// Runs argv (no shell); returns the exit status and the captured stdout.
int RunTool(const std::vector<std::string> &argv, std::string *output = nullptr);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path &Path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path &path);
// Recognisable, non-repeating content of a given length.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed);

}  // namespace sim_devices_test

#define REQUIRE_TOOLS(...)                                                                    \
  do {                                                                                        \
    for (const char *tool : {__VA_ARGS__})                                                    \
      if (sim_devices_test::FindTool(tool).empty()) GTEST_SKIP() << tool << " not installed"; \
  } while (0)
