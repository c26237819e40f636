// Capsule update processing: the capsule handover variables, the platform's
// capsule hook and the capsule configuration tables.
#include "bootselect/update/capsule_processing.h"

#include "uefi/capsule.h"
#include "zynboot/capsule_hook.h"

namespace bootselect {

namespace {

// 30 UCS-2 characters with the terminator: "CapsuleUpdateData" and any index.
constexpr UINTN CapsuleVariableNameBytes = 60;
constexpr const CHAR16 *CapsuleVariableBase = u"CapsuleUpdateData";

// The names run "CapsuleUpdateData", "CapsuleUpdateData1", ... without a gap;
// the first one that cannot be deleted ends the run, so a name behind a gap
// is not the handover's.
void DeleteCapsuleVariables() {
  CHAR16 name[CapsuleVariableNameBytes / sizeof(CHAR16)];
  FormatToBuffer(name, sizeof(name), u"%s", CapsuleVariableBase);
  for (INT32 index = 1;; ++index) {
    if (EFI_ERROR(RuntimeServices()->SetVariable(name, &EFI_CAPSULE_VENDOR_GUID, 0, 0, nullptr))) return;
    FormatToBuffer(name, sizeof(name), u"%s%d", CapsuleVariableBase, index);
  }
}

void CallCapsuleHook() {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&CapsuleHookProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto *hook = static_cast<CapsuleHookProtocol *>(interface);
  if (hook->ProcessCapsules != nullptr) hook->ProcessCapsules(hook, 0);
}

// The first capsule HOB at or after Hob that holds a whole capsule header;
// NULL at the end of the list, or at a HOB too short to step over.
const EFI_HOB_UEFI_CAPSULE *CapsuleHobFrom(const UINT8 *Hob) {
  while (Hob != nullptr) {
    const auto *header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (header->HobType == EFI_HOB_TYPE_UEFI_CAPSULE && header->HobLength >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
      const auto *capsule = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE *>(Hob);
      // A capsule shorter than its header is not one; reading its flags
      // would read memory the capsule does not own.
      if (capsule->BaseAddress != 0 && capsule->Length >= sizeof(EFI_CAPSULE_HEADER)) return capsule;
    }
    Hob += header->HobLength;
  }
  return nullptr;
}

const EFI_HOB_UEFI_CAPSULE *NextCapsuleHob(const EFI_HOB_UEFI_CAPSULE *Hob) {
  return CapsuleHobFrom(reinterpret_cast<const UINT8 *>(Hob) + Hob->Header.HobLength);
}

EFI_CAPSULE_HEADER *CapsuleOf(const EFI_HOB_UEFI_CAPSULE *Hob) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the HOB names the capsule by its physical address
  return reinterpret_cast<EFI_CAPSULE_HEADER *>(static_cast<UINTN>(Hob->BaseAddress));
}

// The capsule of Hob when it asks for the system table and, with Guid given,
// carries that GUID.
EFI_CAPSULE_HEADER *Populating(const EFI_HOB_UEFI_CAPSULE *Hob, const EFI_GUID *Guid = nullptr) {
  EFI_CAPSULE_HEADER *capsule = CapsuleOf(Hob);
  if ((capsule->Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) == 0) return nullptr;
  if (Guid != nullptr && !GuidEqual(capsule->CapsuleGuid, *Guid)) return nullptr;
  return capsule;
}

}  // namespace

EFI_STATUS PublishCapsuleTables() {
  EFI_STATUS result = EFI_SUCCESS;
  for (const EFI_HOB_UEFI_CAPSULE *hob = CapsuleHobFrom(static_cast<const UINT8 *>(HobList())); hob != nullptr;
       hob = NextCapsuleHob(hob)) {
    EFI_CAPSULE_HEADER *capsule = Populating(hob);
    // A GUID already published (by an earlier HOB or another component)
    // keeps its table.
    if (capsule == nullptr || FindConfigurationTable(&capsule->CapsuleGuid) != nullptr) continue;
    const EFI_GUID guid = capsule->CapsuleGuid;
    UINTN later = 0;
    for (const EFI_HOB_UEFI_CAPSULE *next = NextCapsuleHob(hob); next != nullptr; next = NextCapsuleHob(next)) {
      if (Populating(next, &guid) != nullptr) ++later;
    }
    // The operating system reads the table, so it lives in runtime memory.
    auto *table =
        static_cast<EFI_CAPSULE_TABLE *>(PoolAllocOfType(EfiRuntimeServicesData, CapsuleTableSize(later + 1)));
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    table->CapsuleArrayNumber = static_cast<UINT32>(later + 1);
    table->CapsulePtr[0] = capsule;
    UINTN filled = 1;
    for (const EFI_HOB_UEFI_CAPSULE *next = NextCapsuleHob(hob); next != nullptr && filled <= later;
         next = NextCapsuleHob(next)) {
      if (EFI_CAPSULE_HEADER *same = Populating(next, &guid)) table->CapsulePtr[filled++] = same;
    }
    EFI_STATUS status = BootServices()->InstallConfigurationTable(&guid, table);
    if (EFI_ERROR(status)) {
      result = status;
      PoolRelease(table);
    }
  }
  return result;
}

EFI_STATUS ProcessCapsules() {
  DriverState &state = State();
  if (state.CapsulesProcessed) return EFI_SUCCESS;
  state.CapsulesProcessed = TRUE;
  DeleteCapsuleVariables();
  CallCapsuleHook();
  PublishCapsuleTables();
  return EFI_SUCCESS;
}

}  // namespace bootselect
