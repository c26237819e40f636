// Contracts of the BIOS Guard update: the message the validation service in
// system management mode takes, the platform protocol that describes the
// BIOS Guard buffer, and the layout of an update package.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// The image type of the firmware management instance that carries BIOS
// images.
inline constexpr EFI_GUID BiosImageTypeGuid = MakeGuid("C00653BA-3E66-44A4-906A-21FF1BC15628");
inline constexpr EFI_GUID BiosGuardValidateHandlerGuid = MakeGuid("98643255-49B4-4C9F-9338-E48DFBB41B81");
inline constexpr EFI_GUID BiosGuardPlatformProtocolGuid = MakeGuid("07B7913F-041E-4EEC-93EF-BDDA0DD2D1EC");

// ---------------------------------------------------------------- validation message
inline constexpr UINT64 BiosGuardValidateTakeChunk = 1;
inline constexpr UINT64 BiosGuardValidateWholeImage = 0;
// The sender's preset status; a service that never ran leaves it.
inline constexpr UINT64 BiosGuardValidateNotRun = 0xA000000000000002ull;
inline constexpr UINT64 BiosGuardValidateMessageLength = 0x30;
inline constexpr UINTN BiosGuardValidateChunkLimit = 0x10000;

struct BiosGuardValidateMessage {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  UINT64 Command;
  UINT64 Status;
  UINT64 Address;  // chunk: the data area; whole image: the caller's image
  UINT64 Offset;   // chunk: offset within the image; whole image: the image size
  UINT64 Length;   // chunk: its length; whole image: left as the last chunk set it
  UINT64 Reserved;
  UINT8 Data[BiosGuardValidateChunkLimit];
};
static_assert(offsetof(BiosGuardValidateMessage, MessageLength) == 0x10);
static_assert(offsetof(BiosGuardValidateMessage, Command) == 0x18);
static_assert(offsetof(BiosGuardValidateMessage, Status) == 0x20);
static_assert(offsetof(BiosGuardValidateMessage, Address) == 0x28);
static_assert(offsetof(BiosGuardValidateMessage, Offset) == 0x30);
static_assert(offsetof(BiosGuardValidateMessage, Length) == 0x38);
static_assert(offsetof(BiosGuardValidateMessage, Data) == 0x48);
static_assert(sizeof(BiosGuardValidateMessage) == 0x10048);

// ---------------------------------------------------------------- platform protocol
#pragma pack(push, 1)
struct BiosGuardBufferRecord {
  UINT64 Base;   // B: the script area starts here
  UINT8 SizeMb;  // the buffer's size in MB
  UINT16 TriggerPort;
};
#pragma pack(pop)
static_assert(offsetof(BiosGuardBufferRecord, SizeMb) == 8);
static_assert(offsetof(BiosGuardBufferRecord, TriggerPort) == 9);
static_assert(sizeof(BiosGuardBufferRecord) == 11);

struct BiosGuardPlatformProtocol {
  BiosGuardBufferRecord *Buffer;
};

// The signature area sits this far below the end of the buffer.
inline constexpr UINT64 BiosGuardSignatureAreaBelowEnd = 0x28000;

// ---------------------------------------------------------------- update package
namespace bios_guard_package {
inline constexpr UINTN SignatureOffset = 0x08;
inline constexpr UINT8 Signature[8] = {'_', 'Z', 'Y', 'N', 'P', 'F', 'A', 'T'};
inline constexpr UINTN KindOffset = 0x10;
inline constexpr UINTN ConfigurationOffset = 0x11;
inline constexpr UINTN ConfigurationLength = 37;
inline constexpr CHAR8 Configuration[] = "ZYN_BIOS_GUARD_FLASH_CONFIGURATIONSII";
static_assert(sizeof(Configuration) == ConfigurationLength + 1);
inline constexpr UINTN SelectionListOffset = 0x36;
inline constexpr UINTN CrLfSearchStart = 4;
inline constexpr UINT32 TextLengthLimit = 0x2600000;  // L and every block offset stay below
inline constexpr UINTN ModuleLimit = 50;
inline constexpr UINT32 BlockTotalLimit = 100;
inline constexpr UINTN SelectionBytesLimit = 0x200;
// Update block: header, script, data, signature block.
inline constexpr UINTN BlockHeaderSize = 0x30;
inline constexpr UINTN ScriptSizeOffset = 0x1C;
inline constexpr UINTN DataSizeOffset = 0x20;
inline constexpr UINTN SignatureBlockSize = 0x20C;
inline constexpr UINTN BlockOverhead = BlockHeaderSize + SignatureBlockSize;  // 0x23C
}  // namespace bios_guard_package
