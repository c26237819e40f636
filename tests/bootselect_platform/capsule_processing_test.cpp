// Step 77: the capsule handover variables, the capsule hook and the capsule
// configuration tables, read back through the system table.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootselect/update/capsule_processing.h"
#include "sim/components/capsule_hook.h"
#include "sim/components/capsule_images.h"
#include "sim/platform.h"
#include "uefi/capsule.h"

// Boots a simulated platform with capsules in its HOB list and checks what the capsule step does
// with them: which handover variables it deletes, how it calls the capsule hook, and which
// configuration tables it publishes. The fixture builds the HOB list, runs the driver entry point
// and then the test's body, all in one boot, and keeps the address of each capsule so that table
// entries can be compared by pointer. Tables are examined inside the body, while variables and
// hook calls are mostly checked after the boot has ended.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using sim::components::CapsuleSpec;

constexpr EFI_GUID kFirmwareCapsule = MakeGuid("6DCBD5ED-E82D-4C44-BDA1-7194199AD92A");
constexpr EFI_GUID kOtherCapsule = MakeGuid("3B8C8162-188C-46A4-AEC9-BE43F1D65697");
// The populate flag alone is enough to get a capsule published; the grouping test includes one
// capsule without the persist flag to show it.
constexpr UINT32 kPopulate = CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE | CAPSULE_FLAGS_PERSIST_ACROSS_RESET;

// The tables as the operating system finds them: through the system table.
const EFI_CAPSULE_TABLE *TableOf(EFI_SYSTEM_TABLE *st, const EFI_GUID &guid) {
  // The loop goes on after a match so that a second table under the same GUID is reported. The
  // result is null when the GUID is absent.
  const EFI_CAPSULE_TABLE *found = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) {
      EXPECT_EQ(found, nullptr) << "two tables of one GUID";
      found = static_cast<const EFI_CAPSULE_TABLE *>(st->ConfigurationTable[i].VendorTable);
    }
  return found;
}

// The table must not be null, so callers assert that first. The order of the entries is kept,
// because the tests compare it with the HOB order.
std::vector<const void *> Entries(const EFI_CAPSULE_TABLE *table) {
  std::vector<const void *> out;
  for (UINT32 i = 0; i < table->CapsuleArrayNumber; ++i) out.push_back(table->CapsulePtr[i]);
  return out;
}

CapsuleSpec Capsule(const EFI_GUID &guid, UINT32 flags, std::vector<uint8_t> payload) {
  CapsuleSpec spec;
  spec.guid = guid;
  spec.flags = flags;
  spec.payload = std::move(payload);
  return spec;
}

