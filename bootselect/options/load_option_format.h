// The stored form of a boot option: the UEFI EFI_LOAD_OPTION, with a firmware
// tag at the start of the optional data of options this firmware manages and
// the members of a group nested inside their header's variable.
#pragma once

#include "bootselect/options/boot_option_list.h"
#include "zynboot/load_option_tags.h"

namespace bootselect {

// The firmware tags of the stored optional data, under the driver's
// namespace as well.
using ::GroupOptionTag;
using ::NestedEntryHeaderSize;
using ::NestedOptionTag;
using ::OptionTagSize;
using ::PlainOptionTag;

// Structural check of a stored option of Size bytes: description NUL inside
// the variable, a file path list of sound device paths filling exactly its
// declared length and ending in an end-entire node.
BOOLEAN ValidateLoadOption(const void *Option, UINTN Size);

// Appends the record of a validated option (and, for a group, one per
// member) to List. *Counter gives the priority and grows by 256 per record.
// Returns the first record appended, or NULL when none could be made.
BootOption *ParseLoadOption(BootOptionList *List, UINT16 Number, const void *Option, UINTN Size, UINT32 *Counter);

// Attributes, FilePathListLength, Description and FilePath into Buffer;
// returns the position right after the file path list.
UINT8 *SerializeLoadOption(const BootOption *Option, UINT8 *Buffer);
// Bytes SerializeLoadOption writes.
UINTN SerializedHeadSize(const BootOption *Option);

// Characters of a description, without its NUL; 0 for NULL.
UINTN DescriptionLength(const CHAR16 *Description);

// Reads and writes of unaligned little-endian fields of stored data.
inline UINT16 ReadUint16(const UINT8 *p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
inline UINT32 ReadUint32(const UINT8 *p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}
inline void WriteUint16(UINT8 *p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteUint32(UINT8 *p, UINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}

}  // namespace bootselect
