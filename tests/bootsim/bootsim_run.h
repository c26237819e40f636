// Runs the built bootsim binary and parses what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace bootsim_test {

struct BootsimRun {
  int status = -1;
  std::string out;
  std::string err;
  nlohmann::json Json() const { return nlohmann::json::parse(out); }
};

// Arguments are passed through the shell; quote paths with Quote().
// `wrapper` is a command that runs bootsim (e.g. "flock -n FILE "), `setup`
// shell commands run before it (e.g. "ulimit -f 8; ").
BootsimRun RunBootsim(const std::string &arguments, const std::string &wrapper = "", const std::string &setup = "");
std::string Quote(const std::filesystem::path &path);

// A machine with nothing but bootselect: no device, no shell file.
inline constexpr const char *kBootselectOnlyScenario = R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
behaviour = "entry:bootselect"
[dispatch]
order = ["D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
)";

// A "Setup" that allows every kind of boot device, for scenarios that boot
// one: without it the device filter removes every UEFI device.
inline constexpr const char *kBootDeviceSetup = R"(
[setup]
bytes = { "0xF3A" = 1, "0xF3F" = 1, "0xF40" = 1, "0xF41" = 1, "0xF42" = 1 }
)";

// An example platform in the build tree (copied there with its loaders).
std::filesystem::path Example(const std::string &name);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
  const std::filesystem::path &Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteText(const std::filesystem::path &path, const std::string &text);
std::string ReadText(const std::filesystem::path &path);

// A platform whose firmware volume holds only bootselect, dispatched first;
// a scenario adds its hardware after it.
inline constexpr const char *kBootselectOnlyVolume = R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
type = "driver"
behaviour = "entry:bootselect"
[dispatch]
order = ["D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
)";

}  // namespace bootsim_test
