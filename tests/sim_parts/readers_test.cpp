// The host's own readers of what the drivers write: EFI_LOAD_OPTION data
// and the image execution information table, each built here byte by byte
// from the UEFI layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/readers/image_execution_info.h"
#include "sim/readers/load_option.h"
#include "uefi/protocol/image_execution_info.h"

namespace sim_parts_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, the little-endian order of UEFI structures: 0x0016 goes in as 16 00.
void Put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The shift grows by 8 bits each round, so the low byte leads here too: 76 goes in as 4C 00 00 00.
void Put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each UTF-16 unit takes two bytes. With terminate false the closing zero unit is left out, which
// the unterminated description case needs.
void PutName(Bytes &b, const std::u16string &s, bool terminate = true) {
  for (char16_t c : s) Put16(b, c);
  if (terminate) Put16(b, 0);
}
// A PciRoot(0)/Pci(0x17,0) path, end node included (22 bytes).
Bytes SamplePath() {
  // Three nodes of 12, 6 and 4 bytes, each starting with type, subtype and a two-byte length.
  // Tests below patch fixed places: offset 2 is the low byte of the first node's length, and the
  // third byte from the end is the end node's subtype.
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
          0x00, 0x01, 0x01, 0x06, 0x00, 0x00, 0x17, 0x7F, 0xFF, 0x04, 0x00};
}

