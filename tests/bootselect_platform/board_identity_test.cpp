// Step 2 (the jumper lock-down, the flash-update boot, the firmware version
// in SMBIOS, the platform control calls) and the platform pre-check of fast
// boot, against the board's component models.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bootselect/platform/board_identity.h"
#include "sim/components/capsule_hook.h"
#include "sim/components/platform_control.h"
#include "sim/components/smbios_protocol.h"
#include "sim/machine/machine.h"
#include "uefi/capsule.h"
#include "zynboot/pcd_tokens.h"

// Runs the board-identity step and the fast-boot platform check inside simulated boots and
// compares what they leave behind in SMBIOS strings, variables and recorded protocol calls. A test
// sets up the records, variables, PCDs and boot mode first, then boots through the fixture's
// helper, which calls the driver entry point and the step in the same boot. The component models
// outlive a boot and their call logs keep growing, so tests that loop over cases note the log
// sizes before each boot and call Reboot after it. Two tests build their own machine, because they
// need no platform control model.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using sim::components::SmbiosBiosInformation;
using sim::components::SmbiosSystemInformation;
using Arguments = std::array<UINTN, 3>;

constexpr const char *kIdentity = "KTVMQ618.0032.2024.0411.1047";

class BoardIdentityTest : public ::testing::Test {
 public:
  // The callback reads bootMode_ when it runs, not when it is registered, so a test can change the
  // boot mode between boots by assigning the field.
  BoardIdentityTest() {
    machine_.AddPerBootHook([this](sim::machine::BootSetup &setup) { setup.hobs.BootMode(bootMode_); });
  }
  void WithSmbios(std::vector<sim::components::SmbiosRecordSpec> records) {
    smbios_ = std::make_unique<sim::components::SmbiosProtocolModel>(p_, std::move(records));
  }
  // The variable starts as all zeros, so a missing byte has the same effect as 0. Passing nullopt
  // twice would still create "Setup"; a test that wants it absent has to remove it.
  void WithSetup(std::optional<uint8_t> firstByte, std::optional<uint8_t> secondByte) {
    std::vector<uint8_t> setup(SetupVariableSize, 0);
    if (firstByte) setup[bootselect::SetupPlatformControlFirstOffset] = *firstByte;
    if (secondByte) setup[bootselect::SetupPlatformControlSecondOffset] = *secondByte;
    p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  }
  // Runs step 2 after the driver entry; how the boot ended.
  sim::BootEnd RunStep(const std::function<void()> &after = [] {}) {
    // `after` runs only if the step returns. A reset ends the boot inside the step, so a callback
    // that never ran is evidence of the reset.
    return machine_.RunBoot([&] {
      BootSelectEntryPoint(p_.CreateDriverImage(u"bootselect"), p_.SystemTable());
      bootselect::BoardIdentityHook();
      after();
    });
  }
  std::vector<Arguments> ControlCalls() const {
    std::vector<Arguments> out;
    for (const auto &c : control_.Calls()) out.push_back(c.arguments);
    return out;
  }
  const sim::StoredVariable *JumperLockDown() {
    return p_.Variables().Find(bootselect::JumperLockDownVariableName, PlatformStateVariableGuid);
  }

  // Declaration order matters: p_ refers into machine_, and the models are built on p_.
  // Destruction runs in reverse, so the models go before the platform they were attached to.
  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::unique_ptr<sim::components::SmbiosProtocolModel> smbios_;
  sim::components::PlatformControl control_{p_};
};

TEST_F(BoardIdentityTest, VersionStringGoesIntoTheBiosInformationRecordPastOtherRecords) {
  WithSmbios({SmbiosSystemInformation("Maker", "Board"), SmbiosBiosInformation("Vendor", "0.9", "04/11/2024")});
  ASSERT_EQ(RunStep().kind, sim::BootEnd::Kind::Returned);
  EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), kIdentity);
  EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 1), "Vendor");
  EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_SYSTEM_INFORMATION, 2), "Board");
  ASSERT_FALSE(smbios_->Calls().empty());
  const auto &update = smbios_->Calls().back();
  EXPECT_EQ(update.member, "UpdateString");
  // The BIOS information record is second in the list, index 1, and its second string is the
  // version that began as "0.9".
  EXPECT_EQ(update.handle, 1u);
  EXPECT_EQ(update.stringNumber, 2u);
  EXPECT_EQ(update.status, EFI_SUCCESS);
  for (const auto &call : smbios_->Calls()) EXPECT_TRUE(call.interfaceIsThis) << call.member;
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

// The walk ends where GetNext fails; nothing else is touched.
TEST_F(BoardIdentityTest, WithoutABiosInformationRecordSmbiosIsLeftAsItIs) {
  WithSmbios({SmbiosSystemInformation("Maker", "Board")});
  ASSERT_EQ(RunStep().kind, sim::BootEnd::Kind::Returned);
  EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_SYSTEM_INFORMATION, 2), "Board");
  // The first GetNext yields the only record and the second fails, which makes two calls and
  // leaves no room for an UpdateString.
  ASSERT_EQ(smbios_->Calls().size(), 2u);
  EXPECT_EQ(smbios_->Calls()[1].member, "GetNext");
  EXPECT_EQ(smbios_->Calls()[1].status, EFI_NOT_FOUND);
}

