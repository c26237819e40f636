// The shared services that reach the platform: variables, HOBs, PCI class
// search, device path connection and controller names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootselect_fixture.h"
#include "sim/core/device_path_util.h"
#include "sim/hob/hob_builder.h"
#include "uefi/protocol/component_name.h"

namespace {

using bootselect_test::BootSelectTest;
using bootselect_test::FakePciFunction;
using namespace bootselect;
namespace dp = sim::dp;

// Vendor namespace for the variables these tests create; FindGuidHob also gets it as a GUID that
// no HOB in its list carries.
const EFI_GUID kTestVendor = MakeGuid("6B0D9A0E-1C2F-4E5D-9A77-0B1C2D3E4F50");

class SharedServicesTest : public BootSelectTest {};

TEST_F(SharedServicesTest, VarReadAllocGrowsTheCallersBuffer) {
  std::vector<uint8_t> big(300);
  // The pattern repeats after 256 bytes, so the last element, index 299, holds 43. A truncated or
  // shifted copy would fail the full comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  p_.Variables().Preload(u"Big", kTestVendor, 0x3, big);
  InBoot([&] {
    UINTN size = 16;
    void *buffer = PoolAlloc(size);
    UINT32 attributes = 0;
    // Size goes in as the capacity of the buffer and comes back as the length of the data. Since
    // 16 bytes cannot hold 300, success means that buffer was replaced, so only the pointer it
    // holds after the call is used and released.
    ASSERT_EQ(VarReadAlloc(u"Big", &kTestVendor, &attributes, &size, &buffer), EFI_SUCCESS);
    EXPECT_EQ(size, big.size());
    EXPECT_EQ(attributes, 0x3u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size), big);

    // A missing variable leaves the buffer alone.
    void *kept = buffer;
    EXPECT_EQ(VarReadAlloc(u"Missing", &kTestVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
    EXPECT_EQ(buffer, kept);
    PoolRelease(buffer);

    // Without a buffer the size given is ignored and a new one is made.
    void *fresh = nullptr;
    size = 1000;
    ASSERT_EQ(VarReadAlloc(u"Big", &kTestVendor, nullptr, &size, &fresh), EFI_SUCCESS);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(size, big.size());
    PoolRelease(fresh);
  });
}

TEST_F(SharedServicesTest, VarWriteRetryReplacesAVariableWithOtherAttributes) {
  p_.Variables().Preload(u"Choice", kTestVendor, 0x7, sim::Bytes8(1));
  InBoot([&] {
    // Drops the writes logged so far, so that the count of 3 below covers VarWriteRetry alone.
    p_.Variables().ClearWrites();
    UINT16 value = 0x0202;
    // The variable exists with attributes 0x7 and one byte of data. UEFI refuses a write that
    // changes the attributes of an existing variable, so the new attributes and the two-byte value
    // can only get in after a delete.
    VarWriteRetry(u"Choice", &kTestVendor, 0x3, sizeof(value), &value);
    const sim::StoredVariable *stored = p_.Variables().Find(u"Choice", kTestVendor);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->attributes, 0x3u);
    EXPECT_EQ(stored->data, sim::Bytes16(0x0202));
    EXPECT_EQ(p_.Variables().Writes().size(), 3u);  // refused, deleted, written
  });
}

TEST_F(SharedServicesTest, VarReadNewGivesANewBufferOrNothing) {
  p_.Variables().Preload(u"Lang", EFI_GLOBAL_VARIABLE, 0x7, std::vector<uint8_t>{'e', 'n', 0});
  InBoot([&] {
    // Both outputs start with junk, so the results below can only come from the call.
    void *value = reinterpret_cast<void *>(1);
    UINTN size = 99;
    ASSERT_EQ(GlobalVarReadNew(u"Lang", &value, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(static_cast<char *>(value), "en");
    PoolRelease(value);
    // Here value still holds the released pointer and size is still 3. The null and 0 checked next
    // therefore prove that a failed read clears both outputs, which keeps a caller from releasing
    // the old buffer twice.
    EXPECT_EQ(GlobalVarReadNew(u"Nope", &value, &size), EFI_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);
  });
}

TEST_F(SharedServicesTest, SecureBootStateIsReadOncePerBoot) {
  p_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(1));
  InBoot([&] {
    EXPECT_TRUE(SecureBootEnabled());
    // The stored value changes from 1 to 0 in the middle of the boot. The answer must stay TRUE,
    // because it comes from the state kept for this boot and not from the variable.
    p_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(0));
    EXPECT_TRUE(SecureBootEnabled());
  });
  p_.Variables().Remove(u"SecureBoot", EFI_GLOBAL_VARIABLE);
  // Without the reboot the TRUE kept from the first boot would still be the answer, and the
  // removed variable would never be looked for.
  p_.Reboot();
  InBoot([&] {
    EXPECT_FALSE(SecureBootEnabled());  // a failed read counts as 0, and is kept
    p_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(1));
    EXPECT_FALSE(SecureBootEnabled());
  });
}

