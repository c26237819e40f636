/*
 * Prints BootOrder and then each option it lists, in that order, as log lines starting with the
 * caller's tag. BootOptionName turns each number into the variable name to read. Both reads go
 * into static buffers that every call overwrites, so calls must not overlap.
 */
#include "firmware/support/boot_variables.h"

#include "firmware/support/debug_console.h"

namespace firmware {
namespace {

// Static scratch: the test programs run one at a time and must not depend on
// pool allocation to report what they found.
UINT8 gOrder[512];
// An option larger than this makes GetVariable fail and is logged as unreadable, without stopping
// the listing.
UINT8 gOption[8192];

}  // namespace

void BootOptionName(UINT16 number, CHAR16 (&name)[9]) {
  const char16_t prefix[] = u"Boot";
  for (int i = 0; i < 4; ++i) name[i] = prefix[i];
  // Takes the highest digit first: 0x0101 is shifted by 12, 8, 4 and 0, giving 0, 1, 0, 1 and the
  // name Boot0101.
  for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
  name[8] = 0;
}

void PrintBootVariables(EFI_RUNTIME_SERVICES *runtime, const char *tag) {
  UINTN orderSize = sizeof(gOrder);
  UINT32 attributes = 0;
  EFI_STATUS status = runtime->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, &attributes, &orderSize, gOrder);
  Put(tag);
  if (EFI_ERROR(status)) {
    Put(" BootOrder missing status=0x");
    PutHex(status);
    Put("\n");
    Put(tag);
    Put(" end\n");
    return;
  }
  Put(" BootOrder");
  // Entries are 16-bit numbers, so an odd trailing byte is ignored.
  UINTN count = orderSize / 2;
  for (UINTN i = 0; i < count; ++i) {
    Put(" ");
    PutHex(gOrder[2 * i] | (gOrder[2 * i + 1] << 8), 4);
  }
  Put("\n");
  for (UINTN i = 0; i < count; ++i) {
    UINT16 number = static_cast<UINT16>(gOrder[2 * i] | (gOrder[2 * i + 1] << 8));
    CHAR16 name[9];
    BootOptionName(number, name);
    UINTN size = sizeof(gOption);
    status = runtime->GetVariable(name, &EFI_GLOBAL_VARIABLE, &attributes, &size, gOption);
    Put(tag);
    Put(" ");
    PutWide(name);
    if (EFI_ERROR(status)) {
      Put(" unreadable status=0x");
      PutHex(status);
      Put("\n");
      continue;
    }
    // Attributes (4), FilePathListLength (2), description, file path list:
    // every length here came from a variable, so each is checked.
    if (size < 8) {
      Put(" malformed\n");
      continue;
    }
    UINTN pathLength = gOption[4] | (gOption[5] << 8);
    UINTN offset = 6;
    Put(" ");
    while (offset + 1 < size) {
      CHAR16 c = static_cast<CHAR16>(gOption[offset] | (gOption[offset + 1] << 8));
      offset += 2;
      if (c == 0) break;
      CHAR16 one[2] = {c, 0};
      PutWide(one);
    }
    Put(" ");
    // A description "A" ends at offset 10, so a 4-byte path needs size 14 or more. Without a
    // terminator the loop uses up the data, and this check fails.
    if (offset + pathLength <= size && pathLength >= 4) {
      PutDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(gOption + offset), pathLength);
    } else {
      Put("<bad path>");
    }
    Put("\n");
  }
  Put(tag);
  Put(" end\n");
}

}  // namespace firmware
