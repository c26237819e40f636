// The simulated machine: a scenario applied and booted, its observers told
// what the firmware did and in which step, that only the firmware connects,
// per-boot hooks and the faults a scenario asks of the models.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/host/devicepath_text_host.h"
#include "hw/hw.h"
#include "sim/core/device_path_util.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario.h"
#include "sim/storage/disk_builder.h"
#include "uefi/protocol/bds_arch.h"
#include "uefi/protocol/block_io.h"
#include "zynboot/bootselect_protocols.h"
#include "uefi/protocol/pcd.h"

namespace sim_machine_test {
namespace {

// Kept as text because it is spliced into the scenario twice, as the file's name and in the
// dispatch order. The two must agree for the dispatcher to pick the file up.
constexpr const char *kProbeGuid = "1B2C3D4E-5F60-4718-9A0B-1C2D3E4F5061";
constexpr EFI_GUID kProbeProtocol = MakeGuid("5E1F0C2A-7B3D-4C8E-9F10-2A3B4C5D6E7F");
constexpr EFI_GUID kProbeHob = MakeGuid("0D4C3B2A-1908-4F7E-8D6C-5B4A39281706");
// The test sets this token to 0 from the host and then to 9 through the PCD protocol, so the log
// shows it as "pcd 17=9".
constexpr UINTN kProbePcdToken = 17;

// A scenario whose only driver is the probe below, plus what a test adds.
std::string ProbeScenario(const std::string &more = "") {
  // The raw strings break off just after an opening quote so that the GUID lands inside it. The
  // extra text comes after the [dispatch] table, so it must open with a table header of its own or
  // its keys would be read as part of [dispatch].
  return std::string(R"([[firmware_volume]]
name = "7A9354D9-0468-444A-81CE-0BF617D890DF"
[[firmware_volume.file]]
name = ")") +
         kProbeGuid +
         R"("
behaviour = "entry:probe"
[dispatch]
order = [")" +
         kProbeGuid + "\"]\n" + more;
}

// A scenario that does not parse records a failure with the loader's message and yields an empty
// scenario, so the caller still gets a value and the optional is not dereferenced while empty.
sim::scenario::Scenario Load(const std::string &text) {
  std::string error;
  auto scenario = sim::scenario::LoadScenarioText(text, "/nowhere/machine.toml", &error);
  EXPECT_TRUE(scenario) << error;
  return scenario ? *scenario : sim::scenario::Scenario{};
}

// What the probe driver does when dispatched, and what its BDS entry does
// in each step it runs.
struct Probe {
  std::function<void(EFI_SYSTEM_TABLE *)> atDispatch;
  // Zero means that ProbeEntry installs no BDS protocol at all, which suits tests that only need
  // the dispatch callback.
  unsigned steps = 0;  // BeforeStep calls its BDS entry makes
  // Called after BeforeStep has returned, so what it does counts towards the step that has just
  // started.
  std::function<void(unsigned step, EFI_SYSTEM_TABLE *)> inStep;
};
// Global because the driver and BDS entry points are plain functions with no context argument
// through which a test could pass its callbacks.
Probe g_probe;
// ProbeEntry stores it on every dispatch, since the BDS entry receives just its own protocol
// pointer and has no other way to the services.
EFI_SYSTEM_TABLE *g_system = nullptr;

// Plays the boot flow: it finds the step hook, then announces each step before running the test's
// callback for it. It has to return void because the ASSERT below leaves the function when the
// hook is absent.
void EFIAPI ProbeBdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  void *hook = nullptr;
  g_system->BootServices->LocateProtocol(&BdsStepHookProtocolGuid, nullptr, &hook);
  ASSERT_NE(hook, nullptr);
  for (unsigned step = 0; step < g_probe.steps; ++step) {
    // The announcement comes first so that the callback's events carry this step's number. Nothing
    // here reports the end of a step; the machine works that out itself.
    static_cast<BdsStepHookProtocol *>(hook)->BeforeStep(static_cast<BdsStepHookProtocol *>(hook));
    if (g_probe.inStep) g_probe.inStep(step, g_system);
  }
}
EFI_BDS_ARCH_PROTOCOL g_bds{ProbeBdsEntry};

// Runs the test's dispatch callback before offering the BDS protocol. The system table is stored
// first because the BDS entry depends on it later in the same boot.
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) {
  g_system = system;
  if (g_probe.atDispatch) g_probe.atDispatch(system);
  // The image handle is passed in as a non-null handle, so the protocol is added to the driver's
  // own handle instead of a new one.
  if (g_probe.steps > 0)
    system->BootServices->InstallProtocolInterface(&image, &EFI_BDS_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &g_bds);
  return EFI_SUCCESS;
}

// Writes a one-byte variable under the global vendor GUID and hands the status back, so a test can
// compare the firmware's view of an accepted and a refused write.
EFI_STATUS SetU8(EFI_SYSTEM_TABLE *system, const char16_t *name, uint8_t value) {
  return system->RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0x7, 1, &value);
}

