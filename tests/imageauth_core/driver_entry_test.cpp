// imageauth's driver entry on the simulated platform: the protocols it
// publishes, the handler table it builds, arming by the early-BDS signal and
// the device load policy of bootselect.
#include <gtest/gtest.h>

#include <map>

#include "imageauth/image_policy.h"
#include "sim/crypto/signature_service.h"
#include "sim/image/pe_builder.h"
#include "sim/platform.h"
#include "zynboot/bootselect_protocols.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace authtest {
namespace {

using namespace imageauth;

// bootselect's policy protocol as the platform would carry it: a value per
// device path.
struct FakeDevicePolicy {
  DeviceLoadPolicyProtocol protocol{DEVICE_LOAD_POLICY_PROTOCOL_REVISION, Get, nullptr, nullptr};
  std::map<std::string, INT32> values;
  int calls = 0;

  static EFI_STATUS EFIAPI Get(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *path, INT32 *value) {
    auto *self = reinterpret_cast<FakeDevicePolicy *>(This);
    ++self->calls;
    auto it = self->values.find(sim::dp::ToText(path));
    if (it == self->values.end()) return EFI_NOT_FOUND;
    *value = it->second;
    return EFI_SUCCESS;
  }
};
// Get finds the record from its protocol, so the protocol must come first. The
// map makes the record non-standard-layout, where offsetof is a GCC extension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(FakeDevicePolicy, protocol) == 0);
#pragma GCC diagnostic pop

class DriverEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = platform_.CreateDriverImage(u"imageauth");
    ASSERT_EQ(ImageAuthEntryPoint(image_, platform_.SystemTable()), EFI_SUCCESS);
  }
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    void *interface = nullptr;
    if (EFI_ERROR(platform_.BootServices()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<T *>(interface);
  }
  void SignalEarlyBds() {
    EFI_HANDLE handle = nullptr;
    platform_.BootServices()->InstallProtocolInterface(&handle, &EarlyBdsSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
    platform_.BootServices()->UninstallProtocolInterface(handle, &EarlyBdsSignalGuid, nullptr);
  }
  std::vector<std::pair<AuthHandlerFunction, UINT32>> Table() const {
    std::vector<std::pair<AuthHandlerFunction, UINT32>> entries;
    for (UINTN i = 0; i < State().Handlers.Count; ++i) {
      entries.emplace_back(State().Handlers.Entries[i].Handler, State().Handlers.Entries[i].Operations);
    }
    return entries;
  }
  EFI_DEVICE_PATH_PROTOCOL *DiskFile() {
    return platform_.KeepPath(
        sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), sim::dp::FilePath(u"\\a.efi")}));
  }

  sim::Platform platform_;
  EFI_HANDLE image_ = nullptr;
};

TEST_F(DriverEntry, PublishesSecurityProtocolsTogetherAndDeferredLoadApart) {
  std::vector<EFI_HANDLE> security2 = platform_.Protocols().HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  std::vector<EFI_HANDLE> security = platform_.Protocols().HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  std::vector<EFI_HANDLE> deferred = platform_.Protocols().HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  ASSERT_EQ(security2.size(), 1u);
  ASSERT_EQ(security.size(), 1u);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(security2[0], security[0]);
  EXPECT_NE(deferred[0], security[0]);
}

TEST_F(DriverEntry, VerificationJoinsBetweenPolicyAndMeasurementWhenArmed) {
  EXPECT_EQ(Table(), (std::vector<std::pair<AuthHandlerFunction, UINT32>>{{DeviceLoadPolicyHandler, 0x00000009},
                                                                          {ImageMeasurementHandler, 0x80000004}}));
  EXPECT_EQ(State().SignatureService, nullptr);
  SignalEarlyBds();
  EXPECT_EQ(Table(), (std::vector<std::pair<AuthHandlerFunction, UINT32>>{{DeviceLoadPolicyHandler, 0x00000009},
                                                                          {ImageVerificationHandler, 0x80000001},
                                                                          {ImageMeasurementHandler, 0x80000004}}));
}

TEST_F(DriverEntry, ArmingReadsSecureBootAndLocatesTheSignatureService) {
  SignatureServiceProtocol service{};
  EFI_HANDLE handle = nullptr;
  platform_.BootServices()->InstallProtocolInterface(&handle, &SignatureServiceProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &service);
  platform_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(0));
  EXPECT_EQ(State().SecureBootState, 1);
  SignalEarlyBds();
  EXPECT_EQ(State().SecureBootState, 0);
  EXPECT_EQ(State().SignatureService, &service);
}

// The host's signature service, started as a firmware driver, is what arming finds.
TEST_F(DriverEntry, ArmingFindsTheHostSignatureServiceDriver) {
  ASSERT_EQ(sim::SignatureServiceEntryPoint(platform_.CreateDriverImage(u"sigservice"), platform_.SystemTable()),
            EFI_SUCCESS);
  SignalEarlyBds();
  SignatureServiceProtocol *service = State().SignatureService;
  ASSERT_NE(service, nullptr);
  const char text[] = "abc";
  const void *addresses[] = {text};
  const UINTN lengths[] = {3};
  UINT8 digest[64] = {};
  EXPECT_EQ(service->HashRegions(service, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, addresses, lengths, digest), EFI_SUCCESS);
  EXPECT_EQ(digest[0], 0xA9);  // SHA-1("abc") = a9993e36...
}

