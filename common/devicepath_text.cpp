/*
 * Turns a UEFI device path into text such as PciRoot(0x0)/Pci(0x1,0x0). DevicePathToText walks the
 * nodes, and for each one looks up a text function by type, subtype and length, then hands it a
 * NodeContext. The text functions read their record and add to one growing string through
 * TextAppend, which measures, grows the buffer and then writes. That string, held in a
 * TextBuilder, is the state all of them share. A false or null result anywhere ends the walk, and
 * the partial text is released.
 */
#include "common/devicepath_text.h"

#include "common/device_path_services.h"
#include "common/memory_ops.h"
#include "common/pool_services.h"
#include "common/unaligned.h"

// Each node is converted from a private copy, so its fields are aligned and
// the strings some nodes end with are always terminated: the copy carries a
// few zero bytes past the node's own length. A node shorter than the record
// its text form reads is printed in the generic form instead.

namespace common {

namespace {

inline constexpr UINTN kPrintUnicode = PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE;
// Used with a null buffer to learn how many characters an append will take before any room is made
// for it.
inline constexpr UINTN kPrintCount = kPrintUnicode | PRINT_COUNT_ONLY;
// Zero bytes after each node copy: enough to end the three strings of an
// extended ACPI node even when the node itself ends none of them.
inline constexpr UINTN kNodeCopySlack = 4;
// One append is at most what the engine writes in one call; the text as a
// whole only has to keep its size arithmetic from overflowing.
inline constexpr UINTN kAppendLimit = PRINT_MAX_CHARACTERS - 1;
// With Count at or below an eighth of the UINTN range, the byte sizes TextAppend derives from it,
// such as 2 * Count + 4 * n + 4, cannot wrap round.
inline constexpr UINTN kTextLimit = ~static_cast<UINTN>(0) / 8;

// What a text function gets to work with. The builder is the same for all nodes of a path, while
// the node copy is released as soon as the function returns, so no pointer into it may be kept.
struct NodeContext {
  TextBuilder *builder;
  const UINT8 *node;  // the aligned copy
  // Counts the four header bytes too, and leaves out the zero bytes added after the copy.
  UINTN length;       // the node's Length
  // Selects a shorter form in the text functions that have one, such as those for ATA, IPv4, IPv6,
  // CD-ROM and BBS nodes.
  BOOLEAN displayOnly;
  // Lets MessagingVendorText replace known vendor GUIDs by names; no other text function reads it.
  BOOLEAN allowShortcuts;
};

// Views the copy as the record T without checking its length. The minimum length in NodeTextTable
// makes this valid; a function that reads beyond that minimum has to compare c.length first.
template <typename T>
const T &As(const NodeContext &c) {
  return *reinterpret_cast<const T *>(c.node);
}

// A GUID field of the node, by offset (packed members cannot be referenced).
inline const EFI_GUID *GuidAt(const NodeContext &c, UINTN offset) {
  return reinterpret_cast<const EFI_GUID *>(c.node + offset);
}

// Gives the GUID by value, for comparison with the known ones; GuidAt gives the pointer that the
// %g format takes.
inline EFI_GUID GuidValue(const NodeContext &c, UINTN offset) { return LoadUnaligned<EFI_GUID>(c.node + offset); }

// Bytes as upper-case hexadecimal pairs, in chunks so that long vendor data
// costs a few appends rather than one per byte.
inline bool AppendHexBytes(TextBuilder *b, const UINT8 *bytes, UINTN count) {
  constexpr char kHex[] = "0123456789ABCDEF";
  // Room for 32 bytes as 64 digits, plus the NUL. Forty bytes therefore take two appends, one of
  // 64 digits and one of 16, and a count of 0 appends nothing.
  CHAR16 chunk[65];
  while (count > 0) {
    const UINTN n = count < 32 ? count : 32;
    for (UINTN i = 0; i < n; ++i) {
      chunk[2 * i] = static_cast<CHAR16>(kHex[bytes[i] >> 4]);
      chunk[2 * i + 1] = static_cast<CHAR16>(kHex[bytes[i] & 0xF]);
    }
    chunk[2 * n] = 0;
    if (TextAppend(b, u"%s", chunk) == nullptr) return false;
    bytes += n;
    count -= n;
  }
  return true;
}

inline bool AppendIpv4(TextBuilder *b, const UINT8 *a) {
  return TextAppend(b, u"%d.%d.%d.%d", static_cast<UINT32>(a[0]), static_cast<UINT32>(a[1]), static_cast<UINT32>(a[2]),
                    static_cast<UINT32>(a[3])) != nullptr;
}

inline bool AppendIpv6(TextBuilder *b, const UINT8 *a) {
  // All eight groups are written in full, with no shortening of zero runs, so the loopback address
  // ends in ":0000:0001" after six more groups of zeros.
  for (UINTN group = 0; group < 8; ++group) {
    if (TextAppend(b, group == 0 ? u"%02x%02x" : u":%02x%02x", static_cast<UINT32>(a[2 * group]),
                   static_cast<UINT32>(a[2 * group + 1])) == nullptr)
      return false;
  }
  return true;
}

// The numbers are IP protocol numbers. Null tells AppendProtocol to print the number itself, so
// that protocol 1 becomes 0x1.
inline const CHAR16 *ProtocolName(UINT16 protocol) {
  if (protocol == 6) return u"TCP";
  if (protocol == 17) return u"UDP";
  return nullptr;
}

inline bool AppendProtocol(TextBuilder *b, UINT16 protocol) {
  const CHAR16 *name = ProtocolName(protocol);
  return (name != nullptr ? TextAppend(b, u"%s", name) : TextAppend(b, u"0x%x", static_cast<UINT32>(protocol))) !=
         nullptr;
}

// A terminated pool copy of `count` characters of `size`-byte units; the
// caller releases it.
inline VOID *TerminatedCopy(const NodeContext &c, const VOID *source, UINTN count, UINTN size) {
  // The extra unit is zero from the allocation and serves as the terminator, so a count of 0 gives
  // an empty string. Null means that the allocation failed, and the callers turn it into a failed
  // node.
  VOID *copy = PoolAllocZeroed(*c.builder->Context, (count + 1) * size);
  if (copy != nullptr) CopyBytes(copy, source, count * size);
  return copy;
}

// -------------------------------------------------------------- generic

inline const CHAR16 *NodeTypeName(UINT8 type) {
  switch (type) {
    case HARDWARE_DEVICE_PATH:
      return u"HardwarePath";
    case ACPI_DEVICE_PATH:
      return u"AcpiPath";
    case MESSAGING_DEVICE_PATH:
      return u"Msg";
    case MEDIA_DEVICE_PATH:
      return u"MediaPath";
    case BBS_DEVICE_PATH:
      return u"BbsPath";
    default:
      return nullptr;
  }
}

// The fallback for a node that has no table entry or is too short for it; it reads nothing beyond
// the header and the node's own bytes. Hardware subtype 9 with data AB CD gives
// "HardwarePath(9,ABCD)", and type 6, subtype 1 without data gives "Path(6,1)".
inline bool GenericText(const NodeContext &c) {
  const UINT8 type = c.node[0];
  const UINT32 subType = c.node[1];
  const CHAR16 *name = NodeTypeName(type);
  if ((name != nullptr ? TextAppend(c.builder, u"%s(%d", name, subType)
                       : TextAppend(c.builder, u"Path(%d,%d", static_cast<UINT32>(type), subType)) == nullptr)
    return false;
  // A node of just a header gets no comma, so an empty data part leaves no trace in the text.
  if (c.length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    if (TextAppend(c.builder, u",") == nullptr) return false;
    if (!AppendHexBytes(c.builder, c.node + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                        c.length - sizeof(EFI_DEVICE_PATH_PROTOCOL)))
      return false;
  }
  return TextAppend(c.builder, u")") != nullptr;
}

// -------------------------------------------------------------- vendor

inline bool VendorText(const NodeContext &c, const CHAR16 *kind) {
  // The kind completes the name: "Hw", "Msg" and "Media" give VenHw, VenMsg and VenMedia. Bytes
  // after the GUID, if there are some, follow as one hexadecimal run.
  if (TextAppend(c.builder, u"Ven%s(%g", kind, GuidAt(c, offsetof(VENDOR_DEVICE_PATH, Guid))) == nullptr) return false;
  if (c.length > sizeof(VENDOR_DEVICE_PATH)) {
    if (TextAppend(c.builder, u",") == nullptr) return false;
    if (!AppendHexBytes(c.builder, c.node + sizeof(VENDOR_DEVICE_PATH), c.length - sizeof(VENDOR_DEVICE_PATH)))
      return false;
  }
  return TextAppend(c.builder, u")") != nullptr;
}

// SAS topology byte pair: "SASSATA,Location,Connect,DriveBay".
inline bool AppendSasTopology(TextBuilder *b, UINT16 info) {
  const UINT32 kind = info & 0x0F;
  if (kind == 0) return TextAppend(b, u"NoTopology,0,0,0") != nullptr;
  if (kind <= 2) {
    // Only kind 2 uses the high byte, which counts bays from zero while the text counts from one.
    // For example, 0x0352 has kind 2, the 0x10 and 0x40 bits set and 3 in the high byte, which
    // gives "SATA,Internal,Expanded,4".
    const UINT32 bay = kind == 2 ? ((info >> 8) & 0xFF) + 1 : 0;
    return TextAppend(b, u"%s,%s,%s,%d", (info & 0x10) != 0 ? u"SATA" : u"SAS",
                      (info & 0x20) != 0 ? u"External" : u"Internal", (info & 0x40) != 0 ? u"Expanded" : u"Direct",
                      bay) != nullptr;
  }
  return TextAppend(b, u"0x%x,0,0,0", static_cast<UINT32>(info)) != nullptr;
}

inline bool MessagingVendorText(const NodeContext &c) {
  // Without shortcuts every messaging vendor node takes the VenMsg form with its GUID and data.
  // The same form serves for unlisted GUIDs.
  if (c.allowShortcuts) {
    const EFI_GUID g = GuidValue(c, offsetof(VENDOR_DEVICE_PATH, Guid));
    if (g == EFI_PC_ANSI_GUID) return TextAppend(c.builder, u"VenPcAnsi()") != nullptr;
    if (g == EFI_VT_100_GUID) return TextAppend(c.builder, u"VenVt100()") != nullptr;
    if (g == EFI_VT_100_PLUS_GUID) return TextAppend(c.builder, u"VenVt100Plus()") != nullptr;
    if (g == EFI_VT_UTF8_GUID) return TextAppend(c.builder, u"VenUtf8()") != nullptr;
    if (g == EFI_DEBUGPORT_PROTOCOL_GUID) return TextAppend(c.builder, u"DebugPort()") != nullptr;
    // The table guarantees no more than a plain vendor record, so the longer records need this
    // length test before their fields are read. A node with the right GUID that is too short falls
    // through to VenMsg.
    if (g == DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL && c.length >= sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
      static constexpr const CHAR16 *kFlow[] = {u"None", u"Hardware", u"XonXoff"};
      const UINT32 map = As<UART_FLOW_CONTROL_DEVICE_PATH>(c).FlowControlMap & 3;
      // The names cover 0 to 2, so this return also keeps the index below inside the array. It
      // reports success, as nothing went wrong.
      if (map == 3) return true;  // no text of its own
      return TextAppend(c.builder, u"UartFlowCtrl(%s)", kFlow[map]) != nullptr;
    }
    if (g == EFI_SAS_DEVICE_PATH_GUID && c.length >= sizeof(SAS_DEVICE_PATH)) {
      const SAS_DEVICE_PATH &s = As<SAS_DEVICE_PATH>(c);
      // The && chain fixes the order of the pieces and stops at the first append that fails.
      return TextAppend(c.builder, u"SAS(0x%lx,0x%lx,0x%x,", s.SasAddress, s.Lun,
                        static_cast<UINT32>(s.RelativeTargetPort)) != nullptr &&
             AppendSasTopology(c.builder, s.DeviceTopology) && TextAppend(c.builder, u",0x%x)", s.Reserved) != nullptr;
    }
  }
  return VendorText(c, u"Msg");
}

// -------------------------------------------------------------- hardware

inline bool PciText(const NodeContext &c) {
  const PCI_DEVICE_PATH &n = As<PCI_DEVICE_PATH>(c);
  // Device comes before Function in the text: device 2, function 1 gives "Pci(0x2,0x1)".
  return TextAppend(c.builder, u"Pci(0x%x,0x%x)", static_cast<UINT32>(n.Device), static_cast<UINT32>(n.Function)) !=
         nullptr;
}

inline bool PcCardText(const NodeContext &c) {
  return TextAppend(c.builder, u"PcCard(0x%x)", static_cast<UINT32>(As<PCCARD_DEVICE_PATH>(c).FunctionNumber)) !=
         nullptr;
}

inline bool MemoryMappedText(const NodeContext &c) {
  const MEMMAP_DEVICE_PATH &n = As<MEMMAP_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"MemoryMapped(0x%x,0x%lx,0x%lx)", n.MemoryType, n.StartingAddress, n.EndingAddress) !=
         nullptr;
}

inline bool HardwareVendorText(const NodeContext &c) { return VendorText(c, u"Hw"); }

inline bool ControllerText(const NodeContext &c) {
  return TextAppend(c.builder, u"Ctrl(0x%x)", As<CONTROLLER_DEVICE_PATH>(c).ControllerNumber) != nullptr;
}

inline bool BmcText(const NodeContext &c) {
  const BMC_DEVICE_PATH &n = As<BMC_DEVICE_PATH>(c);
  // The address follows a one-byte field in the packed record, so it stays unaligned even in the
  // aligned copy and has to be loaded bytewise.
  return TextAppend(c.builder, u"BMC(%d,0x%lx)", static_cast<UINT32>(n.InterfaceType),
                    LoadUnaligned<UINT64>(n.BaseAddress)) != nullptr;
}

// -------------------------------------------------------------- ACPI

inline bool AcpiText(const NodeContext &c) {
  const ACPI_HID_DEVICE_PATH &n = As<ACPI_HID_DEVICE_PATH>(c);
  // The low half of HID holds the packed vendor letters and the high half the product number. An
  // id from a vendor other than PNP is printed raw with all eight digits, as the names below apply
  // to PNP numbers.
  if ((n.HID & 0xFFFF) != PNP_EISA_ID_CONST)
    return TextAppend(c.builder, u"Acpi(0x%08x,0x%x)", n.HID, n.UID) != nullptr;
  const CHAR16 *name = nullptr;
  switch (n.HID >> 16) {
    case 0x0A03:
      name = u"PciRoot";
      break;
    case 0x0A08:
      name = u"PcieRoot";
      break;
    case 0x0604:
      name = u"Floppy";
      break;
    case 0x0301:
      name = u"Keyboard";
      break;
    case 0x0501:
      name = u"Serial";
      break;
    case 0x0401:
      name = u"ParallelPort";
      break;
    default:
      // Unlisted PNP devices keep their number: 0x0103 with UID 0 gives "Acpi(PNP0103,0x0)", while
      // 0x0A03 gives "PciRoot(0x0)".
      return TextAppend(c.builder, u"Acpi(PNP%04x,0x%x)", n.HID >> 16, n.UID) != nullptr;
  }
  return TextAppend(c.builder, u"%s(0x%x)", name, n.UID) != nullptr;
}

// A compressed EISA id as three letters and four hexadecimal digits.
inline void EisaIdText(CHAR16 (&text)[8], UINT32 id) {
  // Each letter is five bits, with 1 standing for A, hence the 0x40 added. In 0x0A0341D0 the low
  // half yields 16, 14 and 16, which are P, N and P, and the high half yields 0A03: "PNP0A03",
  // seven characters and a NUL in the eight-element array. An id of 0 comes out as "@@@0000".
  PrintWithOptions(text, 8, kPrintUnicode, u"%c%c%c%04X", ((id >> 10) & 0x1F) + 0x40, ((id >> 5) & 0x1F) + 0x40,
                   (id & 0x1F) + 0x40, id >> 16);
}

inline bool AcpiExtendedText(const NodeContext &c) {
  const ACPI_EXTENDED_HID_DEVICE_PATH &n = As<ACPI_EXTENDED_HID_DEVICE_PATH>(c);
  // HIDSTR, UIDSTR and CIDSTR follow the fixed part, each ended by a NUL (the
  // copy's slack ends them when the node does not).
  const CHAR8 *hidString = reinterpret_cast<const CHAR8 *>(c.node + sizeof(ACPI_EXTENDED_HID_DEVICE_PATH));
  // The strings are found by scanning, in the order HIDSTR, UIDSTR, CIDSTR. If the node stops
  // right after the fixed part, the three starts fall on the first three zero bytes of the slack,
  // so both scans end inside the copy.
  const CHAR8 *uidString = hidString;
  while (*uidString != 0) ++uidString;
  ++uidString;
  const CHAR8 *cidString = uidString;
  while (*cidString != 0) ++cidString;
  ++cidString;
  // A string that started past the node's end is empty, not slack or the next.
  const CHAR8 *nodeEnd = reinterpret_cast<const CHAR8 *>(c.node + c.length);
  // When HIDSTR lacks its NUL, the first slack byte ends it and UIDSTR would begin in the slack.
  // Such a start is replaced by an empty string, and the same goes for CIDSTR.
  if (uidString >= nodeEnd) uidString = "";
  if (cidString >= nodeEnd) cidString = "";

  const UINT32 hidHigh = n.HID >> 16;
  const UINT32 cidHigh = n.CID >> 16;
  if (c.displayOnly) {
    const CHAR16 *root = nullptr;
    // HID has the first say, then CID. A device with HID 0A08 that lists 0A03 as compatible is
    // thus shown as PcieRoot, while an unrelated HID with CID 0A03 is shown as PciRoot.
    if (hidHigh == 0x0A03 || (cidHigh == 0x0A03 && hidHigh != 0x0A08))
      root = u"PciRoot";
    else if (hidHigh == 0x0A08 || cidHigh == 0x0A08)
      root = u"PcieRoot";
    if (root != nullptr) {
      // A numeric UID of zero means that the string is used in its place. This choice is repeated
      // in the display form of AcpiEx below.
      return (n.UID != 0 ? TextAppend(c.builder, u"%s(0x%x)", root, n.UID)
                         : TextAppend(c.builder, u"%s(%a)", root, uidString)) != nullptr;
    }
  }

  CHAR16 hidText[8];
  CHAR16 cidText[8];
  EisaIdText(hidText, n.HID);
  EisaIdText(cidText, n.CID);
  // The short AcpiExp form has room for the UID string alone. It is chosen when that string is
  // present and the other two are empty; in the remaining cases AcpiEx is needed.
  if (*hidString != 0 || *cidString != 0 || *uidString == 0) {
    if (!c.displayOnly)
      return TextAppend(c.builder, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", hidText, cidText, n.UID, hidString, cidString,
                        uidString) != nullptr;
    if (TextAppend(c.builder, u"AcpiEx(") == nullptr) return false;
    // The display form shows one value per id, the string when the number is zero, since a zero id
    // would otherwise read "@@@0000". The full form above prints both.
    if ((n.HID == 0 ? TextAppend(c.builder, u"%a,", hidString) : TextAppend(c.builder, u"%s,", hidText)) == nullptr)
      return false;
    if ((n.CID == 0 ? TextAppend(c.builder, u"%a,", cidString) : TextAppend(c.builder, u"%s,", cidText)) == nullptr)
      return false;
    return (n.UID == 0 ? TextAppend(c.builder, u"%a)", uidString) : TextAppend(c.builder, u"0x%x)", n.UID)) != nullptr;
  }
  // A missing CID is written as a plain 0 instead of the letters an id of zero would decode to.
  if (n.CID == 0) return TextAppend(c.builder, u"AcpiExp(%s,0,%a)", hidText, uidString) != nullptr;
  return TextAppend(c.builder, u"AcpiExp(%s,%s,%a)", hidText, cidText, uidString) != nullptr;
}

inline bool AcpiAdrText(const NodeContext &c) {
  // The table's minimum length covers one address, so the count is at least 1 and the opening
  // "AcpiAdr(" gets written. Bytes that do not fill a whole address are ignored: length 14 gives
  // (14 - 4) / 4 = 2.
  const UINTN count = (c.length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(UINT32);
  for (UINTN i = 0; i < count; ++i) {
    UINT32 adr;
    CopyBytes(&adr, c.node + sizeof(EFI_DEVICE_PATH_PROTOCOL) + i * sizeof(UINT32), sizeof(adr));
    if (TextAppend(c.builder, i == 0 ? u"AcpiAdr(0x%x" : u",0x%x", adr) == nullptr) return false;
  }
  return TextAppend(c.builder, u")") != nullptr;
}

// -------------------------------------------------------------- messaging

inline bool AtaText(const NodeContext &c) {
  const ATAPI_DEVICE_PATH &n = As<ATAPI_DEVICE_PATH>(c);
  // The display form leaves out the channel and the drive position and keeps the Lun.
  if (c.displayOnly) return TextAppend(c.builder, u"Ata(0x%x)", static_cast<UINT32>(n.Lun)) != nullptr;
  return TextAppend(c.builder, u"Ata(%s,%s,0x%x)", n.PrimarySecondary == 0 ? u"Primary" : u"Secondary",
                    n.SlaveMaster == 0 ? u"Master" : u"Slave", static_cast<UINT32>(n.Lun)) != nullptr;
}

inline bool ScsiText(const NodeContext &c) {
  const SCSI_DEVICE_PATH &n = As<SCSI_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Scsi(0x%x,0x%x)", static_cast<UINT32>(n.Pun), static_cast<UINT32>(n.Lun)) != nullptr;
}

inline bool FibreText(const NodeContext &c) {
  const FIBRECHANNEL_DEVICE_PATH &n = As<FIBRECHANNEL_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Fibre(0x%lx,0x%lx)", n.WWN, n.Lun) != nullptr;
}

inline bool I1394Text(const NodeContext &c) {
  // Padded to 16 digits, so leading zeros of the 64-bit id are kept.
  return TextAppend(c.builder, u"I1394(%016lx)", As<F1394_DEVICE_PATH>(c).Guid) != nullptr;
}

inline bool UsbText(const NodeContext &c) {
  const USB_DEVICE_PATH &n = As<USB_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"USB(0x%x,0x%x)", static_cast<UINT32>(n.ParentPortNumber),
                    static_cast<UINT32>(n.InterfaceNumber)) != nullptr;
}

inline bool I2oText(const NodeContext &c) {
  return TextAppend(c.builder, u"I2O(0x%x)", As<I2O_DEVICE_PATH>(c).Tid) != nullptr;
}

inline bool InfinibandText(const NodeContext &c) {
  const INFINIBAND_DEVICE_PATH &n = As<INFINIBAND_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", n.ResourceFlags,
                    GuidAt(c, offsetof(INFINIBAND_DEVICE_PATH, PortGid)), n.ServiceId, n.TargetPortId,
                    n.DeviceId) != nullptr;
}

