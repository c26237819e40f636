// Device path to text: the UEFI text form of a device path, built in the
// pool of the caller's context. bootselect converts with DisplayOnly TRUE,
// imageauth with FALSE; host tools use common/host/devicepath_text_host.h.
#pragma once

#include "common/print.h"
#include "common/shared_context.h"

namespace common {

// The growing text of one conversion. Starts all zero but for Context, the
// pool it grows in; Text is UCS-2 pool, NUL-terminated once anything was
// appended; Capacity counts bytes.
struct TextBuilder {
  CHAR16 *Text;
  UINTN Count;
  UINTN Capacity;
  const SharedContext *Context;
};

// A new UCS-2 pool string owned by the caller, or NULL when the path is NULL
// or not well formed, or memory ran out.
[[nodiscard]] CHAR16 *DevicePathToText(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// Appends the text of a UCS-2 format (directives of common/print.h) and
// returns the builder's Text; NULL when the text cannot grow (Text then stays
// allocated and valid for the caller to release) or the builder has no
// context.
CHAR16 *EFIAPI TextAppend(TextBuilder *Builder, const CHAR16 *Format, ...);

}  // namespace common