TEST_F(DriverEntry, MissingSecureBootLeavesVerificationOn) {
  SignalEarlyBds();
  EXPECT_EQ(State().SecureBootState, 1);
  EXPECT_EQ(State().SignatureService, nullptr);
}

TEST_F(DriverEntry, SecurityProtocolNullArguments) {
  auto *security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto *security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  ASSERT_NE(security, nullptr);
  ASSERT_NE(security2, nullptr);
  EXPECT_EQ(security->FileAuthenticationState(security, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(security->FileAuthenticationState(security, 0, DiskFile()), EFI_SUCCESS);
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(DriverEntry, DevicePolicyRefusesThePathsItNames) {
  auto *security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  EFI_DEVICE_PATH_PROTOCOL *blocked = DiskFile();
  EFI_DEVICE_PATH_PROTOCOL *allowed =
      platform_.KeepPath(sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1F, 2), sim::dp::FilePath(u"\\b.efi")}));
  UINT8 image[64] = {};
  // Past the end of DXE, so no image is deferred.
  platform_.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);

  // Not published yet: no objection, and the next request looks again.
  EXPECT_EQ(security2->FileAuthentication(security2, blocked, nullptr, 0, FALSE), EFI_SUCCESS);
  FakeDevicePolicy policy;
  policy.values[sim::dp::ToText(blocked)] = 1;
  policy.values[sim::dp::ToText(allowed)] = 0;
  platform_.AddHandle({{DeviceLoadPolicyProtocolGuid, &policy.protocol}});

  EXPECT_EQ(security2->FileAuthentication(security2, blocked, nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(security2->FileAuthentication(security2, blocked, image, sizeof(image), TRUE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(security2->FileAuthentication(security2, allowed, nullptr, 0, FALSE), EFI_SUCCESS);
  // An unknown path (the policy's error) is no objection.
  EFI_DEVICE_PATH_PROTOCOL *unknown = platform_.KeepPath(sim::dp::Path({sim::dp::PciRoot(1)}));
  EXPECT_EQ(security2->FileAuthentication(security2, unknown, nullptr, 0, FALSE), EFI_SUCCESS);
  // An image without a path has no device to ask about.
  int before = policy.calls;
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, image, sizeof(image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(policy.calls, before);
  // The state query of the Security protocol reaches no handler.
  auto *security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  EXPECT_EQ(security->FileAuthenticationState(security, 0, blocked), EFI_SUCCESS);
}

// Before the early-BDS signal no image is verified: an unsigned image from a
// disk is allowed when the device policy allows it.
TEST_F(DriverEntry, UnsignedImageAllowedBeforeArming) {
  auto *security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  platform_.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  UINT8 image[64] = {'M', 'Z'};
  EXPECT_EQ(security2->FileAuthentication(security2, DiskFile(), image, sizeof(image), TRUE), EFI_SUCCESS);
}

// The DXE core's LoadImage asks imageauth: a refused device gets its image
// loaded with the security violation noted, and StartImage then refuses it.
TEST(DriverEntryLoadImage, DevicePolicyDecidesThroughLoadImage) {
  sim::Platform platform;
  FakeDevicePolicy policy;
  platform.AddHandle({{DeviceLoadPolicyProtocolGuid, &policy.protocol}});
  auto path = [&](uint8_t device) {
    return platform.KeepPath(
        sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(device, 0), sim::dp::FilePath(u"\\EFI\\app.efi")}));
  };
  EFI_DEVICE_PATH_PROTOCOL *blocked = path(0x14), *allowed = path(0x15);
  policy.values[sim::dp::ToText(blocked)] = 1;
  std::vector<uint8_t> image = sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x200, 0xC3)).Build();
  sim::BootEnd end = platform.RunBoot([&] {
    ASSERT_EQ(platform.StartDriver(ImageAuthEntryPoint, u"imageauth"), EFI_SUCCESS);
    platform.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    EFI_HANDLE loaded = nullptr;
    EXPECT_EQ(bs->LoadImage(FALSE, platform.CoreImageHandle(), blocked, image.data(), image.size(), &loaded),
              EFI_SECURITY_VIOLATION);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(bs->StartImage(loaded, nullptr, nullptr), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(bs->LoadImage(FALSE, platform.CoreImageHandle(), allowed, image.data(), image.size(), &loaded),
              EFI_SUCCESS);
  });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

// A second boot in the same process starts from a clean driver state.
TEST(DriverEntryReboot, EachEntryStartsClean) {
  sim::Platform platform;
  for (int boot = 0; boot < 2; ++boot) {
    EFI_HANDLE image = platform.CreateDriverImage(u"imageauth");
    ASSERT_EQ(ImageAuthEntryPoint(image, platform.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(State().Handlers.Count, 2u);
    EXPECT_EQ(State().SecureBootState, 1);
    platform.Reboot();
  }
}

}  // namespace
}  // namespace authtest
