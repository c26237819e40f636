/*
 * Runs the boot flow on the simulated machine, both with its real step table and with short tables
 * made of the step functions below. A hook protocol installed before the run counts how often the
 * flow calls it, and the steps log their names, so the tests can compare calls and order. Hook and
 * log are reached through file-level or static variables, because steps take no arguments; a test
 * has to set them up before it starts the flow. The remaining tests look at what a full run leaves
 * in the variable store and in the driver state.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bootselect_fixture.h"
#include "sim/hob/hob_builder.h"

namespace {

using bootselect_test::BootSelectTest;
using namespace bootselect;

TEST(ControlFlowTableTest, HasEveryStepInOrderThenNull) {
  for (UINTN i = 0; i < BootFlowStepCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(ControlFlowTable[i], nullptr);
    ASSERT_NE(BootFlowStepName(i), nullptr);
  }
  EXPECT_EQ(ControlFlowTable[BootFlowStepCount], nullptr);
  EXPECT_EQ(BootFlowStepName(BootFlowStepCount), nullptr);
  // A step function appears once; only the three console hook phases share a name.
  std::set<BootFlowStep> functions(ControlFlowTable, ControlFlowTable + BootFlowStepCount);
  // The set drops duplicates, so its size equals the step count only if no function pointer occurs
  // twice.
  EXPECT_EQ(functions.size(), BootFlowStepCount);
  EXPECT_STREQ(BootFlowStepName(15), "LoadDeferredImages");
  EXPECT_STREQ(BootFlowStepName(21), "FastBootGate");
  EXPECT_STREQ(BootFlowStepName(30), "ChipsetConsoleHook");
  EXPECT_STREQ(BootFlowStepName(79), "PromoteUntestedMemory");
}

// The step hook: counts its calls and checks the interface it is given.
struct CountingHook {
  BdsStepHookProtocol protocol{&CountingHook::Before};  // first member
  unsigned calls = 0;
  unsigned foreignThis = 0;
  // Before reaches its counters through this pointer instead of casting This, so a wrong This is
  // counted and not dereferenced. It must point at the live hook before the flow runs.
  static inline CountingHook *installed = nullptr;
  static void EFIAPI Before(BdsStepHookProtocol *This) {
    ++installed->calls;
    if (This != &installed->protocol) ++installed->foreignThis;
  }
};

class BootFlowTest : public BootSelectTest {};

TEST_F(BootFlowTest, StepHookRunsBeforeEachOfThe82Steps) {
  CountingHook hook;
  CountingHook::installed = &hook;
  InBoot([&] {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(p_.BootServices()->InstallProtocolInterface(&handle, &BdsStepHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          &hook.protocol),
              EFI_SUCCESS);
    BdsEntry(nullptr);
  });
  // BdsEntry walks the table once, so the hook count equals the number of steps.
  EXPECT_EQ(hook.calls, 82u);
  EXPECT_EQ(hook.foreignThis, 0u);
}

std::vector<std::string> ranSteps;
EFI_STATUS FailingStep() {
  ranSteps.push_back("failing");
  return EFI_DEVICE_ERROR;
}
EFI_STATUS NextStep() {
  ranSteps.push_back("next");
  return EFI_SUCCESS;
}

TEST_F(BootFlowTest, AFailingStepDoesNotStopTheNext) {
  // The null entry ends the walk, as in the real table, which leaves four steps and so four hook
  // calls.
  const BootFlowStep table[] = {FailingStep, NextStep, FailingStep, NextStep, nullptr};
  CountingHook hook;
  CountingHook::installed = &hook;
  InBoot([&] {
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &BdsStepHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &hook.protocol);
    // The log is shared by the tests in this file and NextStep runs in more than one of them, so
    // older entries have to go first.
    ranSteps.clear();
    RunBootFlow(table);
  });
  EXPECT_EQ(ranSteps, (std::vector<std::string>{"failing", "next", "failing", "next"}));
  EXPECT_EQ(hook.calls, 4u);
}

EFI_STATUS RemoveHookStep() {
  EFI_HANDLE handle = nullptr;
  // There is room for one handle only. If more handles carried the protocol, LocateHandle would
  // answer with an error and the hook would stay installed.
  UINTN size = sizeof(handle);
  EFI_BOOT_SERVICES *bs = BootServices();
  if (!EFI_ERROR(bs->LocateHandle(ByProtocol, &BdsStepHookProtocolGuid, nullptr, &size, &handle))) {
    void *interface = nullptr;
    bs->HandleProtocol(handle, &BdsStepHookProtocolGuid, &interface);
    bs->UninstallProtocolInterface(handle, &BdsStepHookProtocolGuid, interface);
  }
  return EFI_SUCCESS;
}

TEST_F(BootFlowTest, TheHookIsLookedUpBeforeEveryStep) {
  const BootFlowStep table[] = {NextStep, RemoveHookStep, NextStep, NextStep, nullptr};
  CountingHook hook;
  CountingHook::installed = &hook;
  InBoot([&] {
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &BdsStepHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &hook.protocol);
    RunBootFlow(table);
  });
  // The hook runs before NextStep and before RemoveHookStep, which then uninstalls it. The last
  // two steps find no hook, so the count stays at 2; a pointer looked up once at the start would
  // give 4.
  EXPECT_EQ(hook.calls, 2u);
}

struct TimeoutCase {
  const char *name;
  // An empty optional means the variable does not exist, which is a different case from a stored
  // 0: absent becomes 1, while 0 is kept.
  std::optional<uint16_t> stored;
  uint16_t expected;
  bool written;
};

TEST_F(BootFlowTest, TimeoutDefaultsToOneSecondOnlyWhenAbsent) {
  const TimeoutCase cases[] = {
      {"absent", std::nullopt, 1, true},
      {"zero", 0, 0, false},
      {"five", 5, 5, false},
  };
  for (const TimeoutCase &c : cases) {
    SCOPED_TRACE(c.name);
    p_.Variables().Remove(u"Timeout", EFI_GLOBAL_VARIABLE);
    if (c.stored) p_.Variables().Preload(u"Timeout", EFI_GLOBAL_VARIABLE, 0x7, sim::Bytes16(*c.stored));
    p_.Reboot();
    // Clearing comes after the preload and the reboot, so the list checked below holds just the
    // writes of the boot under test.
    p_.Variables().ClearWrites();
    InBoot([&] { BdsEntry(nullptr); });
    const sim::StoredVariable *timeout = p_.Variables().Find(u"Timeout", EFI_GLOBAL_VARIABLE);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->data, sim::Bytes16(c.expected));
    EXPECT_EQ(timeout->attributes, 0x7u);
    bool written = false;
    // Checking the stored value is not enough: a flow that wrote 5 over 5 would pass it, so the
    // write log is searched too.
    for (const sim::VariableWrite &w : p_.Variables().Writes()) written |= w.name == u"Timeout";
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(BootFlowTest, FactsTakenBeforeTheFirstStep) {
  sim::HobList hobs = sim::HobBuilder(BOOT_ON_FLASH_UPDATE).Build();
  const BootFlowStep none[] = {nullptr};
  InBoot([&] {
    p_.InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.Data());
    // The driver entry ran before the HOB table was installed, so a list pointer it may have
    // cached is dropped to force a new lookup.
    State().Services.Cache.HobList = nullptr;
    BdsEntry(nullptr);
    EXPECT_EQ(State().BootMode, BOOT_ON_FLASH_UPDATE);
    UINTN count = 0;
    EFI_HANDLE *all = nullptr;
    ASSERT_EQ(p_.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), EFI_SUCCESS);
    EXPECT_GT(State().StartupHandleCount, 0u);
    // The steps may add handles after the startup count was taken, so the count at the end is just
    // an upper limit.
    EXPECT_LE(State().StartupHandleCount, count);
    PoolRelease(all);
    (void)none;
  });
}

}  // namespace
