/*
 * Turns the packed bytes of a stored load option into BootOption records and writes the head of a
 * record back into that form. Validation is the gate for everything that reads stored bytes: the
 * parser and the layout query derive their sizes by plain subtraction, which holds only for an
 * option that passed it. One priority counter is handed down through the parsing, so a group
 * header and its members are numbered in a single sequence. Optional data is split from the
 * firmware tag while parsing and is not part of what serializing writes.
 */
#include "bootselect/options/load_option_format.h"

#include "bootselect/core/shared_services.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

// Groups hold plain members; deeper nesting is never written by this
// firmware, and bounding it keeps a crafted variable from exhausting the
// stack.
constexpr UINTN MaxNestingDepth = 4;

// Bytes from Start to the end of the first device path there, walking only
// within Limit bytes; 0 when the path does not end inside them. Only then
// may the unbounded device path services look at it.
UINTN PathExtentWithin(const UINT8 *Start, UINTN Limit) {
  UINTN offset = 0;
  // Each accepted length fits in what was left, so offset never passes Limit and the subtraction
  // cannot wrap.
  while (Limit - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start + offset);
    UINTN length = DevicePathNodeLength(node);
    // A length below the header size could be zero and keep the walk in place forever. Success
    // returns at least 4, so 0 is free to mean failure.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > Limit - offset) return 0;
    offset += length;
    if (IsDevicePathEnd(node)) return offset;
  }
  return 0;
}

// Offset of the byte after the description's NUL, or 0 when the NUL is not
// inside Room bytes from offset 6.
UINTN DescriptionEnd(const UINT8 *Bytes, UINTN Room) {
  // For the text "Hi" the NUL sits at offset 4, so the result is 6 + 4 + 2 = 12.
  for (UINTN offset = 0; offset + sizeof(CHAR16) <= Room; offset += sizeof(CHAR16)) {
    const UINT8 *c = Bytes + EFI_LOAD_OPTION_FIXED_SIZE + offset;
    if (c[0] == 0 && c[1] == 0) return EFI_LOAD_OPTION_FIXED_SIZE + offset + sizeof(CHAR16);
  }
  return 0;
}

// Bytes and Size must already have passed ValidateLoadOption. Members get the header's Number,
// which is what later ties a group together.
BootOption *ParseNested(BootOptionList *List, UINT16 Number, const UINT8 *Bytes, UINTN Size, UINT32 *Counter,
                        UINTN Depth) {
  UINTN pathLength = common::LoadUnaligned<UINT16>(Bytes + 4);
  UINTN descriptionEnd = DescriptionEnd(Bytes, Size - EFI_LOAD_OPTION_FIXED_SIZE - pathLength);
  BootOption *option = BootOptionNew(List);
  if (option == nullptr) return nullptr;
  option->Attributes = common::LoadUnaligned<UINT32>(Bytes);
  option->Description = static_cast<CHAR16 *>(
      PoolAllocCopy(descriptionEnd - EFI_LOAD_OPTION_FIXED_SIZE, Bytes + EFI_LOAD_OPTION_FIXED_SIZE));
  option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(pathLength, Bytes + descriptionEnd));
  // Bailing out here leaves *Counter unmoved, so a failed record uses up no priority. For a group
  // header it also means that none of its members are parsed.
  if (option->Description == nullptr || option->FilePath == nullptr) {
    BootOptionRemove(List, option);
    return nullptr;
  }
  option->FilePathLength = pathLength;
  option->BootOptionNumber = Number;
  option->Priority = *Counter;
  *Counter += StoredPriorityStep;

  const UINT8 *rest = Bytes + descriptionEnd + pathLength;
  UINTN restSize = Size - descriptionEnd - pathLength;
  // Without a known tag these bytes are ordinary optional data, and all of them are kept, the
  // first four included.
  if (restSize >= OptionTagSize) {
    UINT32 tag = common::LoadUnaligned<UINT32>(rest);
    if (tag == PlainOptionTag) {
      option->FirmwareCreated = TRUE;
      rest += OptionTagSize;
      restSize -= OptionTagSize;
    } else if (tag == GroupOptionTag) {
      option->FirmwareCreated = TRUE;
      option->IsGroupHeader = TRUE;
      rest += OptionTagSize;
      restSize -= OptionTagSize;
      // The first bytes that do not carry the member tag end the group; whatever is left then
      // becomes the header's own optional data.
      while (restSize > NestedEntryHeaderSize && common::LoadUnaligned<UINT32>(rest) == NestedOptionTag) {
        UINTN entryLength = common::LoadUnaligned<UINT32>(rest + OptionTagSize);
        // The stored length counts the entry header. A smaller value would wrap innerSize, and
        // zero would never advance the loop.
        if (entryLength < NestedEntryHeaderSize || entryLength > restSize) break;
        const UINT8 *inner = rest + NestedEntryHeaderSize;
        UINTN innerSize = entryLength - NestedEntryHeaderSize;
        // A malformed member is skipped; the rest of the group still counts.
        if (Depth < MaxNestingDepth && ValidateLoadOption(inner, innerSize)) {
          ParseNested(List, Number, inner, innerSize, Counter, Depth + 1);
        }
        rest += entryLength;
        restSize -= entryLength;
      }
    }
  }
  // If this copy fails the record is still returned, with its size field left unset.
  if (restSize != 0) {
    option->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(restSize, rest));
    if (option->OptionalData != nullptr) option->OptionalDataSize = restSize;
  }
  return option;
}

}  // namespace

