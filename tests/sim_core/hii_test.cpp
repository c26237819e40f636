// HII package lists published with an image and read through the database
// and string protocols.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "uefi/protocol/hii.h"

namespace {

constexpr EFI_GUID kListGuid = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");

// Low byte first, the order HII packages use: 0x1234 becomes 34 12.
void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The terminating NUL is written too, so a string of n units takes 2n + 2 bytes.
void PutUcs2(std::vector<uint8_t> &b, std::u16string_view s) {
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// A package list with one string package of UCS-2 blocks, then an end package.
std::vector<uint8_t> PackageList(const char *language, const std::vector<std::u16string> &strings,
                                 std::vector<uint8_t> extraBlocks = {}) {
  std::vector<uint8_t> pkg(4);  // package header, length patched below
  pkg[3] = EFI_HII_PACKAGE_STRINGS;
  // The fixed part is 4 bytes of package header, two 4-byte offsets, the 32-byte window and the
  // 2-byte name id, 46 in all. The language follows with its NUL, so "en-US" gives 52.
  size_t hdrSize = 46 + std::strlen(language) + 1;
  // The same value goes in twice, as header size and as offset of the string blocks, because the
  // blocks start right behind the header.
  Put32(pkg, static_cast<uint32_t>(hdrSize));
  Put32(pkg, static_cast<uint32_t>(hdrSize));
  pkg.resize(pkg.size() + 32, 0);  // language window
  Put16(pkg, 1);                   // language name string id
  for (const char *c = language; *c; ++c) pkg.push_back(uint8_t(*c));
  pkg.push_back(0);
  for (auto &s : strings) {
    pkg.push_back(EFI_HII_SIBT_STRING_UCS2);
    PutUcs2(pkg, s);
  }
  pkg.insert(pkg.end(), extraBlocks.begin(), extraBlocks.end());
  pkg.push_back(EFI_HII_SIBT_END);
  // The length is a 24-bit field that counts the header as well, so it can be filled in only once
  // the end block is in place. Byte 3 already holds the package type and must stay untouched.
  pkg[0] = uint8_t(pkg.size());
  pkg[1] = uint8_t(pkg.size() >> 8);
  pkg[2] = uint8_t(pkg.size() >> 16);

  std::vector<uint8_t> list(sizeof(EFI_GUID));
  std::memcpy(list.data(), &kListGuid, sizeof kListGuid);
  // Holds the place of the total length at offset 16, right behind the GUID. It is patched once
  // both packages are appended.
  Put32(list, 0);
  list.insert(list.end(), pkg.begin(), pkg.end());
  // An end package is a bare header, so its length is 4.
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  uint32_t total = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &total, 4);
  return list;
}

// The entry point's fixed signature has no room for a result, so the handle travels through this
// global. The test clears it before the boot, so a stale handle cannot pass for a new one.
EFI_HII_HANDLE g_registered = nullptr;

// Takes the package list from the protocol on its own image handle and passes it to the database.
// Any error is returned and so becomes the result of StartDriver.
EFI_STATUS EFIAPI RegisterOwnPackages(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  void *list = nullptr;
  EFI_STATUS s = st->BootServices->OpenProtocol(image, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list, image, nullptr,
                                                EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  void *db = nullptr;
  s = st->BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &db);
  if (EFI_ERROR(s)) return s;
  auto *hiiDb = static_cast<EFI_HII_DATABASE_PROTOCOL *>(db);
  return hiiDb->NewPackageList(hiiDb, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list), nullptr, &g_registered);
}

class HiiTest : public ::testing::Test {
 protected:
  EFI_HII_STRING_PROTOCOL *Strings() {
    void *iface = nullptr;
    EXPECT_EQ(p.BootServices()->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
    return static_cast<EFI_HII_STRING_PROTOCOL *>(iface);
  }
  sim::Platform p;
};

TEST_F(HiiTest, ADriverRegistersThePackagesItsImageCarriesAndReadsItsStringsBack) {
  // Ids count from 1 in list order, so "UEFI: " is string 3.
  auto list = PackageList("en-US", {u"English", u"Built-in EFI Shell", u"UEFI: "});
  g_registered = nullptr;
  // An ASSERT inside the lambda leaves only the lambda, so the outcome is checked again after the
  // boot.
  sim::BootEnd end =
      p.RunBoot([&] { ASSERT_EQ(p.StartDriver(RegisterOwnPackages, u"withstrings", 11, nullptr, list), EFI_SUCCESS); });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned);
  ASSERT_NE(g_registered, nullptr);
  auto *hs = Strings();

