// The BIOS Guard update behind the BIOS image's firmware management
// protocol.
#include "bootselect/update/bios_guard_update.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/update/spi_flash.h"
#include "common/unaligned.h"
#include "hw/hw.h"
#include "uefi/protocol/smm_communication.h"

namespace bootselect {

namespace {

namespace pkg = bios_guard_package;

constexpr CHAR16 ValidateFailReason[] = u"Bios Guard BIOS Fmp Validate fail!";
constexpr CHAR16 UpdateFailReason[] = u"Bios Guard BIOS Fmp update fail!";
static_assert(sizeof(ValidateFailReason) == 70 && sizeof(UpdateFailReason) == 66);

constexpr UINT32 BootInRecoveryMode = 0x20;
constexpr UINT32 BootOnFlashUpdate = 0x12;
constexpr UINT8 ModuleTypeMain = 1;
constexpr UINT8 ModuleTypeTopSwap = 9;
constexpr UINT64 MegaByte = 0x100000;
constexpr UINT32 ProgressSpan = 80;

// Taking the text as an array reference lets sizeof count the terminator as well. The caller
// receives a pool copy, and a null AbortReason means that no text is wanted.
template <UINTN N>
void SetAbortReason(CHAR16 **AbortReason, const CHAR16 (&Text)[N]) {
  if (AbortReason != nullptr) *AbortReason = static_cast<CHAR16 *>(PoolAllocCopy(sizeof(Text), Text));
}

BOOLEAN IsCrLf(const UINT8 *Image, UINTN At, UINTN End) {
  // Both bytes must lie before End, so a CR as the very last byte is not a line end.
  return At + 1 < End && Image[At] == '\r' && Image[At + 1] == '\n';
}

BOOLEAN IsDecimalDigit(UINT8 c) { return c >= '0' && c <= '9'; }

// A hexadecimal digit's value, or 0xFF.
UINT8 HexValue(UINT8 c) {
  if (c >= '0' && c <= '9') return static_cast<UINT8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UINT8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UINT8>(c - 'A' + 10);
  // No digit is worth more than 15, so 0xFF cannot be confused with a value.
  return 0xFF;
}

// The block at Offset (from P + L) when it lies wholly inside the image:
// the sizes S and D are each bounded by what is left before they are added.
BOOLEAN BlockAt(const UpdatePackage &Package, UINT64 Offset, UpdateBlock *Block, UINT64 *Next) {
  const UINT64 available = Package.ImageSize - Package.TextLength;
  // Offset is compared with available before the subtraction, which would otherwise wrap: with 100
  // bytes available and an Offset of 120 the remainder would look huge. The computation of
  // available itself relies on TextLength not exceeding ImageSize, which ParseUpdatePackage
  // ensures.
  if (Offset >= pkg::TextLengthLimit || Offset > available || available - Offset < pkg::BlockOverhead) return FALSE;
  const UINT8 *start = Package.Image + Package.TextLength + Offset;
  const UINT64 script = common::LoadUnaligned<UINT32>(start + pkg::ScriptSizeOffset);
  const UINT64 data = common::LoadUnaligned<UINT32>(start + pkg::DataSizeOffset);
  // With 100 bytes of room, a script of 60 leaves 40, so a data size of 50 is refused. Adding the
  // two sizes from the image first would not show which one to distrust.
  UINT64 room = available - Offset - pkg::BlockOverhead;
  if (script > room) return FALSE;
  room -= script;
  if (data > room) return FALSE;
  Block->Start = start;
  // The body leaves out the signature block, which ExecuteModule copies from directly behind it.
  Block->BodyLength = pkg::BlockHeaderSize + script + data;
  *Next = Offset + pkg::BlockOverhead + script + data;
  return TRUE;
}

// The highest ordinal any module line runs, or FALSE when none runs a block.
BOOLEAN HighestOrdinal(const UpdatePackage &Package, UINT32 *Highest) {
  BOOLEAN any = FALSE;
  for (UINTN i = 0; i < Package.ModuleCount; ++i) {
    const UpdateModule &m = Package.Modules[i];
    // A line without blocks has no last ordinal; counting it would name the ordinal before its
    // own.
    if (m.Count == 0) continue;
    // A line that starts at ordinal 3 with two blocks ends at 4.
    const UINT32 last = m.FirstOrdinal + m.Count - 1u;
    if (!any || last > *Highest) *Highest = last;
    any = TRUE;
  }
  return any;
}

// Every block a module line names must lie inside the image and fit the
// script area; checked before the first block goes to BIOS Guard, so a bad
// package changes nothing.
EFI_STATUS CheckNamedBlocks(const UpdatePackage &Package, UINT64 ScriptAreaSize) {
  UINT32 highest = 0;
  if (!HighestOrdinal(Package, &highest)) return EFI_SUCCESS;
  UINT64 offset = 0;
  // A block's position follows only from the sizes of the blocks before it, so the walk starts at
  // ordinal 0 and also checks blocks that no line runs.
  for (UINT32 ordinal = 0; ordinal <= highest; ++ordinal) {
    UpdateBlock block;
    // BlockAt takes the offset by value and writes the next one only on success, so the same
    // variable can serve as input and output.
    if (!BlockAt(Package, offset, &block, &offset)) return EFI_INVALID_PARAMETER;
    if (block.BodyLength > ScriptAreaSize) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// One module line from Pos; *Pos moves past its CR LF.
EFI_STATUS ParseModuleLine(UpdatePackage *Package, UINTN *Pos) {
  const UINT8 *image = Package->Image;
  const UINTN end = Package->TextLength;
  UINTN at = *Pos;
  if (Package->ModuleCount == BiosGuardModuleLimit) return EFI_INVALID_PARAMETER;
  if (at + 2 > end || !IsDecimalDigit(image[at])) return EFI_INVALID_PARAMETER;
  const UINT8 type = static_cast<UINT8>(image[at] - '0');
  const UINTN nameStart = at + 2;
  at = nameStart;
  while (at < end && image[at] != ' ') ++at;
  if (at >= end) return EFI_INVALID_PARAMETER;
  const UINTN nameLength = at - nameStart;
  while (at < end && image[at] == ' ') ++at;
  UINT32 count = 0;
  const UINTN digitsStart = at;
  while (at < end && IsDecimalDigit(image[at])) {
    count = count * 10 + (image[at] - '0');
    // Past the block limit no total can stay within it; stop before the
    // number can wrap.
    if (count > pkg::BlockTotalLimit) return EFI_INVALID_PARAMETER;
    ++at;
  }
  if (at == digitsStart) return EFI_INVALID_PARAMETER;
  // The limit holds for the sum over all lines, not just for this one.
  if (Package->BlockTotal + count > pkg::BlockTotalLimit) return EFI_INVALID_PARAMETER;
  while (at < end && !IsCrLf(image, at, end)) ++at;
  if (at >= end) return EFI_INVALID_PARAMETER;

  // The name is allocated only after the whole line has been accepted, so the earlier returns have
  // nothing to free. From here on the module entry owns it until FreeModuleNames.
  CHAR8 *name = static_cast<CHAR8 *>(PoolAlloc(nameLength + 1));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  common::CopyBytes(name, image + nameStart, nameLength);
  name[nameLength] = '\0';
  UpdateModule &m = Package->Modules[Package->ModuleCount];
  m.Name = name;
  m.NameLength = nameLength;
  m.Type = type;
  // The count fits a byte only as long as BlockTotalLimit does; raising that limit beyond 255
  // would need a wider field.
  m.Count = static_cast<UINT8>(count);
  m.FirstOrdinal = 0;
  if (Package->ModuleCount > 0) {
    const UpdateModule &previous = Package->Modules[Package->ModuleCount - 1];
    // A line with no blocks still uses up one ordinal. Counts of 2, 0 and 1 give first ordinals 0,
    // 2 and 3, so the block at ordinal 2 is passed over.
    m.FirstOrdinal = previous.FirstOrdinal + (previous.Count != 0 ? previous.Count : 1u);
  }
  ++Package->ModuleCount;
  Package->BlockTotal += count;
  *Pos = at + 2;
  return EFI_SUCCESS;
}

// Main modules pass in either state, top swap modules only while top swap is inactive, and other
// types not at all. Packages of kind 'f' do not go through this filter.
BOOLEAN TypePasses(UINT8 Type, BOOLEAN TopSwap) {
  return Type == ModuleTypeMain || (!TopSwap && Type == ModuleTypeTopSwap);
}

// Takes the worse of two results: a block BIOS Guard refused outranks the
// selection list's error.
EFI_STATUS Worse(EFI_STATUS Current, EFI_STATUS Next) {
  if (Current == EFI_ACCESS_DENIED) return Current;
  // A later success does not clear an earlier error, and of two ordinary errors the later one is
  // kept.
  return EFI_ERROR(Next) ? Next : Current;
}

EFI_STATUS LocateBiosGuardBuffer(BiosGuardBuffer *Buffer) {
  void *interface = nullptr;
  EFI_STATUS status = BootServices()->LocateProtocol(&BiosGuardPlatformProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto *protocol = static_cast<BiosGuardPlatformProtocol *>(interface);
  if (protocol == nullptr || protocol->Buffer == nullptr) return EFI_NOT_FOUND;
  // The record is copied out bytewise because its address in the platform's buffer need not be
  // aligned.
  const BiosGuardBufferRecord record = common::LoadUnaligned<BiosGuardBufferRecord>(protocol->Buffer);
  const UINT64 size = record.SizeMb * MegaByte;
  // A buffer too small for its own signature area takes no block at all.
  if (record.Base == 0 || size <= BiosGuardSignatureAreaBelowEnd) return EFI_NOT_FOUND;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the platform gives the buffer as a physical address
  Buffer->ScriptArea = reinterpret_cast<UINT8 *>(static_cast<UINTN>(record.Base));
  // The script area takes everything below the signature area, which starts at a fixed distance
  // from the buffer's end. This size is the limit for each block's body.
  Buffer->ScriptAreaSize = size - BiosGuardSignatureAreaBelowEnd;
  Buffer->SignatureArea = Buffer->ScriptArea + Buffer->ScriptAreaSize;
  Buffer->TriggerPort = record.TriggerPort;
  return EFI_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- step 76

EFI_STATUS HookBiosGuardFmp() {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  // The owner frees the handle array on every way out of the function.
  auto handleOwner = PoolOwner(handles);
  status = EFI_NOT_FOUND;
  // Handles that fail a check leave the status at EFI_NOT_FOUND and the search goes on; the first
  // BIOS image instance ends it.
  for (UINTN i = 0; i < count && status == EFI_NOT_FOUND; ++i) {
    auto *fmp = ProtocolOn<EFI_FIRMWARE_MANAGEMENT_PROTOCOL>(handles[i], EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID);
    if (fmp == nullptr) continue;
    UINTN size = 0;
    UINT32 descriptorVersion = 0, packageVersion = 0;
    UINT8 descriptorCount = 0;
    UINTN descriptorSize = 0;
    CHAR16 *packageName = nullptr;
    // Called with a size of zero and no buffer, GetImageInfo is expected to answer
    // EFI_BUFFER_TOO_SMALL and the size it needs.
    EFI_STATUS info = fmp->GetImageInfo(fmp, &size, nullptr, &descriptorVersion, &descriptorCount, &descriptorSize,
                                        &packageVersion, &packageName);
    if (packageName != nullptr) PoolRelease(packageName);
    // Cleared so that a second call that returns no name does not lead to the first one being
    // released twice.
    packageName = nullptr;
    // The first descriptor's image type is all this reads of the answer.
    if (info != EFI_BUFFER_TOO_SMALL || size < offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) + sizeof(EFI_GUID))
      continue;
    auto descriptors = PoolOwner(static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(PoolAlloc(size)));
    if (descriptors.Get() == nullptr) continue;
    UINTN filled = size;
    info = fmp->GetImageInfo(fmp, &filled, descriptors.Get(), &descriptorVersion, &descriptorCount, &descriptorSize,
                             &packageVersion, &packageName);
    if (packageName != nullptr) PoolRelease(packageName);
    // A filled size above the allocation means that the answer does not fit the buffer, so its
    // contents are not used.
    if (EFI_ERROR(info) || descriptorCount == 0 || filled > size) continue;
    const EFI_GUID type = common::LoadUnaligned<EFI_GUID>(reinterpret_cast<const UINT8 *>(descriptors.Get()) +
                                                          offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId));
    if (common::CompareBytes(&type, &BiosImageTypeGuid, sizeof(EFI_GUID)) != 0) continue;
    // Only the function pointer in the published instance changes. Whoever calls SetImage through
    // this protocol afterwards arrives in BiosGuardSetImage.
    fmp->SetImage = BiosGuardSetImage;
    status = EFI_SUCCESS;
  }
  return status;
}

// ---------------------------------------------------------------- SetImage

EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINT8 ImageIndex, const void *Image,
                                    UINTN ImageSize, const void *,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason) {
  if (Image == nullptr || ImageIndex != 1) return EFI_INVALID_PARAMETER;
  // Validation comes first and covers the whole image, so an image it turns down never reaches
  // ApplyBiosGuardUpdate.
  EFI_STATUS status = ValidateUpdateImage(Image, ImageSize);
  if (EFI_ERROR(status)) {
    SetAbortReason(AbortReason, ValidateFailReason);
    return status;
  }
  status = ApplyBiosGuardUpdate(Image, ImageSize, Progress);
  if (EFI_ERROR(status)) SetAbortReason(AbortReason, UpdateFailReason);
  return status;
}

// ---------------------------------------------------------------- validation

EFI_STATUS ValidateUpdateImage(const void *Image, UINTN ImageSize) {
  // The message lives in the shared update buffer, which SendValidateCommand fetches again from
  // the driver state. The fields set here must therefore be in place before each call.
  auto *message = static_cast<BiosGuardValidateMessage *>(State().BiosGuardUpdateBuffer);
  if (message == nullptr) return EFI_OUT_OF_RESOURCES;
  const auto *image = static_cast<const UINT8 *>(Image);
  for (UINTN sent = 0; sent < ImageSize;) {
    // An image of two and a half times the limit goes out as two full pieces and one half piece.
    // An empty image sends no piece, only the closing command.
    const UINTN piece = ImageSize - sent < BiosGuardValidateChunkLimit ? ImageSize - sent : BiosGuardValidateChunkLimit;
    common::CopyBytes(message->Data, image + sent, piece);
    message->Address = reinterpret_cast<UINTN>(message->Data);
    message->Offset = sent;
    message->Length = piece;
    // The next piece overwrites the same Data area, so each one has to be handled before the loop
    // goes on.
    EFI_STATUS status = SendValidateCommand(BiosGuardValidateTakeChunk);
    if (EFI_ERROR(status)) return status;
    sent += piece;
  }
  // The closing command points at the caller's image instead of the copied piece and gives the
  // total size as the offset.
  message->Address = reinterpret_cast<UINTN>(Image);
  message->Offset = ImageSize;
  return SendValidateCommand(BiosGuardValidateWholeImage);
}

EFI_STATUS SendValidateCommand(UINT64 Command) {
  DriverState &state = State();
  if (!state.SmmCommunicationLookedUp) {
    // The flag is set before the lookup, so the lookup runs only once. If it fails, this call
    // returns its error and later calls rely on the stored pointer alone.
    state.SmmCommunicationLookedUp = TRUE;
    void *interface = nullptr;
    EFI_STATUS status = BootServices()->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr, &interface);
    if (EFI_ERROR(status)) return status;
    state.SmmCommunication = interface;
  }
  auto *communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(state.SmmCommunication);
  if (communication == nullptr) return static_cast<EFI_STATUS>(BiosGuardValidateNotRun);
  auto *message = static_cast<BiosGuardValidateMessage *>(state.BiosGuardUpdateBuffer);
  if (message == nullptr) return EFI_OUT_OF_RESOURCES;
  message->HeaderGuid = BiosGuardValidateHandlerGuid;
  message->MessageLength = BiosGuardValidateMessageLength;
  message->Command = Command;
  // Preset so that a handler that never ran leaves this value behind, and not the status of the
  // previous command.
  message->Status = BiosGuardValidateNotRun;
  UINTN size = sizeof(BiosGuardValidateMessage);
  EFI_STATUS status = communication->Communicate(communication, message, &size);
  if (EFI_ERROR(status)) return status;
  // Two results count: Communicate's own status says whether the message was delivered, and this
  // one is the handler's verdict.
  return static_cast<EFI_STATUS>(message->Status);
}

// ---------------------------------------------------------------- the update

EFI_STATUS ApplyBiosGuardUpdate(const void *Image, UINTN ImageSize,
                                EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress) {
  if (!IsBiosGuardEnabled()) return EFI_UNSUPPORTED;
  // The kind byte is the last byte of the fixed header read before parsing.
  if (Image == nullptr || ImageSize <= pkg::KindOffset) return EFI_INVALID_PARAMETER;
  UpdatePackage package{};
  package.Image = static_cast<const UINT8 *>(Image);
  package.ImageSize = ImageSize;
  // The letters 'a' to 'f' are accepted. An 'f' runs each module line in order, while the others
  // follow the package's selection list.
  const UINT8 kind = package.Image[pkg::KindOffset];
  if (kind < 'a' || kind > 'f') return EFI_NOT_READY;
  EFI_STATUS status = ParseUpdatePackage(&package);
  if (EFI_ERROR(status)) return status;

  BiosGuardBuffer buffer{};
  status = LocateBiosGuardBuffer(&buffer);
  if (EFI_ERROR(status)) {
    FreeModuleNames(&package);
    return status;
  }
  // This check also protects the division by BlockTotal further down.
  if (package.ModuleCount == 0 || package.BlockTotal == 0) {
    FreeModuleNames(&package);
    return EFI_NOT_READY;
  }
  // Parsing checked only that the blocks lie inside the image; now that the buffer is known, each
  // body is also measured against the script area.
  status = CheckNamedBlocks(package, buffer.ScriptAreaSize);
  if (EFI_ERROR(status)) {
    FreeModuleNames(&package);
    return status;
  }
  // Three blocks give a step of 80 / 3 = 26. Reporting starts at the block count itself, so the
  // callback sees 3, 29 and 55.
  const UINTN step = ProgressSpan / package.BlockTotal;
  UINTN completion = package.BlockTotal;

  EFI_STATUS result = EFI_SUCCESS;
  if (kind == 'f') {
    // Only a refused block ends the loop; after other errors the remaining modules are still tried
    // and the error is kept in the result.
    for (UINTN i = 0; i < package.ModuleCount && result != EFI_ACCESS_DENIED; ++i)
      result = Worse(result, ExecuteModule(package, buffer, package.Modules[i], Progress, &completion, step));
  } else {
    UINT8 *ranks = nullptr;
    UINT8 *firsts = nullptr;
    UINTN pairs = 0;
    EFI_STATUS selection = ParseSelectionList(package, &ranks, &firsts, &pairs);
    if (!EFI_ERROR(selection)) {
      const BOOLEAN topSwap = TopSwapActive();
      // Entry j of the list belongs to module line j, so entries beyond the last module, like
      // modules beyond the last entry, take no part.
      const UINTN ranked = pairs < package.ModuleCount ? pairs : package.ModuleCount;
      // Modules run by ascending rank: ranks 2, 0, 1 run the second module, then the third, then
      // the first. A rank that no entry holds is skipped, and one not below pairs is never
      // reached.
      for (UINTN rank = 0; rank < pairs && result != EFI_ACCESS_DENIED; ++rank) {
        for (UINTN j = 0; j < ranked; ++j) {
          if (ranks[j] != rank) continue;
          if (TypePasses(package.Modules[j].Type, topSwap))
            result = Worse(result, ExecuteModule(package, buffer, package.Modules[j], Progress, &completion, step));
          // The first module with a rank uses it up, even when its type was filtered out; a later
          // entry with the same rank does not run.
          break;
        }
      }
      // ParseSelectionList hands over both arrays on success, so they are released here.
      if (ranks != nullptr) PoolRelease(ranks);
      if (firsts != nullptr) PoolRelease(firsts);
    } else {
      // Without a usable order the main modules still go, in line order.
      for (UINTN i = 0; i < package.ModuleCount && result != EFI_ACCESS_DENIED; ++i) {
        if (package.Modules[i].Type == ModuleTypeMain)
          result = Worse(result, ExecuteModule(package, buffer, package.Modules[i], Progress, &completion, step));
      }
      // The list's error is reported even when the main modules went through, unless a block was
      // refused.
      result = Worse(result, selection);
    }
  }
  FreeModuleNames(&package);
  return result;
}

EFI_STATUS ParseUpdatePackage(UpdatePackage *Package) {
  const UINT8 *image = Package->Image;
  // Clearing the entries gives each a null name, which FreeModuleNames relies on when parsing
  // stops halfway.
  for (UpdateModule &m : Package->Modules) m = UpdateModule{};
  Package->ModuleCount = 0;
  Package->BlockTotal = 0;
  if (image == nullptr || Package->ImageSize < pkg::SignatureOffset + sizeof(pkg::Signature))
    return EFI_INVALID_PARAMETER;
  if (common::CompareBytes(image + pkg::SignatureOffset, pkg::Signature, sizeof(pkg::Signature)) != 0)
    return EFI_INVALID_PARAMETER;
  UINT32 length = common::LoadUnaligned<UINT32>(image);
  // A longer stated length is cut to the limit instead of being refused, and the cut value then
  // also decides where the blocks start.
  if (length > pkg::TextLengthLimit) length = pkg::TextLengthLimit;
  // The blocks start at P + L: an L past the image points them outside it.
  if (length > Package->ImageSize) return EFI_INVALID_PARAMETER;
  Package->TextLength = length;

  UINTN pos = pkg::CrLfSearchStart;
  while (pos < length && !IsCrLf(image, pos, length)) ++pos;
  if (pos >= length) return EFI_INVALID_PARAMETER;
  // The module lines start behind this first CR LF. If the text ends right there, parsing succeeds
  // with no modules and ApplyBiosGuardUpdate answers EFI_NOT_READY.
  pos += 2;
  while (pos < length) {
    EFI_STATUS status = ParseModuleLine(Package, &pos);
    if (EFI_ERROR(status)) {
      FreeModuleNames(Package);
      return status;
    }
  }
  // The buffer has not been located yet, so the largest possible size switches off the script area
  // limit and leaves only the check against the image.
  EFI_STATUS status = CheckNamedBlocks(*Package, ~0ull);
  if (EFI_ERROR(status)) FreeModuleNames(Package);
  return status;
}

void FreeModuleNames(UpdatePackage *Package) {
  // The walk covers the whole array, not just ModuleCount entries, and resets each one, so a
  // second call finds nothing left to release.
  for (UpdateModule &m : Package->Modules) {
    if (m.Name != nullptr) PoolRelease(m.Name);
    m = UpdateModule{};
  }
  Package->ModuleCount = 0;
}

EFI_STATUS ParseSelectionList(const UpdatePackage &Package, UINT8 **Ranks, UINT8 **Firsts, UINTN *Count) {
  const UINT8 *image = Package.Image;
  *Ranks = nullptr;
  *Firsts = nullptr;
  *Count = 0;
  // The size is compared first, so the comparisons after it do not read a package too short to
  // reach the list.
  if (Package.ImageSize < pkg::SelectionListOffset ||
      common::CompareBytes(image + pkg::SignatureOffset, pkg::Signature, sizeof(pkg::Signature)) != 0 ||
      common::CompareBytes(image + pkg::ConfigurationOffset, pkg::Configuration, pkg::ConfigurationLength) != 0)
    return EFI_INVALID_PARAMETER;
  const UINTN end = Package.TextLength < Package.ImageSize ? Package.TextLength : Package.ImageSize;
  UINTN at = pkg::SelectionListOffset;
  while (at < end && !IsCrLf(image, at, end)) ++at;
  if (at >= end) return EFI_ABORTED;
  // Two hex digits make one byte and an odd last digit is dropped: nine characters give four
  // bytes, which is two pairs.
  const UINTN bytes = (at - pkg::SelectionListOffset) / 2;
  // This bound keeps the decoding below inside the fixed array on the stack.
  if (bytes > pkg::SelectionBytesLimit) return EFI_ABORTED;
  UINT8 decoded[pkg::SelectionBytesLimit];
  for (UINTN i = 0; i < bytes; ++i) {
    const UINT8 high = HexValue(image[pkg::SelectionListOffset + 2 * i]);
    const UINT8 low = HexValue(image[pkg::SelectionListOffset + 2 * i + 1]);
    if (high == 0xFF || low == 0xFF) return EFI_INVALID_PARAMETER;
    decoded[i] = static_cast<UINT8>(high << 4 | low);
  }
  // An empty list orders nothing: taken as missing, so the main modules
  // still go and the update does not report success for doing nothing.
  const UINTN pairs = bytes / 2;
  if (pairs == 0) return EFI_ABORTED;
  // The owners free whichever allocation succeeded if the other one failed. The outputs stay null
  // with a count of zero until both arrays are complete.
  auto ranks = PoolOwner(static_cast<UINT8 *>(PoolAlloc(pairs)));
  auto firsts = PoolOwner(static_cast<UINT8 *>(PoolAlloc(pairs)));
  if (ranks.Get() == nullptr || firsts.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < pairs; ++i) {
    // The digits 00020100 decode to the pairs (0, 2) and (1, 0), giving firsts 0, 1 and ranks 2,
    // 0.
    firsts.Get()[i] = decoded[2 * i];
    ranks.Get()[i] = decoded[2 * i + 1];
  }
  *Ranks = ranks.Release();
  *Firsts = firsts.Release();
  *Count = pairs;
  return EFI_SUCCESS;
}

EFI_STATUS LocateUpdateBlock(const UpdatePackage &Package, UINT32 Ordinal, UpdateBlock *Block) {
  UINT64 offset = 0;
  // The loop has no bound of its own; it ends when the ordinal is reached or when BlockAt finds no
  // further block in the image.
  for (UINT32 n = 0;; ++n) {
    if (!BlockAt(Package, offset, Block, &offset)) return EFI_NOT_FOUND;
    if (n == Ordinal) return EFI_SUCCESS;
  }
}

EFI_STATUS ExecuteModule(const UpdatePackage &Package, const BiosGuardBuffer &Buffer, const UpdateModule &Named,
                         EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, UINTN *Completion, UINTN Step) {
  const UINT32 bootMode = ReadBootMode();
  for (UINTN i = 0; i < Package.ModuleCount; ++i) {
    const UpdateModule &m = Package.Modules[i];
    // Every line with the same name runs, not only the one passed in, so two lines sharing a name
    // both run each time either is selected.
    if (m.NameLength != Named.NameLength || common::CompareBytes(m.Name, Named.Name, m.NameLength) != 0) continue;
    for (UINT32 b = 0; b < m.Count; ++b) {
      UpdateBlock block;
      EFI_STATUS status = LocateUpdateBlock(Package, m.FirstOrdinal + b, &block);
      if (EFI_ERROR(status)) return status;
      if (block.BodyLength > Buffer.ScriptAreaSize) return EFI_INVALID_PARAMETER;
      // Both areas must be filled before the port write that follows, since that write starts the
      // processing of the block.
      common::CopyBytes(Buffer.ScriptArea, block.Start, static_cast<UINTN>(block.BodyLength));
      common::CopyBytes(Buffer.SignatureArea, block.Start + block.BodyLength, pkg::SignatureBlockSize);
      hw::IoWrite8(Buffer.TriggerPort, 0);
      hw::WriteBackInvalidateCaches();
      if (Progress != nullptr) {
        // Reported once per block after the trigger and before the result is read, so a refused
        // block counts as well.
        Progress(*Completion);
        *Completion += Step;
      }
      // The result is read back from the buffer: in recovery mode from the start of the script
      // area, in flash update mode from the start of the signature area. In other boot modes
      // nothing is read and left stays 0.
      UINT32 left = 0;
      if (bootMode == BootInRecoveryMode) left = common::LoadUnaligned<UINT32>(Buffer.ScriptArea);
      if (bootMode == BootOnFlashUpdate) left = common::LoadUnaligned<UINT32>(Buffer.SignatureArea);
      // This is the value that Worse keeps and that ends the loops in ApplyBiosGuardUpdate, so no
      // further block is sent after a refusal.
      if (left != 0) return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
