// The shared services every part of bootselect calls by name: pool, strings,
// variables, events, tables and HOBs, PCDs, status codes, device paths, PCI
// handle search, device path connection and controller naming.
#pragma once

#include "bootselect/core/driver_state.h"
#include "common/device_path_services.h"
#include "common/event_services.h"
#include "common/handle_services.h"
#include "common/memory_ops.h"
#include "common/pool_ptr.h"
#include "common/pool_services.h"
#include "common/table_services.h"
#include "common/variable_services.h"
#include "common/print.h"
#include "uefi/uefi.h"

namespace bootselect {

// The shared services of common/, on bootselect's own context. bootselect
// sizes and copies any path the walk can follow (DpSize, DpClone), and its
// notifications fire only on installations after registration.
[[nodiscard]] inline void *PoolAllocOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  return common::PoolAllocOfType(Services(), Type, Size);
}
[[nodiscard]] inline void *PoolAllocZeroedOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  return common::PoolAllocZeroedOfType(Services(), Type, Size);
}
[[nodiscard]] inline void *PoolAllocCopyOfType(EFI_MEMORY_TYPE Type, UINTN Size, const void *Source) {
  return common::PoolAllocCopyOfType(Services(), Type, Size, Source);
}
[[nodiscard]] inline void *PoolAlloc(UINTN Size) { return common::PoolAlloc(Services(), Size); }
[[nodiscard]] inline void *PoolAllocZeroed(UINTN Size) { return common::PoolAllocZeroed(Services(), Size); }
[[nodiscard]] inline void *PoolAllocCopy(UINTN Size, const void *Source) {
  return common::PoolAllocCopy(Services(), Size, Source);
}
[[nodiscard]] inline void *PoolResize(UINTN OldSize, UINTN NewSize, void *Old) {
  return common::PoolResize(Services(), OldSize, NewSize, Old);
}
inline void PoolRelease(void *Buffer) { common::PoolRelease(Services(), Buffer); }
// An owner of a pool buffer of bootselect's, released when it goes.
template <typename T>
common::PoolPtr<T> PoolOwner(T *Buffer) {
  return common::PoolPtr<T>(Services(), Buffer);
}