inline bool MacText(const NodeContext &c) {
  const MAC_ADDR_DEVICE_PATH &n = As<MAC_ADDR_DEVICE_PATH>(c);
  // Interface types 0 and 1 have six-byte addresses, so the rest of the field is left out. For
  // other types the node does not tell the address length, and the whole field is printed.
  const UINTN count = (n.IfType == 0 || n.IfType == 1) ? 6 : sizeof(n.MacAddress);
  return TextAppend(c.builder, u"MAC(") != nullptr && AppendHexBytes(c.builder, n.MacAddress, count) &&
         TextAppend(c.builder, u",0x%x)", static_cast<UINT32>(n.IfType)) != nullptr;
}

inline bool Ipv4Text(const NodeContext &c) {
  const IPv4_DEVICE_PATH &n = As<IPv4_DEVICE_PATH>(c);
  if (TextAppend(c.builder, u"IPv4(") == nullptr || !AppendIpv4(c.builder, n.RemoteIpAddress)) return false;
  if (!c.displayOnly) {
    if (TextAppend(c.builder, u",") == nullptr || !AppendProtocol(c.builder, n.Protocol) ||
        TextAppend(c.builder, u",%s,", n.StaticIpAddress ? u"Static" : u"DHCP") == nullptr ||
        !AppendIpv4(c.builder, n.LocalIpAddress))
      return false;
    // Nodes of the earlier, shorter layout carry no gateway and mask.
    if (c.length >= sizeof(IPv4_DEVICE_PATH)) {
      if (TextAppend(c.builder, u",") == nullptr || !AppendIpv4(c.builder, n.GatewayIpAddress) ||
          TextAppend(c.builder, u",") == nullptr || !AppendIpv4(c.builder, n.SubnetMask))
        return false;
    }
  }
  return TextAppend(c.builder, u")") != nullptr;
}

