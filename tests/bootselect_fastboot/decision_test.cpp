// Step 21: whether a fast boot may be tried this time. The boot mode and
// "BootNext" rule, the capsule rule, the platform's say, and what the step
// reports when one of them refuses.
#include "decision_fixture.h"

namespace {

using namespace bootselect;
using namespace fastboot_test;

// The reported kind is read back as a raw 32-bit number, so the enumerator is cast once here and
// the tables below can hold it as it is.
constexpr uint32_t kRefusedAtPreCheck = static_cast<uint32_t>(FastBootOutcomeKind::RefusedAtPreCheck);

// These tests call the pre-check functions directly. No gate runs, so a failure points at the rule
// itself.
class PreCheckTest : public DecisionTest {};

// Each row is one boot. On an S4 resume with a valid record and IgnoreS4Rule at 0, S4FastBoot
// alone decides: 1 allows the fast boot even with BootNext set, 0 refuses it. If the rule is
// ignored or there is no valid record, the answer falls back to BootNext, which is why the seventh
// row is refused although its S4FastBoot is 1.
TEST_F(PreCheckTest, BootModeAndBootNextRule) {
  const struct {
    const char *name;
    EFI_BOOT_MODE mode;
    uint8_t enabled, ignoreS4, valid;
    uint32_t s4FastBoot;
    bool bootNext;
    bool allowed;
  } cases[] = {
      {"a plain boot", BOOT_WITH_FULL_CONFIGURATION, 1, 0, 1, 0, false, true},
      {"fast boot off", BOOT_WITH_FULL_CONFIGURATION, 0, 0, 1, 0, false, false},
      {"BootNext asks for another target", BOOT_WITH_FULL_CONFIGURATION, 1, 0, 1, 0, true, false},
      {"S4 resume allowed: BootNext is not looked at", BOOT_ON_S4_RESUME, 1, 0, 1, 1, true, true},
      {"S4 resume not allowed", BOOT_ON_S4_RESUME, 1, 0, 1, 0, false, false},
      {"S4 rule ignored", BOOT_ON_S4_RESUME, 1, 1, 1, 0, false, true},
      {"S4 rule ignored, BootNext counts again", BOOT_ON_S4_RESUME, 1, 1, 1, 1, true, false},
      {"S4 resume without a record: the rule does not apply", BOOT_ON_S4_RESUME, 1, 0, 0, 0, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's per-boot hook puts bootMode_ into the HOBs and UsePolicy copies policy_ into
    // pool, so both must be filled in before the boot starts.
    bootMode_ = c.mode;
    policy_.FastBootEnabled = c.enabled;
    policy_.IgnoreS4Rule = c.ignoreS4;
    policy_.LastBootValid = c.valid;
    policy_.S4FastBoot = c.s4FastBoot;
    // Removed first, so that a row without BootNext can't inherit the one a previous row stored.
    p_.Variables().Remove(u"BootNext", EFI_GLOBAL_VARIABLE);
    if (c.bootNext) p_.Variables().Preload(u"BootNext", EFI_GLOBAL_VARIABLE, 0x7, U16(4));
    InBoot([&] {
      UsePolicy();
      // Comparing with TRUE makes a bool that matches the table. A nonzero answer other than TRUE
      // would count as a refusal.
      EXPECT_EQ(FastBootPreCheckBootMode() == TRUE, c.allowed);
    });
    machine_.Reboot();
  }
}

// After a flash update the record may describe firmware that is gone.
TEST_F(PreCheckTest, FlashUpdateBootForgetsTheRecordWhenItWasValid) {
  // The boot is allowed in both rounds and the failure mark goes back to 0 in both. Only the
  // deletion of the record depends on LastBootValid.
  for (uint8_t valid : {1, 0}) {
    SCOPED_TRACE(valid ? "record valid" : "record not valid");
    bootMode_ = BOOT_ON_FLASH_UPDATE;
    policy_.LastBootValid = valid;
    PreloadFast(LastBootVariableName, Bytes(LastBootRecordSize, 0x11));
    // Stored with attributes 0x3 instead of the helper's default 0x7, so that the check after the
    // boot shows the reset keeps the variable's own attributes.
    PreloadFast(LastBootFailedVariableName, U32(1), 0x3);
    InBoot([&] {
      UsePolicy();
      EXPECT_TRUE(FastBootPreCheckBootMode());
    });
    EXPECT_EQ(Fast(LastBootVariableName) == nullptr, valid == 1);
    ASSERT_NE(Fast(LastBootFailedVariableName), nullptr);
    EXPECT_EQ(Fast(LastBootFailedVariableName)->data, U32(0));
    EXPECT_EQ(Fast(LastBootFailedVariableName)->attributes, 0x3u);
    machine_.Reboot();
  }
}

// No policy is installed here: the answer has to come from the HOB list and OsIndications alone.
TEST_F(PreCheckTest, CapsuleRule) {
  const struct {
    const char *name;
    bool capsuleHob;
    // OsIndications is a 64-bit little-endian mask, and 0x04 in byte 0 is the request for file
    // capsule delivery. The nine-byte value has that bit set in its first byte too, but it doesn't
    // fit in 64 bits and so counts as no request.
    std::optional<Bytes> osIndications;
    bool allowed;
  } cases[] = {
      {"nothing pending", false, std::nullopt, true},
      {"a capsule HOB", true, std::nullopt, false},
      {"file capsule delivery asked for", false, Bytes{0x04, 0, 0, 0, 0, 0, 0, 0}, false},
      {"other indications only", false, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0x80}, true},
      {"an indication too large to read is no request", false, Bytes(9, 0x04), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    capsuleHob_ = c.capsuleHob;
    p_.Variables().Remove(u"OsIndications", EFI_GLOBAL_VARIABLE);
    if (c.osIndications) p_.Variables().Preload(u"OsIndications", EFI_GLOBAL_VARIABLE, 0x7, *c.osIndications);
    InBoot([&] { EXPECT_EQ(FastBootPreCheckCapsules() == TRUE, c.allowed); });
    machine_.Reboot();
  }
}

class GateTest : public DecisionTest {};

// The gate returns EFI_SUCCESS whether or not a pre-check refuses, so a refusal shows only in the
// reported outcome. In the last row all three checks would refuse, yet exactly one outcome with
// number 1 is expected.
TEST_F(GateTest, ARefusingPreCheckIsReportedByItsNumber) {
  const struct {
    const char *name;
    bool bootNext, capsuleHob, platformBlocks;
    std::vector<ReportedOutcome> reported;
  } cases[] = {
      {"all agree", false, false, false, {}},
      {"BootNext", true, false, false, {{kRefusedAtPreCheck, 1, EFI_UNSUPPORTED}}},
      {"a capsule", false, true, false, {{kRefusedAtPreCheck, 2, EFI_UNSUPPORTED}}},
      {"the platform", false, false, true, {{kRefusedAtPreCheck, 3, EFI_UNSUPPORTED}}},
      {"the first refusal ends the checking", true, true, true, {{kRefusedAtPreCheck, 1, EFI_UNSUPPORTED}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    p_.Variables().Remove(u"BootNext", EFI_GLOBAL_VARIABLE);
    if (c.bootNext) p_.Variables().Preload(u"BootNext", EFI_GLOBAL_VARIABLE, 0x7, U16(4));
    capsuleHob_ = c.capsuleHob;
    // Written in every row, so that a false also undoes the block set by an earlier one.
    p_.Pcd().SetBool(FastBootPlatformBlockPcdToken, c.platformBlocks);
    InBoot([&] {
      // InstallPolicy and not UsePolicy: the gate itself has to find the policy by its GUID and
      // keep the pointer, which it does even when a check then refuses.
      FastBootPolicy *policy = InstallPolicy();
      EXPECT_EQ(FastBootGate(), EFI_SUCCESS);
      EXPECT_EQ(State().FastBoot.Policy, policy);
    });
    EXPECT_EQ(Outcomes(), c.reported);
    machine_.Reboot();
  }
}

TEST_F(GateTest, WithoutPolicyOrSetupNothingIsTriedNorReported) {
  const struct {
    const char *name;
    bool policy;
    uint8_t enabled;
    // An empty optional leaves the variable out of the store. The last row is a single byte longer
    // than SetupVariableSize.
    std::optional<Bytes> setup;
  } cases[] = {
      {"no policy", false, 1, BootSetup()},
      {"fast boot off", true, 0, BootSetup()},
      {"no Setup", true, 1, std::nullopt},
      {"a Setup larger than the buffer", true, 1, Bytes(SetupVariableSize + 1, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // BootNext would refuse at pre-check 1 if the checks ran.
    p_.Variables().Preload(u"BootNext", EFI_GLOBAL_VARIABLE, 0x7, U16(4));
    p_.Variables().Remove(u"Setup", SetupVariableGuid);
    if (c.setup) p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, *c.setup);
    policy_.FastBootEnabled = c.enabled;
    PreloadFast(LastBootVariableName, Bytes(LastBootRecordSize, 0));
    InBoot([&] {
      if (c.policy) InstallPolicy();
      EXPECT_EQ(FastBootGate(), EFI_SUCCESS);
      // A null pointer here shows that the gate stopped before it kept a Setup for later steps.
      EXPECT_EQ(State().FastBoot.Setup, nullptr);
    });
    EXPECT_TRUE(Outcomes().empty());
    EXPECT_NE(Fast(LastBootVariableName), nullptr) << "nothing is forgotten when nothing was tried";
    machine_.Reboot();
  }
}

TEST_F(GateTest, SetupIsKeptForTheRestOfTheBoot) {
  Bytes setup = BootSetup();
  setup[0x123] = 0x5A;
  // The stored variable lacks its last ten bytes, so byte SetupVariableSize - 1 can't come from
  // the store. The mark at 0x123 shows that the part which does exist was copied to the same
  // offset.
  setup.resize(SetupVariableSize - 10);
  p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  InBoot([&] {
    InstallPolicy();
    FastBootGate();
    const UINT8 *kept = State().FastBoot.Setup;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[0x123], 0x5A);
    EXPECT_EQ(kept[SetupVariableSize - 1], 0) << "the bytes past a short Setup read as zero";
  });
}

}  // namespace