// Clears the shared probe before and after each test, so callbacks and step counts set by one test
// cannot run in the next one's boots.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { g_probe = {}; }
  void TearDown() override { g_probe = {}; }
  // The name registered here must match the "entry:probe" behaviour in ProbeScenario. It is
  // registered ahead of Build, and a failed Build shows the machine's own message.
  static void AddProbe(sim::machine::Machine &machine) {
    machine.AddEntryPoint("probe", ProbeEntry);
    std::string error;
    ASSERT_TRUE(machine.Build(&error)) << error;
  }
};

// Everything observed, in order, as "what@step".
struct Log : sim::Observer {
  // Grows together with contexts, one entry in each per Add, so the same index gives an event's
  // text and its context.
  std::vector<std::string> events;
  std::vector<sim::EventContext> contexts;
  void Add(std::string what, const sim::EventContext &at) {
    // The empty case is tested first because the later ones dereference the optional. No step
    // gives "-", the host marker gives "host", and step 2 gives "2", as in "reset 1@2".
    std::string step = !at.step ? "-" : *at.step == sim::kStepByHost ? "host" : std::to_string(*at.step);
    events.push_back(what + "@" + step);
    contexts.push_back(at);
  }
  void LoadStarting(const sim::LoadEvent &, const sim::EventContext &at) override { Add("load?", at); }
  // Needs both an image and a status that is not an error. EFI_ERROR is false for warnings, so an
  // image loaded with a warning still counts as loaded.
  void ImageLoaded(const sim::LoadEvent &load, const sim::EventContext &at) override {
    Add(load.image != nullptr && !EFI_ERROR(load.status) ? "loaded" : "not loaded", at);
  }
  // Copies the name one UTF-16 unit to one char, which keeps ASCII names such as those used here
  // readable. A failed write is logged too, marked as refused.
  void VariableWritten(const sim::VariableWrite &w, const sim::EventContext &at) override {
    Add("set " + std::string(w.name.begin(), w.name.end()) + (EFI_ERROR(w.status) ? " refused" : ""), at);
  }
  void Stalled(UINTN us, const sim::EventContext &at) override { Add("stall " + std::to_string(us), at); }
  void PortWritten(const sim::PortWriteEvent &w, const sim::EventContext &at) override {
    Add("port " + std::to_string(w.port) + "=" + std::to_string(w.value), at);
  }
  // Logs the first byte of the value, which is the whole of it for Set8. An empty value would
  // throw from at(0).
  void PcdSet(const sim::PcdSetEvent &s, const sim::EventContext &at) override {
    Add("pcd " + std::to_string(s.token) + "=" + std::to_string(s.value.at(0)), at);
  }
  // Other installs, the probe's own BDS protocol among them, are left out so that the expected
  // list names just the one the test makes.
  void ProtocolInstalled(const sim::ProtocolInstallEvent &p, const sim::EventContext &at) override {
    if (p.protocol == kProbeProtocol) Add("protocol", at);
  }
  void ResetRequested(const sim::ResetEvent &r, const sim::EventContext &at) override {
    Add("reset " + std::to_string(static_cast<unsigned>(r.type)), at);
  }
  void StepStarting(unsigned step, const sim::EventContext &at) override { Add("start " + std::to_string(step), at); }
  void StepEnded(unsigned step, const sim::EventContext &at) override { Add("end " + std::to_string(step), at); }
  // Successful connects go into a list of their own and not into events, so they do not disturb a
  // test that compares the event list. The step stays optional, so a connect outside any step
  // remains visible.
  void ControllerConnected(const sim::ConnectEvent &c, const sim::EventContext &at) override {
    if (!EFI_ERROR(c.status)) connectsByStep.push_back(at.step);
  }
  std::vector<std::optional<unsigned>> connectsByStep;
};

