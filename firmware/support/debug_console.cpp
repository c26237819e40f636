/*
 * Sends text, numbers and device paths byte by byte straight to the debug port, without buffering
 * whole lines. Numbers are collected lowest digit first in a stack array, then sent in reverse. No
 * newline is added, so callers build a line from several calls and end it themselves.
 */
#include "firmware/support/debug_console.h"

#include "hw/hw.h"

namespace firmware {

void Put(const char *text) {
  for (; *text != '\0'; ++text) hw::IoWrite8(kDebugConsolePort, static_cast<UINT8>(*text));
}

void PutWide(const CHAR16 *text, UINTN maxChars) {
  if (text == nullptr) {
    Put("(null)");
    return;
  }
  for (UINTN i = 0; i < maxChars && text[i] != 0; ++i) {
    CHAR16 c = text[i];
    hw::IoWrite8(kDebugConsolePort, (c >= 0x20 && c < 0x7F) ? static_cast<UINT8>(c) : '?');
  }
}

// Pads with zeros; minDigits must not exceed the 17-byte buffer. Value 3 with minDigits 4 gives
// 0003.
void PutHex(UINT64 value, unsigned minDigits) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < static_cast<int>(minDigits));
  while (n > 0) hw::IoWrite8(kDebugConsolePort, static_cast<UINT8>(digits[--n]));
}

void PutDecimal(UINT64 value) {
  char digits[21];
  int n = 0;
  // Runs at least once, so zero prints as 0.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) hw::IoWrite8(kDebugConsolePort, static_cast<UINT8>(digits[--n]));
}

void PutDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxBytes) {
  if (path == nullptr) {
    Put("(no path)");
    return;
  }
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN offset = 0;
  bool wroteFile = false;
  while (offset + 4 <= maxBytes) {
    const UINT8 *node = bytes + offset;
    UINTN length = node[2] | (static_cast<UINTN>(node[3]) << 8);
    // Matches any end subtype, so only the first instance of a multi-instance path is printed.
    if (node[0] == END_DEVICE_PATH_TYPE) break;
    // A zero length would never advance offset.
    if (length < 4 || offset + length > maxBytes) {
      Put("<bad node>");
      return;
    }
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
      // The name is not necessarily aligned; copy it out character by character.
      for (UINTN i = 4; i + 1 < length; i += 2) {
        CHAR16 c = static_cast<CHAR16>(node[i] | (node[i + 1] << 8));
        if (c == 0) break;
        hw::IoWrite8(kDebugConsolePort, (c >= 0x20 && c < 0x7F) ? static_cast<UINT8>(c) : '?');
      }
      // Silences later non-file nodes; earlier ones are already out, such as /02.01 for type 2,
      // subtype 1.
      wroteFile = true;
    } else if (!wroteFile) {
      Put("/");
      PutHex(node[0], 2);
      Put(".");
      PutHex(node[1], 2);
    }
    offset += length;
  }
}

}  // namespace firmware
