// Start-up steps 4 and 5 of the driver entry: what flash access needs from
// the platform (SMM, the BIOS Guard protected ranges, the BIOS region
// bounds), then identification of the flash part.
#include "bootselect/core/startup.h"
#include "bootselect/update/spi_flash.h"
#include "uefi/protocol/smm_base2.h"

namespace bootselect {

namespace {

constexpr UINT32 EntryDefaultBiosLimit = 0xFFFFFF;
constexpr UINT32 BiosRegion = 1;

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase() {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface))) return nullptr;
  return static_cast<EFI_SMM_BASE2_PROTOCOL *>(interface);
}

// Copies the protected-range table of the GUID HOB. The HOB must hold every
// entry its count announces; a shorter one gives no list.
void CopyProtectedRanges() {
  SpiFlashState &s = Spi();
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(&BiosGuardProtectedRangeHobGuid);
  if (hob == nullptr) return;
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(hob);
  UINTN hobLength = hob->Header.HobLength;
  if (hobLength <= ProtectedRangeCountOffset) return;
  UINT32 count = bytes[ProtectedRangeCountOffset];
  if (count > ProtectedRangeCountLimit) count = ProtectedRangeCountLimit;
  UINTN pairs = count + 1;
  if (ProtectedRangeTableOffset + pairs * ProtectedRangeStride > hobLength) return;
  auto *ranges = static_cast<UINT32 *>(PoolAlloc(pairs * 2 * sizeof(UINT32)));
  if (ranges == nullptr) return;
  for (UINTN i = 0; i < pairs; ++i) {
    common::CopyBytes(&ranges[2 * i], bytes + ProtectedRangeTableOffset + i * ProtectedRangeStride, 2 * sizeof(UINT32));
  }
  s.ProtectedRanges = ranges;
  s.ProtectedRangeCount = count;
}

void TakeEntryBiosBounds() {
  SpiFlashState &s = Spi();
  if (s.EntryBiosLimit != 0) return;
  RefreshBase();
  UINT32 base = 0;
  UINT32 limit = 0;
  if (DescriptorValid() && !EFI_ERROR(GetRegionBounds(BiosRegion, &base, &limit))) {
    s.EntryBiosBase = base;
    s.EntryBiosLimit = limit;
    return;
  }
  s.EntryBiosBase = 0;
  s.EntryBiosLimit = EntryDefaultBiosLimit;
}

}  // namespace

void SpiFlashAccessStartup() {
  ResetSpiFlashState();
  SpiFlashState &s = Spi();
  EFI_SMM_BASE2_PROTOCOL *smmBase = LocateSmmBase();
  if (smmBase != nullptr) {
    BOOLEAN inSmm = FALSE;
    if (!EFI_ERROR(smmBase->InSmm(smmBase, &inSmm))) s.InSmm = inSmm;
  }
  if (!IsBiosGuardEnabled()) return;
  CopyProtectedRanges();
  if (s.Smst == nullptr && smmBase != nullptr) {
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    // Outside SMM the table does not exist and the call says so.
    if (!EFI_ERROR(smmBase->GetSmstLocation(smmBase, &smst))) s.Smst = smst;
  }
  TakeEntryBiosBounds();
}

void IdentifyFlashPart() { InitFlashAccess(DefaultFlashWindowBase, &Spi().Published); }

}  // namespace bootselect
