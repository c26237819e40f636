// Device path node header and the node records of the UEFI specification
// (chapter 10). Nodes are byte-packed in memory; read them with the helpers
// here rather than by casting, since a node may sit at any alignment.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

#pragma pack(push, 1)
// Length counts this header as well as the data behind it, so a well-formed node has at least 4.
// It is two bytes, low byte first, rather than a UINT16, which lets the header sit at an odd
// address.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = MakeGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = MakeGuid("BC62157E-3E33-4FEC-9920-2D3B36D750DF");

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// An end node with this subtype closes the whole path. The instance subtype below closes only one
// instance of a multi-instance path, and more nodes follow it.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;

// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
// Subtype numbers are reused between types: 0x01 is a PCI, ACPI, ATAPI, hard drive or BBS node
// depending on Type. Compare Type before SubType.
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
inline constexpr UINT8 ACPI_NVDIMM_DP = 0x04;

// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
// The values jump from 0x06 to 0x09 here, so the messaging subtypes cannot index a dense table.
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;
inline constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1E;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;
inline constexpr UINT8 MSG_NVDIMM_NAMESPACE_DP = 0x20;

// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// BBS subtype.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

#pragma pack(push, 1)
// Function comes before Device, the reverse of the usual spoken order: device 0x1F, function 2 is
// initialised as {header, 2, 0x1F}.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
// Used with the vendor subtype of the hardware, messaging and media types alike. Guid decides what
// the bytes after the first 20 mean, and Length minus 20 is how many there are.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
// The fixed part is 16 bytes. The string forms of the ids follow it in the node, so Length is
// normally larger than sizeof.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
// A node may carry more than one ADR value: with Length 12, (12 - 4) / 4 gives two, the second
// directly after this struct.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
// The serial number has no terminator to rely on. Its length is (Length - 10) / 2 characters, so a
// node of 26 bytes holds 8.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
  // CHAR16 SerialNumber[] follows.
};
struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
// A PortMultiplierPortNumber of 0xFFFF means the device is attached directly to the HBA port.
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
// The address field has a fixed 32 bytes whatever the real address length; an Ethernet address
// fills the first 6. IfType therefore sits at offset 36.
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 MacAddress[32];
  UINT8 IfType;
};
// Packing matters here: StaticIpAddress is one byte at offset 18, which puts GatewayIpAddress at
// offset 19 and SubnetMask at 23. Check that Length reaches 27 before reading those last two.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
};
// The URI takes Length - 4 bytes, which may be zero. Copy it and add a terminator before handing
// it to string code.
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR8 Uri[] follows, not NUL-terminated.
};
struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
};
struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
// SignatureType says how to read Signature: an MBR signature uses only the first 4 bytes, a GUID
// all 16. MBRType is a separate field that describes the partition table format, so the two must
// not be swapped when filling a node.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
// Length includes the terminator: a two-character name takes 4 + 3 * 2 = 10 bytes. As the node may
// start at an odd address, copy the name out before treating it as a CHAR16 string.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[] follows, NUL-terminated.
};
struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
// Has the same 20-byte layout as the volume node below; only the subtype, 0x06 for a file and 0x07
// for a volume, tells them apart.
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
// The addresses are byte arrays at offsets 4 and 12, so neither is 8-byte aligned even in an
// aligned node; assemble them from bytes. TypeGuid takes one of the RAM disk type GUIDs defined
// further down.
struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 StartingAddr[8];
  UINT8 EndingAddr[8];
  EFI_GUID TypeGuid;
  UINT16 Instance;
};
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // CHAR8 String[] follows, NUL-terminated.
};
struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
// BaseAddress starts at offset 5, after the single InterfaceType byte, and is kept as bytes for
// that reason.
struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  UINT8 BaseAddress[8];
};
struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
};
// Same offsets and size as FIBRECHANNEL_DEVICE_PATH, but WWN and Lun are byte arrays. Print them
// in array order; loading them as UINT64 on a little-endian machine would reverse the digits.
struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT8 WWN[8];
  UINT8 Lun[8];
};
// Guid is a 64-bit number here, not an EFI_GUID.
struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 Guid;
};
struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
};
struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
};
// Not a subtype of its own: this is a messaging vendor node whose Guid equals
// DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL. Compare Guid, and check that Length covers 24 bytes,
// before reading FlowControlMap.
struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 FlowControlMap;
};
// Also a messaging vendor node, recognised by EFI_SAS_DEVICE_PATH_GUID. SASEX_DEVICE_PATH has its
// own subtype instead, so it carries no Guid and is 24 bytes rather than 44.
struct SAS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
struct SASEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SasAddress[8];
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
// The fixed part is 18 bytes, so the target name is Length - 18 characters long.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT8 Lun[8];
  UINT16 TargetPortalGroupTag;
  // CHAR8 TargetName[] follows, not NUL-terminated.
};
struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
};
struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
struct EMMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
struct BLUETOOTH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 BD_ADDR[6];
};
struct BLUETOOTH_LE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Address[6];
  UINT8 AddressType;
};
// A 32-byte SSID fills the array and leaves no room for a terminator, so bound reads by the array
// size.
struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SSId[32];
};
// The address count comes from Length: (Length - 5) divided by 4 or 16. With IsIPv6 zero, a Length
// of 13 means two servers.
struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 IsIPv6;
  // 4-byte (IPv4) or 16-byte (IPv6) server addresses follow.
};
#pragma pack(pop)