TEST_F(BoardIdentityTest, PlatformControlCallsFollowTheTwoSetupBytes) {
  struct Case {
    const char *name;
    std::optional<uint8_t> first, second;  // nullopt for both: no "Setup" at all
    std::vector<Arguments> calls;
  };
  // Any non-zero byte counts as on, hence 1, 2 and 0x80. The first byte leads to {1, 1, 0} and the
  // second to {1, 0, 0}, in that order when both are set.
  const Case cases[] = {
      {"neither", 0, 0, {}},
      {"first only", 1, 0, {{1, 1, 0}}},
      {"second only", 0, 0x80, {{1, 0, 0}}},
      {"both, first first", 2, 1, {{1, 1, 0}, {1, 0, 0}}},
      {"no Setup", std::nullopt, std::nullopt, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This asks whether a value is present, not whether it is non-zero: "neither" holds two zeros
    // and still stores a Setup. Only the last case removes the variable, which the earlier cases
    // have left in place.
    if (c.first || c.second)
      WithSetup(c.first, c.second);
    else
      p_.Variables().Remove(u"Setup", SetupVariableGuid);
    const size_t before = control_.Calls().size();
    ASSERT_EQ(RunStep().kind, sim::BootEnd::Kind::Returned);
    std::vector<Arguments> made = ControlCalls();
    // Drops the calls of earlier cases. For "both, first first" two calls are already logged, so
    // four entries shrink to the two made in this boot.
    made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(made, c.calls);
    machine_.Reboot();
  }
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

// A Setup byte alone does not make the step need the protocol.
TEST(BoardIdentityAlone, WithoutThePlatformControlProtocolTheStepStillWritesSmbios) {
  sim::machine::Machine machine;
  sim::Platform &p = machine.Platform();
  sim::components::SmbiosProtocolModel smbios(p, {SmbiosBiosInformation("Vendor", "0.9", "x")});
  // Filling the whole variable with 1 turns both control bytes on, so the step has a reason to
  // look for the protocol that this machine lacks.
  std::vector<uint8_t> setup(SetupVariableSize, 1);
  p.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  const sim::BootEnd end = machine.RunBoot([&] {
    BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable());
    EXPECT_EQ(bootselect::BoardIdentityHook(), EFI_SUCCESS);
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned);
  EXPECT_EQ(smbios.String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), kIdentity);
}

// The lock-down PCD and the boot mode together: only a flash-update boot
// with the PCD set runs the capsule step and resets, and it resets before
// the identity string reaches SMBIOS or the lock-down marker is written.
TEST_F(BoardIdentityTest, FlashUpdateBootRunsTheCapsuleStepAndResetsBeforeTheIdentity) {
  struct Case {
    const char *name;
    bool lockDown;
    EFI_BOOT_MODE mode;
    bool resets;
    bool marker;
  };
  const Case cases[] = {
      {"flash update, lock-down on", true, BOOT_ON_FLASH_UPDATE, true, false},
      {"full boot, lock-down on", true, BOOT_WITH_FULL_CONFIGURATION, false, true},
      {"flash update, lock-down off", false, BOOT_ON_FLASH_UPDATE, false, false},
  };
  sim::components::CapsuleHook hook(p_);
  WithSmbios({SmbiosBiosInformation("Vendor", "0.9", "x")});
  WithSetup(1, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    p_.Pcd().SetBool(JumperLockDownPcdToken, c.lockDown);
    bootMode_ = c.mode;
    // Stored anew for each case, because the flash-update case deletes it and the other two must
    // show that it stays.
    p_.Variables().Preload(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 0x7, std::vector<uint8_t>(8, 1));
    const size_t hookCalls = hook.Calls().size();
    const size_t controlCalls = control_.Calls().size();
    bool returned = false;
    const sim::BootEnd end = RunStep([&] { returned = true; });
    if (c.resets) {
      ASSERT_EQ(end.kind, sim::BootEnd::Kind::Reset);
      EXPECT_EQ(end.resetType, EfiResetCold);
      EXPECT_FALSE(returned);
      EXPECT_EQ(hook.Calls().size(), hookCalls + 1);
      EXPECT_EQ(p_.Variables().Find(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID), nullptr);
      // The resetting case comes first, so "0.9" is checked before any case has written the
      // identity string.
      EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), "0.9");
      EXPECT_EQ(control_.Calls().size(), controlCalls);
    } else {
      ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned);
      EXPECT_EQ(hook.Calls().size(), hookCalls);
      EXPECT_NE(p_.Variables().Find(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID), nullptr);
      EXPECT_EQ(smbios_->String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), kIdentity);
      // Both Setup bytes are 1, so a step that runs to its end adds two control calls.
      EXPECT_EQ(control_.Calls().size(), controlCalls + 2);
    }
    const sim::StoredVariable *marker = JumperLockDown();
    ASSERT_EQ(marker != nullptr, c.marker);
    if (marker) {
      // Boot-service and runtime access without the non-volatile bit. The marker is therefore lost
      // at Reboot, and the last case can expect none although the case before it wrote one.
      EXPECT_EQ(marker->attributes, 0x6u);
      EXPECT_EQ(marker->data, std::vector<uint8_t>{0});
    }
    machine_.Reboot();
  }
}

TEST(FastBootPlatformCheck, AllowsFastBootOnlyWhileThePcdIsFalse) {
  sim::machine::Machine machine;
  sim::Platform &p = machine.Platform();
  for (bool blocked : {false, true}) {
    p.Pcd().SetBool(FastBootPlatformBlockPcdToken, blocked);
    // 2 is neither TRUE nor FALSE, so the comparison also fails if the check never ran.
    BOOLEAN allowed = 2;
    machine.RunBoot([&] {
      BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable());
      allowed = bootselect::FastBootPlatformCheck();
    });
    EXPECT_EQ(allowed, blocked ? FALSE : TRUE) << "PCD 400 " << blocked;
    machine.Reboot();
  }
  EXPECT_TRUE(p.Misuses().empty()) << p.Misuses().front();
}

}  // namespace
