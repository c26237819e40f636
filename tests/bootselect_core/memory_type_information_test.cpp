// The memory-type checkpoint: which bins grow, the budget they must fit,
// what is stored where, and when the platform is reset for it.
#include "bootselect/core/memory_type_information.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "bootselect/core/load_policy.h"
#include "bootselect_fixture.h"
#include "sim/components/memory_type_information.h"
#include "sim/core/dxe_services_table.h"
#include "zynboot/memory_type_information.h"
#include "zynboot/pcd_tokens.h"

namespace {

using bootselect_test::BootSelectTest;
using namespace bootselect;
using sim::components::MemoryTypeBinSpec;
using sim::components::SystemMemorySpec;
using Bins = std::vector<std::pair<uint32_t, uint32_t>>;  // type, pages

constexpr uint64_t kMiB = 1ull << 20;
// The same bit as EFI_MEMORY_NV in the UEFI memory attributes.
constexpr uint64_t kNonVolatile = 1ull << 15;

// Budget of the default machine below: 8 MiB of volatile memory, half of it
// in pages. The 1 GiB non-volatile range beside it does not count.
constexpr uint32_t kBudgetPages = 1024;

// 8 MiB is 2048 pages of 4 KiB, and half of that is the budget of 1024. If the non-volatile
// gigabyte counted as well, it would add 131,072 pages and the over-budget cases would pass.
void DescribeSmallMachine(sim::Platform &p) {
  p.Dxe().DescribeMemory(0, 8 * kMiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB);
  p.Dxe().DescribeMemory(0x100000000ull, 1024 * kMiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | kNonVolatile);
}

class MemoryBinsTest : public BootSelectTest {};

// A bin grows when the use exceeds its previous size, to the use plus a quarter. The result is
// TRUE only if some bin changed and all bins together fit the budget.
TEST_F(MemoryBinsTest, GrowingBinsGetHeadroomAndMustFitTheBudget) {
  struct Case {
    const char *name;
    std::vector<MemoryTypeWork> work;  // Type, Previous, Current
    std::vector<uint32_t> next;
    bool result;
  };
  // Use of 100 gives 100 + 25 = 125. Use of 1025 is over the budget of 1024 and is ignored. Use of
  // 1000 would give 1250, so it stays at 1000 without headroom. Two uses of 600 give 750 each, and
  // their sum of 1500 is refused. In the last case 0xFFFFFFF0 + 250 would wrap to 234 in 32 bits.
  const Case cases[] = {
      {"use above the bin grows it by a quarter", {{EfiRuntimeServicesCode, 64, 100, 0}}, {125}, true},
      {"use below the bin changes nothing", {{EfiRuntimeServicesCode, 200, 100, 0}}, {200}, false},
      {"bins never shrink", {{EfiACPIMemoryNVS, 500, 0, 0}}, {500}, false},
      {"use above the budget is ignored", {{EfiRuntimeServicesData, 64, kBudgetPages + 1, 0}}, {64}, false},
      {"headroom past the budget is left out", {{EfiRuntimeServicesData, 64, 1000, 0}}, {1000}, true},
      {"bins that together exceed the budget are not taken",
       {{EfiRuntimeServicesData, 0, 600, 0}, {EfiACPIReclaimMemory, 0, 600, 0}},
       {750, 750},
       false},
      // Summed in 32 bits, the untouched huge bin and the new one wrap to a
      // small total that would pass.
      {"a sum that wraps 32 bits still exceeds the budget",
       {{EfiReservedMemoryType, 0xFFFFFFF0u, 10, 0}, {EfiRuntimeServicesData, 0, 200, 0}},
       {0xFFFFFFF0u, 250},
       false},
  };
  InBoot([&] {
    DescribeSmallMachine(p_);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The function writes Next into the entries, so it works on a copy of the constant case.
      std::vector<MemoryTypeWork> work = c.work;
      EXPECT_EQ(ComputeMemoryTypeBins(work.data(), work.size()), c.result ? TRUE : FALSE);
      // Next is checked for refused sets too: it still holds the computed sizes, and the FALSE
      // result is what tells the caller not to use them.
      for (size_t i = 0; i < work.size(); ++i) EXPECT_EQ(work[i].Next, c.next[i]) << "entry " << i;
    }
  });
}

