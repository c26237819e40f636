// The SMM system table (PI specification volume 4, EFI_SMM_SYSTEM_TABLE2):
// the services code running in system management mode is given, reached
// outside SMM only through EFI_SMM_BASE2_PROTOCOL.GetSmstLocation. Members a
// caller of this tree never uses keep their place as untyped pointers.
#pragma once

#include "uefi/tables.h"

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  void *SmmInstallConfigurationTable;
  void *SmmIo[4];  // EFI_SMM_CPU_IO2_PROTOCOL: Mem.Read, Mem.Write, Io.Read, Io.Write
  void *SmmAllocatePool;
  void *SmmFreePool;
  void *SmmAllocatePages;
  void *SmmFreePages;
  void *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  void **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  void *SmmInstallProtocolInterface;
  void *SmmUninstallProtocolInterface;
  void *SmmHandleProtocol;
  void *SmmRegisterProtocolNotify;
  void *SmmLocateHandle;
  EFI_STATUS(EFIAPI *SmmLocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void *SmiManage;
  void *SmiHandlerRegister;
  void *SmiHandlerUnRegister;
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