TEST_F(MachineTest, ObserversSeeWhatTheFirmwareDidAndTheStepItCameFrom) {
  const auto scenario = Load(ProbeScenario());
  sim::machine::Machine machine(scenario);
  AddProbe(machine);
  // Done before the log is attached, so this host-side write does not appear among the expected
  // events.
  machine.Platform().Pcd().Set8(kProbePcdToken, 0);
  g_probe.atDispatch = [](EFI_SYSTEM_TABLE *system) {
    SetU8(system, u"AtDispatch", 1);
    system->BootServices->Stall(25);
    hw::IoWrite8(0x80, 0x42);
    void *pcd = nullptr;
    system->BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &pcd);
    static_cast<PCD_PROTOCOL *>(pcd)->Set8(kProbePcdToken, 9);
    EFI_HANDLE handle = nullptr;
    // Static because the protocol database keeps the interface pointer after this lambda has
    // returned.
    static uint8_t interface;
    system->BootServices->InstallProtocolInterface(&handle, &kProbeProtocol, EFI_NATIVE_INTERFACE, &interface);
  };
  // Gives steps 0 to 2: the first does nothing, the second writes a variable and the third asks
  // for a reset.
  g_probe.steps = 3;
  g_probe.inStep = [](unsigned step, EFI_SYSTEM_TABLE *system) {
    if (step == 1) SetU8(system, u"InStep", 1);
    if (step == 2) system->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  };
  Log log;
  // The log is attached for the boot alone. It is declared after the machine and so destroyed
  // before it, and must be removed by then or the machine would be left holding a dangling
  // pointer.
  machine.Observers().Add(&log);
  const sim::BootEnd end = machine.Boot();
  machine.Observers().Remove(&log);

  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Reset);
  EXPECT_TRUE(machine.BdsEntryCalled());
  // Dispatch happens before the first BeforeStep, hence the "-" entries. The port write of 0x42 to
  // 0x80 prints in decimal as 128=66, and EfiResetWarm has the value 1. The step that resets is
  // still ended, after the reset itself.
  const std::vector<std::string> expected = {
      "load?@-", "loaded@-",  "set AtDispatch@-", "stall 25@-", "port 128=66", "pcd 17=9@-", "protocol@-", "start 0@0",
      "end 0@0", "start 1@1", "set InStep@1",     "end 1@1",    "start 2@2",   "reset 1@2",  "end 2@2"};
  std::vector<std::string> got = log.events;
  // A port write carries its step like every event; the expectation above
  // leaves it out to keep the table narrow.
  for (auto &e : got)
    if (e.rfind("port ", 0) == 0) e = e.substr(0, e.find('@'));
  EXPECT_EQ(got, expected);
  // The trace index may stay the same from one event to the next but must not go back. Starting at
  // 1 gives each event a predecessor and makes the loop harmless on an empty log.
  for (size_t i = 1; i < log.contexts.size(); ++i)
    EXPECT_LE(log.contexts[i - 1].traceIndex, log.contexts[i].traceIndex) << log.events[i];
}

