// EFI_DISK_INFO_PROTOCOL (PI 1.7, volume 5): inquiry and identify data of a
// disk, tagged with the interface that produced it.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Gives access to the raw identification data of a disk, whose format depends on the bus behind
// it. A caller compares Interface with the GUIDs below first, then picks the member to call and
// decides how to parse the bytes it returns.
inline constexpr EFI_GUID EFI_DISK_INFO_PROTOCOL_GUID = MakeGuid("D432A67F-14DC-484B-B3BB-3F0291849327");

inline constexpr EFI_GUID EFI_DISK_INFO_IDE_INTERFACE_GUID = MakeGuid("5E948FE3-26D3-42B5-AF17-610287188DEC");
inline constexpr EFI_GUID EFI_DISK_INFO_SCSI_INTERFACE_GUID = MakeGuid("08F74BAA-EA36-41D9-9521-21A70F8780BC");
inline constexpr EFI_GUID EFI_DISK_INFO_USB_INTERFACE_GUID = MakeGuid("CB871572-C11A-47B5-B492-675EAFA77727");
inline constexpr EFI_GUID EFI_DISK_INFO_AHCI_INTERFACE_GUID = MakeGuid("9E498932-4ABC-45AF-A34D-0247787BE7C6");
inline constexpr EFI_GUID EFI_DISK_INFO_NVME_INTERFACE_GUID = MakeGuid("3AB14680-5D3F-4A4D-BCDC-CC38001113BF");
inline constexpr EFI_GUID EFI_DISK_INFO_UFS_INTERFACE_GUID = MakeGuid("4B3029CC-6B98-47FB-BC96-76DCB80441F0");
inline constexpr EFI_GUID EFI_DISK_INFO_SD_MMC_INTERFACE_GUID = MakeGuid("8DEEC992-D39C-4A5C-AB6B-986E14242B9D");

struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  // InquiryDataSize goes in as the buffer's capacity and comes back as the size of the data, as do
  // the size arguments of the next two members.
  EFI_STATUS(EFIAPI *Inquiry)(EFI_DISK_INFO_PROTOCOL *This, void *InquiryData, UINT32 *InquiryDataSize);
  EFI_STATUS(EFIAPI *Identify)(EFI_DISK_INFO_PROTOCOL *This, void *IdentifyData, UINT32 *IdentifyDataSize);
  EFI_STATUS(EFIAPI *SenseData)(EFI_DISK_INFO_PROTOCOL *This, void *SenseData, UINT32 *SenseDataSize,
                                UINT8 *SenseDataNumber);
  EFI_STATUS(EFIAPI *WhichIde)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice);
};
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 24);
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 48);

// ATA IDENTIFY DEVICE data is 256 words; the serial number is words 10-19.
inline constexpr UINT32 ATA_IDENTIFY_DATA_SIZE = 512;
// Word 10 times 2 bytes gives offset 20, and ten words give the length of 20. ATA stores the two
// characters of each word swapped, and the field is space-padded with no terminating NUL.
inline constexpr UINT32 ATA_IDENTIFY_SERIAL_OFFSET = 20;
inline constexpr UINT32 ATA_IDENTIFY_SERIAL_LENGTH = 20;