inline bool Ipv6Text(const NodeContext &c) {
  const IPv6_DEVICE_PATH &n = As<IPv6_DEVICE_PATH>(c);
  if (TextAppend(c.builder, u"IPv6(") == nullptr || !AppendIpv6(c.builder, n.RemoteIpAddress)) return false;
  if (!c.displayOnly) {
    static constexpr const CHAR16 *kOrigin[] = {u"Static", u"StatelessAutoConfigure", u"StatefulAutoConfigure"};
    if (TextAppend(c.builder, u",") == nullptr || !AppendProtocol(c.builder, n.Protocol)) return false;
    if ((n.IpAddressOrigin < 3 ? TextAppend(c.builder, u",%s,", kOrigin[n.IpAddressOrigin])
                               : TextAppend(c.builder, u",0x%x,", static_cast<UINT32>(n.IpAddressOrigin))) == nullptr)
      return false;
    if (!AppendIpv6(c.builder, n.LocalIpAddress)) return false;
    // The table admits nodes that stop before PrefixLength, so the gateway and the prefix may be
    // read only when the full record is there. The gateway is printed first although it comes
    // later in the record.
    if (c.length >= sizeof(IPv6_DEVICE_PATH)) {
      if (TextAppend(c.builder, u",") == nullptr || !AppendIpv6(c.builder, n.GatewayIpAddress) ||
          TextAppend(c.builder, u",%d", static_cast<UINT32>(n.PrefixLength)) == nullptr)
        return false;
    }
  }
  return TextAppend(c.builder, u")") != nullptr;
}

