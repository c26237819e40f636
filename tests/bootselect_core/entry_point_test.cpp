/*
 * Loads the driver through its entry point and checks what that leaves behind: installed
 * protocols, the firmware identity, and the values gathered in the global driver state. InBoot
 * normally calls the entry before the test body, so whatever the entry should see, such as a
 * replaced boot service, has to be in place before InBoot. Tests that need a different order pass
 * false and call the entry themselves. Two boot services are swapped for stubs to reach memory
 * maps and failures that the simulated machine would not produce by itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bootselect/core/load_policy.h"
#include "bootselect/core/startup.h"
#include "bootselect_fixture.h"
#include "hw/host/registry.h"
#include "sim/devices/cpu_msrs.h"
#include "sim/devices/pm_timer.h"
#include "sim/hob/hob_builder.h"
#include "uefi/protocol/legacy_bios.h"

namespace {

using bootselect_test::BootSelectTest;

class EntryPointTest : public BootSelectTest {};

TEST_F(EntryPointTest, PublishesThreeProtocolsOnOneHandleAndTheFirmwareIdentity) {
  InBoot([&] {
    ASSERT_EQ(entryStatus_, EFI_SUCCESS);
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    EFI_HANDLE handles[3] = {};
    const EFI_GUID *guids[3] = {&EFI_BDS_ARCH_PROTOCOL_GUID, &DeviceLoadPolicyProtocolGuid,
                                &BootResetRequestProtocolGuid};
    for (int i = 0; i < 3; ++i) {
      // The buffer holds one handle, so success also shows that no second handle carries the
      // protocol; LocateHandle would otherwise report that the buffer is too small.
      UINTN size = sizeof(EFI_HANDLE);
      ASSERT_EQ(bs->LocateHandle(ByProtocol, guids[i], nullptr, &size, &handles[i]), EFI_SUCCESS);
    }
    EXPECT_EQ(handles[0], handles[1]);
    EXPECT_EQ(handles[1], handles[2]);
    // The protocols sit on a handle of their own, not on the image handle.
    EXPECT_NE(handles[0], image_);

    void *bds = nullptr;
    ASSERT_EQ(bs->HandleProtocol(handles[0], &EFI_BDS_ARCH_PROTOCOL_GUID, &bds), EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_BDS_ARCH_PROTOCOL *>(bds)->Entry, &bootselect::BdsEntry);

    EFI_SYSTEM_TABLE *st = p_.SystemTable();
    EXPECT_EQ(std::u16string(st->FirmwareVendor), u"Zynthar");
    EXPECT_EQ(st->FirmwareRevision, 0x0005001Bu);
    EXPECT_EQ(State().ImageHandle, image_);
    EXPECT_NE(State().BiosGuardUpdateBuffer, nullptr);
  });
}

TEST_F(EntryPointTest, CountsBootServicesDataPagesAtEntry) {
  InBoot([&] {
    EXPECT_GT(State().BootServicesDataPagesAtEntry, 0u);
    // The count follows the map: one more data page allocation shows.
    UINT32 before = bootselect::CountBootServicesDataPages();
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(p_.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &pages), EFI_SUCCESS);
    // The sum grows by the 3 allocated pages, however the map splits or merges its descriptors.
    EXPECT_EQ(bootselect::CountBootServicesDataPages(), before + 3);
  });
}

// A memory map the test dictates, for sums no simulated machine could hold.
struct MapStub {
  // Static, because a boot service is called without any context pointer through which it could
  // find the test's data.
  static inline std::vector<EFI_MEMORY_DESCRIPTOR> map;
  static inline EFI_STATUS firstAnswer = EFI_BUFFER_TOO_SMALL;
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key, UINTN *descSize,
                                        UINT32 *version) {
    *descSize = sizeof(EFI_MEMORY_DESCRIPTOR);
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    *key = 1;
    UINTN needed = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      // The null buffer is the size probe. Its answer can be set per case, while a real buffer
      // that is too small always gets EFI_BUFFER_TOO_SMALL.
      return buffer == nullptr ? firstAnswer : EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, map.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
};

EFI_MEMORY_DESCRIPTOR Descriptor(UINT32 type, UINT64 pages) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.NumberOfPages = pages;
  return d;
}

TEST_F(EntryPointTest, BootServicesDataPageSumThatDoesNotFitIsZero) {
  struct Case {
    const char *name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    EFI_STATUS firstAnswer;
    UINT32 expected;
  };
  // 0xFFFFFFFE + 1 = 0xFFFFFFFF still fits in 32 bits, while 0x80000000 twice makes 0x100000000
  // and gives 0. The huge descriptor plus 2 would wrap to 1 even in 64 bits, so the overflow must
  // be noticed before or during the addition, not from the final sum.
  const Case cases[] = {
      {"only data pages counted",
       {Descriptor(EfiBootServicesData, 10), Descriptor(EfiConventionalMemory, 1000),
        Descriptor(EfiBootServicesData, 5)},
       EFI_BUFFER_TOO_SMALL,
       15},
      {"exactly 0xFFFFFFFF",
       {Descriptor(EfiBootServicesData, 0xFFFFFFFE), Descriptor(EfiBootServicesData, 1)},
       EFI_BUFFER_TOO_SMALL,
       0xFFFFFFFFu},
      {"over 0xFFFFFFFF",
       {Descriptor(EfiBootServicesData, 0x80000000), Descriptor(EfiBootServicesData, 0x80000000)},
       EFI_BUFFER_TOO_SMALL,
       0},
      {"one huge descriptor",
       {Descriptor(EfiBootServicesData, ~0ull), Descriptor(EfiBootServicesData, 2)},
       EFI_BUFFER_TOO_SMALL,
       0},
      {"size probe not answered as too small", {Descriptor(EfiBootServicesData, 10)}, EFI_SUCCESS, 0},
  };
  InBoot([&] {
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    // The real service is put back after the loop, because the table is shared with whatever else
    // runs in this boot.
    auto original = bs->GetMemoryMap;
    bs->GetMemoryMap = &MapStub::GetMemoryMap;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      MapStub::map = c.map;
      MapStub::firstAnswer = c.firstAnswer;
      EXPECT_EQ(bootselect::CountBootServicesDataPages(), c.expected);
    }
    bs->GetMemoryMap = original;
  });
}

// Places the five bytes at offsets 0xD84 to 0xD88 of an otherwise zero Setup image of the regular
// size.
std::vector<uint8_t> SetupWithCsmBytes(std::array<uint8_t, 5> bytes) {
  std::vector<uint8_t> setup(SetupVariableSize, 0);
  std::copy(bytes.begin(), bytes.end(), setup.begin() + 0xD84);
  return setup;
}

TEST(CsmPolicyBytesTest, FromSetupOrDefaults) {
  struct Case {
    const char *name;
    bool setup;
    bool legacyBios;
    std::array<uint8_t, 5> expected;
  };
  // The legacy BIOS decides the first and fourth bytes: without it, 5, 6, 7, 8, 9 from Setup
  // becomes 0, 6, 7, 1, 9. With no Setup the defaults apply, and the first byte is 2 with a legacy
  // BIOS and 0 without.
  const Case cases[] = {
      {"no Setup, no legacy BIOS", false, false, {0, 0, 1, 1, 1}},
      {"no Setup, legacy BIOS", false, true, {2, 0, 1, 1, 1}},
      {"Setup, no legacy BIOS", true, false, {0, 6, 7, 1, 9}},
      {"Setup, legacy BIOS", true, true, {5, 6, 7, 8, 9}},
  };
  // Only its address is used, as a non-null interface for the protocol.
  static int legacyBios = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform per case, so neither the Setup variable nor the legacy BIOS handle carries
    // over to the next one.
    sim::Platform p;
    if (c.setup) p.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, SetupWithCsmBytes({5, 6, 7, 8, 9}));
    if (c.legacyBios) p.AddHandle({{EFI_LEGACY_BIOS_PROTOCOL_GUID, &legacyBios}});
    sim::BootEnd end = p.RunBoot(
        [&] { ASSERT_EQ(BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable()), EFI_SUCCESS); });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned);
    std::array<uint8_t, 5> bytes;
    const bootselect::DriverState &state = bootselect::gDriverState;
    std::copy(std::begin(state.CsmPolicyBytes), std::end(state.CsmPolicyBytes), bytes.begin());
    EXPECT_EQ(bytes, c.expected);
    EXPECT_EQ(state.LegacyBiosPresent, c.legacyBios ? TRUE : FALSE);
  }
}

TEST_F(EntryPointTest, TrustedDeviceInfoIsCopiedAtStartOrOnInstallation) {
  // Static, so the published interface stays valid for as long as the platform may hold its
  // pointer.
  static std::array<uint8_t, 16> info = {0, 1, 2, 3, 4, 5, 6, 0x42, 8, 9, 10, 11, 12, 13, 14, 15};
  InBoot([&] {
    EXPECT_EQ(State().TrustedDeviceInfoCopy, nullptr);
    // The protocol was absent at entry, so the driver must be waiting for it with an event.
    ASSERT_NE(State().TrustedDeviceInfoEvent, nullptr);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(p_.BootServices()->InstallProtocolInterface(&handle, &TrustedDeviceInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          info.data()),
              EFI_SUCCESS);
    // No signal is sent by hand: installing the protocol triggers the notification, and the copy
    // exists by the time the call returns.
    ASSERT_NE(State().TrustedDeviceInfoCopy, nullptr);
    EXPECT_EQ(State().TrustedDeviceInfoCopy[7], 0x42);
    // The driver holds its own copy, so its pointer must differ from the published one.
    EXPECT_NE(State().TrustedDeviceInfoCopy, info.data());
  });
}

EFI_STATUS EFIAPI RefuseInstall(EFI_HANDLE *, ...) { return EFI_OUT_OF_RESOURCES; }

TEST_F(EntryPointTest, FailedInstallationClosesTheStartupNotifications) {
  static std::array<uint8_t, 16> info = {};
  // Replaced ahead of InBoot, because the entry runs before the body does.
  p_.BootServices()->InstallMultipleProtocolInterfaces = &RefuseInstall;
  InBoot([&] {
    EXPECT_EQ(entryStatus_, EFI_OUT_OF_RESOURCES);
    // Both events must be closed and cleared, since a notification left behind would still run
    // after the driver failed to start.
    EXPECT_EQ(State().TrustedDeviceInfoEvent, nullptr);
    EXPECT_EQ(State().LegacyBiosEvent, nullptr);
    // The notification is gone: a later installation is not copied.
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &TrustedDeviceInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                info.data());
    EXPECT_EQ(State().TrustedDeviceInfoCopy, nullptr);
  });
}

}  // namespace

namespace {

class TimerStartupTest : public BootSelectTest {
 public:
  // The registry is one object for the whole process, so accesses left by earlier tests are
  // cleared before counting.
  void SetUp() override { hw::host::Registry::Instance().ClearUnclaimed(); }
  size_t PmTimerReadsUnclaimed() const {
    size_t n = 0;
    // Adds 1 for each unclaimed access at the timer's port, that is, one made while no simulated
    // device answered there.
    for (const auto &a : hw::host::Registry::Instance().Unclaimed()) n += a.address == bootselect::PmTimerPort;
    return n;
  }
  // BIOS Guard off, so start-up waits on no flash controller.
  sim::CpuMsrs msrs_;
};

TEST_F(TimerStartupTest, MeasuresWithThePlatformTimerUnlessAHobSaysItIsDone) {
  {
    // The timer lives only in this block. In the second boot nothing claims its port, so a
    // measurement would show up as unclaimed reads.
    sim::PmTimer timer;
    InBoot([&] {});
    EXPECT_GT(State().TimeStampFrequency, 0u);
    EXPECT_GT(timer.Reads(), 0u);
  }
  sim::HobList hobs = sim::HobBuilder().GuidHob(TimerCalibrationHobGuid, std::vector<uint8_t>(8, 0)).Build();
  p_.Reboot();
  InBoot(
      [&] {
        // The HOB list must be in place before the entry looks for it, so this boot passes false
        // below and calls the entry by hand.
        p_.InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.Data());
        ASSERT_EQ(BootSelectEntryPoint(image_, p_.SystemTable()), EFI_SUCCESS);
        // With the calibration HOB present nothing is measured and the frequency stays 0; the
        // unclaimed count below confirms that the port was not touched.
        EXPECT_EQ(State().TimeStampFrequency, 0u);
      },
      false);
  EXPECT_EQ(PmTimerReadsUnclaimed(), 0u);
}

}  // namespace