TEST_F(SharedServicesTest, FindGuidHobWalksToTheEndOfTheList) {
  const EFI_GUID first = MakeGuid("11111111-2222-3333-4444-555555555555");
  const EFI_GUID second = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
  // Two HOBs share the second GUID and one with another GUID stands before them, so the search has
  // to step over a HOB and then choose between two matches.
  sim::HobList hobs = sim::HobBuilder()
                          .GuidHob(first, std::vector<uint8_t>{1, 2, 3})
                          .GuidHob(second, std::vector<uint8_t>{4, 5, 6, 7})
                          .GuidHob(second, std::vector<uint8_t>{8})
                          .Build();
  InBoot([&] {
    p_.InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.Data());
    // A list pointer cached earlier in this boot would hide the table installed just above.
    // Clearing it makes FindGuidHob look the list up again.
    State().Services.Cache.HobList = nullptr;
    EFI_HOB_GUID_TYPE *hob = FindGuidHob(&second);
    ASSERT_NE(hob, nullptr);
    // The first match wins: its data starts with 4, while the later HOB with the same GUID holds
    // 8.
    EXPECT_EQ(static_cast<uint8_t *>(GuidHobData(hob))[0], 4);
    // No HOB matches, so the walk has to stop at the end of the list and return null instead of
    // running past it.
    EXPECT_EQ(FindGuidHob(&kTestVendor), nullptr);
  });
}

TEST_F(SharedServicesTest, FindPciHandlesByClassMatchesBaseAndSubClass) {
  // The raid function shares base class 0x01 with the wanted ones but not the subclass, and usb
  // differs in both. A search that compared the base class alone would return three handles
  // instead of two.
  FakePciFunction sata(0x01, 0x06), raid(0x01, 0x04), usb(0x0C, 0x03), sata2(0x01, 0x06);
  EFI_HANDLE sataHandle =
      p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0)}), {{EFI_PCI_IO_PROTOCOL_GUID, &sata.protocol}});
  p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x18, 0)}), {{EFI_PCI_IO_PROTOCOL_GUID, &raid.protocol}});
  p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0)}), {{EFI_PCI_IO_PROTOCOL_GUID, &usb.protocol}});
  EFI_HANDLE sata2Handle =
      p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x19, 0)}), {{EFI_PCI_IO_PROTOCOL_GUID, &sata2.protocol}});
  InBoot([&] {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(FindPciHandlesByClass(0x01, 0x06, &count, &handles), EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // Matches come back in the order in which the handles were added, with the handles between
    // them left out.
    EXPECT_EQ(handles[0], sataHandle);
    EXPECT_EQ(handles[1], sata2Handle);
    PoolRelease(handles);
    // A non-null dummy shows that the failing search below sets the output to null itself.
    handles = reinterpret_cast<EFI_HANDLE *>(1);
    EXPECT_EQ(FindPciHandlesByClass(0x02, 0x00, &count, &handles), EFI_NOT_FOUND);
    EXPECT_EQ(handles, nullptr);
    EXPECT_EQ(FindPciHandlesByClass(0x01, 0x06, &count, nullptr), EFI_INVALID_PARAMETER);
  });
}