// Optional data has no length field of its own: it is whatever follows the path list. listLength
// replaces the true size of paths, so a case can make the stated length disagree with the bytes
// that follow.
Bytes LoadOption(uint32_t attributes, const std::u16string &description, const Bytes &paths, const Bytes &optional,
                 std::optional<uint16_t> listLength = std::nullopt) {
  Bytes b;
  Put32(b, attributes);
  Put16(b, listLength.value_or(static_cast<uint16_t>(paths.size())));
  PutName(b, description);
  b.insert(b.end(), paths.begin(), paths.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

TEST(LoadOptionReader, ReadsEveryFieldOfAWellFormedOption) {
  const Bytes path = SamplePath();
  const Bytes optional = {0xAA, 0xBB, 0xCC};
  auto read = sim::readers::ReadLoadOption(LoadOption(0x1, u"Disk", path, optional));
  ASSERT_TRUE(read.option) << read.problem;
  EXPECT_EQ(read.option->attributes, 1u);
  EXPECT_EQ(read.option->description, u"Disk");
  EXPECT_EQ(read.option->filePathList, path);
  EXPECT_EQ(read.option->optionalData, optional);

  // Two paths in the list, the second one after the first's end node.
  Bytes two = path;
  two.insert(two.end(), path.begin(), path.end());
  // The list length is 44 here, two paths of 22 bytes. A reader that stopped at the first end node
  // would return 22 and hand the second path over as optional data. The empty description is still
  // written as its two-byte terminator.
  read = sim::readers::ReadLoadOption(LoadOption(0x9, u"", two, {}));
  ASSERT_TRUE(read.option) << read.problem;
  EXPECT_EQ(read.option->filePathList.size(), two.size());
  EXPECT_TRUE(read.option->optionalData.empty());
}

TEST(LoadOptionReader, RefusesMalformedOptionsAndSaysWhy) {
  const Bytes path = SamplePath();
  // The last 4 bytes are the end node, so 18 bytes of whole, well-formed nodes remain.
  Bytes noEnd(path.begin(), path.end() - 4);
  Bytes shortNode = path;
  shortNode[2] = 2;  // a node shorter than its header
  Bytes unknownEnd = path;
  unknownEnd[path.size() - 3] = 0x02;
  // Built by hand because LoadOption() always terminates the description.
  Bytes unterminated;
  Put32(unterminated, 1);
  Put16(unterminated, 4);
  PutName(unterminated, u"No end", false);
  // The two length cases work on the 22-byte path. A length of 24 asks for 2 bytes more than the
  // data holds. A length of 20 covers the 18 bytes of the first two nodes and half of the end
  // node, while the option itself has bytes to spare.
  struct Case {
    const char *what;
    Bytes data;
    const char *problem;
  } cases[] = {
      {"too short", {1, 0, 0, 0, 4}, "shorter than its fixed fields"},
      {"empty path list", LoadOption(1, u"X", {}, {}), "file path list shorter than an end node"},
      {"description runs off the end", unterminated, "description without its terminator"},
      {"list longer than the data", LoadOption(1, u"X", path, {}, static_cast<uint16_t>(path.size() + 2)),
       "file path list longer than the data"},
      {"list cuts a node", LoadOption(1, u"X", path, {0, 0}, static_cast<uint16_t>(path.size() - 2)),
       "device path node cut off by the list length"},
      {"node shorter than its header", LoadOption(1, u"X", shortNode, {}), "device path node of a bad length"},
      {"no end node", LoadOption(1, u"X", noEnd, {}), "file path list does not end with an end-entire node"},
      {"unknown end subtype", LoadOption(1, u"X", unknownEnd, {}), "unknown end node subtype"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = sim::readers::ReadLoadOption(c.data);
    EXPECT_FALSE(read.option);
    EXPECT_EQ(read.problem, c.problem);
    // The attributes are read whatever follows them.
    if (c.data.size() >= 4) {
      // Every case starts with attributes 1, even the five-byte one that breaks off inside the
      // list length.
      EXPECT_EQ(read.attributes, 1u);
    }
  }
}

// One record: action, InfoSize, name, path, then the signature bytes.
Bytes Record(uint32_t action, const std::u16string &name, const Bytes &path, const Bytes &signature) {
  // The body is built first because InfoSize, which precedes it, depends on its length.
  Bytes body;
  PutName(body, name);
  body.insert(body.end(), path.begin(), path.end());
  body.insert(body.end(), signature.begin(), signature.end());
  Bytes b;
  Put32(b, action);
  // InfoSize counts the whole record, its own 8 leading bytes included. Name "x" takes 4 bytes and
  // the sample path 22, so without a signature it is 34.
  Put32(b, static_cast<uint32_t>(8 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An 8-byte record count, then the records back to back. Passing count makes the table claim a
// number of records it does not hold.
Bytes Table(std::initializer_list<Bytes> records, std::optional<uint64_t> count = std::nullopt) {
  Bytes b(8, 0);
  const uint64_t n = count.value_or(records.size());
  std::memcpy(b.data(), &n, 8);
  for (const Bytes &r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// An EFI_SIGNATURE_LIST of one SHA-256 entry.
Bytes Sha256List(uint8_t fill) {
  const EFI_GUID sha256 = MakeGuid("C1C41626-504C-4092-ACA9-41F936934328");
  Bytes b(sizeof(sha256));
  std::memcpy(b.data(), &sha256, sizeof(sha256));
  // List size 76: 28 bytes of list header (the 16-byte GUID and three 4-byte sizes) plus one
  // 48-byte entry. The entry is a 16-byte owner and a 32-byte hash, and the header size between
  // the two is 0.
  Put32(b, 28 + 48);
  Put32(b, 0);
  Put32(b, 48);
  b.resize(b.size() + 16, 0x11);  // owner
  b.resize(b.size() + 32, fill);
  return b;
}

TEST(ExecutionTableReader, ReadsEachRecordWithItsSignature) {
  const Bytes table =
      Table({Record(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"loader", SamplePath(), Sha256List(0x5A)),
             Record(EFI_IMAGE_EXECUTION_AUTH_UNTESTED | EFI_IMAGE_EXECUTION_INITIALIZED, u"", SamplePath(), {})});
  // The reader gets a bare pointer and no length, so the count and each InfoSize are all it has to
  // find its way.
  const auto read = sim::readers::ReadExecutionTable(table.data());
  EXPECT_EQ(read.problem, "");
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].name, u"loader");
  EXPECT_EQ(read.records[0].devicePath, SamplePath());
  ASSERT_TRUE(read.records[0].signatureType);
  // The 32 hash bytes alone, without the 16-byte owner in front of them.
  EXPECT_EQ(read.records[0].firstSignatureData, Bytes(32, 0x5A));
  // A record that ends right after its path has no signature, and that is not a problem.
  EXPECT_FALSE(read.records[1].signatureType);
  EXPECT_EQ(sim::readers::ExecutionActionName(read.records[0].action), "AUTH_SIG_FOUND");
  EXPECT_EQ(sim::readers::ExecutionActionName(read.records[1].action), "AUTH_UNTESTED|INITIALIZED");
  EXPECT_TRUE(sim::readers::ReadExecutionTable(nullptr).records.empty());
}

TEST(ExecutionTableReader, StopsAtARecordItCannotTrust) {
  Bytes badPath = SamplePath();
  // The first node's length goes from 12 to 64, while name and path together have 26 bytes.
  badPath[2] = 0x40;  // the node runs past the record
  Bytes tooSmall;
  Put32(tooSmall, 1);
  Put32(tooSmall, 4);
  struct Case {
    const char *what;
    Bytes table;
    // How many records are still returned. The one with the malformed path is kept and reported; a
    // count or InfoSize that is refused adds none.
    size_t records;
    const char *problem;
  } cases[] = {
      {"count beyond reason", Table({}, 1u << 20), 0, "1048576 records claimed"},
      {"InfoSize smaller than its header", Table({tooSmall}), 0, "record 0 has InfoSize 4"},
      {"malformed path", Table({Record(1, u"x", badPath, {})}), 1, "record 0: malformed device path"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = sim::readers::ReadExecutionTable(c.table.data());
    EXPECT_EQ(read.records.size(), c.records);
    EXPECT_EQ(read.problem, c.problem);
  }
}

}  // namespace
}  // namespace sim_parts_test
