// Per-device load policy overrides, with class defaults for network
// controllers and add-in option ROMs as the fallback.
#include "bootselect/core/load_policy.h"
#include "uefi/protocol/pci_io.h"

namespace bootselect {

DeviceLoadPolicyProtocol gDeviceLoadPolicy = {DEVICE_LOAD_POLICY_PROTOCOL_REVISION, GetDevicePolicy, SetDevicePolicy,
                                              SetClassDefault};
BootResetRequestProtocol gBootResetRequest = {BOOT_RESET_REQUEST_PROTOCOL_REVISION, RequestReset};

namespace {

constexpr UINT8 PciClassNetwork = 0x02;

LoadPolicyEntry *FindEntry(const EFI_DEVICE_PATH_PROTOCOL *path) {
  for (LoadPolicyEntry *entry = State().Policies.Head; entry != nullptr; entry = entry->Forward) {
    if (DpEqual(entry->DevicePath, path)) return entry;
  }
  return nullptr;
}

bool IsRomImageNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP) ||
         (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_RELATIVE_OFFSET_RANGE_DP);
}

// The class default that applies to the PCI function nearest the path.
INT32 ClassDefaultFor(const EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  DriverState &state = State();
  EFI_BOOT_SERVICES *bs = BootServices();
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(devicePath);
  EFI_HANDLE handle = nullptr;
  // LocateDevicePath moves remaining past the part it matched, and the rest decides the case:
  // nothing left means the PCI function itself, a single ROM node means an option ROM image inside
  // it, and anything else gets 0. For example, PciRoot(0)/Pci(2,0)/Offset(...) leaves just the
  // Offset node.
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &remaining, &handle))) return 0;
  auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handle, EFI_PCI_IO_PROTOCOL_GUID);
  if (pciIo == nullptr) return 0;

  if (IsDevicePathEndType(remaining)) {
    UINT8 baseClass = 0;
    if (!EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, PCI_BASE_CLASS_OFFSET, 1, &baseClass)) &&
        baseClass == PciClassNetwork) {
      return state.NetworkDefault;
    }
    return 0;
  }
  if (IsDevicePathEndType(NextDevicePathNode(remaining)) && IsRomImageNode(remaining)) {
    UINT64 attributes = 0;
    if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return 0;
    // The embedded attribute marks ROM images that the platform supplies, so a clear bit means the
    // ROM came from the card itself.
    if ((attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) == 0) return state.AddInRomDefault;
  }
  return 0;
}

}  // namespace

// An override for the exact path wins over the class default, and a path with neither yields 0
// with success.
EFI_STATUS EFIAPI GetDevicePolicy(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  INT32 *Value) {
  (void)This;
  if (Value == nullptr || DevicePath == nullptr || EFI_ERROR(DpValidate(DevicePath))) return EFI_INVALID_PARAMETER;
  if (LoadPolicyEntry *entry = FindEntry(DevicePath)) {
    *Value = entry->Value;
    return EFI_SUCCESS;
  }
  *Value = 0;
  DriverState &state = State();
  // With both defaults at 0 the lookup could yield nothing else, so the PCI access is skipped.
  if (state.NetworkDefault == 0 && state.AddInRomDefault == 0) return EFI_SUCCESS;
  *Value = ClassDefaultFor(DevicePath);
  return EFI_SUCCESS;
}

// Stores, changes or removes the override for one path. Value 0 removes it, so stored entries are
// never 0 and the path falls back to its class default. Values of 2 and above are refused, while
// negative ones are accepted.
EFI_STATUS EFIAPI SetDevicePolicy(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  INT32 Value) {
  (void)This;
  if (DevicePath == nullptr || Value >= 2 || EFI_ERROR(DpValidate(DevicePath))) return EFI_INVALID_PARAMETER;
  LoadPolicyEntry *entry = FindEntry(DevicePath);
  if (entry != nullptr) {
    if (Value != 0) {
      entry->Value = Value;
    } else {
      // Unlinking comes first because the links live inside the entry being freed.
      State().Policies.Unlink(entry);
      PoolRelease(entry->DevicePath);
      PoolRelease(entry);
    }
    return EFI_SUCCESS;
  }
  if (Value == 0) return EFI_SUCCESS;
  // The owner frees the entry if the path cannot be cloned. Release later hands it to the list,
  // which keeps it until a call with value 0 removes it.
  auto owner = PoolOwner(static_cast<LoadPolicyEntry *>(PoolAllocZeroed(sizeof(LoadPolicyEntry))));
  if (!owner) return EFI_OUT_OF_RESOURCES;
  owner->DevicePath = DpClone(DevicePath);
  if (owner->DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  owner->Value = Value;
  State().Policies.Append(owner.Release());
  return EFI_SUCCESS;
}

// A default of 0 means the class has no fallback value. Unknown classes are refused without
// changing either default.
EFI_STATUS EFIAPI SetClassDefault(DeviceLoadPolicyProtocol *This, const EFI_GUID *ClassGuid, INT32 Value) {
  (void)This;
  if (Value >= 2) return EFI_INVALID_PARAMETER;
  if (ClassGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (GuidEqual(*ClassGuid, NetworkDeviceClassGuid)) {
    State().NetworkDefault = Value;
    return EFI_SUCCESS;
  }
  if (GuidEqual(*ClassGuid, AddInRomClassGuid)) {
    State().AddInRomDefault = Value;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Only records the request; nothing is reset during the call.
EFI_STATUS EFIAPI RequestReset() {
  State().ResetRequested = TRUE;
  return EFI_SUCCESS;
}

}  // namespace bootselect
