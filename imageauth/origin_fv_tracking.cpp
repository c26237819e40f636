// Which firmware volumes are trusted: a volume named by a trusted firmware
// area, a child of a trusted volume, or a volume extracted from a file of a
// trusted volume. Only volumes that appear before the ready-to-boot event
// are ever looked at; the list is frozen afterwards.
#include "imageauth/decisions.h"
#include "uefi/protocol/firmware_volume.h"
#include "common/unaligned.h"

namespace imageauth {

namespace {

// Parent handles and extracted-volume HOBs chain volumes together; a chain
// that loops back on itself must not recurse without end.
constexpr UINTN MaxTrustDepth = 16;

// Looks only at the handles TrackFirmwareVolumes has already judged. A miss does not mean
// untrusted; TrustedAtDepth then runs the full check.
bool InTrustedList(EFI_HANDLE handle) {
  const DecisionState &decisions = Decisions();
  for (UINTN i = 0; i < decisions.TrustedFvCount; ++i) {
    if (decisions.TrustedFv[i] == handle) return true;
  }
  return false;
}

// The first area whose name is Name, or whose range holds Address.
const UINT8 *AreaByName(const EFI_GUID &name) {
  const DecisionState &decisions = Decisions();
  for (UINTN i = 0; i < decisions.AreaCount; ++i) {
    // Entries are packed AreaDataSize bytes apart, the size the table itself gave, which can be
    // larger than FIRMWARE_AREA_ENTRY_DATA. Stepping by the struct size would then land inside the
    // wrong entry.
    const UINT8 *area = decisions.Areas + i * decisions.AreaDataSize;
    if (GuidEqual(common::LoadUnaligned<EFI_GUID>(area + offsetof(FIRMWARE_AREA_ENTRY_DATA, Name)), name)) return area;
  }
  return nullptr;
}

const UINT8 *AreaByAddress(UINT64 address) {
  const DecisionState &decisions = Decisions();
  for (UINTN i = 0; i < decisions.AreaCount; ++i) {
    const UINT8 *area = decisions.Areas + i * decisions.AreaDataSize;
    UINT64 base = common::LoadUnaligned<UINT64>(area + offsetof(FIRMWARE_AREA_ENTRY_DATA, Address));
    UINT64 size = common::LoadUnaligned<UINT32>(area + offsetof(FIRMWARE_AREA_ENTRY_DATA, Size));
    // The end is inclusive; an area at the top of the address space must
    // not wrap round to match low addresses.
    if (address >= base && (address - base) <= size) return area;
  }
  return nullptr;
}

bool AreaTrusted(const UINT8 *area) {
  return (common::LoadUnaligned<UINT32>(area + offsetof(FIRMWARE_AREA_ENTRY_DATA, Attributes)) & FW_AREA_TRUSTED) != 0;
}

// Trusted and Untrusted end the decision in TrustedAtDepth. Unknown means the areas say nothing
// about the volume, so its parent or the HOB list is asked instead.
enum class AreaAnswer { Trusted, Untrusted, Unknown };

// One node in a trusted area settles the whole path, wherever it stands. Without one, only the
// last node counts: a path whose first node lies in an untrusted area and whose last node matches
// none gives Unknown, while the reverse gives Untrusted.
AreaAnswer TrustFromAreas(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // The walk below steps by each node's own length, so a broken length could lead it out of the
  // path.
  if (!DpIsWellFormed(path)) return AreaAnswer::Unknown;
  bool lastMatched = false;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(node);
    UINT16 length = DevicePathNodeLength(node);
    const UINT8 *area = nullptr;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_VOL_DP &&
        length >= sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      area = AreaByName(common::LoadUnaligned<EFI_GUID>(bytes + offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName)));
    } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP &&
               length >= sizeof(MEMMAP_DEVICE_PATH)) {
      area = AreaByAddress(common::LoadUnaligned<UINT64>(bytes + offsetof(MEMMAP_DEVICE_PATH, StartingAddress)));
    }
    if (area != nullptr && AreaTrusted(area)) return AreaAnswer::Trusted;
    lastMatched = area != nullptr;
  }
  return lastMatched ? AreaAnswer::Untrusted : AreaAnswer::Unknown;
}

