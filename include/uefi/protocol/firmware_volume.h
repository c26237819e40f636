// Firmware volumes (PI specification volume 3): the volume and FFS file and
// section formats, EFI_FIRMWARE_VOLUME2_PROTOCOL and
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (also published under the FVB name).
//
// Volume contents are outside input: check every Size field against the
// space left in the volume, file or section before following it.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// ---------------------------------------------------------------------------
// Scalar types.

using EFI_FV_FILETYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_SECTION_TYPE = UINT8;
using EFI_FV_ATTRIBUTES = UINT64;     // FV2 protocol attributes
using EFI_FVB_ATTRIBUTES_2 = UINT32;  // volume header and FVB attributes
using EFI_FFS_FILE_ATTRIBUTES = UINT8;
using EFI_FFS_FILE_STATE = UINT8;
using EFI_FV_WRITE_POLICY = UINT32;

// File types.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
// Stored types start at 1. The 0 above is the wildcard a GetNextFile caller passes to accept every
// type.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
// The MIN and MAX pairs bound inclusive ranges, so an OEM type satisfies 0xC0 <= type <= 0xDF.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MIN = 0xC0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MAX = 0xDF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MIN = 0xE0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MAX = 0xEF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MIN = 0xF0;
// Shares 0xF0 with EFI_FV_FILETYPE_FFS_MIN, so a switch cannot name both as cases. Pad files only
// fill space, and a file walk steps over them by size like over other files.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MAX = 0xFF;

// Section types.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
// Types 0x01 to 0x03 wrap other sections, so a search has to look inside them as well as along the
// file.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
// From 0x10 on the sections are leaves holding the payload itself.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
// The values jump from 0x19 to 0x1B, so a table indexed by section type must allow for the gap.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// EFI_FV_FILE_ATTRIBUTES (FV2 protocol view of a file).
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
// The flags start at bit 8, clear of the five-bit alignment exponent above. For example, 0x10C is
// a fixed file with 2^12 = 4096-byte alignment.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// EFI_FV_ATTRIBUTES (FV2 GetVolumeAttributes).
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_DISABLE_CAP = 0x0000000000000001ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_ENABLE_CAP = 0x0000000000000002ull;
// CAP bits say which settings the volume can change; STATUS bits say what is in force now. A
// readable volume therefore shows this bit, whatever its CAP bits are.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_STATUS = 0x0000000000000004ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_DISABLE_CAP = 0x0000000000000008ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_ENABLE_CAP = 0x0000000000000010ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_STATUS = 0x0000000000000020ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_CAP = 0x0000000000000040ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_STATUS = 0x0000000000000080ull;
// Bit 8 has no counterpart in the EFI_FVB2 set, which uses bits 9 to 11 for flags missing here.
// Although bits 0 to 7 and 12 to 20 agree, the two attribute words are not interchangeable.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_POLICY_RELIABLE = 0x0000000000000100ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_CAP = 0x0000000000001000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_STATUS = 0x0000000000002000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_CAP = 0x0000000000004000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_STATUS = 0x0000000000008000ull;
// The field holds the exponent of a power of two: 0x000C0000 >> 16 = 12 gives 2^12 = 4096 bytes.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_ALIGNMENT = 0x00000000001F0000ull;

// EFI_FVB_ATTRIBUTES_2 (volume header Attributes, FVB GetAttributes).
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
// Written bits stay put until the block is erased, so such a volume cannot be updated in place at
// will.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// Tells what erased flash reads as: 0xFF bytes when set, 0x00 when clear. It must be known before
// a file's State is decoded: with the bit set, a stored 0xF8 stands for ~0xF8 = 0x07.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
// An exponent already shifted into place: 3 means 2^3 = 8. Mask with EFI_FVB2_ALIGNMENT and
// compare for equality; a plain bit test would also match 0x00070000, which is 128-byte alignment.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_8 = 0x00030000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_16 = 0x00040000;
// Lies outside EFI_FVB2_ALIGNMENT, so masking out the exponent drops it and it has to be tested
// separately.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

// Authentication status bits returned by ReadFile and ReadSection.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
// Says that a signature is present, not that it was accepted. 0x02 | 0x04 = 0x06 is signed but
// untested, and 0x02 | 0x08 = 0x0A is signed with a failed test, so the other bits must be read
// too.
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;

// Unreliable is 0, so compare policies for equality instead of testing a bit.
// EFI_FV2_WRITE_POLICY_RELIABLE in the volume attributes is the matching report from the volume.
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_UNRELIABLE_WRITE = 0x00000000;
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_RELIABLE_WRITE = 0x00000001;

