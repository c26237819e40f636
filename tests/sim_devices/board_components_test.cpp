// The board's SMBIOS driver, platform control driver, extended CMOS bank
// and debug route byte, as a caller meets them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hw/host/registry.h"
#include "hw/hw.h"
#include "sim/components/platform_control.h"
#include "sim/components/smbios_protocol.h"
#include "sim/devices/debug_scratch.h"
#include "sim/devices/extended_cmos.h"
#include "sim/platform.h"

namespace {

using sim::components::SmbiosBiosInformation;
using sim::components::SmbiosProtocolModel;
using sim::components::SmbiosSystemInformation;

// Exercises board models through the interfaces a caller uses: SMBIOS protocol calls, a platform
// control protocol, I/O ports and a memory-mapped byte. The fixture seeds the SMBIOS model with a
// system record and then a BIOS record, which get handles 0 and 1; the tests rely on those
// numbers. p_ is declared before smbios_ because the model is constructed from it. Misuse counts
// on the platform separate wrong use of an interface from ordinary error returns.
class SmbiosModelTest : public ::testing::Test {
 public:
  EFI_SMBIOS_PROTOCOL *Smbios() { return smbios_.Interface(); }
  // Collects handle and type pairs in the order GetNext yields them. The reserved handle asks for
  // the first record, and each call updates it in place to continue from there. A null type
  // matches all records. Any error ends the walk, not only the end of the table.
  std::vector<std::pair<EFI_SMBIOS_HANDLE, EFI_SMBIOS_TYPE>> Walk(const EFI_SMBIOS_TYPE *type = nullptr) {
    std::vector<std::pair<EFI_SMBIOS_HANDLE, EFI_SMBIOS_TYPE>> out;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *record = nullptr;
    while (!EFI_ERROR(Smbios()->GetNext(Smbios(), &handle, const_cast<EFI_SMBIOS_TYPE *>(type), &record, nullptr)))
      out.push_back({handle, record->Type});
    return out;
  }

