// How a simulated boot ends, and that the same machine boots again with its
// non-volatile variables and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hw/hw.h"
#include "sim/platform.h"

namespace {

// Runs short boots on a simulated machine, each a lambda handed to RunBoot, and checks how the
// BootEnd says they ended: returned, reset or halted. Captured locals carry what a body saw back
// to the assertions, since a body may be abandoned midway. State crosses boots in two ways: Reboot
// on the same platform, and an NVRAM file handed to a second one. The system table is fetched
// again after Reboot.
constexpr EFI_GUID kVendorGuid = MakeGuid("6A0D6B1C-5E36-4D59-9B0C-2C8E6F0A9E11");

// Recurses so the reset is issued from deep inside firmware frames.
void ResetAtDepth(EFI_SYSTEM_TABLE *st, int depth, int *reached) {
  // The volatile accesses keep the buffer in every frame, and the work after the recursive call
  // keeps it from turning into a jump. Depth 50 therefore stacks 51 frames of at least 256 bytes
  // each.
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  *reached = depth;
  if (depth > 0)
    ResetAtDepth(st, depth - 1, reached);
  else
    st->RuntimeServices->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, 0, nullptr);
  *reached = -1000;  // a reset never returns
  (void)frame[0];
}

TEST(BootEnd, BodyReturningEndsTheBootNormally) {
  sim::Platform p;
  bool ran = false;
  sim::BootEnd end = p.RunBoot([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

TEST(BootEnd, ResetDeepInsideNestedCallsEndsTheBootAndTheMachineBootsAgain) {
  sim::Platform p;
  auto *st = p.SystemTable();
  int reached = -1;
  bool afterReset = false;
  const std::u16string nvName = u"KeptAcrossBoots", volName = u"GoneAfterReset";
  sim::BootEnd end = p.RunBoot([&] {
    uint8_t one = 1;
    // Attributes 0x7 are non-volatile, boot service and runtime access; 0x6 lacks the non-volatile
    // bit, and that is the only difference between the two variables. A failed ASSERT leaves just
    // the lambda, so the check for Kind::Reset would fail as well.
    ASSERT_EQ(st->RuntimeServices->SetVariable(nvName.c_str(), &kVendorGuid, 0x7, 1, &one), EFI_SUCCESS);
    ASSERT_EQ(st->RuntimeServices->SetVariable(volName.c_str(), &kVendorGuid, 0x6, 1, &one), EFI_SUCCESS);
    ResetAtDepth(st, 50, &reached);
    afterReset = true;
  });
  // Zero means the innermost call ran and no frame got control back, which would have left -1000.
  EXPECT_EQ(reached, 0);
  EXPECT_FALSE(afterReset);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Reset);
  EXPECT_EQ(end.resetType, EfiResetWarm);
  EXPECT_EQ(end.resetStatus, EFI_DEVICE_ERROR);

  p.Reboot();
  EXPECT_EQ(p.BootNumber(), 2u);
  st = p.SystemTable();
  end = p.RunBoot([&] {
    uint8_t value = 0;
    UINTN size = 1;
    UINT32 attrs = 0;
    EXPECT_EQ(st->RuntimeServices->GetVariable(nvName.c_str(), &kVendorGuid, &attrs, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(attrs, 0x7u);
    EXPECT_EQ(value, 1);
    // GetVariable takes the buffer size in and writes the data size out, so it is set again before
    // each call.
    size = 1;
    EXPECT_EQ(st->RuntimeServices->GetVariable(volName.c_str(), &kVendorGuid, &attrs, &size, &value), EFI_NOT_FOUND);
  });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

}  // namespace

namespace {

TEST(BootEnd, AnExpiredWatchdogResetsTheMachineBeforeLaterTimersFire) {
  sim::Platform p;
  auto *bs = p.BootServices();
  EFI_EVENT late = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &late), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(late, TimerRelative, 30ull * 10000000), EFI_SUCCESS);  // 30 s
  sim::BootEnd end = p.RunBoot([&] {
    ASSERT_EQ(bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
    bs->Stall(4 * 1000000);                        // still alive after 4 s
    bs->SetWatchdogTimer(5, 0x10000, 0, nullptr);  // re-armed: 5 s from here
    // Stall counts microseconds, timers count 100 ns units. This stall would pass both deadlines:
    // the watchdog at 4 + 5 = 9 s and the late timer at 30 s. Time must stop at the first,
    // 90000000 units.
    bs->Stall(60 * 1000000);
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Reset);
  EXPECT_EQ(end.resetType, EfiResetCold);
  EXPECT_EQ(p.Events().Now(), 9ull * 10000000);
  EXPECT_EQ(bs->CheckEvent(late), EFI_NOT_READY);
}

TEST(BootEnd, NvramFileCarriesNonVolatileVariablesToTheNextRunAndRefusesUnknownVersions) {
  auto path = std::filesystem::temp_directory_path() / ("sim_core_nvram_" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(path);
  const std::u16string name = u"Persisted";
  {
    // The scope destroys this platform before the next one reads the file. An empty string from
    // UseNvramFile means success, even though the file was just removed.
    sim::Platform p;
    ASSERT_EQ(p.UseNvramFile(path), "");
    p.RunBoot([&] {
      uint8_t v = 9;
      p.SystemTable()->RuntimeServices->SetVariable(name.c_str(), &kVendorGuid, 0x7, 1, &v);
      p.SystemTable()->RuntimeServices->SetVariable(u"Scratch", &kVendorGuid, 0x6, 1, &v);
    });
  }
  {
    sim::Platform p;
    ASSERT_EQ(p.UseNvramFile(path), "");
    // Looked up without running a boot, so the variable can only have come from the file.
    auto *kept = p.Variables().Find(name, kVendorGuid);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->data, (std::vector<uint8_t>{9}));
    EXPECT_EQ(p.Variables().Find(u"Scratch", kVendorGuid), nullptr);
  }
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << R"({"format": "zyn-nvram", "version": 99, "variables": []})";
    sim::Platform p;
    std::string error = p.UseNvramFile(path);
    EXPECT_NE(error.find("version"), std::string::npos) << error;
  }
  std::filesystem::remove(path);
}

}  // namespace

namespace {

TEST(BootEnd, ADeadLoopAfterAnErrorCodeHaltsTheBootWithThatCode) {
  sim::Platform p;
  auto *bs = p.BootServices();
  sim::BootEnd end = p.RunBoot([&] {
    // A heartbeat that keeps firing must not keep the dead loop alive.
    EFI_EVENT heartbeat = nullptr;
    ASSERT_EQ(bs->CreateEvent(
                  EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) EFIAPI {}, nullptr, &heartbeat),
              EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(heartbeat, TimerPeriodic, sim::EventService::kTimerTick), EFI_SUCCESS);
    p.StatusCode().Report(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x03050007, 0, nullptr, nullptr);
    // The body has no exit of its own, so the platform has to end the boot from within CpuPause.
    for (;;) hw::CpuPause();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Halt);
  EXPECT_EQ(end.haltErrorCode, 0x03050007u);
}

TEST(BootEnd, ASpinLoopWaitingForATimerEndsBecauseTimePassesWhileItPauses) {
  sim::Platform p;
  auto *bs = p.BootServices();
  sim::BootEnd end = p.RunBoot([&] {
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // No error code is reported here, so the same kind of pause loop must run on until the timer
    // is signalled and the body returns.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10ull * 10000000), EFI_SUCCESS);  // 10 s
    while (bs->CheckEvent(timer) != EFI_SUCCESS) hw::CpuPause();
  });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

}  // namespace

namespace {

// Under the leak checker, memory owned by frames a boot abandoned must not
// count as leaked: nothing could ever release it, by design.
TEST(BootEnd, FramesAbandonedByAResetDoNotCountAsLeaks) {
  sim::Platform p;
  sim::BootEnd end = p.RunBoot([&] {
    std::vector<uint8_t> owned(4096, 1);
    // 200 characters exceed the string's inline buffer, so both locals own heap memory when the
    // reset abandons them.
    std::string text(200, 'x');
    p.SystemTable()->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    owned.push_back(static_cast<uint8_t>(text.size()));
  });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Reset);
}

}  // namespace