BOOLEAN ValidateLoadOption(const void *Option, UINTN Size) {
  // The minimum of 8 covers the fixed part, so the read at offset 4 and the subtractions from Size
  // below stay in range.
  if (Option == nullptr || Size < 8) return FALSE;
  const auto *bytes = static_cast<const UINT8 *>(Option);
  UINTN pathLength = common::LoadUnaligned<UINT16>(bytes + 4);
  if (pathLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  if (pathLength >= Size - EFI_LOAD_OPTION_FIXED_SIZE) return FALSE;
  // The description may only use what the path list leaves over. With Size 100 and a path length
  // of 40 that is 54 bytes, so a NUL found there also proves that the whole list fits.
  UINTN room = Size - EFI_LOAD_OPTION_FIXED_SIZE - pathLength;
  if (room < sizeof(CHAR16)) return FALSE;
  UINTN descriptionEnd = DescriptionEnd(bytes, room);
  if (descriptionEnd == 0) return FALSE;

  const UINT8 *list = bytes + descriptionEnd;
  UINTN used = 0;
  while (used < pathLength) {
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list + used);
    // This bounded walk has to come first, because DpValidate and DpSize are given no limit.
    if (PathExtentWithin(list + used, pathLength - used) == 0) return FALSE;
    if (DpValidate(path) != EFI_SUCCESS) return FALSE;
    UINTN size = DpSize(path);
    if (size == 0 || size > pathLength - used) return FALSE;
    used += size;
  }
  const UINT8 *end = list + pathLength - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return (end[0] == END_DEVICE_PATH_TYPE && end[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE && end[2] == 4 && end[3] == 0)
             ? TRUE
             : FALSE;
}

BOOLEAN GetLoadOptionLayout(const void *Option, UINTN Size, LoadOptionLayout *Layout) {
  if (Layout == nullptr || !ValidateLoadOption(Option, Size)) return FALSE;
  const auto *bytes = static_cast<const UINT8 *>(Option);
  UINTN pathLength = common::LoadUnaligned<UINT16>(bytes + 4);
  Layout->FilePathOffset = DescriptionEnd(bytes, Size - EFI_LOAD_OPTION_FIXED_SIZE - pathLength);
  Layout->FilePathLength = pathLength;
  Layout->OptionalDataOffset = Layout->FilePathOffset + pathLength;
  // A firmware tag, when present, is counted in this size.
  Layout->OptionalDataSize = Size - Layout->OptionalDataOffset;
  return TRUE;
}

BootOption *ParseLoadOption(BootOptionList *List, UINT16 Number, const void *Option, UINTN Size, UINT32 *Counter) {
  if (List == nullptr || Counter == nullptr || !ValidateLoadOption(Option, Size)) return nullptr;
  return ParseNested(List, Number, static_cast<const UINT8 *>(Option), Size, Counter, 0);
}

UINTN DescriptionLength(const CHAR16 *Description) {
  if (Description == nullptr) return 0;
  UINTN length = 0;
  while (Description[length] != 0) ++length;
  return length;
}

UINTN SerializedHeadSize(const BootOption *Option) {
  // A five-character description with a 44-byte path gives 6 + 12 + 44 = 62.
  return EFI_LOAD_OPTION_FIXED_SIZE + (DescriptionLength(Option->Description) + 1) * sizeof(CHAR16) +
         Option->FilePathLength;
}

// Buffer must hold SerializedHeadSize bytes. A caller that stores optional data appends it at the
// returned position.
UINT8 *SerializeLoadOption(const BootOption *Option, UINT8 *Buffer) {
  common::StoreUnaligned<UINT32>(Buffer, Option->Attributes);
  common::StoreUnaligned<UINT16>(Buffer + 4, static_cast<UINT16>(Option->FilePathLength & 0xFFFF));
  UINT8 *p = Buffer + EFI_LOAD_OPTION_FIXED_SIZE;
  UINTN descriptionBytes = DescriptionLength(Option->Description) * sizeof(CHAR16);
  if (descriptionBytes != 0) common::CopyBytes(p, Option->Description, descriptionBytes);
  p[descriptionBytes] = 0;
  p[descriptionBytes + 1] = 0;
  p += descriptionBytes + sizeof(CHAR16);
  if (Option->FilePathLength != 0) common::CopyBytes(p, Option->FilePath, Option->FilePathLength);
  return p + Option->FilePathLength;
}

}  // namespace bootselect