  sim::Platform p_;
  SmbiosProtocolModel smbios_{p_, {SmbiosSystemInformation("Maker", "Board"), SmbiosBiosInformation("V", "1", "D")}};
};

TEST_F(SmbiosModelTest, GetNextWalksInHandleOrderAndFiltersByType) {
  using Walked = std::vector<std::pair<EFI_SMBIOS_HANDLE, EFI_SMBIOS_TYPE>>;
  // Pairs are handle, then type: the system record (type 1) has handle 0 and the BIOS record (type
  // 0) has handle 1.
  EXPECT_EQ(Walk(), (Walked{{0, 1}, {1, 0}}));
  const EFI_SMBIOS_TYPE bios = EFI_SMBIOS_TYPE_BIOS_INFORMATION;
  EXPECT_EQ(Walk(&bios), (Walked{{1, 0}}));
  // The record GetNext hands out is the SMBIOS structure: formatted area,
  // then the strings, then a second NUL.
  EFI_SMBIOS_HANDLE handle = 0;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  // GetNext returns the record after the given handle, so passing 0 yields the BIOS record.
  ASSERT_EQ(Smbios()->GetNext(Smbios(), &handle, nullptr, &record, nullptr), EFI_SUCCESS);
  // Fatal on a mismatch, because the length is used next to find the strings.
  ASSERT_EQ(record->Length, 0x18);
  const char *strings = reinterpret_cast<const char *>(record) + record->Length;
  // An octal escape takes at most three digits, so \0001 is a NUL followed by the character 1. The
  // seven bytes are three strings with their NULs and the closing NUL.
  EXPECT_EQ(std::memcmp(strings, "V\0001\000D\000\000", 7), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(record)[5], 2) << "the version field names string 2";
  handle = 0x1234;
  EXPECT_EQ(Smbios()->GetNext(Smbios(), &handle, nullptr, &record, nullptr), EFI_NOT_FOUND) << "unknown handle";
}

TEST_F(SmbiosModelTest, UpdateStringAnswersAsTheProtocolSays) {
  struct Case {
    const char *name;
    EFI_SMBIOS_HANDLE handle;
    UINTN number;
    std::string text;
    EFI_STATUS status;
  };
  // String numbers start at 1 and the BIOS record has three, so both 0 and 4 are not found.
  const Case cases[] = {
      {"the version", 1, 2, "2.0", EFI_SUCCESS},
      {"unknown handle", 7, 2, "x", EFI_INVALID_PARAMETER},
      {"string 0", 1, 0, "x", EFI_NOT_FOUND},
      {"past the last string", 1, 4, "x", EFI_NOT_FOUND},
      {"64 characters fit", 1, 3, std::string(64, 'd'), EFI_SUCCESS},
      {"65 do not", 1, 3, std::string(65, 'e'), EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_SMBIOS_HANDLE handle = c.handle;
    UINTN number = c.number;
    // A modifiable copy, since the protocol takes a non-const string pointer.
    std::string text = c.text;
    EXPECT_EQ(Smbios()->UpdateString(Smbios(), &handle, &number, text.data()), c.status);
  }
  EXPECT_EQ(smbios_.String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), "2.0");
  // The refused 65-character text left the earlier 64 characters in place.
  EXPECT_EQ(smbios_.String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 3), std::string(64, 'd'));
  EFI_SMBIOS_HANDLE handle = 1;
  UINTN number = 1;
  // A null string is an ordinary error and adds no misuse, as the next check confirms.
  EXPECT_EQ(Smbios()->UpdateString(Smbios(), &handle, &number, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(p_.Misuses().empty());
  // A null interface pointer still succeeds, but is recorded as a misuse.
  EXPECT_EQ(Smbios()->UpdateString(nullptr, &handle, &number, const_cast<char *>("x")), EFI_SUCCESS);
  EXPECT_EQ(p_.Misuses().size(), 1u) << "a call without the interface pointer";
}

TEST_F(SmbiosModelTest, AddedRecordsKeepTheirStringsAndTheTableStartsAfreshEachBoot) {
  // Type 3, length 5, a two-byte handle, then string number 1; the text and two NULs follow the
  // formatted area.
  std::vector<uint8_t> record = {3, 5, 0, 0, 1, 'C', 'a', 's', 'e', 0, 0};  // type 3, one string
  // The reserved value asks the model to choose a handle. With 0 and 1 in use, it gives 2.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Smbios()->Add(Smbios(), nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())),
            EFI_SUCCESS);
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(smbios_.String(3, 1), "Case");
  // A specific handle that is already in use is refused, not replaced.
  EFI_SMBIOS_HANDLE taken = 1;
  EXPECT_EQ(Smbios()->Add(Smbios(), nullptr, &taken, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Smbios()->Remove(Smbios(), 0), EFI_SUCCESS);
  EXPECT_EQ(Smbios()->Remove(Smbios(), 0), EFI_INVALID_PARAMETER);
  EFI_SMBIOS_HANDLE bios = 1;
  UINTN number = 2;
  Smbios()->UpdateString(Smbios(), &bios, &number, const_cast<char *>("changed"));
  // The reboot undoes all three changes: the added record disappears, the removed system record
  // returns, and the version is "1" again.
  p_.Reboot();
  EXPECT_EQ(smbios_.String(3, 1), std::nullopt);
  EXPECT_EQ(smbios_.String(EFI_SMBIOS_TYPE_SYSTEM_INFORMATION, 1), "Maker");
  EXPECT_EQ(smbios_.String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2), "1");
}

TEST(PlatformControlModel, RecordsTheFourteenthMemberAndRefusesTheOthers) {
  sim::Platform p;
  sim::components::PlatformControl control(p);
  control.SetResult(EFI_DEVICE_ERROR);
  PlatformControlProtocol *protocol = control.Interface();
  // An error chosen with SetResult is handed back, and the call is still recorded with its
  // arguments and TPL.
  EXPECT_EQ(protocol->Control(1, 1, 0), EFI_DEVICE_ERROR);
  ASSERT_EQ(control.Calls().size(), 1u);
  EXPECT_EQ(control.Calls()[0].arguments, (std::array<UINTN, 3>{1, 1, 0}));
  EXPECT_EQ(control.Calls()[0].tpl, TPL_APPLICATION);
  // Index 12 is the thirteenth member. The entry is cast to a function type before the call, and
  // calling it counts as a misuse.
  auto *other = reinterpret_cast<EFI_STATUS(EFIAPI *)()>(protocol->Members[12]);
  EXPECT_EQ(other(), EFI_UNSUPPORTED);
  EXPECT_EQ(p.Misuses().size(), 1u);
}

TEST(BoardBytes, CmosBankIsIndexedThroughPort72AndOutlivesAReset) {
  sim::Platform p;
  sim::ExtendedCmos cmos;
  hw::IoWrite8(0x72, 0x83);  // bit 7 is not decoded: byte 3
  hw::IoWrite8(0x73, 1);
  EXPECT_EQ(cmos.Byte(3), 1);
  hw::IoWrite8(0x72, 3);
  EXPECT_EQ(hw::IoRead8(0x72), 3);
  p.Reboot();
  // The index is not written again after the reboot, so this read needs both the selected index 3
  // and the stored byte to survive.
  EXPECT_EQ(hw::IoRead8(0x73), 1);
  // Only the read through port 0x73 counts; reading the index port or calling Byte does not.
  EXPECT_EQ(cmos.Reads(), 1u);
}

TEST(BoardBytes, ScratchByteReadsItsValueAndAWriteIsAMisuse) {
  sim::Platform p;
  sim::DebugScratch scratch(0x07);
  EXPECT_EQ(hw::MmioRead8(0xFE1000E8), 0x07);
  hw::MmioWrite8(0xFE1000E8, 0);
  // The write is reported but dropped, so the value stays.
  EXPECT_EQ(scratch.Value(), 0x07);
  EXPECT_EQ(p.Misuses().size(), 1u);
  // The model claims this address, so neither access may show up as unclaimed.
  EXPECT_TRUE(hw::host::Registry::Instance().Unclaimed().empty());
}

}  // namespace
