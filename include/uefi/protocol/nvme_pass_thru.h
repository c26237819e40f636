// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL (UEFI 2.10, section 13.15): raw NVMe
// admin and I/O commands to a controller's namespaces.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Declares the structures for sending single NVMe commands through a controller's driver. The
// caller fills a command and a packet that points to it, to the data buffer and to a completion
// record, then passes the packet to PassThru with a namespace ID. Namespaces are found by repeated
// GetNextNamespace calls, and Mode gives the limits to respect first.
inline constexpr EFI_GUID EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = MakeGuid("52C78312-8EDC-4233-98F2-1A1AA5E388A5");

// PHYSICAL and LOGICAL tell what kind of drive the interface stands for; NONBLOCKIO tells whether
// PassThru can work with an event.
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM = 0x0008;

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // Required alignment of the data buffers in bytes; 0 and 1 both mean none, so do not divide by
  // it unchecked.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

struct NVME_CDW0 {
  UINT32 OpCode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
};
static_assert(sizeof(NVME_CDW0) == 4);

// Flags: which of the optional command dwords are valid.
inline constexpr UINT8 CDW2_VALID = 0x01;
// Each bit vouches for one dword. A command that sets Cdw10 needs CDW10_VALID in Flags, or the
// value may be ignored; Cdw10 and Cdw11 together take 0x04 | 0x08 = 0x0C.
inline constexpr UINT8 CDW3_VALID = 0x02;
inline constexpr UINT8 CDW10_VALID = 0x04;
inline constexpr UINT8 CDW11_VALID = 0x08;
inline constexpr UINT8 CDW12_VALID = 0x10;
inline constexpr UINT8 CDW13_VALID = 0x20;
inline constexpr UINT8 CDW14_VALID = 0x40;
inline constexpr UINT8 CDW15_VALID = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
// Flags is one byte at offset 4, so 3 padding bytes precede Nsid.
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;

// Admin opcodes and the Identify CNS values used by boot firmware.
inline constexpr UINT8 NVME_ADMIN_IDENTIFY_CMD = 0x06;
inline constexpr UINT32 NVME_IDENTIFY_NAMESPACE = 0x00;
inline constexpr UINT32 NVME_IDENTIFY_CONTROLLER = 0x01;
// Identify returns a full 4096 bytes, so the buffer must be that large even if just the serial
// number is wanted.
inline constexpr UINT32 NVME_IDENTIFY_DATA_SIZE = 4096;
inline constexpr UINT32 NVME_IDENTIFY_SERIAL_OFFSET = 4;
// Padded with spaces and not NUL-terminated: copy exactly 20 bytes from offset 4, ending where the
// model begins at 24.
inline constexpr UINT32 NVME_IDENTIFY_SERIAL_LENGTH = 20;
inline constexpr UINT32 NVME_IDENTIFY_MODEL_OFFSET = 24;
inline constexpr UINT32 NVME_IDENTIFY_MODEL_LENGTH = 40;
// NVM command set opcodes.
inline constexpr UINT8 NVME_IO_READ_OPC = 0x02;
inline constexpr UINT8 NVME_IO_WRITE_OPC = 0x01;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // in 100 ns units, 0 waits forever
  void *TransferBuffer;
  UINT32 TransferLength;
  void *MetadataBuffer;
  UINT32 MetadataLength;
  // Picks the queue and with it the meaning of the opcode: 0x02 is a read only on the I/O queue.
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  // Supplied by the caller. Look at the status here as well as at the returned EFI_STATUS.
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  // With a NULL Event the call blocks. Otherwise the packet and everything it points to must stay
  // alive until the event is signaled.
  EFI_STATUS(EFIAPI *PassThru)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event);
  // Start with 0xFFFFFFFF; EFI_NOT_FOUND after the last namespace.
  EFI_STATUS(EFIAPI *GetNextNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId);
  // The node comes from pool and is the caller's to free; GetNamespace does the reverse
  // conversion.
  EFI_STATUS(EFIAPI *BuildDevicePath)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                      EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS(EFIAPI *GetNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   UINT32 *NamespaceId);
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