// These sizes hold only with the byte packing above: USB_CLASS_DEVICE_PATH, for example, is 4 + 2
// + 2 + 3 = 11 bytes and would be padded to 12 without it. A failure here means the struct no
// longer matches the nodes in memory.
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

static_assert(sizeof(BMC_DEVICE_PATH) == 13);
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);
static_assert(sizeof(SAS_DEVICE_PATH) == 44);
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);
static_assert(sizeof(BLUETOOTH_LE_DEVICE_PATH) == 11);
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(sizeof(UART_DEVICE_PATH) == 19);

// Vendor node GUIDs with text shortcuts of their own.
inline constexpr EFI_GUID EFI_PC_ANSI_GUID = MakeGuid("E0C14753-F9BE-11D2-9A0C-0090273FC14D");
inline constexpr EFI_GUID EFI_VT_100_GUID = MakeGuid("DFA66065-B419-11D3-9A2D-0090273FC14D");
inline constexpr EFI_GUID EFI_VT_100_PLUS_GUID = MakeGuid("7BAEC70B-57E0-4C76-8E87-2F9E28088343");
inline constexpr EFI_GUID EFI_VT_UTF8_GUID = MakeGuid("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88");
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL = MakeGuid("37499A9D-542F-4C89-A026-35DA142094E4");
inline constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = MakeGuid("D487DDB4-008B-11D9-AFDC-001083FFCA4D");
inline constexpr EFI_GUID EFI_DEBUGPORT_PROTOCOL_GUID = MakeGuid("EBA4E8D2-3858-41EC-A281-2647BA9660D0");

// RAM disk type GUIDs.
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = MakeGuid("77AB535A-45FC-624B-5560-F7B281D1F96E");
inline constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = MakeGuid("3D5ABD30-4175-87CE-6D64-D2ADE523C4BB");
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = MakeGuid("5CEA02C9-4D07-69D3-269F-4496FBE096F9");
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = MakeGuid("08018188-42CD-BB48-100F-5387D53DED3D");

// Hard-drive node values.
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

// PNP ids encoded the way ACPI device path nodes carry them.
constexpr UINT32 EisaPnpId(UINT32 pnp) { return (pnp << 16) | 0x41D0; }
// The ACPI node (type 2, sub-type 1) of a device by its HID and UID.
constexpr ACPI_HID_DEVICE_PATH AcpiHidNode(UINT32 Hid, UINT32 Uid = 0) {
  // The braces follow field order: type, subtype, then Length as low and high byte, 12 and 0.
  // AcpiHidNode(EisaPnpId(0x0A03)) gives HID 0x0A0341D0 and UID 0.
  return {{ACPI_DEVICE_PATH, ACPI_DP, {static_cast<UINT8>(sizeof(ACPI_HID_DEVICE_PATH)), 0}}, Hid, Uid};
}
// The low half of every value EisaPnpId returns. Compare the low 16 bits of a HID with it to see
// whether the high 16 bits are a PNP number. It must stay equal to the literal in EisaPnpId.
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41D0;

// Device paths are byte streams: these read a node's fields without
// assuming alignment.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // Bytes {0x2C, 0x01} give 0x2C + 0x100 = 300.
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}
// Stores only the low 16 bits, so length must not exceed 0xFFFF: 0x10004 would be stored as 4.
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *node, UINTN length) {
  node->Length[0] = static_cast<UINT8>(length & 0xFF);
  node->Length[1] = static_cast<UINT8>((length >> 8) & 0xFF);
}
// True for both end subtypes, so a loop that stops here handles one instance. To reach the end of
// a multi-instance path, test IsDevicePathEnd instead.
inline bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}
// Steps by the node's own Length and checks nothing. The caller must first make sure that Length
// is at least 4 and stays inside the buffer, since a Length of 0 returns the same node and a loop
// would never finish. Do not step past the node that ends the entire path. The result points into
// the same memory with const removed, so it gives no right to write there.
inline EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(reinterpret_cast<const UINT8 *>(node)) +
                                                      DevicePathNodeLength(node));
}