inline bool UartText(const NodeContext &c) {
  const UART_DEVICE_PATH &n = As<UART_DEVICE_PATH>(c);
  // Indexed by the parity value: default, none, even, odd, mark, space. The value is tested
  // against 6 before use, and a larger one is printed as a number.
  static constexpr CHAR16 kParity[] = u"DNEOMS";
  // Indexed by the stop-bits value, where 2 means one and a half. With 115200 baud, 8 data bits,
  // parity 1 and stop bits 1 the text is "Uart(115200,8,N,1)".
  static constexpr const CHAR16 *kStopBits[] = {u"D", u"1", u"1.5", u"2"};
  if ((n.BaudRate == 0 ? TextAppend(c.builder, u"Uart(DEFAULT,") : TextAppend(c.builder, u"Uart(%ld,", n.BaudRate)) ==
      nullptr)
    return false;
  // Zero stands for the device's default here as it does for the baud rate, and is spelled out as
  // DEFAULT.
  if ((n.DataBits == 0 ? TextAppend(c.builder, u"DEFAULT,")
                       : TextAppend(c.builder, u"%d,", static_cast<UINT32>(n.DataBits))) == nullptr)
    return false;
  if ((n.Parity < 6 ? TextAppend(c.builder, u"%c,", static_cast<UINT32>(kParity[n.Parity]))
                    : TextAppend(c.builder, u"0x%x,", static_cast<UINT32>(n.Parity))) == nullptr)
    return false;
  return (n.StopBits < 4 ? TextAppend(c.builder, u"%s)", kStopBits[n.StopBits])
                         : TextAppend(c.builder, u"0x%x)", static_cast<UINT32>(n.StopBits))) != nullptr;
}