// ---------------------------------------------------------------------------
// Volume header.

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
// The variant that allows files beyond the 24-bit size limit, so readers of it must handle
// EFI_FFS_FILE_HEADER2.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = MakeGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");

// One run of equal blocks: {16, 0x1000} describes 16 * 4096 = 64 KiB. Block numbers continue from
// run to run, so locating a block means walking the map and adding up the earlier runs.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// The fixed start of a header of variable length. sizeof counts a single block map entry, while a
// real header holds at least one run and the terminator, so use HeaderLength to find its end.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Covers the whole volume, header included, and is the outer bound for every offset and size
  // inside it.
  UINT64 FvLength;
  // Sits at 16 + 16 + 8 = 40. Stored little-endian, the value appears in memory as 5F 46 56 48,
  // which reads "_FVH".
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Includes the block map and its terminator: one run gives 56 + 2 * 8 = 72. Bound it by the
  // space available before summing the checksum over it.
  UINT16 HeaderLength;
  // To fill it in, set it to 0, add up the words over HeaderLength and store the negated low 16
  // bits: a sum of 0x1234 gives 0xEDCC. Any later header change requires recomputing it.
  UINT16 Checksum;  // the header's 16-bit words sum to 0
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // ends with a {0, 0} entry
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  // Counts this header plus the entries behind it, so 20 means no entries. The first file follows
  // at the next 8-byte boundary: offset 0x60 plus size 0x14 is 0x74, rounded up to 0x78.
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  // Includes these 4 bytes. A walk adds it to reach the next entry, so a value below 4 must be
  // rejected or the walk could stall.
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// ---------------------------------------------------------------------------
// FFS files. Files start 8-byte aligned within the volume.

inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
// A three-bit table index, not an exponent: 0x28 >> 3 = 5 selects 4 KiB.
// FFS_ATTRIB_DATA_ALIGNMENT_2 switches to a second range starting at 128 KiB, so both fields have
// to be read together.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
// Decides how IntegrityCheck.File is read: a real checksum when set, FFS_FIXED_CHECKSUM when
// clear.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// State bits, written as 0 -> 1 transitions with erase polarity 0 (inverted
// on a volume whose EFI_FVB2_ERASE_POLARITY is set).
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
// Bits accumulate and are not cleared, so the highest set bit gives the current state.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
// A finished file reads 0x01 | 0x02 | 0x04 = 0x07 after polarity is undone. Without this bit the
// header may be usable for stepping on, but the contents are incomplete.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
// The file still counts as valid here (0x0F), so that an interrupted update leaves the old copy
// usable until the new one is complete.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// IntegrityCheck.File when the file carries no data checksum.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State is left out of the header sum because it changes during the file's life; counting it would
// break the checksum at each transition.
struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;  // makes the 8-bit sum of the header 0 (State and File taken as 0)
  // With FFS_ATTRIB_CHECKSUM, makes the 8-bit sum of the data after the file header 0.
  UINT8 File;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Little-endian: {0x34, 0x12, 0x00} is 0x1234 bytes, of which 0x1234 - 24 are data. The next
  // file starts at the size rounded up to 8, here 0x1238. A small-form size below 24 cannot be
  // valid and must end the walk.
  UINT8 Size[3];  // whole file with this header; 0 with FFS_ATTRIB_LARGE_FILE
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

// The form used with FFS_ATTRIB_LARGE_FILE. Its first 24 bytes match EFI_FFS_FILE_HEADER, so a
// reader can load the short header, test Attributes and only then, if 32 bytes remain, read the
// rest.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  // Replaces Size and counts the whole file with this 32-byte header. Being 64 bits wide, it
  // should be compared with the remaining space before it is added to an offset, which could wrap.
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// The largest value three size bytes hold, one byte short of 16 MiB.
inline constexpr UINT32 EFI_FFS_MAX_SMALL_FILE_SIZE = 0x00FFFFFF;

// ---------------------------------------------------------------------------
// Sections. Sections start 4-byte aligned within their file.

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // whole section with this header; 0xFFFFFF for the large form
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// Chosen when Size reads 0xFFFFFF, so test for that value before using Size as a length. The
// payload then starts at 8 instead of 4.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

// Describes the short form. In a large section the common header grows by 4 bytes, which moves the
// GUID from offset 4 to 8 and the payload from 20 to 24.
struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Measured from the start of the section, not from the end of this struct. It can exceed 24,
  // because GUID-specific fields may come before the data, and it must stay within the section
  // size.
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

// When set, the data has to be decoded by a handler for SectionDefinitionGuid before sections can
// be read from it. When clear, they can be read directly at DataOffset.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

