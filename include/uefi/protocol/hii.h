// HII database, string and package list protocols (UEFI 2.10, chapters 33
// and 34): only the records and members firmware drivers use are typed; the
// rest are kept as opaque pointers so the layout stays exact.
#pragma once

#include "uefi/tables.h"

// Declares the binary layout of HII package lists and the two protocol tables through which
// drivers register and query them. A package list is a header followed by packages, each stepped
// over by its own length until the end package. NewPackageList turns such a list into a handle,
// and the string calls then use that handle with a string ID and a language. Inside a string
// package, IDs are not stored: a reader derives them by walking the blocks in order.
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = MakeGuid("EF9FC172-A1B2-4693-B327-6D32FC416042");
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = MakeGuid("0FD96974-23AA-4CDC-B9CB-98D17750322A");
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = MakeGuid("587E72D7-CC50-4F79-8209-CA291FC1A10F");
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = MakeGuid("E9CA4775-8657-47FC-97E7-7ED65A084324");
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = MakeGuid("31A6406A-6BDF-4E46-B2A2-EBAA89C40920");
inline constexpr EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID = MakeGuid("6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC");

using EFI_HII_HANDLE = void *;
using EFI_STRING = CHAR16 *;
using EFI_STRING_ID = UINT16;
using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// Left incomplete because it is used through pointers only; code including this header cannot read
// its fields or take its size.
struct EFI_FONT_INFO;

// Package lists and packages are byte streams: the headers below sit at any
// alignment and carry their own lengths, which a reader checks before use.
#pragma pack(push, 1)
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // Covers this header and all packages up to and including the end package, so an empty list is
  // 20 + 4 = 24 bytes.
  UINT32 PackageLength;
};
// {0x10, 0x02, 0x00} is 0x210 = 528 bytes to the next package. A length below 4 would not get past
// this header and must stop the walk.
struct EFI_HII_PACKAGE_HEADER {
  UINT8 Length[3];  // 24-bit little-endian length including this header
  UINT8 Type;
};
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Grows with the language code: "en-US" takes 6 bytes with its NUL, so 46 + 6 = 52.
  UINT32 HdrSize;
  // Counted from the start of the package. Use it to find the first string block, as sizeof
  // includes just one byte of Language.
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // NUL-terminated ASCII RFC 4646 language code
};
// Only the type byte is common; what follows depends on it. A reader starts at ID 1 and advances
// the ID by the number each block uses up.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
// 4 + 4 + 4 + 16 * 2 = 44. Packing lets the struct be laid over a stream at any alignment.
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

using EFI_HII_PACKAGE_LIST_PROTOCOL = EFI_HII_PACKAGE_LIST_HEADER;

// A filter for ListPackageLists, not the type of a stored package.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Closes each package list.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;

// String block types.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
// STRING blocks use one ID; STRINGS blocks carry a count and use that many.
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
// Repeats an earlier string under a new ID, so it still uses one.
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
// Leaves IDs unused: at ID 5, a count of 3 moves on to 8. The suffix is the width of the count in
// bytes, and the values run opposite to it.
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
// The suffix gives the width of the length field, which lets a reader skip extensions it does not
// know.
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;

struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI *NewPackageList)(const EFI_HII_DATABASE_PROTOCOL *This,
                                     const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                     EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI *UpdatePackageList)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                        const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  // HandleBufferLength is in bytes, not handles: capacity in, size used or needed out. Divide by
  // sizeof(EFI_HII_HANDLE) for the count.
  EFI_STATUS(EFIAPI *ListPackageLists)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                       const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *ExportPackageLists)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                         UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  // The five untyped members each hold one 8-byte slot, which keeps GetPackageListHandle at 10 * 8
  // = 80. Giving one a signature is fine; removing one is not.
  void *RegisterPackageNotify;
  void *UnregisterPackageNotify;
  void *FindKeyboardLayouts;
  void *GetKeyboardLayout;
  void *SetKeyboardLayout;
  EFI_STATUS(EFIAPI *GetPackageListHandle)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                           EFI_HANDLE *DriverHandle);
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);

struct EFI_HII_STRING_PROTOCOL {
  // StringId is an output: the new ID is assigned by the database.
  EFI_STATUS(EFIAPI *NewString)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                                const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  // Language comes before PackageList here, the reverse of SetString. StringSize is in bytes with
  // the NUL; a call with too little room returns the size to allocate.
  EFI_STATUS(EFIAPI *GetString)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                                EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS(EFIAPI *SetString)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  // Returns a single string of codes separated by semicolons, with LanguagesSize as capacity in
  // and size out.
  EFI_STATUS(EFIAPI *GetLanguages)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                   UINTN *LanguagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                            const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                            UINTN *SecondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
