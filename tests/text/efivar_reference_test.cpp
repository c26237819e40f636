// The same binary paths formatted by an outside implementation, Debian's
// libefivar (efidp_format_device_path), recorded node kind by node kind:
// where the two texts agree, where they differ only in the letter case of
// hexadecimal digits (ours are always upper case), and where they differ
// otherwise, with the reason. The recorded reference texts pin what the
// library printed when this was written, so a change on either side shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "common/host/devicepath_text_host.h"
#include "device_path_builder.h"
#include "efivar_reference.h"
#include "node_cases.h"

namespace {

// How a reference text relates to ours: kSame is equal byte for byte, kHexCase is equal once
// letters are folded to lower case, and anything else is kDiffers. The test works the relation out
// again with Classify, so the value in a row is checked and not merely noted.
enum Relation { kSame, kHexCase, kDiffers };

// What is recorded for one node kind. Our own text is not stored here; it enters through the
// relation, which the test recomputes from both live texts.
struct Reference {
  // Must match the kind string of a node case exactly, since the test looks rows up by it.
  const char *kind;
  Relation relation;
  // Compared in full with what the library prints, so it has to keep that output as it is,
  // including the single letter of the SasEx row.
  const char *efivarText;
  // The test insists on an empty string for kSame and a non-empty one otherwise, and prints the
  // reason beside the two texts.
  const char *reason;  // for kHexCase and kDiffers; "hex digits" = lower-case hexadecimal there
};

// One row a node kind, kept on one line each so the table reads down.
// clang-format off
const Reference kReferences[] = {
      {"Pci", kHexCase, "Pci(0x1f,0x2)", "hex digits"},
      {"PcCard", kSame, "PcCard(0x1)", ""},
      {"MemoryMapped", kDiffers, "MemoryMapped(11,0xfed00000,0xfed003ff)", "memory type in decimal there; hex digits"},
      {"VenHw", kHexCase, "VenHw(5023b95c-db26-429b-a648-bd47664c8012,abcd01)", "hex digits"},
      {"Ctrl", kSame, "Ctrl(0x1)", ""},
      {"BMC", kHexCase, "BMC(1,0xca2)", "hex digits"},
      {"PciRoot", kSame, "PciRoot(0x0)", ""},
      {"PcieRoot", kSame, "PcieRoot(0x1)", ""},
      {"Floppy", kSame, "Floppy(0x0)", ""},
      {"Keyboard", kSame, "Keyboard(0x0)", ""},
      {"Serial", kSame, "Serial(0x1)", ""},
      {"ParallelPort", kDiffers, "Acpi(0x040141d0,0x0)", "no ParallelPort keyword there: raw Acpi(HID,UID) form"},
      {"Acpi(PNP)", kDiffers, "Acpi(0x0c0941d0,0x0)", "no PNP text there: raw hexadecimal HID"},
      {"Acpi", kSame, "Acpi(0x12345678,0x2)", ""},
      {"AcpiEx(PcieRoot)", kDiffers, "PcieRoot()", "root-bridge shortcut there even when DisplayOnly is FALSE (and the UID string instead of the number); we print the full AcpiEx form"},
      {"AcpiExp(PciRoot)", kDiffers, "PciRoot(RB01)", "root-bridge shortcut there even when DisplayOnly is FALSE; we print AcpiExp"},
      {"AcpiEx", kDiffers, "AcpiEx(ZYNA0001,,)", "display-only form there (strings only); we print all six values when DisplayOnly is FALSE"},
      {"AcpiExp", kDiffers, "AcpiEx(,,COM7)", "AcpiEx with empty HID and CID texts there; we print AcpiExp with the EISA ids"},
      {"AcpiAdr", kSame, "AcpiAdr(0x80010100,0x80010200)", ""},
      {"Ata", kDiffers, "Ata(1,1,0)", "numbers there; we print Primary/Secondary and Master/Slave"},
      {"Scsi", kDiffers, "SCSI(2,0)", "keyword SCSI and decimal numbers there"},
      {"Fibre", kDiffers, "Fibre(5000abcdef012345,3)", "no 0x prefix there; hex digits"},
      {"I1394", kDiffers, "I1394(0x1020304050607)", "0x prefix without leading zeros there; we print 16 digits"},
      {"USB", kDiffers, "USB(3,0)", "decimal numbers there"},
      {"I2O", kDiffers, "I2O(16)", "decimal there"},
      {"Infiniband", kDiffers, "Infiniband(00000001,c3b2a10003c90200fe800000,100,512,768)", "GID as raw bytes and decimal ids there; we print the GID as a GUID and 0x numbers"},
      {"VenMsg", kHexCase, "VenMsg(5023b95c-db26-429b-a648-bd47664c8012)", "hex digits"},
      {"MAC", kDiffers, "MAC(00155d0abc03,1)", "interface type in decimal there; hex digits"},
      {"IPv4", kDiffers, "IPv4(192.168.1.50192.168.1.10:69,11,0)", "a local/remote:port layout there; we print the remote, protocol, origin, local, gateway and mask fields"},
      {"IPv6", kDiffers, "IPv6([80fe:::1502:ff5d:<->[120:b80d:::100]:8,6,1)", "a compressed bracketed layout with byte-swapped groups there; we print eight full groups and the other fields"},
      {"Uart", kSame, "Uart(115200,8,N,1)", ""},
      {"UsbAudio", kDiffers, "UsbAudio(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbCDCControl", kDiffers, "UsbCDCControl(0x46d,0xc52b,2,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbHID", kDiffers, "UsbHID(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbImage", kDiffers, "UsbImage(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbPrinter", kDiffers, "UsbPrinter(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbMassStorage", kDiffers, "UsbMassStorage(0x46d,0xc52b,6,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbHub", kDiffers, "UsbHub(0x46d,0xc52b,0,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbCDCData", kDiffers, "UsbCDCData(0x46d,0xc52b,0,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbSmartCard", kDiffers, "UsbSmartCard(0x46d,0xc52b,0,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbVideo", kDiffers, "UsbVideo(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbDiagnostic", kDiffers, "UsbDiagnostic(0x46d,0xc52b,1,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbWireless", kDiffers, "UsbClass(46d,c52b,1,0)", "no UsbWireless keyword there"},
      {"UsbDeviceFirmwareUpdate", kDiffers, "UsbDeviceFirmwareUpdate(0x46d,0xc52b,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbIrdaBridge", kDiffers, "UsbIrdaBridge(0x46d,0xc52b,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbTestAndMeasurement", kDiffers, "UsbTestAndMeasurement(0x46d,0xc52b,0)", "decimal sub-class and protocol there; hex digits"},
      {"UsbClass", kDiffers, "UsbClass(46d,c52b,4,0)", "device class omitted and no 0x there"},
      {"UsbWwid", kDiffers, "UsbWwid(781,5581,0,4C53000)", "last serial character dropped, no quotes, no 0x there"},
      {"Unit", kDiffers, "Unit(1)", "decimal there"},
      {"Sata", kDiffers, "Sata(0,65535,0)", "decimal there"},
      {"iSCSI", kDiffers, "iSCSI(iqn.2004-04.com.example:disk1,1,0x0,CRC32,None,None,TCP)", "CRC32 instead of CRC32C, decimal tag and a numeric LUN there; we print the LUN bytes"},
      {"Vlan", kSame, "Vlan(100)", ""},
      {"FibreEx", kDiffers, "Fibre(5000abcdef012345,1000000000000)", "printed with the Fibre keyword there"},
      {"SasEx", kDiffers, "S", "cut short after one character there"},
      {"NVMe", kSame, "NVMe(0x1,00-25-38-5B-71-B0-4C-2A)", ""},
      {"Uri", kSame, "Uri(http://192.168.1.1/boot/bootx64.efi)", ""},
      {"UFS", kDiffers, "UFS(0,0x01)", "decimal PUN, two-digit LUN there"},
      {"SD", kDiffers, "SD(0)", "decimal there"},
      {"Bluetooth", kDiffers, "Bluetooth(00:1a:7d:da:71:13)", "colon-separated lower-case bytes there"},
      {"Wi-Fi", kDiffers, "Wi-Fi(48:6f:6d:65:4e:65:74:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00)", "the 32 SSID bytes in hex there; we print the SSID text"},
      {"eMMC", kDiffers, "eMMC(1)", "decimal there"},
      {"BluetoothLE", kDiffers, "BluetoothLE(00:1a:7d:da:71:13,1)", "colon-separated lower-case bytes and decimal type there"},
      {"Dns", kDiffers, "Dns()", "no addresses printed there"},
      {"HD(GPT)", kHexCase, "HD(1,GPT,1d5c8f2a-3b4e-4f60-8a9b-0c1d2e3f4a5b,0x800,0x100000)", "hex digits"},
      {"HD(MBR)", kDiffers, "HD(2,MBR,0x12abcd,0x800,0x1000)", "signature without zero padding there; we pad to 8 digits"},
      {"CDROM", kDiffers, "CDROM(0,0x1b,0x1000)", "boot entry in decimal there; hex digits"},
      {"VenMedia", kHexCase, "VenMedia(5023b95c-db26-429b-a648-bd47664c8012,1020)", "hex digits"},
      {"file path", kDiffers, "File(\\EFI\\BOOT\\BOOTX64.EFI)", "File(...) there; we print the bare path"},
      {"Media", kHexCase, "Media(09576e91-6d3f-11d2-8e39-00a0c969723b)", "hex digits"},
      {"FvFile", kHexCase, "FvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)", "hex digits"},
      {"Fv", kDiffers, "FvVol(8fc151ae-c96f-4bc9-8c33-107992c7735b)", "keyword FvVol there; we print Fv"},
      {"Offset", kHexCase, "Offset(0x200,0xfff)", "hex digits"},
      {"VirtualDisk", kHexCase, "VirtualDisk(0x10000000,0x1fffffff,0)", "hex digits"},
      {"VirtualCD", kHexCase, "VirtualCD(0x10000000,0x1fffffff,0)", "hex digits"},
      {"PersistentVirtualDisk", kHexCase, "PersistentVirtualDisk(0x10000000,0x1fffffff,0)", "hex digits"},
      {"PersistentVirtualCD", kHexCase, "PersistentVirtualCD(0x10000000,0x1fffffff,0)", "hex digits"},
      {"RamDisk", kHexCase, "Ramdisk(0x10000000,0x1fffffff,0,a1b2c3d4-e5f6-4711-8899-aabbccddeeff)", "hex digits; keyword spelled Ramdisk there"},
      {"BBS", kSame, "BBS(HD,SATA0: ST1000DM,0x100)", ""},
      {"VenPcAnsi", kSame, "VenPcAnsi()", ""},
      {"VenVt100", kSame, "VenVt100()", ""},
      {"VenVt100Plus", kSame, "VenVt100Plus()", ""},
      {"VenUtf8", kSame, "VenUtf8()", ""},
      {"DebugPort", kSame, "DebugPort()", ""},
      {"UartFlowCtrl", kDiffers, "UartFlowControl(Hardware)", "keyword UartFlowControl there"},
      {"SAS", kDiffers, "SAS(5000c50012345678,0,1,SATA,External,Direct,2)", "no 0x prefixes and no Reserved field there"},
};
// clang-format on

std::string Lower(std::string s) {
  // std::tolower is defined only for unsigned char values and EOF. Taking the character as
  // unsigned char keeps bytes above 0x7F from arriving as negative numbers.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Exact equality is tested first, so kHexCase is given only to texts that do differ in some
// letter, such as Pci(0x1F,0x2) against Pci(0x1f,0x2).
Relation Classify(const std::string &ours, const std::string &theirs) {
  if (ours == theirs) return kSame;
  // Folding covers the whole text and not only the digits, so a keyword in another case also
  // counts as kHexCase, as in the RamDisk row. A missing 0x prefix or a decimal number still makes
  // the pair kDiffers.
  return Lower(ours) == Lower(theirs) ? kHexCase : kDiffers;
}

// Gives the relation as a word, so that a failed comparison shows readable text instead of an enum
// number.
const char *Name(Relation r) { return r == kSame ? "same" : r == kHexCase ? "hex case" : "differs"; }

TEST(EfivarReference, EveryNodeKindIsRecorded) {
  // Holds pointers into kReferences, which has static storage and outlives the map. If a kind were
  // listed twice, the later row would replace the earlier one.
  std::map<std::string, const Reference *> byKind;
  for (const Reference &r : kReferences) byKind[r.kind] = &r;
  int same = 0, hexCase = 0, differs = 0;
  // The node cases drive the loop, so a new case needs a row in the table before this test can
  // pass.
  for (const auto &c : text_test::NodeCases()) {
    SCOPED_TRACE(c.kind);
    auto found = byKind.find(c.kind);
    // This has to be an ASSERT, because the iterator is dereferenced on the next line and end()
    // must not be.
    ASSERT_NE(found, byKind.end()) << "no reference record for this node kind";
    const Reference &r = *found->second;
    // Both sides format the same bytes. Ours runs with DisplayOnly off and shortcuts allowed, the
    // mode the reasons in the table refer to.
    const auto theirs = text_test::EfivarFormat(c.path);
    ASSERT_TRUE(theirs.has_value());
    const auto ours = common::host::DevicePathToUtf8(text_test::AsPath(c.path), false, true);
    ASSERT_TRUE(ours.has_value());
    // This check pins the library's text and the next one pins the relation. A change in our text
    // therefore shows when it moves the pair into another class: if we printed lower-case digits,
    // a kHexCase row would come out as kSame.
    EXPECT_EQ(*theirs, r.efivarText);
    EXPECT_EQ(Name(Classify(*ours, *theirs)), std::string(Name(r.relation)));
    // A difference cannot be recorded without an explanation, and a row that becomes kSame has to
    // lose its old one.
    if (r.relation == kSame)
      EXPECT_STREQ(r.reason, "");
    else
      EXPECT_STRNE(r.reason, "") << "a difference needs its reason";
    (r.relation == kSame ? same : r.relation == kHexCase ? hexCase : differs)++;
    // Lists the differing pairs in the test log for a reader; nothing is checked here.
    if (r.relation != kSame)
      std::cout << "  " << c.kind << ": ours " << *ours << " | efivar " << *theirs << " | " << r.reason << "\n";
  }
  std::cout << "  same " << same << ", hex case only " << hexCase << ", other differences " << differs << "\n";
}

// Whole paths agree once the letter case and the file-path form are set aside.
TEST(EfivarReference, WholeDiskPathDiffersOnlyInCaseAndFileForm) {
  using text_test::PathBuilder;
  // The records start zeroed, and fields left unset print as zeros, such as the UID in
  // PciRoot(0x0) and the function in Pci(0x1D,0x0).
  ACPI_HID_DEVICE_PATH root{};
  root.HID = EisaPnpId(0x0A03);
  PCI_DEVICE_PATH pci{};
  // 0x1D contains a letter digit, so the PCI node already differs in case between the two texts.
  pci.Device = 0x1D;
  NVME_NAMESPACE_DEVICE_PATH nvme{};
  // The namespace's 64-bit identifier stays zero and prints as eight 00 bytes joined by dashes.
  nvme.NamespaceId = 1;
  HARDDRIVE_DEVICE_PATH hd{};
  hd.PartitionNumber = 1;
  hd.PartitionStart = 0x800;
  hd.PartitionSize = 0x100000;
  const EFI_GUID partition = MakeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  std::memcpy(hd.Signature, &partition, 16);
  // These two fields select the GPT keyword and the GUID form of the signature. With an MBR
  // signature the node prints a number instead, as the HD(MBR) row shows.
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  const auto path = PathBuilder()
                        .Node(ACPI_DEVICE_PATH, ACPI_DP, root)
                        .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci)
                        .Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, nvme)
                        .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd)
                        .Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text_test::Ucs2(u"\\EFI\\BOOT\\BOOTX64.EFI", true))
                        .Build();
  const auto ours = common::host::DevicePathToUtf8(text_test::AsPath(path), false, true);
  const auto theirs = text_test::EfivarFormat(path);
  // Stops the test before an empty optional could be dereferenced below.
  ASSERT_TRUE(ours && theirs);
  // Our text is first checked exactly, so the case-folded comparison at the end cannot hide a
  // change in it.
  EXPECT_EQ(*ours,
            "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
            "HD(1,GPT,C12A7328-F81F-11D2-BA4B-00A0C93EC93B,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  std::string normalised = *theirs;
  // The file node is the one part that differs in more than letter case: the library wraps the
  // name in File(...), while we print the bare path.
  const std::string file = "File(\\EFI\\BOOT\\BOOTX64.EFI)";
  const auto at = normalised.find(file);
  // Without this stop, replace would be called with npos as its position and throw
  // std::out_of_range.
  ASSERT_NE(at, std::string::npos);
  normalised.replace(at, file.size(), "\\EFI\\BOOT\\BOOTX64.EFI");
  // What remains may differ only in letter case, here in the PCI device number and the partition
  // GUID. Both sides are folded, so the upper-case file name does not matter either.
  EXPECT_EQ(Lower(*ours), Lower(normalised));
}

}  // namespace
