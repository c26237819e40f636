/*
 * Exercises the device load policy and reset request protocols through the interfaces a boot
 * publishes, looked up by GUID. SetUp puts three fake PCI functions on handles before the boot.
 * The policy tests then fetch the protocol into policy_ first, because Get, Set and Defaults all
 * go through that pointer. A query is answered by an override stored for the exact path, or else
 * by a class default chosen from the shape of the path. Several tests also inspect the linked
 * override list in the driver state.
 */
#include <gtest/gtest.h>

#include "bootselect_fixture.h"
#include "sim/core/device_path_util.h"

namespace {

using bootselect_test::BootSelectTest;
using bootselect_test::FakePciFunction;
namespace dp = sim::dp;

class LoadPolicyTest : public BootSelectTest {
 public:
  void SetUp() override {
    p_.AddHandle(nicPath_, {{EFI_PCI_IO_PROTOCOL_GUID, &nic_.protocol}});
    p_.AddHandle(addInPath_, {{EFI_PCI_IO_PROTOCOL_GUID, &addIn_.protocol}});
    p_.AddHandle(onboardPath_, {{EFI_PCI_IO_PROTOCOL_GUID, &onboard_.protocol}});
  }

  // The published protocol, as another driver finds it.
  DeviceLoadPolicyProtocol *Policy() {
    void *interface = nullptr;
    EXPECT_EQ(p_.BootServices()->LocateProtocol(&DeviceLoadPolicyProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<DeviceLoadPolicyProtocol *>(interface);
  }
  INT32 Get(const dp::Bytes &path) {
    // 77 is not a policy value, so a call that reports success without writing its result fails
    // the caller's comparison.
    INT32 value = 77;
    EXPECT_EQ(policy_->GetDevicePolicy(policy_, dp::AsPath(path), &value), EFI_SUCCESS);
    return value;
  }
  EFI_STATUS Set(const dp::Bytes &path, INT32 value) {
    return policy_->SetDevicePolicy(policy_, dp::AsPath(path), value);
  }
  void Defaults(INT32 network, INT32 addIn) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(policy_->SetClassDefault(policy_, &NetworkDeviceClassGuid, network), EFI_SUCCESS);
    ASSERT_EQ(policy_->SetClassDefault(policy_, &AddInRomClassGuid, addIn), EFI_SUCCESS);
  }

  static dp::Bytes OffsetRange() {
    MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH node{};
    // dp::Node takes the payload separately from type and subtype, so the four-byte device path
    // header is skipped. The payload stays zero, as the tests depend on the kind of node and not
    // on its offsets.
    return dp::Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, reinterpret_cast<uint8_t *>(&node) + 4,
                    sizeof(node) - 4);
  }
  static dp::Bytes MemoryMapped() {
    MEMMAP_DEVICE_PATH node{};
    return dp::Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<uint8_t *>(&node) + 4, sizeof(node) - 4);
  }

  // The first argument is the PCI base class: 0x02 is network, 0x03 is display.
  FakePciFunction nic_{0x02};
  FakePciFunction addIn_{0x03};
  // Same class as the add-in card, but with the embedded ROM attribute, so the attribute is what
  // separates their ROM results.
  FakePciFunction onboard_{0x03, 0, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM};
  dp::Bytes nicPath_ = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0), dp::Pci(0, 0)});
  dp::Bytes addInPath_ = dp::Path({dp::PciRoot(0), dp::Pci(0x01, 0), dp::Pci(0, 0)});
  dp::Bytes onboardPath_ = dp::Path({dp::PciRoot(0), dp::Pci(0x02, 0)});
  DeviceLoadPolicyProtocol *policy_ = nullptr;
};

TEST_F(LoadPolicyTest, PublishedRevisions) {
  InBoot([&] {
    policy_ = Policy();
    ASSERT_NE(policy_, nullptr);
    EXPECT_EQ(policy_->Revision, 0x00010000u);
  });
}

struct ClassCase {
  const char *name;
  // A function and not a value, because the paths are built from members of the running fixture.
  std::function<dp::Bytes(LoadPolicyTest &)> path;
  INT32 expected;  // with both class defaults 1
};

// The network default applies to a path that ends at the network function itself. The add-in
// default applies when exactly one offset-range or memory-mapped node follows a function whose ROM
// is not embedded. The other shapes here get 0.
TEST_F(LoadPolicyTest, ClassDefaultsFollowThePathShape) {
  const ClassCase cases[] = {
      {"network controller itself", [](LoadPolicyTest &t) { return t.nicPath_; }, 1},
      {"network controller with a file node",
       [](LoadPolicyTest &t) { return dp::Append(dp::AsPath(t.nicPath_), dp::FilePath(u"\\pxe.efi")); }, 0},
      {"add-in ROM by offset range",
       [](LoadPolicyTest &t) { return dp::Append(dp::AsPath(t.addInPath_), OffsetRange()); }, 1},
      {"add-in ROM by memory-mapped node",
       [](LoadPolicyTest &t) { return dp::Append(dp::AsPath(t.addInPath_), MemoryMapped()); }, 1},
      {"embedded ROM", [](LoadPolicyTest &t) { return dp::Append(dp::AsPath(t.onboardPath_), OffsetRange()); }, 0},
      {"display controller itself", [](LoadPolicyTest &t) { return t.addInPath_; }, 0},
      {"two nodes after the function",
       [](LoadPolicyTest &t) {
         return dp::Append(dp::AsPath(dp::Append(dp::AsPath(t.addInPath_), OffsetRange())), OffsetRange());
       },
       0},
      {"no PCI function on the path",
       [](LoadPolicyTest &) {
         // The fixture puts no handle on this root or function, so there is no PCI function to
         // classify.
         return dp::Path({dp::PciRoot(7), dp::Pci(3, 3)});
       },
       0},
  };
  InBoot([&] {
    policy_ = Policy();
    // Both defaults are 1, so a result of 0 means that neither class matched.
    Defaults(1, 1);
    for (const ClassCase &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Get(c.path(*this)), c.expected);
    }
    // With both defaults 0 nothing is looked up: even the network card is 0.
    Defaults(0, 0);
    EXPECT_EQ(Get(nicPath_), 0);
  });
}