// The bin for boot-services data is sized from growth since the entry point, rounded up to 256
// pages, and unlike the other bins it may shrink.
TEST_F(MemoryBinsTest, BootServicesDataFollowsTheUseSinceEntryInSteps) {
  EFI_PHYSICAL_ADDRESS at = 0;
  InBoot(
      [&] {
        // What the DXE core and the drivers before took is not this boot's
        // growth.
        ASSERT_EQ(p_.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3000, &at), EFI_SUCCESS);
        image_ = p_.CreateDriverImage(u"bootselect");
        // The entry point takes the baseline, so the 3000 pages must be allocated before it and
        // the 1000 pages after it. That is also why InBoot is told not to run the entry itself.
        BootSelectEntryPoint(image_, p_.SystemTable());
        DescribeSmallMachine(p_);
        // What the boot added since the entry; the 256-page step absorbs the
        // pool pages the count itself and the services take.
        ASSERT_EQ(p_.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1000, &at), EFI_SUCCESS);
        struct Case {
          const char *name;
          uint32_t previous, next;
          bool changed;
        };
        // A use of at least 1000 pages rounds up to 4 * 256 = 1024, whatever the previous size
        // was.
        const Case cases[] = {{"grows to the next step", 256, 1024, true},
                              {"shrinks to the use", 2048, 1024, true},
                              {"already right", 1024, 1024, false}};
        for (const Case &c : cases) {
          SCOPED_TRACE(c.name);
          // Current is passed as 0 and filled in by the function, which the bounds below rely on.
          MemoryTypeWork work{EfiBootServicesData, c.previous, 0, 0};
          EXPECT_EQ(ComputeMemoryTypeBins(&work, 1), c.changed ? TRUE : FALSE);
          EXPECT_EQ(work.Next, c.next);
          // Below 1000 the test's own allocation would be missing. A count that included the 3000
          // earlier pages would be far above 1024.
          EXPECT_GE(work.Current, 1000u);
          EXPECT_LT(work.Current, 1024u);
        }
      },
      /*runEntry=*/false);
}

// A machine whose earlier phases and DXE core leave the memory type
// information as the platform model builds it.
class MemoryCheckpointTest : public BootSelectTest {
 public:
  MemoryCheckpointTest() {
    // The hook captures this and reads the members when a boot is prepared. A test can therefore
    // change the boot mode, the extra HOBs or the model between boots without registering anything
    // again.
    machine_.AddPerBootHook([this](sim::machine::BootSetup &setup) {
      setup.hobs.BootMode(bootMode_);
      for (auto &[guid, data] : extraHobs_) setup.hobs.GuidHob(guid, data);
      if (model_) model_->PrepareBoot(setup.hobs);
    });
  }

  // Each bin spec is type, pages and use. The model is replaced as a whole, so a loop can call
  // this once per case.
  void Platform(std::vector<MemoryTypeBinSpec> bins, bool platformNamespace = false) {
    sim::components::MemoryTypeInformationSpec spec;
    spec.bins = std::move(bins);
    spec.platformNamespace = platformNamespace;
    spec.memory = {{0, 64 * kMiB, false}};
    model_ = std::make_unique<sim::components::MemoryTypeInformationModel>(p_, spec);
  }

