// Driver entry of bootselect: the start-up steps, the firmware identity in
// the system table, and the three protocols on one new handle.
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/load_policy.h"
#include "bootselect/core/startup.h"
#include "bootselect/options/boot_option_list.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

constexpr CHAR16 FirmwareVendorName[] = u"Zynthar";
constexpr UINT32 FirmwareRevisionValue = 0x0005001B;
constexpr UINTN FirmwareVendorMaxLength = 200;
constexpr UINTN SpareMemoryMapDescriptors = 8;
constexpr UINT64 PageCountLimit = 0xFFFFFFFF;

EFI_BDS_ARCH_PROTOCOL gBdsArch = {BdsEntry};

void SetFirmwareIdentity(EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN length = StrLengthLimit(FirmwareVendorName, FirmwareVendorMaxLength);
  void *vendor = nullptr;
  // Allocated through a local: a failed allocation leaves the old vendor.
  if (!EFI_ERROR(bs->AllocatePool(EfiRuntimeServicesData, (length + 1) * sizeof(CHAR16), &vendor)) &&
      vendor != nullptr) {
    common::CopyBytes(vendor, FirmwareVendorName, length * sizeof(CHAR16));
    static_cast<CHAR16 *>(vendor)[length] = 0;
    st->FirmwareVendor = static_cast<CHAR16 *>(vendor);
  }
  st->FirmwareRevision = FirmwareRevisionValue;
  // The system table changed, so its header checksum must follow.
  UINT32 crc = 0;
  // The checksum covers its own field, which has to be zero during the calculation. If the
  // calculation fails, the zero stays.
  st->Hdr.CRC32 = 0;
  if (!EFI_ERROR(bs->CalculateCrc32(st, st->Hdr.HeaderSize, &crc))) st->Hdr.CRC32 = crc;
}

}  // namespace

// Adds up the boot services data pages in the current memory map. The result is 0 when the map
// cannot be copied or the total would not fit 32 bits, so a caller cannot tell these cases from a
// map without such pages.
UINT32 CountBootServicesDataPages() {
  common::MemoryMapCopy map{};
  if (EFI_ERROR(common::CopyMemoryMap(Services(), SpareMemoryMapDescriptors, &map))) return 0;
  auto owner = PoolOwner(map.Buffer);
  UINT64 pages = 0;
  // Steps by the reported descriptor size, which may exceed the size of the structure; the bound
  // leaves out an incomplete entry at the end.
  for (UINTN offset = 0; offset + map.DescriptorSize <= map.Size; offset += map.DescriptorSize) {
    const auto descriptor = common::LoadUnaligned<EFI_MEMORY_DESCRIPTOR>(map.Buffer + offset);
    if (descriptor.Type != EfiBootServicesData) continue;
    // Comparing with the room left avoids a wrapping sum: at 0xFFFFFFF0 pages, 0x0F more reaches
    // the limit exactly, while 0x10 more ends the count with 0.
    if (descriptor.NumberOfPages > PageCountLimit - pages) return 0;
    pages += descriptor.NumberOfPages;
  }
  return static_cast<UINT32>(pages);
}

EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DriverState &state = State();
  state.ImageHandle = ImageHandle;
  if (state.Services.SystemTable == nullptr) {
    state.Services.SystemTable = SystemTable;
    state.Services.BootServices = SystemTable->BootServices;
    state.Services.RuntimeServices = SystemTable->RuntimeServices;
  }
  SetFirmwareIdentity(SystemTable);
  // A null handle asks for a new one. The call installs all three protocols or none.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BootServices()->InstallMultipleProtocolInterfaces(
      &handle, &EFI_BDS_ARCH_PROTOCOL_GUID, &gBdsArch, &DeviceLoadPolicyProtocolGuid, &gDeviceLoadPolicy,
      &BootResetRequestProtocolGuid, &gBootResetRequest, nullptr);
  state.BootServicesDataPagesAtEntry = CountBootServicesDataPages();
  return status;
}

}  // namespace bootselect

// Both state records are reset before the start-up steps fill them again. When the protocols
// cannot be installed, the start-up events are closed, since the firmware unloads a driver whose
// entry fails and a later notification would call into freed code.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  bootselect::ResetDriverState();
  bootselect::ResetOptionsState();
  bootselect::RunStartupSteps(ImageHandle, SystemTable);
  EFI_STATUS status = bootselect::DriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) bootselect::CloseStartupEvents();
  return status;
}