// Records ConnectController calls and passes them on.
struct ConnectSpy {
  // One logged call. The remaining path is kept as text, because its buffer belongs to the caller
  // and may be gone by the time a test looks at the log.
  struct Call {
    EFI_HANDLE handle;
    std::string remaining;
    BOOLEAN recursive;
  };
  // Static because a boot service is a plain function pointer and carries no object. The log is
  // thus shared between tests, which is why Install empties it.
  static inline std::vector<Call> calls;
  // The real service, saved by Install, called by Connect and put back by Remove. A second Install
  // without a Remove between them would save Connect itself here, and the next call would recurse
  // without end.
  static inline decltype(EFI_BOOT_SERVICES::ConnectController) original = nullptr;
  // Logs first and forwards afterwards, so a call is on record even when the real service fails. A
  // null remaining path is logged as an empty string.
  static EFI_STATUS EFIAPI Connect(EFI_HANDLE handle, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                   BOOLEAN recursive) {
    calls.push_back({handle, remaining ? dp::ToText(remaining) : "", recursive});
    return original(handle, drivers, remaining, recursive);
  }
  static void Install(EFI_BOOT_SERVICES *bs) {
    calls.clear();
    original = bs->ConnectController;
    bs->ConnectController = &Connect;
  }
  // Leaves the log in place, so tests can take the spy out first and check the calls afterwards.
  static void Remove(EFI_BOOT_SERVICES *bs) { bs->ConnectController = original; }
};

TEST_F(SharedServicesTest, ConnectDevicePathChainGoesOnPastAnAbsentInstance) {
  dp::Bytes present = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 3)});
  EFI_HANDLE device = p_.AddHandle(present);
  dp::Bytes absent = dp::Path({dp::PciRoot(9), dp::Pci(4, 4)});
  InBoot([&] {
    // The absent instance goes first: a walk that gave up on it would never reach the device in
    // the second one.
    EFI_DEVICE_PATH_PROTOCOL *both = DpAddInstance(dp::AsPath(absent), dp::AsPath(present));
    // A byte copy of the whole multi-instance path, taken before the call, since splitting a path
    // into instances in place would alter its end nodes.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(both), reinterpret_cast<uint8_t *>(both) + DpSize(both));
    ConnectSpy::Install(p_.BootServices());
    ConnectDevicePathChain(both);
    ConnectSpy::Remove(p_.BootServices());
    // Nothing answers for the absent instance, so it causes no call. The present one resolves
    // completely to its handle, which is then connected recursively.
    ASSERT_EQ(ConnectSpy::calls.size(), 1u);
    EXPECT_EQ(ConnectSpy::calls[0].handle, device);
    EXPECT_TRUE(ConnectSpy::calls[0].recursive);
    // The caller's path is left as it was.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(both), reinterpret_cast<uint8_t *>(both) + DpSize(both)),
              before);
    PoolRelease(both);
  });
}

TEST_F(SharedServicesTest, ConnectDevicePathChainStopsWhenNoChildAppears) {
  dp::Bytes bridge = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0)});
  EFI_HANDLE bridgeHandle = p_.AddHandle(bridge);
  dp::Bytes behind = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0), dp::Pci(0, 0)});
  InBoot([&] {
    ConnectSpy::Install(p_.BootServices());
    ConnectDevicePathChain(dp::AsPath(behind));
    // A null path must add no call; the single call expected below covers both lines.
    ConnectDevicePathChain(nullptr);
    ConnectSpy::Remove(p_.BootServices());
    // One attempt with the unreached rest; no progress ends the instance.
    ASSERT_EQ(ConnectSpy::calls.size(), 1u);
    EXPECT_EQ(ConnectSpy::calls[0].handle, bridgeHandle);
    // With part of the path still unreached, only the next step is connected, so the call is not
    // recursive, unlike the one for a fully resolved path.
    EXPECT_FALSE(ConnectSpy::calls[0].recursive);
    // The rest handed on starts after the bridge's own nodes: of root, bridge and device only
    // Pci(0, 0) is left.
    EXPECT_EQ(ConnectSpy::calls[0].remaining, dp::ToText(dp::AsPath(dp::Path({dp::Pci(0, 0)}))));
  });
}