inline bool UsbClassText(const NodeContext &c) {
  const USB_CLASS_DEVICE_PATH &n = As<USB_CLASS_DEVICE_PATH>(c);
  const UINT32 vendor = n.VendorId;
  const UINT32 product = n.ProductId;
  const UINT32 subClass = n.DeviceSubClass;
  const UINT32 protocol = n.DeviceProtocol;
  // Stays null for a class without a name, which then takes the UsbClass form that prints the
  // class number as well.
  const CHAR16 *name = nullptr;
  switch (n.DeviceClass) {
    case 1:
      name = u"UsbAudio";
      break;
    case 2:
      name = u"UsbCDCControl";
      break;
    case 3:
      name = u"UsbHID";
      break;
    case 6:
      name = u"UsbImage";
      break;
    case 7:
      name = u"UsbPrinter";
      break;
    case 8:
      name = u"UsbMassStorage";
      break;
    case 9:
      name = u"UsbHub";
      break;
    case 10:
      name = u"UsbCDCData";
      break;
    case 11:
      name = u"UsbSmartCard";
      break;
    case 14:
      name = u"UsbVideo";
      break;
    case 220:
      name = u"UsbDiagnostic";
      break;
    case 224:
      name = u"UsbWireless";
      break;
    // In this class the subclass decides the name, so the text omits both class and subclass. An
    // unlisted subclass leaves name null and ends in the UsbClass form, where both numbers appear.
    case 254: {
      const CHAR16 *application = nullptr;
      if (subClass == 1) application = u"UsbDeviceFirmwareUpdate";
      if (subClass == 2) application = u"UsbIrdaBridge";
      if (subClass == 3) application = u"UsbTestAndMeasurement";
      if (application != nullptr)
        return TextAppend(c.builder, u"%s(0x%x,0x%x,0x%x)", application, vendor, product, protocol) != nullptr;
      break;
    }
    default:
      break;
  }
  // The name replaces the class number. Class 8, subclass 6, protocol 0x50 with vendor 0x1234 and
  // product 0x5678 gives "UsbMassStorage(0x1234,0x5678,0x6,0x50)".
  if (name != nullptr)
    return TextAppend(c.builder, u"%s(0x%x,0x%x,0x%x,0x%x)", name, vendor, product, subClass, protocol) != nullptr;
  return TextAppend(c.builder, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vendor, product,
                    static_cast<UINT32>(n.DeviceClass), subClass, protocol) != nullptr;
}

inline bool UsbWwidText(const NodeContext &c) {
  const USB_WWID_DEVICE_PATH &n = As<USB_WWID_DEVICE_PATH>(c);
  const CHAR16 *serial = reinterpret_cast<const CHAR16 *>(c.node + sizeof(USB_WWID_DEVICE_PATH));
  // The table's minimum length keeps this subtraction from going below zero. An odd byte at the
  // end is not counted.
  const UINTN count = (c.length - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  bool terminated = false;
  // Looks for a NUL within the node's own characters. When there is one the string is printed
  // straight from the node copy, and a second allocation is avoided.
  for (UINTN i = 0; i < count && !terminated; ++i) terminated = serial[i] == 0;
  CHAR16 *copy = nullptr;
  if (!terminated) {
    copy = static_cast<CHAR16 *>(TerminatedCopy(c, serial, count, sizeof(CHAR16)));
    if (copy == nullptr) return false;
    serial = copy;
  }
  // The result is kept in a variable so that the copy is released on failure as well as on
  // success.
  const bool ok =
      TextAppend(c.builder, u"UsbWwid(0x%x,0x%x,0x%x,\"%s\")", static_cast<UINT32>(n.VendorId),
                 static_cast<UINT32>(n.ProductId), static_cast<UINT32>(n.InterfaceNumber), serial) != nullptr;
  PoolRelease(*c.builder->Context, copy);
  return ok;
}

inline bool UnitText(const NodeContext &c) {
  return TextAppend(c.builder, u"Unit(0x%x)", static_cast<UINT32>(As<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(c).Lun)) !=
         nullptr;
}

inline bool SataText(const NodeContext &c) {
  const SATA_DEVICE_PATH &n = As<SATA_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Sata(0x%x,0x%x,0x%x)", static_cast<UINT32>(n.HBAPortNumber),
                    static_cast<UINT32>(n.PortMultiplierPortNumber), static_cast<UINT32>(n.Lun)) != nullptr;
}