// The string's room comes from the section size: "Shell" needs 4 + 6 * 2 = 16 bytes with its NUL.
// Look for the NUL within that size only.
struct EFI_USER_INTERFACE_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // CHAR16 FileNameString[], NUL-terminated, follows.
};

// The text starts at offset 6, so the string has 2 bytes less room than in a user interface
// section of equal size.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  // CHAR16 VersionString[], NUL-terminated, follows.
};
static_assert(sizeof(EFI_VERSION_SECTION) == 6);

// ---------------------------------------------------------------------------
// EFI_FIRMWARE_VOLUME2_PROTOCOL

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = MakeGuid("220E73B6-6BDB-4413-8405-B974B108619A");

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

// One element of the array given to WriteFile. Alignment puts padding after Type and after
// BufferSize, making the stride 32 bytes. A BufferSize of 0 asks for the named file to be deleted.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  void *Buffer;
  UINT32 BufferSize;
};

// The member order is the binary interface shared with the firmware: calls go through fixed
// offsets, so members cannot be moved or dropped.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  // FvAttributes goes both ways: the requested settings in, the resulting ones out. Pass a copy if
  // the request is needed later.
  EFI_STATUS(EFIAPI *SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  // Buffer NULL: only size, type and attributes. *Buffer NULL: the volume
  // allocates the buffer from pool and the caller frees it. Otherwise a
  // caller buffer smaller than the file is filled and EFI_WARN_BUFFER_TOO_SMALL
  // returned. The file header is never part of the data.
  EFI_STATUS(EFIAPI *ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, void **Buffer,
                               UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                               UINT32 *AuthenticationStatus);
  // Same buffer rules as ReadFile; the data excludes the section header.
  EFI_STATUS(EFIAPI *ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void **Buffer, UINTN *BufferSize,
                                  UINT32 *AuthenticationStatus);
  // FileData points to NumberOfFiles consecutive elements, not to a list of pointers.
  EFI_STATUS(EFIAPI *WriteFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
  // Key: KeySize bytes, all zero to start a walk. EFI_NOT_FOUND at the end.
  EFI_STATUS(EFIAPI *GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, void *Key, EFI_FV_FILETYPE *FileType,
                                  EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  // Read this before allocating the key for GetNextFile, then hand the same buffer back unchanged
  // on each call, since it holds the walk's position.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  // BufferSize is the capacity on input and the data size on output; SetInfo takes it by value.
  EFI_STATUS(EFIAPI *GetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, void *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN BufferSize, const void *Buffer);
};
// With 8-byte pointers a function's offset is its index times 8: ReadSection is the fourth member,
// so 3 * 8 = 24. The checks hold for 64-bit targets only.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
// KeySize ends at 52; 4 padding bytes bring the handle to its 8-byte boundary.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

// ---------------------------------------------------------------------------
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL. PI keeps one GUID for both names.

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = MakeGuid("8F644FA9-E850-4DB1-9CE2-0B44698E8DA4");
// Being the same GUID, a lookup under either name finds the same interface.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;
using EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes);
  // Like SetVolumeAttributes, overwrites the request with the attributes in force afterwards.
  EFI_STATUS(EFIAPI *SetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes);
  // Meaningful for memory-mapped volumes; check EFI_FVB2_MEMORY_MAPPED before reading through the
  // address.
  EFI_STATUS(EFIAPI *GetPhysicalAddress)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                         EFI_PHYSICAL_ADDRESS *Address);
  // NumberOfBlocks counts the blocks from Lba onward that share this size. If block 0 reports 8,
  // the next query belongs at block 8.
  EFI_STATUS(EFIAPI *GetBlockSize)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN *BlockSize,
                                   UINTN *NumberOfBlocks);
  // Offset is in bytes within the block, and one call does not cross into the next. In a
  // 0x1000-byte block, offset 0xF00 leaves 0x100 bytes; NumBytes returns what was transferred.
  EFI_STATUS(EFIAPI *Read)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes,
                           UINT8 *Buffer);
  // Follows the limits of Read. Flash bits can only leave their erased state here, so reused space
  // needs EraseBlocks first.
  EFI_STATUS(EFIAPI *Write)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes,
                            UINT8 *Buffer);
  // Variadic: (EFI_LBA start, UINTN count) pairs ended by EFI_LBA_LIST_TERMINATOR.
  EFI_STATUS(EFIAPI *EraseBlocks)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetPhysicalAddress) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);

// Typed as EFI_LBA so that it passes through the variadic EraseBlocks at full 64-bit width; a
// plain int -1 would not guarantee the upper half.
inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFull;
