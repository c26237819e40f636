// What one simulated boot did, as `bootsim boot` reports it in text and JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "execution_records.h"
#include "fast_boot_outcome.h"
#include "sim/core/trace_hub.h"

namespace bootsim {

// A boot-flow step during which something observable happened.
struct StepActivity {
  unsigned number = 0;
  std::string name;
  std::vector<std::string>
      what;  // "variable", "connect", "disconnect", "load", "start", "protocol", "signal", "reset", "port"
};

// A Boot#### variable as stored after the option write-back.
struct BootOptionReport {
  uint16_t number = 0;
  bool valid = false;  // a well-formed EFI_LOAD_OPTION
  std::string description;
  std::string devicePath;  // UEFI text form of the first file path
  uint32_t attributes = 0;
  bool firmwareCreated = false;
  // A firmware option new this boot whose loader file the firmware found on
  // its volume: the step in which that file was first opened.
  std::optional<unsigned> foundAtStep;
  // A firmware group (a legacy group header): the options stored inside it.
  bool group = false;
  std::vector<BootOptionReport> members;
};

// One record of "LegacyDevOrder": a legacy group's BBS device type and its
// members' BBS indexes in boot order.
struct LegacyOrderEntry {
  uint16_t bbsIndex = 0;
  bool active = true;  // the high byte was not 0xFF
};
struct LegacyOrderRecord {
  uint32_t deviceType = 0;
  std::vector<LegacyOrderEntry> entries;
};
struct LegacyDevOrderReport {
  std::vector<LegacyOrderRecord> records;
  std::string problem;  // why the rest of the variable could not be read ("" when it all could)
};

struct VariableChange {
  enum class Kind { Created, Changed, Deleted };
  Kind kind = Kind::Created;
  std::string name;
  std::string guid;  // "global", "image_security", "setup" or the registry form
  uint32_t attributes = 0;
  size_t size = 0;  // data bytes after the boot (before it, for a deletion)
};

struct ImageLoadReport {
  unsigned step = 0;  // the step during which it was loaded (0xFFFFFFFF: before BdsEntry)
  std::string path;
  std::string loadStatus;                 // what LoadImage answered
  std::string verdict;                    // "allowed", "refused" or "not checked" (no security protocol asked)
  std::string securityStatus;             // Security2 answer ("" when not asked)
  std::string executionRecord;            // the image execution information record made for it, if any
  std::optional<ExecutionRecord> record;  // the same record in full
  std::string loadError;                  // why LoadImage failed ("" when it loaded)
};

struct BootEndReport {
  std::string kind;                // "os_loader", "legacy_boot", "returned", "reset", "halt"
  std::optional<uint16_t> option;  // BootCurrent when a loader took over
  std::string optionDescription;
  std::string image;  // the loader's file
  bool exitBootServices = false;
  bool loaderNotRun = false;  // the simulator cannot run the file: it stood for an OS loader
  std::string resetType;      // "cold", "warm", "shutdown", "platform_specific"
  // The boot-flow step that asked for the reset; nullopt when none was
  // running (a driver at dispatch, the watchdog).
  std::optional<unsigned> resetStep;
  std::string haltReason;
  // The BBS entry the legacy BIOS booted, and its description.
  uint16_t bbsIndex = 0;
  std::string bbsDescription;
};

// A capsule configuration table as the boot left it: its GUID and the
// capsules it lists, as indexes of the scenario's [[capsule]] entries (-1:
// a capsule the scenario did not hand over).
struct CapsuleTableReport {
  std::string guid;
  std::vector<int> capsules;
};

// Boot#### and the boot manager variables at one moment of a boot.
struct BootManagerState {
  std::vector<BootOptionReport> options;  // by number
  std::optional<std::vector<uint16_t>> bootOrder;
  std::optional<uint16_t> bootCurrent;
  std::optional<uint16_t> bootNext;
  std::optional<uint16_t> timeout;  // seconds
};

// What one step did to one boot option: "created", "deleted", "renamed" (its
// description), "changed" (its path, attributes or data) or "moved" (its
// place in BootOrder).
struct OptionChange {
  unsigned step = 0;
  uint16_t number = 0;
  std::string change;
};

// A step that ran, with the simulated time it started and took (100 ns
// ticks of the platform's timer).
struct StepTime {
  unsigned number = 0;
  uint64_t start = 0;
  uint64_t duration = 0;
};

// One handle with a device path as the boot left it; `parent` is the index
// of the handle whose path is the longest proper prefix of this one (-1 at a
// root).
struct DeviceNode {
  std::string path;  // UEFI text form
  std::string node;  // its last node
  std::string kind;  // "root bridge", "PCI function", "controller", "disk", "partition", "network", ...
  bool fileSystem = false;
  std::vector<std::string> loaders;  // .efi files under \EFI of a file system
  int parent = -1;
};

// A MIPI SyS-T message on a trace hub software channel, as the host's own
// decoder reads it.
struct DebugMessageReport {
  std::optional<unsigned> step;  // when the message opened; nullopt before BdsEntry
  sim::SysTMessage message;
};

// A dynamic PCD token the firmware set.
struct PcdSetReport {
  std::optional<unsigned> step;
  uint64_t token = 0;
  std::string space;  // "" for the default token space, else the GUID in registry form
  std::vector<uint8_t> value;
};

// The board's components the identity step talks to.
struct BoardReport {
  bool smbiosPresent = false;
  std::optional<std::string> biosVersion;  // SMBIOS type 0 string 2 when the boot ended
  bool platformControlPresent = false;
  std::vector<std::vector<uint64_t>> platformControlCalls;  // the arguments of each call
};

// A display output with a graphics output protocol when the boot ended, and
// whether a fill covered its whole screen (cleared) and during which step.
struct DisplayReport {
  std::string output;  // device path text of the output
  bool cleared = false;
  std::optional<unsigned> clearedStep;
};

struct TraceLine {
  std::optional<unsigned> step;  // nullopt: before BdsEntry; StepByHost: the host's own doing
  std::string service;
  std::string detail;
  std::string status;
};

struct BootReport {
  unsigned number = 1;
  uint32_t bootMode = 0;
  std::string bootModeName;
  bool bdsEntryCalled = false;
  std::vector<StepActivity> steps;
  bool optionsCaptured = false;  // false when the boot ended before the write-back
  std::vector<BootOptionReport> options;
  std::optional<std::vector<uint16_t>> bootOrder;
  std::optional<LegacyDevOrderReport> legacyDevOrder;  // "LegacyDevOrder" after the write-back; nullopt when absent
  // "BootNext" when the boot started and when it ended; nullopt when absent.
  std::optional<uint16_t> bootNextBefore;
  std::optional<uint16_t> bootNextAfter;
  std::vector<VariableChange> variables;
  std::vector<ImageLoadReport> images;
  std::vector<CapsuleTableReport> capsuleTables;  // for the GUIDs of the scenario's capsules
  std::vector<DebugMessageReport> debugOutput;    // trace hub messages of this boot, in order
  std::vector<PcdSetReport> pcdSets;
  BoardReport board;
  std::vector<DisplayReport> displays;  // outputs of the multi-output display model
  BootEndReport end;
  BootManagerState before;  // as the boot found them
  BootManagerState after;   // as the boot left them
  std::vector<OptionChange> optionChanges;
  std::vector<StepTime> stepTimes;  // every step that ran, in order
  std::vector<DeviceNode> devices;  // parents before children
  // Stall calls of this boot and the simulated time they took; a stall
  // advances the virtual clock only.
  unsigned stalls = 0;
  uint64_t stalledMicroseconds = 0;
  // How far the virtual clock went from the boot's start to its end (100 ns
  // ticks): stalls, waits and timers, and the spins of the timer
  // calibration, which follow the host's clock through the PM timer; so it
  // varies by microseconds from run to run and stays out of the text and
  // JSON, which are reproducible.
  uint64_t simulatedTicks = 0;
  FastBootReport fastBoot;
  // ConnectController calls made during the boot (a recursive call with the
  // children it reached is one), and those in which a driver's Start
  // succeeded.
  unsigned connectCalls = 0;
  unsigned connectCallsStartedDriver = 0;
  unsigned driverStarts = 0;       // the driver Starts that succeeded in those calls
  std::vector<TraceLine> trace;    // only with --trace
  std::vector<std::string> notes;  // what the host did itself
  int exitStatus = 1;
};

// Exit statuses of `bootsim boot`.
inline constexpr int ExitLoaderTookOver = 0;
inline constexpr int ExitNothingBooted = 1;
inline constexpr int ExitScenarioError = 2;
inline constexpr int ExitResetOrHalt = 3;

inline constexpr unsigned StepBeforeBds = 0xFFFFFFFFu;
// Trace entries of what the host itself did between two steps.
inline constexpr unsigned StepByHost = 0xFFFFFFFEu;

}  // namespace bootsim