inline bool IscsiText(const NodeContext &c) {
  const ISCSI_DEVICE_PATH &n = As<ISCSI_DEVICE_PATH>(c);
  // The target name runs to the node's end; the copy's slack ends it.
  const CHAR8 *target = reinterpret_cast<const CHAR8 *>(c.node + sizeof(ISCSI_DEVICE_PATH));
  const UINT32 option = n.LoginOption;
  const CHAR16 *authentication = u"CHAP_BI";
  // The two bits of 0x0C00 are tested first, so "None" wins even when the 0x1000 bit is set, as in
  // 0x1800. Otherwise that bit chooses between one-way and two-way CHAP.
  if ((option & 0x0C00) == 0x0800)
    authentication = u"None";
  else if ((option & 0x1000) != 0)
    authentication = u"CHAP_UNI";
  if (TextAppend(c.builder, u"iSCSI(%a,0x%x,0x", target, static_cast<UINT32>(n.TargetPortalGroupTag)) == nullptr ||
      !AppendHexBytes(c.builder, n.Lun, sizeof(n.Lun)))
    return false;
  // Header digest first, then data digest. An option of 0x0802 gives "CRC32C,None,None".
  if (TextAppend(c.builder, u",%s,%s,%s,", (option & 0x0002) != 0 ? u"CRC32C" : u"None",
                 (option & 0x0008) != 0 ? u"CRC32C" : u"None", authentication) == nullptr)
    return false;
  return (n.NetworkProtocol == 0 ? TextAppend(c.builder, u"TCP)")
                                 : TextAppend(c.builder, u"0x%x)", static_cast<UINT32>(n.NetworkProtocol))) != nullptr;
}

inline bool VlanText(const NodeContext &c) {
  return TextAppend(c.builder, u"Vlan(%d)", static_cast<UINT32>(As<VLAN_DEVICE_PATH>(c).VlanId)) != nullptr;
}

inline bool FibreExText(const NodeContext &c) {
  const FIBRECHANNELEX_DEVICE_PATH &n = As<FIBRECHANNELEX_DEVICE_PATH>(c);
  // WWN and Lun are byte arrays here and are printed in stored order, unlike FibreText, which
  // prints them as 64-bit numbers.
  return TextAppend(c.builder, u"FibreEx(0x") != nullptr && AppendHexBytes(c.builder, n.WWN, sizeof(n.WWN)) &&
         TextAppend(c.builder, u",0x") != nullptr && AppendHexBytes(c.builder, n.Lun, sizeof(n.Lun)) &&
         TextAppend(c.builder, u")") != nullptr;
}

inline bool SasExText(const NodeContext &c) {
  const SASEX_DEVICE_PATH &n = As<SASEX_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"SasEx(0x") != nullptr &&
         AppendHexBytes(c.builder, n.SasAddress, sizeof(n.SasAddress)) && TextAppend(c.builder, u",0x") != nullptr &&
         AppendHexBytes(c.builder, n.Lun, sizeof(n.Lun)) &&
         TextAppend(c.builder, u",0x%x,", static_cast<UINT32>(n.RelativeTargetPort)) != nullptr &&
         AppendSasTopology(c.builder, n.DeviceTopology) && TextAppend(c.builder, u")") != nullptr;
}

inline bool NvmeText(const NodeContext &c) {
  const NVME_NAMESPACE_DEVICE_PATH &n = As<NVME_NAMESPACE_DEVICE_PATH>(c);
  UINT8 eui[8];
  // The 64-bit id is split into bytes in the order in which they are stored, and that is the order
  // of the dashed pairs.
  CopyBytes(eui, &n.NamespaceUuid, sizeof(eui));
  return TextAppend(c.builder, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", n.NamespaceId,
                    static_cast<UINT32>(eui[0]), static_cast<UINT32>(eui[1]), static_cast<UINT32>(eui[2]),
                    static_cast<UINT32>(eui[3]), static_cast<UINT32>(eui[4]), static_cast<UINT32>(eui[5]),
                    static_cast<UINT32>(eui[6]), static_cast<UINT32>(eui[7])) != nullptr;
}

inline bool UriText(const NodeContext &c) {
  // May be 0 for a node without an address, which gives "Uri()". The terminated copy is made for
  // the node's whole tail, whatever its length.
  const UINTN count = c.length - sizeof(URI_DEVICE_PATH);
  CHAR8 *uri = static_cast<CHAR8 *>(TerminatedCopy(c, c.node + sizeof(URI_DEVICE_PATH), count, 1));
  if (uri == nullptr) return false;
  const bool ok = TextAppend(c.builder, u"Uri(%a)", uri) != nullptr;
  PoolRelease(*c.builder->Context, uri);
  return ok;
}

inline bool UfsText(const NodeContext &c) {
  const UFS_DEVICE_PATH &n = As<UFS_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"UFS(0x%x,0x%x)", static_cast<UINT32>(n.Pun), static_cast<UINT32>(n.Lun)) != nullptr;
}

inline bool SdText(const NodeContext &c) {
  return TextAppend(c.builder, u"SD(0x%x)", static_cast<UINT32>(As<SD_DEVICE_PATH>(c).SlotNumber)) != nullptr;
}

inline bool EmmcText(const NodeContext &c) {
  return TextAppend(c.builder, u"eMMC(0x%x)", static_cast<UINT32>(As<EMMC_DEVICE_PATH>(c).SlotNumber)) != nullptr;
}

inline bool BluetoothText(const NodeContext &c) {
  const BLUETOOTH_DEVICE_PATH &n = As<BLUETOOTH_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Bluetooth(") != nullptr && AppendHexBytes(c.builder, n.BD_ADDR, sizeof(n.BD_ADDR)) &&
         TextAppend(c.builder, u")") != nullptr;
}

inline bool WifiText(const NodeContext &c) {
  const WIFI_DEVICE_PATH &n = As<WIFI_DEVICE_PATH>(c);
  // The name field has a fixed size, and a name that fills it has no NUL, so it is copied with one
  // added. A shorter name ends at its first zero byte.
  CHAR8 *ssid = static_cast<CHAR8 *>(TerminatedCopy(c, n.SSId, sizeof(n.SSId), 1));
  if (ssid == nullptr) return false;
  const bool ok = TextAppend(c.builder, u"Wi-Fi(%a)", ssid) != nullptr;
  PoolRelease(*c.builder->Context, ssid);
  return ok;
}

inline bool BluetoothLeText(const NodeContext &c) {
  const BLUETOOTH_LE_DEVICE_PATH &n = As<BLUETOOTH_LE_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"BluetoothLE(") != nullptr && AppendHexBytes(c.builder, n.Address, sizeof(n.Address)) &&
         TextAppend(c.builder, u",0x%x)", static_cast<UINT32>(n.AddressType)) != nullptr;
}