TEST_F(LoadPolicyTest, AttributesFailureMeansNoObjection) {
  // Without its attributes the ROM cannot be told from an embedded one, and the answer is 0
  // although the add-in default is 1.
  addIn_.failAttributes = true;
  InBoot([&] {
    policy_ = Policy();
    Defaults(0, 1);
    EXPECT_EQ(Get(dp::Append(dp::AsPath(addInPath_), OffsetRange())), 0);
  });
}

// Follows one entry through its life: 1 creates it, -1 replaces its value, 0 removes it, and 2 is
// refused.
TEST_F(LoadPolicyTest, OverridesWinAndCanBeRemoved) {
  InBoot([&] {
    policy_ = Policy();
    dp::Bytes disk = dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0)});
    EXPECT_EQ(Set(disk, 1), EFI_SUCCESS);
    EXPECT_EQ(Get(disk), 1);  // class defaults are both 0

    // Equal bytes elsewhere in memory find the same entry.
    dp::Bytes copy = disk;
    EXPECT_EQ(Get(copy), 1);
    // Equal head and tail mean a single entry here, since the Get above has just found one.
    EXPECT_EQ(State().Policies.Head, State().Policies.Tail);

    EXPECT_EQ(Set(disk, 2), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Set(disk, -1), EFI_SUCCESS);
    EXPECT_EQ(Get(disk), -1);

    dp::Bytes other = dp::Path({dp::PciRoot(0), dp::Pci(0x18, 0)});
    EXPECT_EQ(Set(other, 0), EFI_SUCCESS);  // nothing to remove
    // Setting 0 on a path without an entry succeeds and must not add one.
    EXPECT_EQ(State().Policies.Head, State().Policies.Tail);

    EXPECT_EQ(Set(disk, 0), EFI_SUCCESS);
    EXPECT_EQ(State().Policies.Head, nullptr);
    EXPECT_EQ(State().Policies.Tail, nullptr);
    EXPECT_EQ(Get(disk), 0);
  });
}

// Removing b from a, b, c must join a and c in both directions, so the forward link of the head
// and the backward link of the tail are both checked.
TEST_F(LoadPolicyTest, EntriesStayLinkedInOrderWhenOneInTheMiddleGoes) {
  InBoot([&] {
    policy_ = Policy();
    dp::Bytes a = dp::Path({dp::PciRoot(1)}), b = dp::Path({dp::PciRoot(2)}), c = dp::Path({dp::PciRoot(3)});
    Set(a, 1);
    Set(b, 1);
    Set(c, 1);
    Set(b, 0);
    ASSERT_NE(State().Policies.Head, nullptr);
    EXPECT_EQ(State().Policies.Head->Forward, State().Policies.Tail);
    EXPECT_EQ(State().Policies.Tail->Backward, State().Policies.Head);
    EXPECT_EQ(Get(a), 1);
    EXPECT_EQ(Get(b), 0);
    EXPECT_EQ(Get(c), 1);
  });
}

TEST_F(LoadPolicyTest, BadArgumentsAreRefused) {
  InBoot([&] {
    policy_ = Policy();
    // Type 0x06 lies outside the device path types that UEFI defines, which are 1 to 5 and the end
    // type 0x7F.
    dp::Bytes unknownType = dp::Path({dp::Node(0x06, 0x01)});
    INT32 value = 0;
    EXPECT_EQ(policy_->GetDevicePolicy(policy_, nullptr, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(policy_->GetDevicePolicy(policy_, dp::AsPath(nicPath_), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(policy_->GetDevicePolicy(policy_, dp::AsPath(unknownType), &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(policy_->SetDevicePolicy(policy_, nullptr, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(policy_->SetDevicePolicy(policy_, dp::AsPath(unknownType), 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(policy_->SetClassDefault(policy_, &NetworkDeviceClassGuid, 2), EFI_INVALID_PARAMETER);
    // The value 1 is valid here, so the refusal can only come from the class GUID, and it has a
    // status of its own.
    EXPECT_EQ(policy_->SetClassDefault(policy_, &EFI_GLOBAL_VARIABLE, 1), EFI_UNSUPPORTED);
  });
}

TEST_F(LoadPolicyTest, ResetRequestSetsTheFlag) {
  InBoot([&] {
    void *interface = nullptr;
    ASSERT_EQ(p_.BootServices()->LocateProtocol(&BootResetRequestProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    auto *reset = static_cast<BootResetRequestProtocol *>(interface);
    EXPECT_EQ(reset->Revision, 1u);
    // The flag is checked before the call too, so the later TRUE is the work of RequestReset.
    EXPECT_FALSE(State().ResetRequested);
    EXPECT_EQ(reset->RequestReset(), EFI_SUCCESS);
    EXPECT_TRUE(State().ResetRequested);
  });
}

}  // namespace
