// The shared services every part of bootselect calls by name: pool, strings,
// variables, events, tables and HOBs, PCDs, status codes, device paths, PCI
// handle search, device path connection and controller naming.
#pragma once

#include "bootselect/core/driver_state.h"
#include "common/memory_ops.h"
#include "common/print.h"
#include "uefi/uefi.h"

namespace bootselect {

// bootselect sizes any path the walk can follow; its notifications fire
// only on installations after registration.
inline constexpr bool DpSizeRejectsMalformed = false;
inline constexpr bool NotifySignalsAtRegistration = false;

#include "common/pool_services_decl.inl"
#include "common/device_path_services_decl.inl"
#include "common/table_services_decl.inl"
#include "common/variable_services_decl.inl"
#include "common/event_services_decl.inl"

// Formatting allocates nothing, so both drivers use the one engine as it is.
using common::FormatToBuffer;

// ---------------------------------------------------------------- strings
// Limits past which the string services refuse their input.
inline constexpr UINTN StringLimit = 1000000;

// Characters before the NUL, at most Limit; 0 for NULL, empty or Limit 0.
UINTN StrLengthLimit(const CHAR16 *String, UINTN Limit);
UINTN AsciiLengthLimit(const CHAR8 *String, UINTN Limit);
// Copies min(length of Source, Count) characters and a NUL; DestinationMax
// counts characters.
EFI_STATUS StrCopySafe(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source, UINTN Count);
// Leading blanks, tabs and zeros skipped; all-ones and EFI_UNSUPPORTED on
// overflow.
EFI_STATUS AsciiDecimalToUint64(const CHAR8 *String, UINT64 *Value);
// Two hex digits per byte, high nibble first.
EFI_STATUS AsciiHexToBytes(const CHAR8 *String, UINT8 *Buffer, UINTN BufferSize);

// ---------------------------------------------------------------- PCDs
// Dynamic boolean PCDs through the PCD protocol; FALSE / the protocol's
// error when it is absent.
BOOLEAN PcdGetBool(UINTN Token);
EFI_STATUS PcdSetBool(UINTN Token, BOOLEAN Value);

// ---------------------------------------------------------------- status codes
inline constexpr UINT32 ProgressReadyToBoot = 0x03051001;
inline constexpr UINT32 ProgressBdsPhase = 0x03051005;
inline constexpr UINT32 ProgressConsoleOutputStart = 0x01030000;
inline constexpr UINT32 ProgressConsoleInputStart = 0x01010000;

// A progress code, instance 0, no caller id, no data; nothing when the
// status code protocol is absent.
void ReportProgressCode(UINT32 Value);

// ---------------------------------------------------------------- handles and controllers
// Handles with PCI I/O whose base class and sub-class match; the buffer is
// the caller's.
EFI_STATUS FindPciHandlesByClass(UINT8 BaseClass, UINT8 SubClass, UINTN *Count, EFI_HANDLE **Handles);
// Connects every controller along every instance of Path.
void ConnectDevicePathChain(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A name for Controller from the driver managing it, or from its parent's
// driver naming it as a child. *Name is owned by that driver.
BOOLEAN GetControllerName(EFI_HANDLE Controller, CHAR16 **Name);

}  // namespace bootselect