  // One boot: the entry, step 18, `before`, then a component installs the
  // checkpoint signal, then a legacy boot starts (a second checkpoint, which
  // does nothing once the first has done its work).
  sim::BootEnd Boot(const std::function<void()> &before = {}) {
    return machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      BootSelectEntryPoint(image_, p_.SystemTable());
      // The mode has to be in the driver state before the checkpoint is registered, because some
      // modes must leave it unarmed.
      State().BootMode = ReadBootMode();
      RegisterMemoryTypeCheckpoint();
      // Runs between registration and the signal, which is the moment for a component to ask for a
      // reset.
      if (before) before();
      EFI_HANDLE handle = nullptr;
      p_.BootServices()->InstallProtocolInterface(&handle, &MemoryCheckpointSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
      SignalEventGroup(&EFI_EVENT_LEGACY_BOOT_GUID);
    });
  }

  // A missing variable gives nullopt, which stays distinct from a variable with no entries. The
  // attributes are checked on the way, so each use of this helper covers them too.
  std::optional<Bins> Stored(const char16_t *name, const EFI_GUID &space = MemoryTypeInformationGuid) {
    const sim::StoredVariable *v = p_.Variables().Find(name, space);
    if (v == nullptr) return std::nullopt;
    EXPECT_EQ(v->attributes, MemoryTypeInformationAttributes);
    Bins bins;
    // An entry is two 32-bit numbers, eight bytes; a shorter tail would be left out.
    for (size_t at = 0; at + 8 <= v->data.size(); at += 8) {
      MemoryTypeInformationEntry e;
      std::memcpy(&e, v->data.data() + at, sizeof(e));
      bins.emplace_back(e.Type, e.NumberOfPages);
    }
    return bins;
  }
  size_t WritesOf(const char16_t *name) {
    size_t n = 0;
    for (const auto &w : p_.Variables().Writes()) n += w.name == name;
    return n;
  }

  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> extraHobs_;
  std::unique_ptr<sim::components::MemoryTypeInformationModel> model_;
};

// Stored lists close with an entry of this type and zero pages, so the expected lists do as well.
constexpr uint32_t kEnd = MemoryTypeInformationEndType;

