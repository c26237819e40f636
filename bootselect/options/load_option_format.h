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

// Where the parts of a stored option begin, byte offsets into it.
struct LoadOptionLayout {
  UINTN FilePathOffset;
  UINTN FilePathLength;
  UINTN OptionalDataOffset;
  UINTN OptionalDataSize;
};
// Validates the option as ValidateLoadOption does, then gives its layout;
// FALSE for an option that is not sound, so no size is derived from it.
BOOLEAN GetLoadOptionLayout(const void *Option, UINTN Size, LoadOptionLayout *Layout);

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

}  // namespace bootselect
