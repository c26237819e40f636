/*
 * Feeds device paths built byte by byte to the path helpers and compares the results with the
 * expected bytes. P hands a vector to a helper in place, and Sized copies a result back into a
 * vector so that the two can be compared. Paths returned from the pool belong to the test, which
 * releases them and then checks that the pool has no live allocation left, so a leak inside a
 * helper fails the test as well. Malformed nodes come from RawNode, whose header may claim a
 * length that is too short for a node.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bootselect/core/shared_services.h"
#include "host_pool.h"
#include "sim/core/device_path_util.h"

namespace {

using bootselect_test::HostPoolTest;
using Bytes = sim::dp::Bytes;
namespace dp = sim::dp;
using namespace bootselect;

// Gives a view into the vector without copying, so the vector must outlive the pointer and must
// not be resized while it is in use.
EFI_DEVICE_PATH_PROTOCOL *P(Bytes &b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(b.data()); }

// Plain concatenation: no end node is added or removed, so callers cut the 4-byte end node off a
// path themselves when another part follows.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes RawNode(uint8_t type, uint8_t subType, uint16_t length) {
  // The buffer holds at least the 4 header bytes even if the claimed length is 0 to 3, so the
  // header can still be written and read.
  Bytes n(length < 4 ? 4 : length, 0);
  n[0] = type;
  n[1] = subType;
  // The length is stored low byte first: 0x8000 becomes 0x00, 0x80.
  n[2] = static_cast<uint8_t>(length & 0xFF);
  n[3] = static_cast<uint8_t>(length >> 8);
  return n;
}

// Type 0x7F with subtype 0x01 ends one instance, while subtype 0xFF ends the entire path.
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};

// Reads exactly size bytes and checks nothing, so path must not be null and must have that many
// bytes behind it.
Bytes Sized(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  const auto *b = reinterpret_cast<const uint8_t *>(path);
  return Bytes(b, b + size);
}

class DevicePathServicesTest : public HostPoolTest {
 protected:
  // The root node takes 12 bytes, a PCI node 6 and the end node 4, so pciA_ is 12 + 6 + 4 = 22
  // bytes and pciB_ is 28.
  Bytes pciA_ = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 2)});
  Bytes pciB_ = dp::Path({dp::PciRoot(1), dp::Pci(0x02, 0), dp::Pci(0x00, 1)});
};

TEST_F(DevicePathServicesTest, SizeCountsUpToTheEndEntireNode) {
  Bytes end = dp::End();
  EXPECT_EQ(DpSize(nullptr), 0u);
  EXPECT_EQ(DpSize(P(end)), 4u);
  EXPECT_EQ(DpSize(P(pciA_)), pciA_.size());
  // End-instance nodes are walked through.
  Bytes twoInstances = Join({Bytes(pciA_.begin(), pciA_.end() - 4), kEndInstance, pciB_});
  // 18 bytes of the first path, 4 for the end-instance node and 28 for the second path make 50.
  EXPECT_EQ(DpSize(P(twoInstances)), twoInstances.size());
  // A zero-length node stops the walk; what was counted so far is the size.
  Bytes broken = Join({dp::PciRoot(0), RawNode(0x01, 0x01, 0), dp::End()});
  // The walk cannot step over a node of length 0, so the size is the 12 bytes of the root node,
  // with no end node counted.
  EXPECT_EQ(DpSize(P(broken)), dp::PciRoot(0).size());
  Bytes typeZero = Join({dp::PciRoot(0), RawNode(0x00, 0x01, 6), dp::End()});
  // Here the length of 6 is fine and it is the type 0 that stops the walk, again at 12.
  EXPECT_EQ(DpSize(P(typeZero)), dp::PciRoot(0).size());
}

TEST_F(DevicePathServicesTest, ConcatJoinsFirstWithoutItsEndAndSecondWhole) {
  Bytes file = dp::Path({dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  EFI_DEVICE_PATH_PROTOCOL *joined = DpConcat(P(pciA_), P(file));
  ASSERT_NE(joined, nullptr);
  Bytes expected = Join({Bytes(pciA_.begin(), pciA_.end() - 4), file});
  EXPECT_EQ(Sized(joined, DpSize(joined)), expected);
  PoolRelease(joined);

  EFI_DEVICE_PATH_PROTOCOL *onlySecond = DpConcat(nullptr, P(file));
  EXPECT_EQ(Sized(onlySecond, DpSize(onlySecond)), file);
  EFI_DEVICE_PATH_PROTOCOL *onlyFirst = DpConcat(P(pciA_), nullptr);
  EXPECT_EQ(Sized(onlyFirst, DpSize(onlyFirst)), pciA_);
  EFI_DEVICE_PATH_PROTOCOL *neither = DpConcat(nullptr, nullptr);
  // Two null inputs still give an allocated path, a bare end node, which has to be released like
  // the others.
  EXPECT_EQ(Sized(neither, DpSize(neither)), dp::End());
  PoolRelease(onlySecond);
  PoolRelease(onlyFirst);
  PoolRelease(neither);

  Bytes unterminatedName = Join({RawNode(0x04, 0x04, 8), dp::End()});
  // The name fills its 8-byte node with the characters A and B and leaves no room for a NUL. The
  // join refuses such a node on either side.
  unterminatedName[4] = 'A';
  unterminatedName[6] = 'B';
  EXPECT_EQ(DpConcat(P(pciA_), P(unterminatedName)), nullptr);
  EXPECT_EQ(DpConcat(P(unterminatedName), P(pciA_)), nullptr);

  // A node of type 0 is still a node to the join: nothing of First is lost.
  Bytes typeZero = Join({dp::PciRoot(0), RawNode(0x00, 0x01, 6), dp::End()});
  EFI_DEVICE_PATH_PROTOCOL *kept = DpConcat(P(typeZero), P(file));
  ASSERT_NE(kept, nullptr);
  // The size is worked out by hand because DpSize would stop at the type 0 node and hide what
  // follows it.
  EXPECT_EQ(Sized(kept, typeZero.size() - 4 + file.size()), Join({Bytes(typeZero.begin(), typeZero.end() - 4), file}));
  PoolRelease(kept);
  // This also covers the two refused joins above: they must not leave a partly built path behind.
  EXPECT_EQ(pool_.Live(), 0u);
}

TEST_F(DevicePathServicesTest, AddNodeAppendsOneNodeAndAnEnd) {
  Bytes node = dp::Pci(0x03, 0);
  EFI_DEVICE_PATH_PROTOCOL *added = DpAddNode(P(pciA_), P(node));
  // The old end node is replaced by the new node and a fresh end: 18 + 6 + 4 = 28 bytes.
  Bytes expected = Join({Bytes(pciA_.begin(), pciA_.end() - 4), node, dp::End()});
  EXPECT_EQ(Sized(added, DpSize(added)), expected);
  PoolRelease(added);

  EFI_DEVICE_PATH_PROTOCOL *nodeOnly = DpAddNode(nullptr, P(node));
  EXPECT_EQ(Sized(nodeOnly, DpSize(nodeOnly)), Join({node, dp::End()}));
  EFI_DEVICE_PATH_PROTOCOL *pathOnly = DpAddNode(P(pciA_), nullptr);
  EXPECT_EQ(Sized(pathOnly, DpSize(pathOnly)), pciA_);
  EFI_DEVICE_PATH_PROTOCOL *endOnly = DpAddNode(nullptr, nullptr);
  EXPECT_EQ(Sized(endOnly, DpSize(endOnly)), dp::End());
  PoolRelease(nodeOnly);
  PoolRelease(pathOnly);
  PoolRelease(endOnly);
  EXPECT_EQ(pool_.Live(), 0u);
}

TEST_F(DevicePathServicesTest, InstancesAddedAreWalkedBackInOrder) {
  EFI_DEVICE_PATH_PROTOCOL *multi = DpAddInstance(P(pciA_), P(pciB_));
  ASSERT_NE(multi, nullptr);
  // The end node of the first path turns into an end-instance node, and the second path keeps its
  // own end.
  Bytes expected = Join({Bytes(pciA_.begin(), pciA_.end() - 4), kEndInstance, pciB_});
  ASSERT_EQ(Sized(multi, DpSize(multi)), expected);

  // The walk moves the cursor, so multi keeps the start of the allocation for the release below.
  EFI_DEVICE_PATH_PROTOCOL *cursor = multi;
  UINTN size = 0;
  EFI_DEVICE_PATH_PROTOCOL *first = DpNextInstance(&cursor, &size);
  // The returned instance is a separate pool copy closed by an end-entire node, and size includes
  // that node: 22 here, 28 for the second.
  EXPECT_EQ(Sized(first, size), pciA_);
  ASSERT_NE(cursor, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *second = DpNextInstance(&cursor, &size);
  EXPECT_EQ(Sized(second, size), pciB_);
  // A null cursor marks the end of the walk; calling again with it gives null and size 0.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(DpNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  PoolRelease(first);
  PoolRelease(second);
  PoolRelease(multi);
  EXPECT_EQ(pool_.Live(), 0u);
}

TEST_F(DevicePathServicesTest, AddInstanceEdgeCases) {
  // With nothing to add the answer is null, not a copy of the first path, so the caller still has
  // to keep its own pointer.
  EXPECT_EQ(DpAddInstance(P(pciA_), nullptr), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *copy = DpAddInstance(nullptr, P(pciB_));
  EXPECT_EQ(Sized(copy, DpSize(copy)), pciB_);
  PoolRelease(copy);

  // The accumulating form: First is consumed, except when there is nothing to add.
  EFI_DEVICE_PATH_PROTOCOL *acc = DpAddInstanceFree(nullptr, P(pciA_));
  EXPECT_EQ(DpAddInstanceFree(acc, nullptr), acc);
  acc = DpAddInstanceFree(acc, P(pciB_));
  // An end-instance node is as long as the end node it replaces, so the sizes simply add up: 22 +
  // 28 = 50.
  EXPECT_EQ(DpSize(acc), pciA_.size() + pciB_.size());
  PoolRelease(acc);
  EXPECT_EQ(pool_.Live(), 0u);
}

TEST_F(DevicePathServicesTest, NextInstanceRefusesAMalformedPath) {
  Bytes shortNode = Join({dp::PciRoot(0), RawNode(0x01, 0x01, 2), dp::End()});
  EFI_DEVICE_PATH_PROTOCOL *cursor = P(shortNode);
  // Starts at a value the call could not leave by chance, so the 0 below proves that size is
  // written on failure too.
  UINTN size = 99;
  EXPECT_EQ(DpNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DpNextInstance(nullptr, &size), nullptr);
}

TEST_F(DevicePathServicesTest, LastNodeIsTheOneBeforeTheFirstEnd) {
  Bytes end = dp::End();
  EXPECT_EQ(DpLastNode(nullptr), nullptr);
  EXPECT_EQ(DpLastNode(P(end)), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(P(pciB_));
  ASSERT_NE(last, nullptr);
  // The last node is a 6-byte PCI node before the 4-byte end, so it starts at 28 - 10 = 18.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(last) - pciB_.data(), static_cast<ptrdiff_t>(pciB_.size() - 4 - 6));
  Bytes twoInstances = Join({Bytes(pciA_.begin(), pciA_.end() - 4), kEndInstance, pciB_});
  last = DpLastNode(P(twoInstances));
  // An end-instance node stops the search as well, so the answer is the last node of the first
  // instance, at 22 - 10 = 12.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(last) - twoInstances.data(), static_cast<ptrdiff_t>(pciA_.size() - 4 - 6));
}

TEST_F(DevicePathServicesTest, ForFileBuildsAFileNodeWithItsNul) {
  EFI_DEVICE_PATH_PROTOCOL *path = DpForFile(nullptr, u"\\a.efi");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(Sized(path, DpSize(path)), dp::Path({dp::FilePath(u"\\a.efi")}));
  // The name has 6 characters plus its NUL, so the node is 4 + 2 * 7 = 18 bytes long.
  EXPECT_EQ(DevicePathNodeLength(path), 4u + 2u * 7u);
  EXPECT_TRUE(DpIsWellFormed(path));
  PoolRelease(path);
}

TEST_F(DevicePathServicesTest, AllocationFailureGivesNull) {
  // Fails just the next allocation, so it is armed again before each helper.
  pool_.FailNext(1);
  EXPECT_EQ(DpClone(P(pciA_)), nullptr);
  pool_.FailNext(1);
  EXPECT_EQ(DpConcat(P(pciA_), P(pciB_)), nullptr);
  pool_.FailNext(1);
  EXPECT_EQ(DpForFile(nullptr, u"x"), nullptr);
  EXPECT_EQ(pool_.Live(), 0u);
}

// The two checks accept different paths, so each row states both answers. DpValidate rejects
// unknown types and oversized paths; DpIsWellFormed rejects names without a NUL and end nodes of
// the wrong length.
struct CheckCase {
  const char *name;
  Bytes path;
  bool validates;   // DpValidate
  bool wellFormed;  // DpIsWellFormed
};

Bytes LongVendor(uint16_t length) {
  Bytes n = RawNode(0x01, 0x04, length);
  return n;
}

Bytes FileNodeWithLastChar(char16_t last) {
  Bytes n = RawNode(0x04, 0x04, 4 + 4);
  n[4] = 'A';
  n[6] = static_cast<uint8_t>(last);
  return n;
}

// The size rows sit on both sides of the limit, end node included: 0x8000 + 0x8000 + 4 = 0x10004
// is refused by DpValidate, while 0x8000 + 0x7FFC + 4 = 0x10000 is still accepted.
std::vector<CheckCase> CheckCases() {
  Bytes endLong = RawNode(0x7F, 0xFF, 8);
  return {
      {"plain", dp::Path({dp::PciRoot(0), dp::Pci(1, 0)}), true, true},
      {"end only", dp::End(), true, true},
      {"end instance inside", Join({dp::PciRoot(0), Bytes{0x7F, 0x01, 0x04, 0x00}, dp::PciRoot(1), dp::End()}), true,
       true},
      {"file name with NUL", dp::Path({dp::FilePath(u"\\x.efi")}), true, true},
      {"file name without NUL", Join({FileNodeWithLastChar(u'B'), dp::End()}), true, false},
      {"unknown type 0x06", Join({RawNode(0x06, 0x01, 4), dp::End()}), false, true},
      {"node shorter than its header", Join({dp::PciRoot(0), RawNode(0x01, 0x01, 3), dp::End()}), false, false},
      {"nodes over 0x10000 bytes", Join({LongVendor(0x8000), LongVendor(0x8000), dp::End()}), false, true},
      {"exactly 0x10000 bytes", Join({LongVendor(0x8000), LongVendor(0x7FFC), dp::End()}), true, true},
      {"end node of length 8", Join({dp::PciRoot(0), endLong}), true, false},
  };
}

TEST_F(DevicePathServicesTest, ValidateAndWellFormedChecks) {
  for (CheckCase &c : CheckCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DpValidate(P(c.path)) == EFI_SUCCESS, c.validates);
    EXPECT_EQ(DpIsWellFormed(P(c.path)) == TRUE, c.wellFormed);
  }
  EXPECT_EQ(DpValidate(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(DpIsWellFormed(nullptr));
}

TEST_F(DevicePathServicesTest, EqualComparesSizeAndBytes) {
  Bytes copy = pciA_;
  EXPECT_TRUE(DpEqual(P(pciA_), P(copy)));
  // Changes one bit inside the root node, so the sizes still match and only the byte comparison
  // can tell the paths apart.
  copy[5] ^= 1;
  EXPECT_FALSE(DpEqual(P(pciA_), P(copy)));
  EXPECT_FALSE(DpEqual(P(pciA_), P(pciB_)));
}

}  // namespace