// A driver whose component name protocol knows one controller (and child).
struct NamingDriver {
  // The callbacks are plain functions and read what they know from statics. Each test has to set
  // both handles before it asks for a name, or it would see those of an earlier test.
  static inline EFI_HANDLE knownController = nullptr;
  static inline EFI_HANDLE knownChild = nullptr;
  static inline std::vector<std::string> asked;
  // Answers only for the exact pair of controller and child and only for "en". The language is
  // logged before the checks, so refused attempts show up in asked too.
  static EFI_STATUS EFIAPI Name2(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE controller, EFI_HANDLE child,
                                 const CHAR8 *language, CHAR16 **name) {
    asked.push_back(language);
    if (controller != knownController || child != knownChild || std::string(language) != "en") return EFI_UNSUPPORTED;
    *name = const_cast<CHAR16 *>(u"SATA Disk 0");
    return EFI_SUCCESS;
  }
  // The older protocol uses three-letter language codes, so this one answers to "eng" and refuses
  // "en".
  static EFI_STATUS EFIAPI Name1(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE controller, EFI_HANDLE child,
                                 const CHAR8 *language, CHAR16 **name) {
    asked.push_back(language);
    if (controller != knownController || child != knownChild || std::string(language) != "eng") return EFI_UNSUPPORTED;
    *name = const_cast<CHAR16 *>(u"Old Style Name");
    return EFI_SUCCESS;
  }
};

TEST_F(SharedServicesTest, ControllerNameThroughTheParentsDriverForAChild) {
  static EFI_COMPONENT_NAME2_PROTOCOL name2{nullptr, &NamingDriver::Name2, "en-US;en"};
  static int parentIo = 0;
  dp::Bytes parentPath = dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0)});
  dp::Bytes childPath = dp::Append(dp::AsPath(parentPath),
                                   dp::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, std::vector<uint8_t>(6, 0).data(), 6));
  EFI_HANDLE parent = p_.AddHandle(parentPath, {{EFI_PCI_IO_PROTOCOL_GUID, &parentIo}});
  EFI_HANDLE child = p_.AddHandle(childPath);
  EFI_HANDLE driver = p_.AddHandle({{EFI_COMPONENT_NAME2_PROTOCOL_GUID, &name2}});
  InBoot([&] {
    void *io = nullptr;
    // This open records the driver as the one managing the parent.
    ASSERT_EQ(p_.BootServices()->OpenProtocol(parent, &EFI_PCI_IO_PROTOCOL_GUID, &io, driver, parent,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    // This open records the child as a product of the same driver on the parent. The child has no
    // driver of its own, so these two records are its only link to a name.
    ASSERT_EQ(p_.BootServices()->OpenProtocol(parent, &EFI_PCI_IO_PROTOCOL_GUID, &io, driver, child,
                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    NamingDriver::knownController = parent;
    NamingDriver::knownChild = child;
    NamingDriver::asked.clear();
    CHAR16 *name = nullptr;
    ASSERT_TRUE(GetControllerName(child, &name));
    EXPECT_EQ(std::u16string(name), u"SATA Disk 0");
    // Languages are tried in the order in which the driver lists them: "en-US" is refused, then
    // "en" succeeds.
    EXPECT_EQ(NamingDriver::asked, (std::vector<std::string>{"en-US", "en"}));
  });
}

TEST_F(SharedServicesTest, ControllerNameFromItsOwnDriverInTheOldLanguageCode) {
  static EFI_COMPONENT_NAME_PROTOCOL name1{nullptr, &NamingDriver::Name1, "eng"};
  static int io = 0;
  EFI_HANDLE controller = p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(2, 0)}), {{EFI_PCI_IO_PROTOCOL_GUID, &io}});
  EFI_HANDLE driver = p_.AddHandle({{EFI_COMPONENT_NAME_PROTOCOL_GUID, &name1}});
  EFI_HANDLE unnamed = p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(3, 0)}));
  InBoot([&] {
    void *opened = nullptr;
    ASSERT_EQ(p_.BootServices()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &opened, driver, controller,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    NamingDriver::knownController = controller;
    // A null child means that the controller itself is asked about. It has to be set here because
    // the static may still hold the child of another test.
    NamingDriver::knownChild = nullptr;
    CHAR16 *name = nullptr;
    ASSERT_TRUE(GetControllerName(controller, &name));
    EXPECT_EQ(std::u16string(name), u"Old Style Name");
    // No driver has opened this handle, so there is nobody to ask and the lookup reports failure.
    EXPECT_FALSE(GetControllerName(unnamed, &name));
  });
}

}  // namespace