// The machine connects nothing of its own accord: a boot whose firmware
// passes the connect-all step without connecting finds no device, and one
// that connects finds them, put down to that step.
TEST_F(MachineTest, OnlyTheFirmwareConnectsControllers) {
  constexpr unsigned kConnectAllStep = BootFlowStepNumber::ConnectAllDevices;
  for (bool stepConnects : {false, true}) {
    SCOPED_TRACE(stepConnects ? "the step connects" : "the step connects nothing");
    const auto scenario = Load(ProbeScenario("[[sata]]\n[[sata.disk]]\n[sata.disk.build]\nsize = \"8MiB\"\n"));
    sim::machine::Machine machine(scenario);
    AddProbe(machine);
    // The loop counts from 0, so this runs the connect-all step and one more after it. A connect
    // put down to the wrong neighbour would then show up as a different number.
    g_probe.steps = kConnectAllStep + 2;
    // Static so that the lambda can use it without a capture. It is assigned on a separate line
    // because a static initialiser would run in the first pass only; the machine pointer below
    // changes per pass for the same reason.
    static bool connect;
    connect = stepConnects;
    static sim::machine::Machine *running;
    running = &machine;
    g_probe.inStep = [](unsigned step, EFI_SYSTEM_TABLE *system) {
      // Connects from the root bridge recursively (the TRUE argument), so that the controller and
      // the disk below it are both reached.
      if (step == kConnectAllStep && connect)
        system->BootServices->ConnectController(running->Devices().RootBridge(), nullptr, nullptr, TRUE);
    };
    Log log;
    machine.Observers().Add(&log);
    machine.Boot();
    machine.Observers().Remove(&log);

    // Read after Boot has returned: the protocol database still holds what the boot installed.
    const bool disks = !machine.Platform().Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).empty();
    EXPECT_EQ(disks, stepConnects);
    EXPECT_EQ(log.connectsByStep.empty(), !stepConnects);
    // This loop checks nothing when the list is empty, so it relies on the emptiness check above.
    // A connect without a step would fail here too, as an empty optional differs from any number.
    for (const auto &step : log.connectsByStep) EXPECT_EQ(step, kConnectAllStep);
  }
}

// Hooks run once the previous boot's NVRAM is in the store (an NVRAM file
// included) and before the first driver, and their HOBs are in the list the
// drivers get.
TEST_F(MachineTest, PerBootHooksSeeTheNvramOfThePreviousBootAndAddHobs) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path nvram =
      std::filesystem::temp_directory_path() / ("machine_test_" + std::to_string(::getpid()) + ".nvram");
  // A file left behind under the same name would give the first boot a Counter, where the test
  // expects none.
  std::filesystem::remove(nvram);
  std::vector<std::optional<uint8_t>> seen;
  bool hobSeenByDriver = false;
  // Builds a new machine per call, so between calls Counter can survive only through the file. The
  // lambda returns void because of the ASSERT inside it.
  auto run = [&](unsigned boots) {
    const auto scenario = Load(ProbeScenario());
    sim::machine::Machine machine(scenario);
    AddProbe(machine);
    ASSERT_EQ(machine.UseNvramFile(nvram), "");
    machine.AddPerBootHook([&](sim::machine::BootSetup &setup) {
      const auto *v = setup.platform.Variables().Find(u"Counter", EFI_GLOBAL_VARIABLE);
      // Runs before the driver of the same boot raises Counter, so it records what the previous
      // boot left, or an empty optional when there is no such variable.
      seen.push_back(v ? std::optional<uint8_t>(v->data.at(0)) : std::nullopt);
      const std::vector<uint8_t> data{1, 2, 3};
      setup.hobs.GuidHob(kProbeHob, data);
    });
    static bool *hobSeen;
    hobSeen = &hobSeenByDriver;
    g_probe.atDispatch = [](EFI_SYSTEM_TABLE *system) {
      const auto &p = sim::Platform::Current();
      // A GUID HOB starts with an 8-byte generic header, and its 16-byte GUID follows directly,
      // hence the offset of 8.
      for (const auto &h : sim::WalkHobs(p.Hobs()->Data(), p.Hobs()->Size()))
        if (h.type == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(h.start + 8, &kProbeHob, 16) == 0) *hobSeen = true;
      const auto *v = sim::Platform::Current().Variables().Find(u"Counter", EFI_GLOBAL_VARIABLE);
      // A missing Counter becomes 1 and an existing one goes up by one, so its value is the number
      // of boots since the file was removed.
      SetU8(system, u"Counter", static_cast<uint8_t>(v ? v->data.at(0) + 1 : 1));
    };
    for (unsigned i = 0; i < boots; ++i) {
      // Reboot belongs between two boots, so the first pass skips it.
      if (i > 0) machine.Reboot();
      machine.Boot();
    }
  };
  run(2);  // boots 1 and 2 of the first machine
  run(1);  // a new machine on the same NVRAM file
  std::filesystem::remove(nvram);
  // Boot 1 finds nothing and writes 1, boot 2 finds 1 and writes 2, and the second machine finds 2
  // in the file.
  EXPECT_EQ(seen, (std::vector<std::optional<uint8_t>>{std::nullopt, 1, 2}));
  EXPECT_TRUE(hobSeenByDriver);
}

