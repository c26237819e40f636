// Line output to the virtual machine's debug console (I/O port 0x402), the
// log channel the firmware test run reads. Only the test programs write here.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

namespace firmware {

inline constexpr UINT16 kDebugConsolePort = 0x402;

void Put(const char *text);
// UCS-2 text, characters outside printable ASCII written as '?'; stops at
// NUL or after maxChars characters.
void PutWide(const CHAR16 *text, UINTN maxChars = 512);
void PutHex(UINT64 value, unsigned minDigits = 1);
void PutDecimal(UINT64 value);
// The file-path nodes of a device path joined, or the node types when it has
// none; stops at the end node or at a node whose length is not sane.
void PutDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxBytes = 4096);

}  // namespace firmware