BOOLEAN TrustedAtDepth(EFI_HANDLE handle, UINTN depth);

// The volume that held the file this volume was extracted from, named by an
// FV3 (extracted only) or FV2 HOB of the same base and length.
EFI_HANDLE ExtractedFrom(UINT16 hobType, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto *hob = static_cast<const UINT8 *>(HobList());
  if (hob == nullptr) return nullptr;
  // Each step moves by the HOB's own length. A length below the generic header's ends the walk
  // like the end marker does; a zero length would otherwise hold the loop on one HOB for good.
  for (;;) {
    auto header = common::LoadUnaligned<EFI_HOB_GENERIC_HEADER>(hob);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (header.HobType == hobType && hobType == EFI_HOB_TYPE_FV3 &&
        header.HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME3)) {
      auto fv = common::LoadUnaligned<EFI_HOB_FIRMWARE_VOLUME3>(hob);
      if (fv.BaseAddress == base && fv.Length == length && fv.ExtractedFv) {
        EFI_HANDLE parent = FindFvByName(&fv.FvName);
        // A matching HOB whose named volume is not found does not end the search, since a later
        // HOB may match too.
        if (parent != nullptr) return parent;
      }
    } else if (header.HobType == hobType && hobType == EFI_HOB_TYPE_FV2 &&
               header.HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME2)) {
      auto fv = common::LoadUnaligned<EFI_HOB_FIRMWARE_VOLUME2>(hob);
      if (fv.BaseAddress == base && fv.Length == length) {
        EFI_HANDLE parent = FindFvByName(&fv.FvName);
        if (parent != nullptr) return parent;
      }
    }
    hob += header.HobLength;
  }
}

// Asks in turn the list, the volume's own path against the areas, its parent handle and the HOBs;
// a missing piece on the way counts as not trusted. Each step to another volume adds one to the
// depth, so two volumes that name each other as parent are examined at depths 0 to 16 and refused
// at 17.
BOOLEAN TrustedAtDepth(EFI_HANDLE handle, UINTN depth) {
  if (handle == nullptr || depth > MaxTrustDepth) return FALSE;
  if (InTrustedList(handle)) return TRUE;

  auto *path = ProtocolOn<const EFI_DEVICE_PATH_PROTOCOL>(handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  if (path == nullptr) return FALSE;
  AreaAnswer answer = TrustFromAreas(path);
  if (answer == AreaAnswer::Trusted) return TRUE;
  // An untrusted area is final: a trusted parent cannot lift it.
  if (answer == AreaAnswer::Untrusted) return FALSE;

  auto *fvb = ProtocolOn<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL>(handle, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID);
  if (fvb == nullptr) return FALSE;
  if (fvb->ParentHandle != nullptr) return TrustedAtDepth(fvb->ParentHandle, depth + 1);

  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base))) return FALSE;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the volume is mapped at its physical address
  UINT64 length = common::LoadUnaligned<UINT64>(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(base)) +
                                                offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));

  EFI_HANDLE container = ExtractedFrom(EFI_HOB_TYPE_FV3, base, length);
  // The FV2 match has no extracted flag to test, so it is tried only when no FV3 HOB led to a
  // volume.
  if (container == nullptr) container = ExtractedFrom(EFI_HOB_TYPE_FV2, base, length);
  return container != nullptr ? TrustedAtDepth(container, depth + 1) : FALSE;
}