class CapsuleTest : public ::testing::Test {
 public:
  // Runs `body` after the driver entry, in a boot whose HOB list carries
  // the capsules (and a GUID HOB between them, which the walk must step over).
  void InBoot(const std::vector<CapsuleSpec> &capsules, const std::function<void()> &body) {
    sim::BootEnd end = p_.RunBoot([&] {
      sim::HobBuilder hobs(BOOT_ON_FLASH_UPDATE);
      // This HOB precedes the capsule HOBs, so the walk meets one of another type before it
      // reaches any capsule.
      hobs.GuidHob(MakeGuid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"), std::vector<uint8_t>(13, 0xEE));
      // Entry i is the address of the capsule made from capsules[i]. Each call replaces the list,
      // so indexes refer to the latest boot.
      capsules_ = sim::components::AddCapsuleHobs(p_, hobs, capsules);
      p_.SetHobList(hobs.Build());
      BootSelectEntryPoint(p_.CreateDriverImage(u"bootselect"), p_.SystemTable());
      body();
    });
    // A failed ASSERT here leaves only this helper, and one inside a body leaves only that lambda;
    // the test itself carries on.
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
  }
  // Preload does not show up in Writes(), so the write log holds only what the step did.
  void SetCapsuleVariable(const char16_t *name) {
    p_.Variables().Preload(name, EFI_CAPSULE_VENDOR_GUID, 0x7, std::vector<uint8_t>(8, 0x11));
  }
  bool Has(const char16_t *name) { return p_.Variables().Find(name, EFI_CAPSULE_VENDOR_GUID) != nullptr; }

  sim::Platform p_;
  std::vector<const void *> capsules_;
};

TEST_F(CapsuleTest, HandoverVariablesGoUpToTheFirstGap) {
  for (const char16_t *name : {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData3"})
    SetCapsuleVariable(name);
  // The right name under another GUID does not count as a handover variable. It makes number 2 the
  // gap that protects number 3, and it must survive itself.
  p_.Variables().Preload(u"CapsuleUpdateData2", EFI_GLOBAL_VARIABLE, 0x7, std::vector<uint8_t>{1});
  InBoot({}, [&] { bootselect::ProcessCapsules(); });
  EXPECT_FALSE(Has(u"CapsuleUpdateData"));
  EXPECT_FALSE(Has(u"CapsuleUpdateData1"));
  EXPECT_TRUE(Has(u"CapsuleUpdateData3"));
  EXPECT_NE(p_.Variables().Find(u"CapsuleUpdateData2", EFI_GLOBAL_VARIABLE), nullptr);
  std::vector<std::u16string> tried;
  for (const sim::VariableWrite &w : p_.Variables().Writes()) {
    EXPECT_TRUE(w.deleted);
    EXPECT_EQ(w.guid, EFI_CAPSULE_VENDOR_GUID);
    EXPECT_EQ(w.attributes, 0u);
    tried.push_back(w.name);
  }
  // The step finds the gap by trying to delete: the attempt on number 2 fails and ends the run, so
  // it is logged although nothing was removed, and number 3 is never tried.
  EXPECT_EQ(tried, (std::vector<std::u16string>{u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2"}));
}

TEST_F(CapsuleTest, FirstNameIsAlwaysTriedAndAnAbsentOneEndsTheRun) {
  SetCapsuleVariable(u"CapsuleUpdateData1");
  InBoot({}, [&] { bootselect::ProcessCapsules(); });
  EXPECT_TRUE(Has(u"CapsuleUpdateData1"));
  // The single failed delete is the whole log: there is no separate lookup of later names, so
  // number 1 stays.
  ASSERT_EQ(p_.Variables().Writes().size(), 1u);
  EXPECT_EQ(p_.Variables().Writes()[0].name, u"CapsuleUpdateData");
  EXPECT_EQ(p_.Variables().Writes()[0].status, EFI_NOT_FOUND);
}

TEST_F(CapsuleTest, ThreeCapsulesOfOneGuidMakeOneTableInHobOrder) {
  const std::vector<CapsuleSpec> capsules = {Capsule(kFirmwareCapsule, kPopulate, {1, 1}),
                                             Capsule(kOtherCapsule, kPopulate, {2}),
                                             Capsule(kFirmwareCapsule, kPopulate, {3, 3, 3}),
                                             Capsule(kFirmwareCapsule, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {4})};
  InBoot(capsules, [&] {
    const UINTN tablesBefore = p_.SystemTable()->NumberOfTableEntries;
    bootselect::ProcessCapsules();
    EFI_SYSTEM_TABLE *st = p_.SystemTable();
    // Four capsules share two GUIDs, so two tables are added.
    EXPECT_EQ(st->NumberOfTableEntries, tablesBefore + 2);
    const EFI_CAPSULE_TABLE *firmware = TableOf(st, kFirmwareCapsule);
    ASSERT_NE(firmware, nullptr);
    EXPECT_EQ(firmware->CapsuleArrayNumber, 3u);
    // Capsule 1 belongs to the other GUID, so the entries are 0, 2 and 3, in HOB order.
    EXPECT_EQ(Entries(firmware), (std::vector<const void *>{capsules_[0], capsules_[2], capsules_[3]}));
    // The operating system reads the table after boot services have ended, so it has to lie in
    // runtime memory.
    EXPECT_EQ(p_.Memory().PoolType(firmware), EfiRuntimeServicesData);
    // A table with one entry takes 16 bytes: a 4-byte count, 4 bytes of padding and one 8-byte
    // pointer. Two further pointers make 32.
    EXPECT_EQ(p_.Memory().PoolSize(firmware), 16u + 8u * 2);
    // The payload behind each entry is the capsule's own.
    EXPECT_EQ(static_cast<const uint8_t *>(firmware->CapsulePtr[1])[sizeof(EFI_CAPSULE_HEADER)], 3);
    const EFI_CAPSULE_TABLE *other = TableOf(st, kOtherCapsule);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Entries(other), std::vector<const void *>{capsules_[1]});
    EXPECT_EQ(p_.Memory().PoolSize(other), 16u);
  });
}

TEST_F(CapsuleTest, CapsuleWithoutThePopulateFlagNeitherPublishesNorCounts) {
  const std::vector<CapsuleSpec> capsules = {
      Capsule(kFirmwareCapsule, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, {1}), Capsule(kFirmwareCapsule, kPopulate, {2}),
      Capsule(kFirmwareCapsule, 0, {3}), Capsule(kFirmwareCapsule, kPopulate, {4}),
      Capsule(kOtherCapsule, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, {5})};
  InBoot(capsules, [&] {
    bootselect::ProcessCapsules();
    const EFI_CAPSULE_TABLE *firmware = TableOf(p_.SystemTable(), kFirmwareCapsule);
    ASSERT_NE(firmware, nullptr);
    // Only capsules 1 and 3 carry the populate flag. Had the others been counted, the array would
    // have four entries.
    EXPECT_EQ(Entries(firmware), (std::vector<const void *>{capsules_[1], capsules_[3]}));
    EXPECT_EQ(TableOf(p_.SystemTable(), kOtherCapsule), nullptr);
  });
}

TEST_F(CapsuleTest, GuidAlreadyInTheConfigurationTableIsLeftAlone) {
  // Only the address matters: the table pointer must still be this one after the step. It is not a
  // capsule table, so it is not read through TableOf.
  static UINT32 theirs = 0x1234;
  InBoot({Capsule(kFirmwareCapsule, kPopulate, {1}), Capsule(kOtherCapsule, kPopulate, {2})}, [&] {
    p_.BootServices()->InstallConfigurationTable(const_cast<EFI_GUID *>(&kFirmwareCapsule), &theirs);
    // A GUID that is already taken is skipped and not treated as an error, so the other GUID still
    // gets its table and the result is success.
    EXPECT_EQ(bootselect::PublishCapsuleTables(), EFI_SUCCESS);
    EXPECT_EQ(p_.FindConfigurationTable(kFirmwareCapsule), &theirs);
    ASSERT_NE(TableOf(p_.SystemTable(), kOtherCapsule), nullptr);
  });
}

// A capsule HOB whose length cannot hold a capsule header names no capsule.
TEST_F(CapsuleTest, CapsuleHobShorterThanAHeaderIsSkipped) {
  CapsuleSpec shortOne = Capsule(kFirmwareCapsule, kPopulate, {1});
  // The header is 28 bytes long, so the HOB claims 27. The populate flag is set, which leaves the
  // length as the only reason to skip this capsule.
  shortOne.hobLength = sizeof(EFI_CAPSULE_HEADER) - 1;
  InBoot({shortOne, Capsule(kFirmwareCapsule, kPopulate, {2})}, [&] {
    bootselect::ProcessCapsules();
    const EFI_CAPSULE_TABLE *firmware = TableOf(p_.SystemTable(), kFirmwareCapsule);
    ASSERT_NE(firmware, nullptr);
    EXPECT_EQ(Entries(firmware), std::vector<const void *>{capsules_[1]});
  });
}

TEST_F(CapsuleTest, HookRunsAfterTheVariablesWithItsInterfaceAndZero) {
  sim::components::CapsuleHook hook(p_);
  hook.SetResult(EFI_DEVICE_ERROR);  // ignored: the tables still come
  SetCapsuleVariable(u"CapsuleUpdateData");
  InBoot({Capsule(kFirmwareCapsule, kPopulate, {1})}, [&] {
    bootselect::ProcessCapsules();
    EXPECT_NE(TableOf(p_.SystemTable(), kFirmwareCapsule), nullptr);
  });
  ASSERT_EQ(hook.Calls().size(), 1u);
  EXPECT_TRUE(hook.Calls()[0].interfaceIsThis);
  EXPECT_EQ(hook.Calls()[0].phase, 0u);
  EXPECT_EQ(hook.Calls()[0].tpl, TPL_APPLICATION);
  // The model records which capsule variables existed when it was called. An empty list proves
  // that the deletion came before the hook.
  EXPECT_TRUE(hook.Calls()[0].capsuleVariables.empty());
}

TEST_F(CapsuleTest, SecondRunInOneBootDoesNothingAndTheNextBootRunsAgain) {
  sim::components::CapsuleHook hook(p_);
  SetCapsuleVariable(u"CapsuleUpdateData");
  InBoot({Capsule(kFirmwareCapsule, kPopulate, {1})}, [&] {
    bootselect::ProcessCapsules();
    // Baselines taken after the first run; the second run must add no variable write and no pool
    // allocation.
    const size_t writes = p_.Variables().Writes().size();
    const size_t pools = p_.Memory().LivePoolAllocations();
    SetCapsuleVariable(u"CapsuleUpdateData");  // as if handed over again
    // Another component replaced the table meanwhile: the step must not
    // publish over it either.
    p_.BootServices()->InstallConfigurationTable(const_cast<EFI_GUID *>(&kFirmwareCapsule), nullptr);
    // The table was just removed by installing null for its GUID. A second run that merely looked
    // for an existing table would publish again, so this shows that the whole step is skipped.
    bootselect::ProcessCapsules();
    EXPECT_EQ(p_.Variables().Writes().size(), writes);
    EXPECT_EQ(p_.Memory().LivePoolAllocations(), pools);
    EXPECT_EQ(p_.FindConfigurationTable(kFirmwareCapsule), nullptr);
    EXPECT_TRUE(Has(u"CapsuleUpdateData"));
    EXPECT_EQ(hook.Calls().size(), 1u);
  });
  // The once-per-boot state ends here, while the hook model and the stored variable carry over.
  // The next run therefore brings the hook count to 2 and deletes the variable left from the first
  // boot.
  p_.Reboot();
  InBoot({Capsule(kFirmwareCapsule, kPopulate, {1})}, [&] {
    bootselect::ProcessCapsules();
    EXPECT_NE(p_.FindConfigurationTable(kFirmwareCapsule), nullptr);
  });
  EXPECT_EQ(hook.Calls().size(), 2u);
  EXPECT_FALSE(Has(u"CapsuleUpdateData"));
}

TEST_F(CapsuleTest, AllocationFailureStopsAndKeepsTheTablesMade) {
  InBoot({Capsule(kFirmwareCapsule, kPopulate, {1}), Capsule(kOtherCapsule, kPopulate, {2})}, [&] {
    // Runtime pool for one table only.
    unsigned left = 1;
    // Only runtime-data requests are counted. The first one passes and lowers `left` to 0, the
    // second is refused, and other memory types are unaffected.
    p_.Memory().SetPoolFault([&left](EFI_MEMORY_TYPE type, UINTN) {
      if (type != EfiRuntimeServicesData) return false;
      if (left == 0) return true;
      --left;
      return false;
    });
    EXPECT_EQ(bootselect::PublishCapsuleTables(), EFI_OUT_OF_RESOURCES);
    // The fault refers to the local `left`, so it has to be removed before this body returns.
    p_.Memory().SetPoolFault(nullptr);
    // The first GUID's table was installed before the failing allocation and is not rolled back,
    // so an error result can still leave some tables published.
    EXPECT_NE(TableOf(p_.SystemTable(), kFirmwareCapsule), nullptr);
    EXPECT_EQ(TableOf(p_.SystemTable(), kOtherCapsule), nullptr);
  });
}

}  // namespace