// A reset follows either from a request or from three conditions together: no previous bins
// stored, the PCD set, and a changed bin of a runtime type. Growth of boot-services code is stored
// but does not reset.
TEST_F(MemoryCheckpointTest, StoresGrownBinsAndResetsOnlyTheFirstBootThatChangedARuntimeBin) {
  struct Case {
    const char *name;
    bool previousStored;
    bool pcd;
    uint32_t type;
    uint32_t used;
    bool resetRequested;
    bool reset;
    std::optional<uint32_t> stored;  // the bin of `type` in "MemoryTypeInformation"
  };
  const Case cases[] = {
      {"first boot, runtime data grew", false, true, EfiRuntimeServicesData, 100, false, true, 125},
      {"previous bins stored", true, true, EfiRuntimeServicesData, 100, false, false, 125},
      {"platform does not want the reset", false, false, EfiRuntimeServicesData, 100, false, false, 125},
      {"first boot, only boot-services code grew", false, true, EfiBootServicesCode, 100, false, false, 125},
      {"nothing grew", false, true, EfiRuntimeServicesData, 50, false, false, std::nullopt},
      {"a component asked for the reset", true, true, EfiRuntimeServicesData, 50, true, true, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The second bin uses 8 of its 16 pages and must come through every case unchanged. The tested
    // bin of 64 pages grows to 125 for a use of 100 and is left alone for a use of 50.
    Platform({{c.type, 64, c.used}, {EfiACPIMemoryNVS, 16, 8}});
    p_.Pcd().SetBool(ResetOnMemoryTypeChangePcdToken, c.pcd);
    // The variable is stored with no data, so its mere presence marks this as not the first boot.
    if (c.previousStored)
      p_.Variables().Preload(PreviousMemoryTypeInformationVariableName, MemoryTypeInformationGuid, 0x3, {});
    sim::BootEnd end = Boot([&] {
      if (c.resetRequested) gBootResetRequest.RequestReset();
    });
    ASSERT_EQ(end.kind, c.reset ? sim::BootEnd::Kind::Reset : sim::BootEnd::Kind::Returned) << end.haltReason;
    if (c.reset) {
      EXPECT_EQ(end.resetType, EfiResetCold);
    }
    // This variable records the size the boot began with, so it still says 64 when the new bin is
    // 125.
    EXPECT_EQ(Stored(PreviousMemoryTypeInformationVariableName),
              (Bins{{c.type, 64}, {EfiACPIMemoryNVS, 16}, {kEnd, 0}}))
        << "the bins this boot started with";
    if (c.stored) {
      EXPECT_EQ(Stored(MemoryTypeInformationVariableName),
                (Bins{{c.type, *c.stored}, {EfiACPIMemoryNVS, 16}, {kEnd, 0}}));
    } else {
      EXPECT_EQ(Stored(MemoryTypeInformationVariableName), std::nullopt);
    }
    // Boot signals two checkpoints, so a second write would show here. After a reset the second
    // signal is never reached, and the check would say nothing.
    if (!c.reset) {
      EXPECT_EQ(WritesOf(PreviousMemoryTypeInformationVariableName), 1u) << "a later checkpoint does nothing";
    }
    // Variables survive Reboot, so leaving them would turn the next case into one with previous
    // bins. The write log is cleared for the same reason, to count per case.
    p_.Variables().Remove(PreviousMemoryTypeInformationVariableName, MemoryTypeInformationGuid);
    p_.Variables().Remove(MemoryTypeInformationVariableName, MemoryTypeInformationGuid);
    p_.Variables().ClearWrites();
    machine_.Reboot();
  }
}

// The first boot grows the bin from 64 to 125 and resets. The second starts from the stored 125,
// where a use of 100 fits, so nothing changes and it returns normally.
TEST_F(MemoryCheckpointTest, NextBootStartsWithTheStoredBinsAndDoesNotResetAgain) {
  Platform({{EfiRuntimeServicesData, 64, 100}});
  p_.Pcd().SetBool(ResetOnMemoryTypeChangePcdToken, true);
  ASSERT_EQ(Boot().kind, sim::BootEnd::Kind::Reset);
  machine_.Reboot();
  EXPECT_EQ(Boot().kind, sim::BootEnd::Kind::Returned);
  EXPECT_TRUE(model_->HobFromVariable());
  EXPECT_EQ(Stored(PreviousMemoryTypeInformationVariableName), (Bins{{EfiRuntimeServicesData, 125}, {kEnd, 0}}));
  EXPECT_EQ(Stored(MemoryTypeInformationVariableName), (Bins{{EfiRuntimeServicesData, 125}, {kEnd, 0}}))
      << "a use of 100 fits the bin of 125";
}

// A GUID HOB has a header of 0x18 bytes, so a 16-byte GUID as data makes the length 0x28. Only
// that length with the right name selects the platform namespace.
TEST_F(MemoryCheckpointTest, NamespaceHobMustHaveItsExactLengthAndName) {
  const auto *mti = reinterpret_cast<const uint8_t *>(&MemoryTypeInformationGuid);
  const std::vector<uint8_t> named(mti, mti + sizeof(EFI_GUID));
  std::vector<uint8_t> longer = named;
  // 24 bytes of data give 0x18 + 0x18 = 0x30. The name at the front is still correct, so the
  // length alone must cause the refusal.
  longer.resize(24);  // HobLength 0x30
  std::vector<uint8_t> other = named;
  other[0] ^= 1;
  struct Case {
    const char *name;
    std::vector<uint8_t> hob;  // data of the PlatformStateVariableGuid HOB; empty: none
    bool platformState;
  };
  const Case cases[] = {{"no such HOB", {}, false},
                        {"length 0x28 naming the bins", named, true},
                        {"longer HOB", longer, false},
                        {"HOB naming something else", other, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Platform({{EfiRuntimeServicesData, 64, 100}});
    extraHobs_.clear();
    if (!c.hob.empty()) extraHobs_.push_back({PlatformStateVariableGuid, c.hob});
    ASSERT_EQ(Boot().kind, sim::BootEnd::Kind::Returned);
    // Each case checks both namespaces: the bins must be in one and absent from the other.
    const EFI_GUID &expected = c.platformState ? PlatformStateVariableGuid : MemoryTypeInformationGuid;
    const EFI_GUID &unexpected = c.platformState ? MemoryTypeInformationGuid : PlatformStateVariableGuid;
    EXPECT_NE(Stored(MemoryTypeInformationVariableName, expected), std::nullopt);
    EXPECT_EQ(p_.Variables().Find(MemoryTypeInformationVariableName, unexpected), nullptr);
    // Both namespaces are emptied whichever one was used, so the next case does not find the bins
    // of this one.
    for (const EFI_GUID *g : {&PlatformStateVariableGuid, &MemoryTypeInformationGuid}) {
      p_.Variables().Remove(MemoryTypeInformationVariableName, *g);
      p_.Variables().Remove(PreviousMemoryTypeInformationVariableName, *g);
    }
    machine_.Reboot();
  }
}

TEST_F(MemoryCheckpointTest, SomeBootModesNeverArmTheCheckpoint) {
  struct Case {
    EFI_BOOT_MODE mode;
    bool armed;
  };
  const Case cases[] = {{BOOT_ON_S4_RESUME, false},
                        {BOOT_ON_FLASH_UPDATE, false},
                        {BOOT_IN_RECOVERY_MODE, false},
                        {BOOT_WITH_FULL_CONFIGURATION, true},
                        {BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, true},
                        {BOOT_ON_S5_RESUME, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    Platform({{EfiRuntimeServicesData, 64, 100}});
    bootMode_ = c.mode;
    // The request makes an armed checkpoint visible as a reset without relying on the PCD or on
    // which bin grew.
    sim::BootEnd end = Boot([] { gBootResetRequest.RequestReset(); });
    EXPECT_EQ(end.kind, c.armed ? sim::BootEnd::Kind::Reset : sim::BootEnd::Kind::Returned);
    // An unarmed checkpoint must not record the starting bins either.
    EXPECT_EQ(Stored(PreviousMemoryTypeInformationVariableName) != std::nullopt, c.armed);
    p_.Variables().Remove(PreviousMemoryTypeInformationVariableName, MemoryTypeInformationGuid);
    p_.Variables().Remove(MemoryTypeInformationVariableName, MemoryTypeInformationGuid);
    machine_.Reboot();
  }
}

// The checkpoint protocol is not installed here, so the stored 125 pages must come from the legacy
// boot event alone.
TEST_F(MemoryCheckpointTest, LegacyBootIsACheckpointToo) {
  Platform({{EfiRuntimeServicesData, 64, 100}});
  ASSERT_EQ(machine_
                .RunBoot([&] {
                  image_ = p_.CreateDriverImage(u"bootselect");
                  BootSelectEntryPoint(image_, p_.SystemTable());
                  RegisterMemoryTypeCheckpoint();
                  SignalEventGroup(&EFI_EVENT_LEGACY_BOOT_GUID);
                })
                .kind,
            sim::BootEnd::Kind::Returned);
  EXPECT_EQ(Stored(MemoryTypeInformationVariableName), (Bins{{EfiRuntimeServicesData, 125}, {kEnd, 0}}));
}

// The first pass has the HOB but no table, the second has the table but no HOB. The use of 100
// against 64 pages would grow the bin if both were present.
TEST_F(MemoryCheckpointTest, WithoutTheHobOrTheTableNothingIsWrittenOrReset) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "no HOB" : "no table");
    sim::components::MemoryTypeInformationSpec spec;
    spec.bins = {{EfiRuntimeServicesData, 64, 100}};
    spec.table = table;
    model_ = std::make_unique<sim::components::MemoryTypeInformationModel>(p_, spec);
    // With the PCD set, a reset that fails to happen cannot be put down to the platform not
    // wanting one.
    p_.Pcd().SetBool(ResetOnMemoryTypeChangePcdToken, true);
    sim::BootEnd end = machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      BootSelectEntryPoint(image_, p_.SystemTable());
      // The HOB goes; its copy in the HOB list is renamed.
      if (table) {
        auto *hob = FindGuidHob(&MemoryTypeInformationGuid);
        ASSERT_NE(hob, nullptr);
        // One flipped bit in the name is enough to stop a search by GUID from matching this HOB.
        hob->Name.Data1 ^= 1;
      }
      // Starts as TRUE, so the function has to write FALSE itself even when it has nothing to work
      // on.
      BOOLEAN reset = TRUE;
      UpdateMemoryTypeInformation(&reset);
      EXPECT_FALSE(reset);
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned);
    EXPECT_EQ(Stored(MemoryTypeInformationVariableName), std::nullopt);
    // The starting bins are checked here for the pass without the HOB, which has no bins to
    // record. The variable is removed below after either pass.
    if (table) {
      EXPECT_EQ(Stored(PreviousMemoryTypeInformationVariableName), std::nullopt);
    }
    p_.Variables().Remove(PreviousMemoryTypeInformationVariableName, MemoryTypeInformationGuid);
    machine_.Reboot();
  }
}

}  // namespace