  UINTN size = 0;
  // A null buffer of size 0 asks for the length: five characters and the NUL make 6. The next call
  // relies on size keeping that value.
  ASSERT_EQ(hs->GetLanguages(hs, g_registered, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  char langs[16] = {};
  ASSERT_EQ(hs->GetLanguages(hs, g_registered, langs, &size), EFI_SUCCESS);
  EXPECT_STREQ(langs, "en-US");

  CHAR16 text[32];
  // Four bytes are too few. The failing call raises size to (6 + 1) * 2 = 14, which is just enough
  // for the retry.
  size = 4;
  EXPECT_EQ(hs->GetString(hs, "en-US", g_registered, 3, text, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 14u) << "\"UEFI: \" with its blank and the NUL";
  ASSERT_EQ(hs->GetString(hs, "en-US", g_registered, 3, text, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"UEFI: ");
  size = sizeof text;
  EXPECT_EQ(hs->GetString(hs, "fr-FR", g_registered, 3, text, &size, nullptr), EFI_INVALID_LANGUAGE);
  // The missing id outweighs the unknown language: id 3 exists in English and gives an invalid
  // language, id 9 exists nowhere and is not found.
  EXPECT_EQ(hs->GetString(hs, "fr-FR", g_registered, 9, text, &size, nullptr), EFI_NOT_FOUND) << "in no language";
  EXPECT_EQ(hs->GetString(hs, "en-US", g_registered, 9, text, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(hs->GetString(hs, "en-US", &size, 1, text, &size, nullptr), EFI_NOT_FOUND) << "not a package list";
}

TEST_F(HiiTest, SkipAndDuplicateBlocksNumberTheStringsAndBrokenPackagesAreRefused) {
  // "One" takes id 1, the skip passes over 2 and 3, and the duplicate block names id 1 in two
  // bytes, low byte first, so its copy becomes id 4.
  std::vector<uint8_t> extra = {EFI_HII_SIBT_SKIP1, 2, EFI_HII_SIBT_DUPLICATE, 1, 0};
  auto list = PackageList("en-US", {u"One"}, extra);
  void *iface = nullptr;
  ASSERT_EQ(p.BootServices()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  auto *db = static_cast<EFI_HII_DATABASE_PROTOCOL *>(iface);
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &h),
            EFI_SUCCESS);
  // Looks at the parsed list inside the platform, where gaps in the numbering show directly.
  auto *strings = p.Hii().Find(h);
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->stringPackages.size(), 1u);
  auto &ids = strings->stringPackages[0].strings;
  EXPECT_EQ(ids.count(2), 0u);
  ASSERT_EQ(ids.count(4), 1u) << "one string, two skipped, then the duplicate";
  EXPECT_EQ(ids.at(4), u"One");
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &h),
            EFI_INVALID_PARAMETER)
      << "a package list GUID registered twice";

  // A string whose terminator lies beyond the package: no over-read, refused.
  auto broken = PackageList("en-US", {u"Truncated"});
  // A GUID of its own is needed here. With the first one the list would already be refused as
  // registered twice, and the cut would prove nothing.
  constexpr EFI_GUID kOther = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1D00");
  std::memcpy(broken.data(), &kOther, sizeof kOther);
  // The package starts at offset 20, behind the GUID and the list length. It is 52 + 1 + 20 + 1 =
  // 74 bytes long, so two length bytes suffice. Cut to 64, it ends inside the text, which runs
  // from 53 to 73.
  size_t pkgLen = broken[20] | (broken[21] << 8);
  pkgLen -= 10;  // cut the package inside the string, keep the list length honest
  broken[20] = uint8_t(pkgLen);
  broken[21] = uint8_t(pkgLen >> 8);
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(broken.data()), nullptr, &h),
            EFI_INVALID_PARAMETER);
  // Two lists were refused in this test, but just one misuse is expected on record.
  EXPECT_EQ(p.Misuses().size(), 1u);
}

}  // namespace