// The new array is allocated before the old one is touched, so a failure leaves list, count and
// capacity as they were. Only the handles in use are copied; the zeroed rest is spare room.
bool GrowTrustedList() {
  DecisionState &decisions = Decisions();
  UINTN capacity = decisions.TrustedFvCapacity + TrustedFvListGrowth;
  auto *grown = static_cast<EFI_HANDLE *>(PoolAllocZeroed(capacity * sizeof(EFI_HANDLE)));
  if (grown == nullptr) return false;
  if (decisions.TrustedFv != nullptr) {
    common::CopyBytes(grown, decisions.TrustedFv, decisions.TrustedFvCount * sizeof(EFI_HANDLE));
    PoolRelease(decisions.TrustedFv);
  }
  decisions.TrustedFv = grown;
  decisions.TrustedFvCapacity = capacity;
  return true;
}

}  // namespace

BOOLEAN IsTrustedFv(EFI_HANDLE FvHandle) { return TrustedAtDepth(FvHandle, 0); }

// Matches on the last node of each volume's device path. The first match in the order of the
// returned handles wins; a null name, a failed lookup or no match gives null.
EFI_HANDLE FindFvByName(const EFI_GUID *FvNameGuid) {
  if (FvNameGuid == nullptr) return nullptr;
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return nullptr;
  }
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    auto *devicePath = ProtocolOn<const EFI_DEVICE_PATH_PROTOCOL>(handles[i], EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (devicePath == nullptr) continue;
    if (!DpIsWellFormed(devicePath)) continue;
    const EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(devicePath);
    if (last == nullptr || last->Type != MEDIA_DEVICE_PATH || last->SubType != MEDIA_PIWG_FW_VOL_DP ||
        DevicePathNodeLength(last) < sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      continue;
    }
    auto name = common::LoadUnaligned<EFI_GUID>(reinterpret_cast<const UINT8 *>(last) +
                                                offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName));
    if (GuidEqual(name, *FvNameGuid)) found = handles[i];
  }
  // LocateHandleBuffer leaves the array to its caller to free. The handle in found is a copied
  // value and outlives it.
  bs->FreePool(handles);
  return found;
}

void EFIAPI TrackFirmwareVolumes(EFI_EVENT, void *) {
  DecisionState &decisions = Decisions();
  EFI_BOOT_SERVICES *bs = BootServices();
  // One signal can stand for several new volumes, and each LocateHandle call delivers only the
  // next one for this registration, so the loop runs until the call fails.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, decisions.FvNotifyRegistration, &size, &handle))) {
      return;
    }
    if (!IsTrustedFv(handle)) continue;
    // If the list cannot grow, the volume is left off it and the loop goes on to the next one.
    // IsTrustedFv can still work out the answer from the areas, parents and HOBs.
    if (decisions.TrustedFvCount == decisions.TrustedFvCapacity && !GrowTrustedList()) continue;
    decisions.TrustedFv[decisions.TrustedFvCount++] = handle;
  }
}

// Closing the notification event ends the additions, while the list stays for later lookups.
// Clearing both members makes a second run do nothing.
void EFIAPI StopFvTracking(EFI_EVENT, void *) {
  DecisionState &decisions = Decisions();
  EFI_BOOT_SERVICES *bs = BootServices();
  if (decisions.FvNotifyEvent != nullptr) bs->CloseEvent(decisions.FvNotifyEvent);
  decisions.FvNotifyEvent = nullptr;
  if (decisions.ReadyToBootEvent != nullptr) bs->CloseEvent(decisions.ReadyToBootEvent);
  decisions.ReadyToBootEvent = nullptr;
}

// The notification is signalled once on registration, so volumes already present are judged too.
// The firmware areas therefore have to be loaded before this runs, or those volumes find no area
// to match.
void StartFirmwareVolumeTracking() {
  DecisionState &decisions = Decisions();
  BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StopFvTracking, nullptr,
                                &EFI_EVENT_GROUP_READY_TO_BOOT, &decisions.ReadyToBootEvent);
  NotifyOnProtocol(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, TrackFirmwareVolumes, &decisions.FvNotifyEvent,
                   &decisions.FvNotifyRegistration);
}

}  // namespace imageauth