using common::DpEqual;
using common::DpIsWellFormed;
using common::DpLastNode;
using common::DpSize;
using common::DpValidate;
using common::EndEntireNode;
using common::EndInstanceNode;
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpClone(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return common::DpClone(Services(), Path);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpConcat(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                        const EFI_DEVICE_PATH_PROTOCOL *Second) {
  return common::DpConcat(Services(), First, Second);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpAddNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                         const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return common::DpAddNode(Services(), Path, Node);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpAddInstance(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                             const EFI_DEVICE_PATH_PROTOCOL *Second) {
  return common::DpAddInstance(Services(), First, Second);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpAddInstanceFree(EFI_DEVICE_PATH_PROTOCOL *First,
                                                                 const EFI_DEVICE_PATH_PROTOCOL *Second) {
  return common::DpAddInstanceFree(Services(), First, Second);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *InstanceSize) {
  return common::DpNextInstance(Services(), Cursor, InstanceSize);
}
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpForFile(EFI_HANDLE Handle, const CHAR16 *FileName) {
  return common::DpForFile(Services(), Handle, FileName);
}

using common::FindHobOfType;
using common::GuidHobData;
using common::GuidHobDataSize;
inline void *FindConfigurationTable(const EFI_GUID *Guid) { return common::FindConfigurationTable(Services(), Guid); }
inline void *HobList() { return common::HobList(Services()); }
inline EFI_DXE_SERVICES *DxeServicesTable() { return common::DxeServicesTable(Services()); }
inline EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid) { return common::FindGuidHob(Services(), Guid); }

[[nodiscard]] inline EFI_STATUS VarReadAlloc(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                             void **Buffer) {
  return common::VarReadAlloc(Services(), Name, Guid, Attributes, Size, Buffer);
}
inline void VarWriteRetry(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size, const void *Data) {
  common::VarWriteRetry(Services(), Name, Guid, Attributes, Size, Data);
}
[[nodiscard]] inline EFI_STATUS VarReadNew(const CHAR16 *Name, const EFI_GUID *Guid, void **Value, UINTN *Size) {
  return common::VarReadNew(Services(), Name, Guid, Value, Size);
}
[[nodiscard]] inline EFI_STATUS GlobalVarReadNew(const CHAR16 *Name, void **Value, UINTN *Size) {
  return common::GlobalVarReadNew(Services(), Name, Value, Size);
}
inline BOOLEAN SecureBootEnabled() { return common::SecureBootEnabled(Services()); }

inline EFI_STATUS NotifyOnProtocol(const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction, EFI_EVENT *Event,
                                   void **Registration) {
  return common::NotifyOnProtocol(Services(), Guid, NotifyFunction, Event, Registration);
}
inline void SignalProtocolOnce(const EFI_GUID *Guid) { common::SignalProtocolOnce(Services(), Guid); }
inline void SignalEventGroup(const EFI_GUID *GroupGuid) { common::SignalEventGroup(Services(), GroupGuid); }

// The interface of Guid on Handle, or NULL.
template <typename T>
T *ProtocolOn(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  return common::ProtocolOn<T>(Services(), Handle, Guid);
}
// The first interface of Guid (LocateProtocol), or NULL.
template <typename T>
T *LocatedProtocol(const EFI_GUID &Guid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  if (bs == nullptr || EFI_ERROR(bs->LocateProtocol(&Guid, nullptr, &interface))) return nullptr;
  return static_cast<T *>(interface);
}
// Whether LocateProtocol finds Guid, for protocols whose presence is the
// message (their interface may be NULL).
inline BOOLEAN ProtocolPresent(const EFI_GUID &Guid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  return bs != nullptr && !EFI_ERROR(bs->LocateProtocol(&Guid, nullptr, &interface)) ? TRUE : FALSE;
}
inline EFI_DEVICE_PATH_PROTOCOL *HandlePath(EFI_HANDLE Handle) {
  return ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
}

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
[[nodiscard]] EFI_STATUS AsciiDecimalToUint64(const CHAR8 *String, UINT64 *Value);
// Two hex digits per byte, high nibble first.
[[nodiscard]] EFI_STATUS AsciiHexToBytes(const CHAR8 *String, UINT8 *Buffer, UINTN BufferSize);

// ---------------------------------------------------------------- "Setup"
// One byte of "Setup", read as every hook reads it: into a buffer of
// SetupVariableSize bytes. FALSE when the variable cannot be read so (absent,
// or larger than the buffer).
[[nodiscard]] BOOLEAN ReadSetupByte(UINTN Offset, UINT8 *Value);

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
// The same with extended data: an EFI_STATUS_CODE_DATA header naming
// DataType, then DataSize bytes of Data.
void ReportProgressCodeWithData(UINT32 Value, const EFI_GUID &DataType, const void *Data, UINT16 DataSize);

// ---------------------------------------------------------------- handles and controllers
// Handles with PCI I/O whose base class and sub-class match; the buffer is
// the caller's.
[[nodiscard]] EFI_STATUS FindPciHandlesByClass(UINT8 BaseClass, UINT8 SubClass, UINTN *Count, EFI_HANDLE **Handles);
// The same for the base class alone.
[[nodiscard]] EFI_STATUS FindPciHandlesByBaseClass(UINT8 BaseClass, UINTN *Count, EFI_HANDLE **Handles);
// Connects every controller along every instance of Path.
void ConnectDevicePathChain(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The same, connecting the controllers on the way with RecursiveSteps (the
// last one of each instance is always connected recursively).
void ConnectDevicePathSteps(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN RecursiveSteps);
// A name for Controller from the driver managing it, or from its parent's
// driver naming it as a child. *Name is owned by that driver.
[[nodiscard]] BOOLEAN GetControllerName(EFI_HANDLE Controller, CHAR16 **Name);

}  // namespace bootselect