TEST_F(MachineTest, RefusingVariableStoreAnswersTheFirmwareFromItsBootOn) {
  const auto scenario =
      Load(ProbeScenario("[variable_store]\nrefuse_writes = \"EFI_WRITE_PROTECTED\"\nfrom_boot = 2\n"));
  sim::machine::Machine machine(scenario);
  AddProbe(machine);
  static std::vector<EFI_STATUS> answers;
  // The vector is static and would keep its entries if the test were repeated in one process,
  // which would also change the values written below.
  answers.clear();
  g_probe.atDispatch = [](EFI_SYSTEM_TABLE *system) {
    // The value is worked out before push_back adds the answer: 1 in the first boot, 2 in the
    // second. The differing values let the final check tell which write was kept.
    answers.push_back(SetU8(system, u"Probe", static_cast<uint8_t>(answers.size() + 1)));
  };
  machine.Boot();
  machine.Reboot();
  machine.Boot();
  EXPECT_EQ(answers, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_WRITE_PROTECTED}));
  const auto *kept = machine.Platform().Variables().Find(u"Probe", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->data, std::vector<uint8_t>{1});  // the refused write changed nothing
}

// A larger variable flash part: the writes that fill the default 64 KiB fit,
// and the store still refuses what goes past its own size.
TEST_F(MachineTest, NonVolatileStoreHoldsWhatItsScenarioSizes) {
  static std::vector<EFI_STATUS> answers;
  // Returns a copy of the answers, so clearing the static vector for the next call does not touch
  // an earlier result.
  auto fill = [](const std::string &more) {
    const auto scenario = Load(ProbeScenario(more));
    sim::machine::Machine machine(scenario);
    AddProbe(machine);
    answers.clear();
    g_probe.atDispatch = [](EFI_SYSTEM_TABLE *system) {
      std::vector<uint8_t> data(30000, 0x5A);
      CHAR16 name[] = u"Fill0";
      for (char16_t n = u'0'; n < u'5'; ++n) {
        // Index 4 is the digit in "Fill0", giving five separate variables, Fill0 to Fill4. Reusing
        // one name would replace the data instead of adding to it.
        name[4] = n;
        answers.push_back(system->RuntimeServices->SetVariable(name, const_cast<EFI_GUID *>(&EFI_GLOBAL_VARIABLE), 0x7,
                                                               data.size(), data.data()));
      }
    };
    machine.Boot();
    return answers;
  };
  // Two variables take 60000 bytes of data and fit in 65536; a third would need 90000. With 128
  // KiB, which is 131072 bytes, four take 120000 and the fifth would need 150000.
  const std::vector<EFI_STATUS> twoFit{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                                       EFI_OUT_OF_RESOURCES};
  const std::vector<EFI_STATUS> fourFit{EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(fill(""), twoFit);
  EXPECT_EQ(fill("[variable_store]\nnon_volatile_size = \"128KiB\"\n"), fourFit);
}

// Media taken out between boots: the stick is gone, the optical drive stays
// with no disc in it.
TEST_F(MachineTest, MediaRemovedBetweenBootsAreGoneFromThatBootOn) {
  const auto scenario = Load(ProbeScenario(R"(
[[sata]]
[[sata.disk]]
atapi = true
removed_from_boot = 2
[sata.disk.build]
size = "8MiB"
[[usb]]
[[usb.device_at]]
port = 3
removed_from_boot = 2
[usb.device_at.build]
size = "8MiB"
)"));
  sim::machine::Machine machine(scenario);
  AddProbe(machine);
  struct Drives {
    size_t usb = 0;
    // Stays empty if no optical drive is found, which keeps a missing drive apart from a drive
    // without a disc.
    std::optional<bool> opticalMedium;
  };
  std::vector<std::string> texts;
  // Looks at one boot from the host side: connects everything itself, then sorts the block devices
  // by their device path text.
  auto look = [&] {
    Drives d;
    machine.RunBoot([&] {
      machine.Devices().ConnectAll();
      auto &db = machine.Platform().Protocols();
      for (EFI_HANDLE h : db.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
        auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(db.Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
        const std::string text = path ? common::host::DevicePathToUtf8(path).value_or("") : "";
        auto *io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(db.Find(h, EFI_BLOCK_IO_PROTOCOL_GUID));
        if (text.find("USB(") != std::string::npos) ++d.usb;
        // Partitions and CD boot images have "Sata(" in their paths as well, so those with an HD
        // or CDROM node are skipped and only the drive's own handle is judged.
        if (text.find("Sata(") != std::string::npos && text.find("HD(") == std::string::npos &&
            text.find("CDROM(") == std::string::npos)
          d.opticalMedium = io->Media->MediaPresent != FALSE;
        texts.push_back(text);
      }
    });
    return d;
  };
  const Drives first = look();
  // Makes the next look the second boot, the one that removed_from_boot names.
  machine.Reboot();
  const Drives second = look();
  // Checks for more than none instead of an exact count, since one stick can give several handles,
  // for the whole device and for partitions.
  EXPECT_GT(first.usb, 0u) << ::testing::PrintToString(texts);
  EXPECT_EQ(first.opticalMedium, std::optional<bool>(true));
  EXPECT_EQ(second.usb, 0u);
  EXPECT_EQ(second.opticalMedium, std::optional<bool>(false));
}

TEST_F(MachineTest, DiskReadsFailFromTheGivenBlockOn) {
  const auto scenario =
      Load(ProbeScenario("[[sata]]\n[[sata.disk]]\nfail_reads_from = 100\n[sata.disk.build]\nsize = \"8MiB\"\n"));
  sim::machine::Machine machine(scenario);
  AddProbe(machine);
  std::vector<EFI_STATUS> reads;
  machine.RunBoot([&] {
    machine.Devices().ConnectAll();
    auto &db = machine.Platform().Protocols();
    for (EFI_HANDLE h : db.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      auto *io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(db.Find(h, EFI_BLOCK_IO_PROTOCOL_GUID));
      // A partition numbers its blocks from its own start, so the fixed block numbers below would
      // mean other places on the disk.
      if (io->Media->LogicalPartition) continue;
      std::vector<uint8_t> buffer(2 * 512);
      const UINT32 id = io->Media->MediaId;
      reads.push_back(io->ReadBlocks(io, id, 99, 512, buffer.data()));
      reads.push_back(io->ReadBlocks(io, id, 99, 1024, buffer.data()));
      reads.push_back(io->ReadBlocks(io, id, 100, 512, buffer.data()));
      reads.push_back(io->ReadBlocks(io, id, 2000, 512, buffer.data()));
    }
  });
  // Block 99 alone is readable, but 1024 bytes from 99 also cover block 100 and fail as a whole.
  // Block 2000 lies well within the 16384 blocks of 8 MiB, so its error comes from the fault and
  // not from the disk's end. Four entries also mean that a single whole disk was found.
  EXPECT_EQ(reads, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}));
}

}  // namespace
}  // namespace sim_machine_test