inline bool DnsText(const NodeContext &c) {
  const bool ipv6 = As<DNS_DEVICE_PATH>(c).IsIPv6 != 0;
  const UINTN size = ipv6 ? 16 : 4;
  // The family flag holds for all addresses in the node. With IPv4 and a length of 13, the 8 bytes
  // after the 5-byte record give two addresses; a remainder too short for an address is dropped,
  // and no address at all gives "Dns()".
  const UINTN count = (c.length - sizeof(DNS_DEVICE_PATH)) / size;
  if (TextAppend(c.builder, u"Dns(") == nullptr) return false;
  for (UINTN i = 0; i < count; ++i) {
    const UINT8 *address = c.node + sizeof(DNS_DEVICE_PATH) + i * size;
    if (i > 0 && TextAppend(c.builder, u",") == nullptr) return false;
    if (!(ipv6 ? AppendIpv6(c.builder, address) : AppendIpv4(c.builder, address))) return false;
  }
  return TextAppend(c.builder, u")") != nullptr;
}

// -------------------------------------------------------------- media

inline bool HardDriveText(const NodeContext &c) {
  const HARDDRIVE_DEVICE_PATH &n = As<HARDDRIVE_DEVICE_PATH>(c);
  CHAR16 *t = nullptr;
  switch (n.SignatureType) {
    case SIGNATURE_TYPE_MBR: {
      UINT32 signature;
      // An MBR signature uses the first four bytes of the Signature field, while a GPT partition
      // uses the whole field as a GUID. Partition 1 with signature 0x12345678, start 0x800 and
      // size 0x1000 gives "HD(1,MBR,0x12345678,0x800,0x1000)".
      CopyBytes(&signature, n.Signature, sizeof(signature));
      t = TextAppend(c.builder, u"HD(%d,%s,0x%08x,", n.PartitionNumber, u"MBR", signature);
      break;
    }
    case SIGNATURE_TYPE_GUID:
      t = TextAppend(c.builder, u"HD(%d,%s,%g,", n.PartitionNumber, u"GPT",
                     GuidAt(c, offsetof(HARDDRIVE_DEVICE_PATH, Signature)));
      break;
    default:
      // An unknown signature type is printed as its number, with 0 in the signature's place, so
      // the text keeps five fields.
      t = TextAppend(c.builder, u"HD(%d,%d,0,", n.PartitionNumber, static_cast<UINT32>(n.SignatureType));
      break;
  }
  // A failed append in any of the cases above leaves t null, which is checked here once for all of
  // them.
  return t != nullptr && TextAppend(c.builder, u"0x%lx,0x%lx)", n.PartitionStart, n.PartitionSize) != nullptr;
}

inline bool CdromText(const NodeContext &c) {
  const CDROM_DEVICE_PATH &n = As<CDROM_DEVICE_PATH>(c);
  if (c.displayOnly) return TextAppend(c.builder, u"CDROM(0x%x)", n.BootEntry) != nullptr;
  return TextAppend(c.builder, u"CDROM(0x%x,0x%lx,0x%lx)", n.BootEntry, n.PartitionStart, n.PartitionSize) != nullptr;
}

inline bool MediaVendorText(const NodeContext &c) { return VendorText(c, u"Media"); }

inline bool FilePathText(const NodeContext &c) {
  // Well-formed paths end every file-path node with a NUL.
  return TextAppend(c.builder, u"%s", reinterpret_cast<const CHAR16 *>(c.node + sizeof(FILEPATH_DEVICE_PATH))) !=
         nullptr;
}

inline bool MediaProtocolText(const NodeContext &c) {
  return TextAppend(c.builder, u"Media(%g)", GuidAt(c, offsetof(MEDIA_PROTOCOL_DEVICE_PATH, Protocol))) != nullptr;
}

inline bool FvFileText(const NodeContext &c) {
  return TextAppend(c.builder, u"FvFile(%g)", GuidAt(c, offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName))) !=
         nullptr;
}

inline bool FvText(const NodeContext &c) {
  return TextAppend(c.builder, u"Fv(%g)", GuidAt(c, offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName))) != nullptr;
}

inline bool OffsetText(const NodeContext &c) {
  const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH &n = As<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(c);
  return TextAppend(c.builder, u"Offset(0x%lx,0x%lx)", n.StartingOffset, n.EndingOffset) != nullptr;
}

inline bool RamDiskText(const NodeContext &c) {
  const MEDIA_RAM_DISK_DEVICE_PATH &n = As<MEDIA_RAM_DISK_DEVICE_PATH>(c);
  // Both addresses are loaded through LoadUnaligned, because the packed record does not promise
  // them 64-bit alignment.
  const UINT64 start = LoadUnaligned<UINT64>(n.StartingAddr);
  const UINT64 end = LoadUnaligned<UINT64>(n.EndingAddr);
  const UINT32 instance = n.Instance;
  const EFI_GUID type = GuidValue(c, offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid));
  const CHAR16 *name = nullptr;
  if (type == EFI_VIRTUAL_DISK_GUID)
    name = u"VirtualDisk";
  else if (type == EFI_VIRTUAL_CD_GUID)
    name = u"VirtualCD";
  else if (type == EFI_PERSISTENT_VIRTUAL_DISK_GUID)
    name = u"PersistentVirtualDisk";
  else if (type == EFI_PERSISTENT_VIRTUAL_CD_GUID)
    name = u"PersistentVirtualCD";
  // A known type is told by its name, so its GUID is left out. For other types the GUID is
  // appended, since "RamDisk" alone would lose it.
  if (name != nullptr) return TextAppend(c.builder, u"%s(0x%lx,0x%lx,%d)", name, start, end, instance) != nullptr;
  return TextAppend(c.builder, u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, instance,
                    GuidAt(c, offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid))) != nullptr;
}

// -------------------------------------------------------------- BBS and end

