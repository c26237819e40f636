// EFI_BLOCK_IO_PROTOCOL and EFI_BLOCK_IO2_PROTOCOL (UEFI 2.10, sections 13.9
// and 13.10): block access to a whole disk or one partition.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Declares two interfaces for reading and writing whole blocks, one blocking and one able to
// complete through an event. Both point to the same kind of media record, from which a caller
// takes the MediaId, block size and last block before it issues a transfer.
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = MakeGuid("964E5B21-6459-11D2-8E39-00A0C969723B");
inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = MakeGuid("A77B2472-E282-4E9F-A245-C2C0E27BBCC1");

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
// Works out to 0x0002001F: major 2 in the upper 16 bits, minor 31 in the lower.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2u << 16) | 31u;

struct EFI_BLOCK_IO_MEDIA {
  // Passed back with each transfer so that a request prepared for a medium since swapped is
  // refused with EFI_MEDIA_CHANGED.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // The highest valid address, not a count: 2047 with 512-byte blocks means 2048 blocks, or 1 MiB.
  EFI_LBA LastBlock;
  // Revision 2 and later.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3 and later.
  UINT32 OptimalTransferLengthGranularity;
};
// Five BOOLEANs end at offset 9, so three bytes of padding precede BlockSize.
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes and must be a multiple of the media's BlockSize.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 void *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  const void *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

// With a null Event the request blocks; otherwise TransactionStatus holds the result only once
// Event has been signalled, so the token must stay alive until then.
struct EFI_BLOCK_IO2_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *ReadBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                   EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, void *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                    EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, const void *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token);
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
