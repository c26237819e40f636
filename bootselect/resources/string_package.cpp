// The en-US string package, laid out at compile time from the text table so
// the ids, the block order and every length follow from one place.
#include "bootselect/resources/string_package.h"

namespace bootselect {

namespace {

// In id order, starting at 1.
constexpr const CHAR16 *EnglishTexts[] = {
    u"English",
    u"Built-in EFI Shell",
    u"Removable Drive",
    u"Hard Drive",
    u"CD/DVD Drive",
    u"PCMCIA Device",
    u"USB",
    u"Network Card",
    u"BEV Device",
    u"Unknown Device",
    u"ATAPI",
    u"SCSI",
    u"UEFI: ",
    u"IPv4 ",
    u"IPv6 ",
    u"Partition",
    u"HTTP ",
    u"PXE ",
};
constexpr UINTN TextCount = sizeof(EnglishTexts) / sizeof(EnglishTexts[0]);
// Id n belongs to the text at index n - 1. This check catches a missing or extra text, but not two
// texts that traded places, so the order has to be kept by hand.
static_assert(TextCount == StrPxe);

constexpr char Language[] = "en-US";
constexpr UINTN ListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
// The language tag counts with its terminating NUL: 46 bytes up to the Language field plus 6 for
// "en-US" give 52.
constexpr UINTN StringHeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(Language);
constexpr UINTN EndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);

constexpr UINTN Length(const CHAR16 *text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

constexpr UINTN StringPackageSize() {
  UINTN size = StringHeaderSize + 1;  // the end block
  // Each text costs one block type byte, its characters and a terminator: "USB" takes 1 + (3 + 1)
  // * 2 = 9 bytes.
  for (const CHAR16 *text : EnglishTexts) size += 1 + (Length(text) + 1) * sizeof(CHAR16);
  return size;
}

struct Writer {
  UINT8 *bytes;
  UINTN at;
  constexpr void U8(UINT8 v) {
    // Bytes past the array are dropped but still counted, so a layout that outgrows the size shows
    // up as a wrong total in the assertion below.
    if (at < StringPackageListSize) bytes[at] = v;
    ++at;
  }
  // The low byte goes first, so 0x0102 is stored as 02 01; the wider writers build on this order.
  constexpr void U16(UINT16 v) {
    U8(static_cast<UINT8>(v));
    U8(static_cast<UINT8>(v >> 8));
  }
  constexpr void U24(UINT32 v) {
    U16(static_cast<UINT16>(v));
    U8(static_cast<UINT8>(v >> 16));
  }
  constexpr void U32(UINT32 v) {
    U16(static_cast<UINT16>(v));
    U16(static_cast<UINT16>(v >> 16));
  }
  constexpr void Guid(const EFI_GUID &g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    for (UINT8 b : g.Data4) U8(b);
  }
};

struct BuiltList {
  PackageListImage image;
  UINTN written;
};

constexpr BuiltList BuildPackageList() {
  BuiltList built{};
  PackageListImage &image = built.image;
  Writer w{image.Bytes, 0};
  w.Guid(StringPackageListGuid);
  w.U32(static_cast<UINT32>(StringPackageListSize));
  // String package header.
  w.U24(static_cast<UINT32>(StringPackageSize()));
  w.U8(EFI_HII_PACKAGE_STRINGS);
  w.U32(static_cast<UINT32>(StringHeaderSize));
  w.U32(static_cast<UINT32>(StringHeaderSize));
  for (int i = 0; i < 16; ++i) w.U16(0);  // LanguageWindow
  w.U16(StrLanguageName);
  for (char c : Language) w.U8(static_cast<UINT8>(c));
  for (const CHAR16 *text : EnglishTexts) {
    w.U8(EFI_HII_SIBT_STRING_UCS2);
    // The bound is inclusive so that the terminating zero is written too.
    for (UINTN i = 0; i <= Length(text); ++i) w.U16(static_cast<UINT16>(text[i]));
  }
  w.U8(EFI_HII_SIBT_END);
  // End of the package list.
  w.U24(static_cast<UINT32>(EndPackageSize));
  w.U8(EFI_HII_PACKAGE_END);
  built.written = w.at;
  return built;
}

// The list header, string package and end package add up as 20 + 421 + 4 = 445.
static_assert(ListHeaderSize + StringPackageSize() + EndPackageSize == StringPackageListSize);
static_assert(StringPackageSize() == 421);
static_assert(StringHeaderSize == 52);
static_assert(BuildPackageList().written == StringPackageListSize);

}  // namespace

#if defined(ZYN_FIRMWARE)
// The assembler name must match the symbol that the resource data entry refers to, or the image
// does not link.
constinit const PackageListImage StringPackageList __asm__("ZynStringPackageList") = BuildPackageList().image;
#else
constinit const PackageListImage StringPackageList = BuildPackageList().image;
#endif

}  // namespace bootselect