inline bool BbsText(const NodeContext &c) {
  const BBS_BBS_DEVICE_PATH &n = As<BBS_BBS_DEVICE_PATH>(c);
  // Indexed by DeviceType. The null at 0 is a filler that the range test below keeps from being
  // printed.
  static constexpr const CHAR16 *kTypes[] = {nullptr, u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  // The description runs to the node's end; the copy's slack ends it.
  const CHAR8 *description = reinterpret_cast<const CHAR8 *>(c.node + sizeof(BBS_BBS_DEVICE_PATH));
  const bool named = n.DeviceType >= 1 && n.DeviceType <= 6;
  if ((named ? TextAppend(c.builder, u"BBS(%s,", kTypes[n.DeviceType])
             : TextAppend(c.builder, u"BBS(0x%x,", static_cast<UINT32>(n.DeviceType))) == nullptr)
    return false;
  if (c.displayOnly) return TextAppend(c.builder, u"%a)", description) != nullptr;
  return TextAppend(c.builder, u"%a,0x%x)", description, static_cast<UINT32>(n.StatusFlag)) != nullptr;
}

// The comma is both the text of this node and the separator between two instances.
// DevicePathToText therefore puts no slash on either side of it.
inline bool EndInstanceText(const NodeContext &c) { return TextAppend(c.builder, u",") != nullptr; }

// -------------------------------------------------------------- table

using NodeTextFunction = bool (*)(const NodeContext &);

// One row of the lookup. To give a node type its own text, add a function and a row with the
// length that function may read without further checks.
struct NodeTextEntry {
  UINT8 type;
  UINT8 subType;
  UINT16 minimumLength;  // shorter nodes take the generic form
  NodeTextFunction text;
};

// Searched from the top by type and subtype. The minimum length is a promise to the function in
// the row: raising what a function reads means raising this value or testing c.length there. The
// end-entire node has no row, because the walk stops before it.
inline constexpr NodeTextEntry NodeTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), PciText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), PcCardText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), MemoryMappedText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), HardwareVendorText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), ControllerText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), BmcText},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), AcpiText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH), AcpiExtendedText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH), AcpiAdrText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), AtaText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), FibreText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), I1394Text},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), UsbText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), I2oText},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), InfinibandText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), MessagingVendorText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), MacText},
    // The earlier IPv4 and IPv6 layouts end before the gateway fields.
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, offsetof(IPv6_DEVICE_PATH, PrefixLength), Ipv6Text},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), UartText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), UsbWwidText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), UnitText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), SataText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH), IscsiText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), VlanText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), FibreExText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(SASEX_DEVICE_PATH), SasExText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), NvmeText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), UriText},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), UfsText},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), SdText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), BluetoothText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), WifiText},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(EMMC_DEVICE_PATH), EmmcText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH), BluetoothLeText},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH), DnsText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), CdromText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), MediaVendorText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, sizeof(FILEPATH_DEVICE_PATH), FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), MediaProtocolText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), FvFileText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), FvText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), OffsetText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), RamDiskText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(BBS_BBS_DEVICE_PATH), BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL), EndInstanceText},
};

inline NodeTextFunction FindNodeText(UINT8 type, UINT8 subType, UINTN length) {
  for (const NodeTextEntry &entry : NodeTextTable) {
    // The first matching row decides; a node too short for it gets GenericText and the search does
    // not go on. The result is not null in either case, so the caller can call it directly.
    if (entry.type == type && entry.subType == subType) return length >= entry.minimumLength ? entry.text : GenericText;
  }
  return GenericText;
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
CHAR16 *EFIAPI TextAppend(TextBuilder *Builder, const CHAR16 *Format, ...) {
  if (Builder == nullptr || Builder->Context == nullptr || Format == nullptr) return nullptr;
  VA_LIST args;
  VA_START(args, Format);
  // First pass: counts the characters without writing. The second pass below needs its own
  // VA_START, as this one uses up the argument list.
  const UINTN n = PrintEngine(nullptr, 0, kPrintCount, Format, args);
  VA_END(args);
  if (n > kAppendLimit || Builder->Count > kTextLimit) return nullptr;

  // Count is in characters and Capacity in bytes, and the last two bytes are for the NUL. Starting
  // empty, ten characters need 22 bytes and get 44; eleven more then need (10 + 11) * 2 + 2 = 44
  // and fit without growing.
  if ((Builder->Count + n) * 2 + 2 > Builder->Capacity) {
    const UINTN capacity = 2 * Builder->Count + 4 * n + 4;
    // Just the characters are carried over, not the old NUL, since the new text starts there and
    // brings its own. On failure the builder still holds the old block, which DevicePathToText
    // releases.
    CHAR16 *text = static_cast<CHAR16 *>(PoolResize(*Builder->Context, 2 * Builder->Count, capacity, Builder->Text));
    if (text == nullptr) return nullptr;
    Builder->Text = text;
    Builder->Capacity = capacity;
  }
  // Room for exactly this text and its NUL, which is always within capacity.
  const UINTN room = Builder->Capacity / 2 - Builder->Count;
  VA_START(args, Format);
  const UINTN written =
      PrintEngine(Builder->Text + Builder->Count, room < n + 1 ? room : n + 1, kPrintUnicode, Format, args);
  VA_END(args);
  // Count moves only after a complete write, so a failed append does not lengthen the text that
  // the builder reports.
  if (written != n) return nullptr;
  Builder->Count += n;
  return Builder->Text;
}

// Returns pool text that the caller must release, or null when the path is malformed or a step
// failed.
CHAR16 *DevicePathToText(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                         BOOLEAN AllowShortcuts) {
  // The walk below relies on this check: every length is at least a header, an end-entire node is
  // certain to come, and file names have their NUL.
  if (DevicePath == nullptr || !DpIsWellFormed(DevicePath)) return nullptr;

  TextBuilder builder{};
  builder.Context = &Context;
  bool ok = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = DevicePath; ok && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    const UINTN length = DevicePathNodeLength(node);
    const NodeTextFunction text = FindNodeText(node->Type, node->SubType, length);
    // A slash goes between two nodes of the same instance, but not before the first node, before
    // an instance end or after its comma. The Count test comes first because Text is null and has
    // no last character until something is appended.
    if (builder.Count > 0 && !IsDevicePathEndInstance(node) && builder.Text[builder.Count - 1] != u',') {
      if (TextAppend(&builder, u"/") == nullptr) {
        ok = false;
        break;
      }
    }
    // The node's type and length were read from the original; from here on the text function sees
    // the zero-padded copy alone.
    UINT8 *copy = static_cast<UINT8 *>(PoolAllocZeroed(Context, length + kNodeCopySlack));
    if (copy == nullptr) {
      ok = false;
      break;
    }
    CopyBytes(copy, node, length);
    // The result is stored before the copy is released and is tested by the loop condition, so a
    // failure stops the walk without losing the copy.
    ok = text(NodeContext{&builder, copy, length, DisplayOnly, AllowShortcuts});
    PoolRelease(Context, copy);
  }
  if (!ok) {
    PoolRelease(Context, builder.Text);
    return nullptr;
  }
  // A path of nothing but its end node appends no text. It gives an empty string in its own block,
  // so that null keeps the meaning of failure.
  if (builder.Text == nullptr) return static_cast<CHAR16 *>(PoolAllocZeroed(Context, sizeof(CHAR16)));
  return builder.Text;
}

}  // namespace common
