/*
 * Builds a table of sample UEFI device path nodes, each paired with the text a converter is
 * expected to produce for it. A typical entry starts from a zeroed record, sets the fields that
 * matter, appends any variable-length data through PathBuilder, and passes through Make, which
 * turns the builder into its built path and attaches the expected strings. Families of nodes that
 * differ in one or two fields are driven by small local tables instead of separate blocks. The
 * entries do not depend on each other, so one can be added or changed without touching the rest.
 * Binary input and expected text are written by hand side by side, so a change to a field usually
 * needs a matching change in the string.
 */
#include "node_cases.h"

#include "device_path_builder.h"

namespace text_test {
namespace {

constexpr EFI_GUID kVendorGuid = MakeGuid("5023B95C-DB26-429B-A648-BD47664C8012");
constexpr EFI_GUID kPartitionGuid = MakeGuid("1D5C8F2A-3B4E-4F60-8A9B-0C1D2E3F4A5B");
constexpr EFI_GUID kFvFileGuid = MakeGuid("7C04A583-9E3E-4F1C-AD65-E05268D0B4D1");
constexpr EFI_GUID kFvGuid = MakeGuid("8FC151AE-C96F-4BC9-8C33-107992C7735B");
// Written in GUID notation because the Infiniband case expects its 16-byte port GID printed that
// way. The first three groups are stored little-endian, so the bytes in memory begin 00 00 80 FE,
// not FE 80 00 00.
constexpr EFI_GUID kGidGuid = MakeGuid("FE800000-0000-0000-0002-C90300A1B2C3");
// Deliberately different from the four virtual disk and CD types in the RAM disk table, so that it
// reaches the generic RamDisk form.
constexpr EFI_GUID kOtherRamDisk = MakeGuid("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF");

// The braced return fills NodeCase by position, so these five values must stay in its member
// order. The last two strings are optional and also positional: a case that has a no-shortcut form
// but no separate display form has to pass "" for displayOnly first. The builder is taken by const
// reference, which lets callers hand in a temporary, since it lives until the whole call is
// finished.
NodeCase Make(std::string kind, const PathBuilder &b, std::string full, std::string displayOnly = "",
              std::string noShortcuts = "") {
  return {std::move(kind), b.Build(), std::move(full), std::move(displayOnly), std::move(noShortcuts)};
}

// Packs a three-letter vendor code and a product number into an EISA ID. Each letter becomes five
// bits, with 'A' as 1, so 'Z','Y','N' give 26, 25 and 14, which combine to 0x6B2E; with number
// 0x1234 the result is 0x12346B2E. Letters must be upper case: a lower-case one exceeds five bits
// and spills into its neighbour.
UINT32 Eisa(char a, char b, char c, UINT16 number) {
  const UINT32 compressed = ((a - 0x40) << 10) | ((b - 0x40) << 5) | (c - 0x40);
  // The cast comes before the shift because a UINT16 would otherwise promote to signed int, and
  // numbers from 0x8000 up would overflow it.
  return (static_cast<UINT32>(number) << 16) | compressed;
}

// Returns a node record with its members zeroed. The cases rely on this: they set only what they
// want to see in the text, and unset ports, LUNs, reserved fields and array tails come out as zero
// instead of stack garbage. Type and subtype are not set in the record either; callers give them
// to Node.
template <typename T>
T Record() {
  T r{};
  return r;
}

}  // namespace

// Each block has its own scope, so the short name n can be reused with a different record type.
// Cases come back in the order they are pushed, grouped by node type, with the vendor shortcuts
// last.
std::vector<NodeCase> NodeCases() {
  std::vector<NodeCase> cases;

  // ------------------------------------------------------------ hardware
  {
    auto n = Record<PCI_DEVICE_PATH>();
    n.Device = 0x1F;
    n.Function = 2;
    cases.push_back(Make("Pci", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, n), "Pci(0x1F,0x2)"));
  }
  {
    auto n = Record<PCCARD_DEVICE_PATH>();
    n.FunctionNumber = 1;
    cases.push_back(Make("PcCard", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, n), "PcCard(0x1)"));
  }
  {
    auto n = Record<MEMMAP_DEVICE_PATH>();
    // Given in decimal here but expected in hexadecimal, so 11 must appear as 0xB.
    n.MemoryType = 11;
    n.StartingAddress = 0xFED00000;
    n.EndingAddress = 0xFED003FF;
    cases.push_back(Make("MemoryMapped", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, n),
                         "MemoryMapped(0xB,0xFED00000,0xFED003FF)"));
  }
  {
    auto n = Record<VENDOR_DEVICE_PATH>();
    n.Guid = kVendorGuid;
    // The three extra bytes follow the GUID in the node. The text shows them as one run of hex
    // digits in memory order, with no separators and leading zeros kept: AB CD 01 becomes ABCD01.
    cases.push_back(Make("VenHw", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, n, {0xAB, 0xCD, 0x01}),
                         "VenHw(5023B95C-DB26-429B-A648-BD47664C8012,ABCD01)"));
  }
  {
    auto n = Record<CONTROLLER_DEVICE_PATH>();
    n.ControllerNumber = 1;
    cases.push_back(Make("Ctrl", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, n), "Ctrl(0x1)"));
  }
  {
    auto n = Record<BMC_DEVICE_PATH>();
    n.InterfaceType = 1;
    const UINT64 address = 0xCA2;
    // The address field is a byte array, so the value is copied in instead of assigned. The copy
    // uses host byte order, which matches the little-endian node format on a little-endian host.
    // In the text the interface type is decimal and the address hexadecimal.
    std::memcpy(n.BaseAddress, &address, 8);
    cases.push_back(Make("BMC", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_BMC_DP, n), "BMC(1,0xCA2)"));
  }

  // ------------------------------------------------------------ ACPI
  struct AcpiForm {
    const char *kind;
    UINT32 hid;
    UINT32 uid;
    const char *text;
  };
  // The HID alone picks the name. Known PNP numbers get a word such as PciRoot; PNP0C09 has none
  // and falls back to Acpi with the ID spelled out. The last row has 0x5678 in its low half, not
  // the 0x41D0 that encodes "PNP", so its HID is expected as a raw hex number.
  for (const AcpiForm &f : {AcpiForm{"PciRoot", EisaPnpId(0x0A03), 0, "PciRoot(0x0)"},
                            AcpiForm{"PcieRoot", EisaPnpId(0x0A08), 1, "PcieRoot(0x1)"},
                            AcpiForm{"Floppy", EisaPnpId(0x0604), 0, "Floppy(0x0)"},
                            AcpiForm{"Keyboard", EisaPnpId(0x0301), 0, "Keyboard(0x0)"},
                            AcpiForm{"Serial", EisaPnpId(0x0501), 1, "Serial(0x1)"},
                            AcpiForm{"ParallelPort", EisaPnpId(0x0401), 0, "ParallelPort(0x0)"},
                            AcpiForm{"Acpi(PNP)", EisaPnpId(0x0C09), 0, "Acpi(PNP0C09,0x0)"},
                            AcpiForm{"Acpi", 0x12345678, 2, "Acpi(0x12345678,0x2)"}}) {
    auto n = Record<ACPI_HID_DEVICE_PATH>();
    n.HID = f.hid;
    n.UID = f.uid;
    cases.push_back(Make(f.kind, PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, n), f.text));
  }
  {
    // A PCIe root bridge compatible with a PCI one, no strings.
    auto n = Record<ACPI_EXTENDED_HID_DEVICE_PATH>();
    n.HID = EisaPnpId(0x0A08);
    n.CID = EisaPnpId(0x0A03);
    n.UID = 1;
    // The three zero bytes are three empty NUL-terminated strings, stored in the order HID, UID,
    // CID. All three terminators must be present even when no string is used. The full text keeps
    // their empty places as trailing commas, while the display form shrinks to the PCIe root
    // bridge name and the numeric UID.
    cases.push_back(Make("AcpiEx(PcieRoot)", PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, n, {0, 0, 0}),
                         "AcpiEx(PNP0A08,PNP0A03,0x1,,,)", "PcieRoot(0x1)"));
  }
  {
    // A root bridge named only by its UID string.
    auto n = Record<ACPI_EXTENDED_HID_DEVICE_PATH>();
    n.HID = EisaPnpId(0x0A03);
    // The single zero is the empty HID string. It must come first so that RB01 lands in the second
    // slot, the UID string; the zero pushed after the loop is the empty CID string.
    std::vector<uint8_t> strings = {0};
    for (uint8_t c : Ascii("RB01", true)) strings.push_back(c);
    strings.push_back(0);
    // With a UID string and no HID or CID string, the shorter AcpiExp form is expected. The unset
    // CID prints as a plain 0, and the display form puts the UID string where PciRoot normally has
    // its number.
    cases.push_back(Make("AcpiExp(PciRoot)", PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, n, strings),
                         "AcpiExp(PNP0A03,0,RB01)", "PciRoot(RB01)"));
  }
  {
    // A vendor device named by its HID string.
    auto n = Record<ACPI_EXTENDED_HID_DEVICE_PATH>();
    n.UID = 5;
    std::vector<uint8_t> strings = Ascii("ZYNA0001", true);
    // Adds the empty UID and CID strings after the terminated HID string, completing the set of
    // three.
    strings.insert(strings.end(), {0, 0});
    // HID and CID stay zero here. Decoding adds 0x40 to each five-bit letter, so zero turns into
    // three '@' characters and the number 0000, which is why the full text has @@@0000 twice. The
    // display form drops those numeric IDs in favour of the HID string.
    cases.push_back(Make("AcpiEx", PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, n, strings),
                         "AcpiEx(@@@0000,@@@0000,0x5,ZYNA0001,,)", "AcpiEx(ZYNA0001,,0x5)"));
  }
  {
    auto n = Record<ACPI_EXTENDED_HID_DEVICE_PATH>();
    // A vendor code other than PNP, so the decoder has to unpack the letters instead of assuming a
    // fixed prefix. The ID 0x12346B2E must read back as ZYN1234.
    n.HID = Eisa('Z', 'Y', 'N', 0x1234);
    n.CID = EisaPnpId(0x0501);
    std::vector<uint8_t> strings = {0};
    for (uint8_t c : Ascii("COM7", true)) strings.push_back(c);
    strings.push_back(0);
    cases.push_back(Make("AcpiExp", PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, n, strings),
                         "AcpiExp(ZYN1234,PNP0501,COM7)"));
  }
  {
    auto n = Record<ACPI_ADR_DEVICE_PATH>();
    n.ADR = 0x80010100;
    const UINT32 second = 0x80010200;
    // The record holds one address and further ones follow it directly as 4-byte values. The
    // converter has to work out how many there are from the node length, since no count is stored.
    cases.push_back(Make("AcpiAdr", PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, n, Bytes(&second, 4)),
                         "AcpiAdr(0x80010100,0x80010200)"));
  }

  // ------------------------------------------------------------ messaging
  {
    // Both selector fields are set to 1 so that the text shows Secondary and Slave, which an
    // all-zero record would not produce. The display form keeps only the LUN.
    auto n = Record<ATAPI_DEVICE_PATH>();
    n.PrimarySecondary = 1;
    n.SlaveMaster = 1;
    n.Lun = 0;
    cases.push_back(Make("Ata", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, n), "Ata(Secondary,Slave,0x0)",
                         "Ata(0x0)"));
  }
  {
    auto n = Record<SCSI_DEVICE_PATH>();
    n.Pun = 2;
    n.Lun = 0;
    cases.push_back(Make("Scsi", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, n), "Scsi(0x2,0x0)"));
  }
  {
    auto n = Record<FIBRECHANNEL_DEVICE_PATH>();
    n.WWN = 0x5000ABCDEF012345ull;
    n.Lun = 3;
    cases.push_back(Make("Fibre", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, n),
                         "Fibre(0x5000ABCDEF012345,0x3)"));
  }
  {
    auto n = Record<F1394_DEVICE_PATH>();
    // The leading zero byte checks padding: the text must have all 16 hex digits, with no 0x
    // prefix.
    n.Guid = 0x0001020304050607ull;
    cases.push_back(
        Make("I1394", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_1394_DP, n), "I1394(0001020304050607)"));
  }
  {
    auto n = Record<USB_DEVICE_PATH>();
    n.ParentPortNumber = 3;
    n.InterfaceNumber = 0;
    cases.push_back(Make("USB", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, n), "USB(0x3,0x0)"));
  }
  {
    auto n = Record<I2O_DEVICE_PATH>();
    n.Tid = 0x10;
    cases.push_back(Make("I2O", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_I2O_DP, n), "I2O(0x10)"));
  }
  {
    auto n = Record<INFINIBAND_DEVICE_PATH>();
    n.ResourceFlags = 1;
    // Copies the GUID as it lies in memory, so printing the field as a GUID gives back the same
    // notation as the constant.
    std::memcpy(n.PortGid, &kGidGuid, 16);
    n.ServiceId = 0x100;
    n.TargetPortId = 0x200;
    n.DeviceId = 0x300;
    cases.push_back(Make("Infiniband", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, n),
                         "Infiniband(0x1,FE800000-0000-0000-0002-C90300A1B2C3,0x100,0x200,0x300)"));
  }
  {
    // Same record type as VenHw; the node type passed to Node is what changes the prefix to
    // VenMsg. There is no extra data, so the text must end after the GUID without a trailing
    // comma.
    auto n = Record<VENDOR_DEVICE_PATH>();
    n.Guid = kVendorGuid;
    cases.push_back(Make("VenMsg", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, n),
                         "VenMsg(5023B95C-DB26-429B-A648-BD47664C8012)"));
  }
  {
    auto n = Record<MAC_ADDR_DEVICE_PATH>();
    // Just the first six bytes of a longer address field are filled. With interface type 1 the
    // text must stop after those six, not run on through the zeros behind them.
    const uint8_t mac[6] = {0x00, 0x15, 0x5D, 0x0A, 0xBC, 0x03};
    std::memcpy(n.MacAddress, mac, 6);
    n.IfType = 1;
    cases.push_back(
        Make("MAC", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, n), "MAC(00155D0ABC03,0x1)"));
  }
  {
    auto n = Record<IPv4_DEVICE_PATH>();
    const uint8_t local[4] = {192, 168, 1, 50}, remote[4] = {192, 168, 1, 10}, gateway[4] = {192, 168, 1, 1},
                  mask[4] = {255, 255, 255, 0};
    std::memcpy(n.LocalIpAddress, local, 4);
    std::memcpy(n.RemoteIpAddress, remote, 4);
    std::memcpy(n.GatewayIpAddress, gateway, 4);
    std::memcpy(n.SubnetMask, mask, 4);
    n.LocalPort = 0;
    n.RemotePort = 69;
    n.Protocol = 17;
    n.StaticIpAddress = 0;
    // The remote address comes first in the text although the local one is set first here.
    // Protocol 17 becomes UDP and a zero static flag becomes DHCP. The ports do not appear in
    // either form, so changing 69 would leave the strings alone. The display form keeps only the
    // remote address.
    cases.push_back(Make("IPv4", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, n),
                         "IPv4(192.168.1.10,UDP,DHCP,192.168.1.50,192.168.1.1,255.255.255.0)", "IPv4(192.168.1.10)"));
  }
  {
    auto n = Record<IPv6_DEVICE_PATH>();
    const uint8_t remote[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const uint8_t local[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x15, 0x5D, 0xFF, 0xFE, 0x0A, 0xBC, 0x03};
    const uint8_t gateway[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    std::memcpy(n.RemoteIpAddress, remote, 16);
    std::memcpy(n.LocalIpAddress, local, 16);
    std::memcpy(n.GatewayIpAddress, gateway, 16);
    n.RemotePort = 80;
    n.Protocol = 6;
    n.IpAddressOrigin = 1;
    n.PrefixLength = 64;
    // Addresses are expected as eight full groups of four digits, without the usual :: shortening.
    // Protocol 6 becomes TCP, origin 1 becomes StatelessAutoConfigure, and the prefix length ends
    // the full text in decimal.
    cases.push_back(Make("IPv6", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, n),
                         "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,TCP,StatelessAutoConfigure,"
                         "FE80:0000:0000:0000:0215:5DFF:FE0A:BC03,FE80:0000:0000:0000:0000:0000:0000:0001,64)",
                         "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001)"));
  }
  {
    auto n = Record<UART_DEVICE_PATH>();
    n.BaudRate = 115200;
    n.DataBits = 8;
    n.Parity = 1;
    n.StopBits = 1;
    cases.push_back(Make("Uart", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, n), "Uart(115200,8,N,1)"));
  }
  struct UsbClassForm {
    const char *kind;
    UINT8 deviceClass;
    UINT8 subClass;
    const char *text;
  };
  // The class number picks the name, followed by vendor, product, subclass and protocol. Class 254
  // is the exception: its subclass 1, 2 or 3 picks the name, so the subclass is left out of the
  // arguments. Class 255 has no name of its own and takes the generic UsbClass form, which adds
  // the class itself as 0xFF.
  for (const UsbClassForm &f :
       {UsbClassForm{"UsbAudio", 1, 1, "UsbAudio(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbCDCControl", 2, 2, "UsbCDCControl(0x46D,0xC52B,0x2,0x0)"},
        UsbClassForm{"UsbHID", 3, 1, "UsbHID(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbImage", 6, 1, "UsbImage(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbPrinter", 7, 1, "UsbPrinter(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbMassStorage", 8, 6, "UsbMassStorage(0x46D,0xC52B,0x6,0x0)"},
        UsbClassForm{"UsbHub", 9, 0, "UsbHub(0x46D,0xC52B,0x0,0x0)"},
        UsbClassForm{"UsbCDCData", 10, 0, "UsbCDCData(0x46D,0xC52B,0x0,0x0)"},
        UsbClassForm{"UsbSmartCard", 11, 0, "UsbSmartCard(0x46D,0xC52B,0x0,0x0)"},
        UsbClassForm{"UsbVideo", 14, 1, "UsbVideo(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbDiagnostic", 220, 1, "UsbDiagnostic(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbWireless", 224, 1, "UsbWireless(0x46D,0xC52B,0x1,0x0)"},
        UsbClassForm{"UsbDeviceFirmwareUpdate", 254, 1, "UsbDeviceFirmwareUpdate(0x46D,0xC52B,0x0)"},
        UsbClassForm{"UsbIrdaBridge", 254, 2, "UsbIrdaBridge(0x46D,0xC52B,0x0)"},
        UsbClassForm{"UsbTestAndMeasurement", 254, 3, "UsbTestAndMeasurement(0x46D,0xC52B,0x0)"},
        UsbClassForm{"UsbClass", 255, 4, "UsbClass(0x46D,0xC52B,0xFF,0x4,0x0)"}}) {
    auto n = Record<USB_CLASS_DEVICE_PATH>();
    n.VendorId = 0x046D;
    n.ProductId = 0xC52B;
    n.DeviceClass = f.deviceClass;
    n.DeviceSubClass = f.subClass;
    n.DeviceProtocol = 0;
    cases.push_back(Make(f.kind, PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, n), f.text));
  }
  {
    auto n = Record<USB_WWID_DEVICE_PATH>();
    n.InterfaceNumber = 0;
    n.VendorId = 0x0781;
    n.ProductId = 0x5581;
    // The serial number is UTF-16 text appended without a terminator, so its length has to come
    // from the node length. The text puts it last, in quotes, after vendor, product and interface
    // number.
    cases.push_back(Make("UsbWwid",
                         PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, n, Ucs2(u"4C530001", false)),
                         "UsbWwid(0x781,0x5581,0x0,\"4C530001\")"));
  }
  {
    auto n = Record<DEVICE_LOGICAL_UNIT_DEVICE_PATH>();
    n.Lun = 1;
    cases.push_back(
        Make("Unit", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, n), "Unit(0x1)"));
  }
  {
    auto n = Record<SATA_DEVICE_PATH>();
    n.HBAPortNumber = 0;
    n.PortMultiplierPortNumber = 0xFFFF;
    n.Lun = 0;
    cases.push_back(Make("Sata", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, n), "Sata(0x0,0xFFFF,0x0)"));
  }
  {
    auto n = Record<ISCSI_DEVICE_PATH>();
    n.NetworkProtocol = 0;
    // The value is 0x0800 for no authentication plus 0x0002 for the header digest. No
    // authentication needs its bit set; it is not what a zero option means. The data digest bits
    // are clear, which gives the first None in the text, and the second None is the
    // authentication.
    n.LoginOption = 0x0802;  // header digest CRC32C, no authentication
    n.TargetPortalGroupTag = 1;
    // The target name sits at the end of the node, without a terminator, but comes first in the
    // text. The LUN is left zero and is expected at its full 16 digits.
    cases.push_back(
        Make("iSCSI",
             PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, n, Ascii("iqn.2004-04.com.example:disk1", false)),
             "iSCSI(iqn.2004-04.com.example:disk1,0x1,0x0000000000000000,CRC32C,None,None,TCP)"));
  }
  {
    auto n = Record<VLAN_DEVICE_PATH>();
    n.VlanId = 100;
    cases.push_back(Make("Vlan", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, n), "Vlan(100)"));
  }
  {
    auto n = Record<FIBRECHANNELEX_DEVICE_PATH>();
    // Gives the same number as the Fibre case, but here the field is a byte array already in print
    // order, so the bytes are read left to right and not as a little-endian integer. The LUN works
    // the same way: setting index 1 yields 0x0001000000000000.
    const uint8_t wwn[8] = {0x50, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
    std::memcpy(n.WWN, wwn, 8);
    n.Lun[1] = 1;
    cases.push_back(Make("FibreEx", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, n),
                         "FibreEx(0x5000ABCDEF012345,0x0001000000000000)"));
  }
  {
    auto n = Record<SASEX_DEVICE_PATH>();
    const uint8_t address[8] = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(n.SasAddress, address, 8);
    // A low nibble of 1 means the topology byte is valid but carries no drive bay, so the bay
    // prints as 0. The clear bits above it read as SAS, Internal and Direct. A nibble of zero
    // would mean no topology information at all.
    n.DeviceTopology = 0x0001;
    n.RelativeTargetPort = 0;
    cases.push_back(Make("SasEx", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_SASEX_DP, n),
                         "SasEx(0x5000C50012345678,0x0000000000000000,0x0,SAS,Internal,Direct,0)"));
  }
  {
    auto n = Record<NVME_NAMESPACE_DEVICE_PATH>();
    n.NamespaceId = 1;
    const uint8_t eui[8] = {0x00, 0x25, 0x38, 0x5B, 0x71, 0xB0, 0x4C, 0x2A};
    // Copied bytewise because the text lists the identifier in memory order, 00-25-38 and so on.
    // Assigning it as one integer would reverse the bytes on a little-endian host.
    std::memcpy(&n.NamespaceUuid, eui, 8);
    cases.push_back(Make("NVMe", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, n),
                         "NVMe(0x1,00-25-38-5B-71-B0-4C-2A)"));
  }
  // This node has no fixed record: the whole body is the URI, so Raw takes the bytes directly.
  // They carry no terminator, and the end of the node marks the end of the string.
  cases.push_back(Make(
      "Uri", PathBuilder().Raw(MESSAGING_DEVICE_PATH, MSG_URI_DP, Ascii("http://192.168.1.1/boot/bootx64.efi", false)),
      "Uri(http://192.168.1.1/boot/bootx64.efi)"));
  {
    auto n = Record<UFS_DEVICE_PATH>();
    n.Pun = 0;
    n.Lun = 1;
    cases.push_back(Make("UFS", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_UFS_DP, n), "UFS(0x0,0x1)"));
  }
  {
    auto n = Record<SD_DEVICE_PATH>();
    n.SlotNumber = 0;
    cases.push_back(Make("SD", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_SD_DP, n), "SD(0x0)"));
  }
  {
    auto n = Record<BLUETOOTH_DEVICE_PATH>();
    const uint8_t address[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    std::memcpy(n.BD_ADDR, address, 6);
    cases.push_back(
        Make("Bluetooth", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, n), "Bluetooth(001A7DDA7113)"));
  }
  {
    auto n = Record<WIFI_DEVICE_PATH>();
    // Copies seven characters without a NUL. The name still ends correctly because Record zeroed
    // the rest of the field.
    std::memcpy(n.SSId, "HomeNet", 7);
    cases.push_back(Make("Wi-Fi", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, n), "Wi-Fi(HomeNet)"));
  }
  {
    auto n = Record<EMMC_DEVICE_PATH>();
    n.SlotNumber = 1;
    cases.push_back(Make("eMMC", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_EMMC_DP, n), "eMMC(0x1)"));
  }
  {
    auto n = Record<BLUETOOTH_LE_DEVICE_PATH>();
    const uint8_t address[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    std::memcpy(n.Address, address, 6);
    n.AddressType = 1;
    cases.push_back(Make("BluetoothLE", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, n),
                         "BluetoothLE(001A7DDA7113,0x1)"));
  }
  cases.push_back(Make("Dns", PathBuilder().Raw(MESSAGING_DEVICE_PATH, MSG_DNS_DP, {0, 8, 8, 8, 8, 1, 1, 1, 1}),
                       "Dns(8.8.8.8,1.1.1.1)"));

  // ------------------------------------------------------------ media
  {
    auto n = Record<HARDDRIVE_DEVICE_PATH>();
    n.PartitionNumber = 1;
    n.PartitionStart = 0x800;
    n.PartitionSize = 0x100000;
    std::memcpy(n.Signature, &kPartitionGuid, 16);
    n.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    // This field tells how to read the 16 signature bytes, here as a full GUID. It has to agree
    // with what was copied in above.
    n.SignatureType = SIGNATURE_TYPE_GUID;
    cases.push_back(Make("HD(GPT)", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, n),
                         "HD(1,GPT,1D5C8F2A-3B4E-4F60-8A9B-0C1D2E3F4A5B,0x800,0x100000)"));
  }
  {
    auto n = Record<HARDDRIVE_DEVICE_PATH>();
    n.PartitionNumber = 2;
    n.PartitionStart = 0x800;
    n.PartitionSize = 0x1000;
    const UINT32 signature = 0x0012ABCD;
    // An MBR signature uses the first four bytes and the rest stay zero. Its top byte is zero on
    // purpose, since the text must keep eight digits: 0x0012ABCD, not 0x12ABCD.
    std::memcpy(n.Signature, &signature, 4);
    n.MBRType = MBR_TYPE_PCAT;
    n.SignatureType = SIGNATURE_TYPE_MBR;
    cases.push_back(Make("HD(MBR)", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, n),
                         "HD(2,MBR,0x0012ABCD,0x800,0x1000)"));
  }
  {
    auto n = Record<CDROM_DEVICE_PATH>();
    n.BootEntry = 0;
    n.PartitionStart = 0x1B;
    n.PartitionSize = 0x1000;
    // The display form keeps just the boot entry and drops the start and size.
    cases.push_back(Make("CDROM", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, n), "CDROM(0x0,0x1B,0x1000)",
                         "CDROM(0x0)"));
  }
  {
    auto n = Record<VENDOR_DEVICE_PATH>();
    n.Guid = kVendorGuid;
    cases.push_back(Make("VenMedia", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, n, {0x10, 0x20}),
                         "VenMedia(5023B95C-DB26-429B-A648-BD47664C8012,1020)"));
  }
  // A file path is printed bare, with no name and parentheses around it. The body is terminated
  // UTF-16, and the NUL must not show up in the text.
  cases.push_back(Make("file path",
                       PathBuilder().Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"\\EFI\\BOOT\\BOOTX64.EFI", true)),
                       "\\EFI\\BOOT\\BOOTX64.EFI"));
  {
    auto n = Record<MEDIA_PROTOCOL_DEVICE_PATH>();
    n.Protocol = EFI_DEVICE_PATH_PROTOCOL_GUID;
    cases.push_back(Make("Media", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, n),
                         "Media(09576E91-6D3F-11D2-8E39-00A0C969723B)"));
  }
  {
    auto n = Record<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>();
    n.FvFileName = kFvFileGuid;
    cases.push_back(Make("FvFile", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, n),
                         "FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)"));
  }
  {
    auto n = Record<MEDIA_FW_VOL_DEVICE_PATH>();
    n.FvName = kFvGuid;
    cases.push_back(Make("Fv", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, n),
                         "Fv(8FC151AE-C96F-4BC9-8C33-107992C7735B)"));
  }
  {
    auto n = Record<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>();
    n.StartingOffset = 0x200;
    n.EndingOffset = 0xFFF;
    cases.push_back(Make("Offset", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, n),
                         "Offset(0x200,0xFFF)"));
  }
  struct RamDiskForm {
    const char *kind;
    EFI_GUID type;
    const char *text;
  };
  // The type GUID picks the name, and the four known types leave it out of the arguments. The last
  // row uses a GUID that matches none of them, so the generic RamDisk name appears with the GUID
  // as an extra argument.
  for (const RamDiskForm &f :
       {RamDiskForm{"VirtualDisk", EFI_VIRTUAL_DISK_GUID, "VirtualDisk(0x10000000,0x1FFFFFFF,0)"},
        RamDiskForm{"VirtualCD", EFI_VIRTUAL_CD_GUID, "VirtualCD(0x10000000,0x1FFFFFFF,0)"},
        RamDiskForm{"PersistentVirtualDisk", EFI_PERSISTENT_VIRTUAL_DISK_GUID,
                    "PersistentVirtualDisk(0x10000000,0x1FFFFFFF,0)"},
        RamDiskForm{"PersistentVirtualCD", EFI_PERSISTENT_VIRTUAL_CD_GUID,
                    "PersistentVirtualCD(0x10000000,0x1FFFFFFF,0)"},
        RamDiskForm{"RamDisk", kOtherRamDisk,
                    "RamDisk(0x10000000,0x1FFFFFFF,0,A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF)"}}) {
    auto n = Record<MEDIA_RAM_DISK_DEVICE_PATH>();
    const UINT64 start = 0x10000000, end = 0x1FFFFFFF;
    // The node stores each 64-bit address in an array field, so both are copied in as eight bytes.
    std::memcpy(n.StartingAddr, &start, 8);
    std::memcpy(n.EndingAddr, &end, 8);
    n.TypeGuid = f.type;
    n.Instance = 0;
    cases.push_back(Make(f.kind, PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, n), f.text));
  }

  // ------------------------------------------------------------ BBS
  {
    auto n = Record<BBS_BBS_DEVICE_PATH>();
    n.DeviceType = 2;
    n.StatusFlag = 0x100;
    // Device type 2 becomes HD. The description is a terminated string after the record, and the
    // status flag shows up in the full text but not in the display form.
    cases.push_back(Make("BBS", PathBuilder().Node(BBS_DEVICE_PATH, BBS_BBS_DP, n, Ascii("SATA0: ST1000DM", true)),
                         "BBS(HD,SATA0: ST1000DM,0x100)", "BBS(HD,SATA0: ST1000DM)"));
  }

  // ------------------------------------------------------------ vendor shortcuts
  struct ShortcutForm {
    const char *kind;
    EFI_GUID guid;
    const char *text;
    // Expected text for the same node when shortcuts are turned off, the ordinary VenMsg form with
    // the GUID spelled out.
    const char *plain;
  };
  // These nodes have the same type, subtype and record as the VenMsg case, so the GUID is all that
  // separates a shortcut name from the generic form. They carry no data after the GUID, hence the
  // empty parentheses.
  for (const ShortcutForm &f :
       {ShortcutForm{"VenPcAnsi", EFI_PC_ANSI_GUID, "VenPcAnsi()", "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
        ShortcutForm{"VenVt100", EFI_VT_100_GUID, "VenVt100()", "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
        ShortcutForm{"VenVt100Plus", EFI_VT_100_PLUS_GUID, "VenVt100Plus()",
                     "VenMsg(7BAEC70B-57E0-4C76-8E87-2F9E28088343)"},
        ShortcutForm{"VenUtf8", EFI_VT_UTF8_GUID, "VenUtf8()", "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88)"},
        ShortcutForm{"DebugPort", EFI_DEBUGPORT_PROTOCOL_GUID, "DebugPort()",
                     "VenMsg(EBA4E8D2-3858-41EC-A281-2647BA9660D0)"}}) {
    auto n = Record<VENDOR_DEVICE_PATH>();
    n.Guid = f.guid;
    cases.push_back(Make(f.kind, PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, n), f.text, "", f.plain));
  }
  {
    auto n = Record<UART_FLOW_CONTROL_DEVICE_PATH>();
    n.Guid = DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL;
    n.FlowControlMap = 1;
    // Flow control map 1 reads as Hardware. Without shortcuts the map is just vendor data after
    // the GUID, so the 32-bit value 1 prints byte by byte as 01000000.
    cases.push_back(Make("UartFlowCtrl", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, n),
                         "UartFlowCtrl(Hardware)", "", "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)"));
  }
  {
    auto n = Record<SAS_DEVICE_PATH>();
    n.Guid = EFI_SAS_DEVICE_PATH_GUID;
    n.SasAddress = 0x5000C50012345678ull;
    n.Lun = 0;
    // Low nibble 2 says that a drive bay byte follows, 0x10 selects SATA, 0x20 external, and a
    // clear 0x40 direct. The high byte counts bays from zero, so its 1 prints as bay 2.
    n.DeviceTopology = 0x0132;  // SATA, external, direct, drive bay 2
    n.RelativeTargetPort = 1;
    // The plain form dumps everything after the GUID in memory order: four reserved zero bytes,
    // the address reversed to 7856341200C50050, eight zero bytes of LUN, then 3201 for the
    // topology and 0100 for the port. The shortcut form ends with the reserved field, printed as
    // 0x0.
    cases.push_back(Make("SAS", PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, n),
                         "SAS(0x5000C50012345678,0x0,0x1,SATA,External,Direct,2,0x0)", "",
                         "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,000000007856341200C500500000000000000000"
                         "32010100)"));
  }
  return cases;
}

}  // namespace text_test
