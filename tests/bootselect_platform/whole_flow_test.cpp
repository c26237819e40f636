// Steps 3, 4 and 77 where BdsEntry runs them: a provisioning reset ends the
// boot before anything after step 3, and the capsule tables are there when
// the boot loop starts.
#include <gtest/gtest.h>

#include "bootselect/core/boot_flow.h"
#include "sim/components/capsule_images.h"
#include "sim/devices/chipset_register.h"
#include "sim/platform.h"
#include "uefi/capsule.h"
#include "zynboot/pcd_tokens.h"
#include "zynboot/secure_boot_provisioning.h"

// Runs the boot flow on a simulated platform and checks how far it gets, using a hook that the
// flow calls before each step. RunBdsEntry points StepCounter::installed at the caller's counter,
// then runs the driver entry, publishes the hook and calls BdsEntry, all inside one simulated
// boot. The first test keeps one platform over three boots, so what one boot leaves behind decides
// how the next one ends. The second hands over a capsule through the HOB list and checks that its
// table exists when the boot loop begins.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// Counts the steps the flow starts, and notes where the boot loop begins.
struct StepCounter {
  BdsStepHookProtocol protocol{&StepCounter::Before};  // first member
  unsigned steps = 0;
  bool capsuleTableAtBootLoop = false;
  // Before does not use its argument and finds its counter here, so this must point at a live
  // counter before BdsEntry runs.
  static inline StepCounter *installed = nullptr;
  static inline EFI_GUID watched{};
  static void EFIAPI Before(BdsStepHookProtocol *) {
    StepCounter &c = *installed;
    // steps is still the index of the step about to start, because the increment comes last.
    if (c.steps == BootFlowStepNumber::RunBootLoop)
      c.capsuleTableAtBootLoop = sim::Platform::Current().FindConfigurationTable(watched) != nullptr;
    ++c.steps;
  }
};

sim::BootEnd RunBdsEntry(sim::Platform &p, StepCounter &counter) {
  StepCounter::installed = &counter;
  return p.RunBoot([&] {
    BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable());
    // Published before BdsEntry, so that step 0 is counted too.
    p.AddHandle({{BdsStepHookProtocolGuid, &counter.protocol}});
    bootselect::BdsEntry(nullptr);
  });
}

TEST(WholeFlow, ProvisioningResetEndsTheBootAtStepThree) {
  sim::Platform p;
  sim::ChipsetRegister chipset(0xFFFFFFFFu);
  p.Variables().Preload(OemManufactureKeyVariableName, OemManufactureVariableGuid, 0x7, std::vector<uint8_t>{1});
  p.Variables().Preload(OemManufactureModeVariableName, OemManufactureModeVariableGuid, 0x7, std::vector<uint8_t>{1});
  p.Variables().Preload(SecureBootSetupVariableName, SecureBootSetupVariableGuid, 0x7, std::vector<uint8_t>(7, 0));
  p.Pcd().SetBool(JumperLockDownPcdToken, false);

  StepCounter first;
  sim::BootEnd end = RunBdsEntry(p, first);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Reset) << end.haltReason;
  EXPECT_EQ(first.steps, 4u);  // steps 0 to 3
  // Bits 15 and 22 were cleared: 0xFFFFFFFF less 0x00408000 is 0xFFBF7FFF.
  EXPECT_EQ(chipset.Value(), 0xFFBF7FFFu);

  p.Reboot();
  // A new counter for each boot, since nothing sets steps back to 0.
  StepCounter second;
  end = RunBdsEntry(p, second);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Reset) << end.haltReason;
  EXPECT_EQ(second.steps, 4u);

  p.Reboot();
  StepCounter third;
  end = RunBdsEntry(p, third);
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  EXPECT_EQ(third.steps, BootFlowStepCount);
  EXPECT_TRUE(p.Misuses().empty()) << p.Misuses().front();
}

TEST(WholeFlow, CapsuleTablesArePublishedBeforeTheBootLoop) {
  sim::Platform p;
  const EFI_GUID guid = MakeGuid("6DCBD5ED-E82D-4C44-BDA1-7194199AD92A");
  p.OnEveryBoot([&](sim::Platform &platform) {
    sim::HobBuilder hobs(BOOT_ON_FLASH_UPDATE);
    sim::components::CapsuleSpec capsule;
    capsule.guid = guid;
    capsule.flags = CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE;
    capsule.payload = {1, 2, 3};
    sim::components::AddCapsuleHobs(platform, hobs, {capsule});
    platform.SetHobList(hobs.Build());
  });
  StepCounter counter;
  // Set before the run, because the hook looks this GUID up while the boot is in progress.
  StepCounter::watched = guid;
  sim::BootEnd end = RunBdsEntry(p, counter);
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  EXPECT_TRUE(counter.capsuleTableAtBootLoop);
  const auto *table = static_cast<const EFI_CAPSULE_TABLE *>(p.FindConfigurationTable(guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->CapsuleArrayNumber, 1u);
}

}  // namespace
