// Device path text: every node kind of the text table in each display mode,
// whole realistic paths, the joining rules, malformed input and running out
// of memory part way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/devicepath_text_host.h"
#include "common/devicepath_text.h"
#include "common/host/host_pool.h"
#include "common/pool_services.h"
#include "device_path_builder.h"
#include "node_cases.h"

using common::host::DevicePathToUtf8;
using text_test::AsPath;
using text_test::NodeCases;
using text_test::PathBuilder;

namespace {

// Converts a path, by default to the full form with shortcuts. A null conversion becomes a visible
// marker, so it cannot be mistaken for the empty text that a lone end node gives.
std::string Text(const std::vector<uint8_t> &path, bool displayOnly = false, bool allowShortcuts = true) {
  auto text = DevicePathToUtf8(AsPath(path), displayOnly, allowShortcuts);
  return text ? *text : std::string("<NULL>");
}

PCI_DEVICE_PATH Pci(UINT8 device, UINT8 function) {
  PCI_DEVICE_PATH n{};
  n.Device = device;
  n.Function = function;
  return n;
}

// EISA id PNP0A03 is the PCI root bridge, printed as PciRoot with the UID. The header stays zero
// because PathBuilder::Node replaces it.
ACPI_HID_DEVICE_PATH PciRoot(UINT32 uid) {
  ACPI_HID_DEVICE_PATH n{};
  n.HID = EisaPnpId(0x0A03);
  n.UID = uid;
  return n;
}

TEST(DevicePathText, EveryNodeKindInEachMode) {
  for (const auto &c : NodeCases()) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Text(c.path, false, true), c.full);
    // An empty displayOnly or noShortcuts in a case means that mode gives the same text as full,
    // so only modes that differ carry a text of their own.
    EXPECT_EQ(Text(c.path, true, true), c.displayOnly.empty() ? c.full : c.displayOnly);
    EXPECT_EQ(Text(c.path, false, false), c.noShortcuts.empty() ? c.full : c.noShortcuts);
    // The two flags are independent: DisplayOnly never changes a vendor
    // node and AllowShortcuts never changes a short form.
    const std::string both = c.displayOnly.empty() ? (c.noShortcuts.empty() ? c.full : c.noShortcuts) : c.displayOnly;
    EXPECT_EQ(Text(c.path, true, false), both);
  }
}

TEST(DevicePathText, RealisticPaths) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.PartitionNumber = 1;
  hd.PartitionStart = 0x800;
  hd.PartitionSize = 0x32000;
  const EFI_GUID partition = MakeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // The signature field is raw bytes, so the GUID is copied in its in-memory layout. The signature
  // type set below makes it print as a GUID and not as a number.
  std::memcpy(hd.Signature, &partition, 16);
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  SATA_DEVICE_PATH sata{};
  sata.PortMultiplierPortNumber = 0xFFFF;
  const auto disk = PathBuilder()
                        .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
                        .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(0x17, 0))
                        .Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sata)
                        .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd)
                        .Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text_test::Ucs2(u"\\EFI\\BOOT\\BOOTX64.EFI", true))
                        .Build();
  EXPECT_EQ(Text(disk),
            "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/"
            "HD(1,GPT,C12A7328-F81F-11D2-BA4B-00A0C93EC93B,0x800,0x32000)/\\EFI\\BOOT\\BOOTX64.EFI");

  USB_DEVICE_PATH usb{};
  usb.ParentPortNumber = 2;
  CDROM_DEVICE_PATH cd{};
  cd.PartitionStart = 0x4C;
  cd.PartitionSize = 0x2000;
  const auto stick = PathBuilder()
                         .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
                         .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(0x14, 0))
                         .Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb)
                         .Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cd)
                         .Build();
  EXPECT_EQ(Text(stick), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/CDROM(0x0,0x4C,0x2000)");
  // DisplayOnly shortens the CDROM node to its boot entry and drops start and size; the other
  // nodes of this path print the same in both modes.
  EXPECT_EQ(Text(stick, true), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/CDROM(0x0)");

  // A serial console: two instances, the second a terminal with flow control.
  UART_DEVICE_PATH uart{};
  uart.BaudRate = 115200;
  uart.DataBits = 8;
  uart.Parity = 1;
  uart.StopBits = 1;
  VENDOR_DEVICE_PATH vt{};
  vt.Guid = EFI_VT_UTF8_GUID;
  UART_FLOW_CONTROL_DEVICE_PATH flow{};
  flow.Guid = DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL;
  // Map value 2 prints as XonXoff when shortcuts are allowed. Without them the same four bytes
  // appear as raw little-endian data, 02000000.
  flow.FlowControlMap = 2;
  ACPI_HID_DEVICE_PATH com{};
  com.HID = EisaPnpId(0x0501);
  const auto console = PathBuilder()
                           .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
                           .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(0x2, 0))
                           .EndInstance()
                           .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
                           .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(0x1F, 0))
                           .Node(ACPI_DEVICE_PATH, ACPI_DP, com)
                           .Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, uart)
                           .Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, vt)
                           .Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, flow)
                           .Build();
  // The end-instance node becomes the comma and no slash follows it, so the second instance starts
  // directly with PciRoot.
  EXPECT_EQ(Text(console),
            "PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/"
            "VenUtf8()/UartFlowCtrl(XonXoff)");
  // Turning shortcuts off changes just the two vendor nodes, which fall back to VenMsg with their
  // GUID. The terminal node has no data after the GUID and so prints no second field.
  EXPECT_EQ(Text(console, true, false),
            "PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/"
            "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88)/VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,02000000)");
}

TEST(DevicePathText, JoiningAndGenericForms) {
  struct Row {
    const char *what;
    std::vector<uint8_t> path;
    const char *text;
  };
  UART_FLOW_CONTROL_DEVICE_PATH flow{};
  flow.Guid = DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL;
  // The converter has no text for the value 3. The node still takes part in the joining, which is
  // why the expected text below has two slashes in a row.
  flow.FlowControlMap = 3;
  VENDOR_DEVICE_PATH ansi{};
  ansi.Guid = EFI_PC_ANSI_GUID;
  PCI_DEVICE_PATH shortPci = Pci(1, 0);
  // A node with no known form, or one too short for its record, falls back to a generic form with
  // the sub-type in decimal and the data in hex. The short PCI node has one data byte where device
  // and function need two, so it gives HardwarePath(1,02).
  const std::vector<Row> rows = {
      {"end node only", PathBuilder().Build(), ""},
      {"two instances",
       PathBuilder()
           .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
           .EndInstance()
           .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(1))
           .Build(),
       "PciRoot(0x0),PciRoot(0x1)"},
      {"leading end-instance", PathBuilder().EndInstance().Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(1)).Build(),
       ",PciRoot(0x1)"},
      {"messaging node without a form", PathBuilder().Raw(MESSAGING_DEVICE_PATH, 0x07, {1, 2, 3, 4}).Build(),
       "Msg(7,01020304)"},
      {"unknown type", PathBuilder().Raw(0x06, 1, {}).Build(), "Path(6,1)"},
      {"unknown type with data", PathBuilder().Raw(0x30, 0x22, {0xAB}).Build(), "Path(48,34,AB)"},
      {"hardware without a form", PathBuilder().Raw(HARDWARE_DEVICE_PATH, 0x7, {0xFF}).Build(), "HardwarePath(7,FF)"},
      {"ACPI without a form", PathBuilder().Raw(ACPI_DEVICE_PATH, 0x4, {}).Build(), "AcpiPath(4)"},
      {"media without a form", PathBuilder().Raw(MEDIA_DEVICE_PATH, 0xA, {0x01, 0x02}).Build(), "MediaPath(10,0102)"},
      {"BBS without a form", PathBuilder().Raw(BBS_DEVICE_PATH, 0x2, {}).Build(), "BbsPath(2)"},
      {"end node of another sub-type", PathBuilder().Raw(END_DEVICE_PATH_TYPE, 0x02, {}).Build(), "Path(127,2)"},
      {"node shorter than its record", PathBuilder().Raw(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x02}).Build(),
       "HardwarePath(1,02)"},
      {"flow control 3 gives only its separator",
       PathBuilder()
           .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
           .Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, flow)
           .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(1, 0))
           .Build(),
       "PciRoot(0x0)//Pci(0x1,0x0)"},
      {"flow control vendor node too short for its map",
       PathBuilder().Raw(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, text_test::Bytes(&flow.Guid, 16)).Build(),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4)"},
      {"file path after a hard disk",
       PathBuilder()
           .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, shortPci)
           .Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text_test::Ucs2(u"\\EFI\\BOOT\\BOOTX64.EFI", true))
           .Build(),
       "Pci(0x1,0x0)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"a text ending in a comma takes no separator",
       PathBuilder()
           .Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text_test::Ucs2(u"a,", true))
           .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, shortPci)
           .Build(),
       "a,Pci(0x1,0x0)"},
      {"UsbWwid serial with its own NUL",
       PathBuilder()
           .Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, USB_WWID_DEVICE_PATH{{}, 1, 2, 3},
                 text_test::Ucs2(u"SN1", true))
           .Build(),
       "UsbWwid(0x2,0x3,0x1,\"SN1\")"},
      {"extended ACPI strings cut by the node's end",
       PathBuilder()
           .Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, ACPI_EXTENDED_HID_DEVICE_PATH{{}, 0, 7, 0},
                 text_test::Ascii("ZYNX", false))
           .Build(),
       "AcpiEx(@@@0000,@@@0000,0x7,ZYNX,,)"},
      {"BBS description without a NUL",
       PathBuilder()
           .Node(BBS_DEVICE_PATH, BBS_BBS_DP, BBS_BBS_DEVICE_PATH{{}, 0x80, 0}, text_test::Ascii("Net", false))
           .Build(),
       "BBS(0x80,Net,0x0)"},
      {"IPv4 of the earlier layout",
       PathBuilder().Raw(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {10, 0, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0, 6, 0, 1}).Build(),
       "IPv4(10.0.0.1,TCP,Static,10.0.0.2)"},
      {"HD with no signature",
       PathBuilder()
           .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HARDDRIVE_DEVICE_PATH{{}, 3, 0x10, 0x20, {}, 0, 0})
           .Build(),
       "HD(3,0,0,0x10,0x20)"},
      {"MAC of a 32-byte address type",
       PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MAC_ADDR_DEVICE_PATH{{}, {0xAA}, 6}).Build(),
       "MAC(AA00000000000000000000000000000000000000000000000000000000000000,0x6)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Text(row.path), row.text);
  }
}

TEST(DevicePathText, MalformedPathsGiveNull) {
  // Bytes 2 and 3 of a node are its little-endian length, header included. The first row claims 2
  // bytes where the header alone takes 4; the second claims 8, which covers the letters a and b
  // but no terminator.
  const std::vector<std::vector<uint8_t>> paths = {
      {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00},                  // node shorter than its header
      {0x04, 0x04, 0x08, 0x00, 'a', 0, 'b', 0, 0x7F, 0xFF, 0x04, 0x00},  // file name without its NUL
      {0x04, 0x04, 0x05, 0x00, 0, 0x7F, 0xFF, 0x04, 0x00},               // file node too short for a NUL
      {0x7F, 0xFF, 0x05, 0x00, 0x00},                                    // end node of length 5
  };
  for (const auto &path : paths) EXPECT_FALSE(DevicePathToUtf8(AsPath(path)).has_value());
  EXPECT_FALSE(DevicePathToUtf8(nullptr).has_value());
}

// Every allocation a conversion makes is refused in turn: each run returns
// NULL and leaves nothing allocated; the run with no refusal returns the text.
TEST(DevicePathText, RunningOutOfMemoryReleasesWhatWasBuilt) {
  USB_WWID_DEVICE_PATH wwid{{}, 0, 0x781, 0x5581};
  WIFI_DEVICE_PATH wifi{};
  std::memcpy(wifi.SSId, "Lab", 3);
  // The first 16 bytes of this data act as the vendor GUID and the other 184 print as 368 hex
  // digits, so the text has to grow again at the last node.
  std::vector<uint8_t> longVendor(200, 0x5A);
  const auto path = PathBuilder()
                        .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot(0))
                        .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci(0x14, 0))
                        .Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, wwid, text_test::Ucs2(u"4C53", false))
                        .Node(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, wifi)
                        .Raw(MESSAGING_DEVICE_PATH, MSG_URI_DP, text_test::Ascii("http://h/x", false))
                        .Raw(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, longVendor)
                        .Build();
  common::host::HostPool pool;
  const common::SharedContext context = pool.Context();
  // A run without refusals comes first, because its allocation count tells the loop below how many
  // positions to try.
  CHAR16 *whole = common::DevicePathToText(context, AsPath(path), FALSE, TRUE);
  ASSERT_NE(whole, nullptr);
  const size_t allocations = pool.Allocations();
  // Only the returned text is left at this point: the working buffers have been freed and the
  // caller owns the text.
  EXPECT_EQ(pool.Live(), 1u);
  common::PoolRelease(context, whole);
  ASSERT_GT(allocations, 6u);  // node copies, string copies and growth

  for (size_t failAt = 0; failAt < allocations; ++failAt) {
    SCOPED_TRACE(failAt);
    // Reset restarts the count, so failAt names an allocation of this run and not one from an
    // earlier run.
    pool.Reset();
    pool.FailAllocation(failAt);
    EXPECT_EQ(common::DevicePathToText(context, AsPath(path), FALSE, TRUE), nullptr);
    // The partly built text must be released too, since the caller gets no pointer it could free.
    EXPECT_EQ(pool.Live(), 0u);
  }
  EXPECT_EQ(pool.BadFrees(), 0u);
}

TEST(DevicePathText, EmptyTextIsAnAllocatedString) {
  common::host::HostPool pool;
  const common::SharedContext context = pool.Context();
  const auto path = PathBuilder().Build();
  CHAR16 *text = common::DevicePathToText(context, AsPath(path), TRUE, TRUE);
  ASSERT_NE(text, nullptr);
  // The end node adds no characters, yet the result is a real buffer holding just the terminator,
  // which the caller releases like any other text.
  EXPECT_EQ(text[0], 0);
  common::PoolRelease(context, text);
  // Even the empty text needs an allocation, so refusing one is enough to make the conversion
  // return null.
  pool.FailNext(1);
  EXPECT_EQ(common::DevicePathToText(context, AsPath(path), TRUE, TRUE), nullptr);
  EXPECT_EQ(pool.Live(), 0u);
}

// A path of many large nodes gives a text far longer than one engine call
// may write; each append stays within it, so the whole text still comes out.
TEST(DevicePathText, TextLongerThanOneEngineCall) {
  PathBuilder builder;
  // The node length is a 16-bit field that includes the 4-byte header, so 65531 data bytes are the
  // most a node can carry.
  const std::vector<uint8_t> data(0xFFFF - 4, 0xA5);
  for (int i = 0; i < 10; ++i) builder.Raw(MESSAGING_DEVICE_PATH, 0x07, data);
  const auto text = DevicePathToUtf8(AsPath(builder.Build()));
  ASSERT_TRUE(text.has_value());
  // Each data byte gives two digits: 7 + 2 x 65531 = 131069 characters a node. Ten nodes and the
  // nine slashes between them make 1310699.
  const size_t node = std::string("Msg(7,)").size() + 2 * data.size();
  EXPECT_EQ(text->size(), 10 * node + 9);
  EXPECT_EQ(text->substr(0, 10), "Msg(7,A5A5");
}

TEST(TextAppend, GrowsByTwiceTheNeedAndKeepsTheText) {
  common::host::HostPool pool;
  const common::SharedContext context = pool.Context();
  const auto append = common::TextAppend;
  // The builder starts with no text and capacity 0, so the first append has to allocate; the
  // context tells it which pool to use.
  common::TextBuilder b{};
  b.Context = &context;
  ASSERT_NE(append(&b, u"%s", u"ab"), nullptr);
  // Count is in characters without the terminator, while Capacity is in bytes: two characters and
  // a terminator take 6 bytes, which did not fit in 0.
  EXPECT_EQ(b.Count, 2u);
  EXPECT_EQ(b.Capacity, 12u);                  // 2 x 0 + 4 x 2 + 4
  ASSERT_NE(append(&b, u"%d", 123), nullptr);  // (2 + 3) x 2 + 2 = 12 still fits
  EXPECT_EQ(b.Capacity, 12u);
  ASSERT_NE(append(&b, u"-%c-", u'x'), nullptr);  // 18 > 12: 2 x 5 + 4 x 3 + 4
  EXPECT_EQ(b.Capacity, 26u);
  EXPECT_EQ(std::u16string(b.Text), u"ab123-x-");
  EXPECT_EQ(b.Count, 8u);
  ASSERT_NE(append(&b, u""), nullptr);
  EXPECT_EQ(b.Count, 8u);

  pool.FailNext(1);  // the next growth fails
  std::u16string longText(40, u'z');
  // 48 characters and the terminator need 98 bytes against a capacity of 26, so this append must
  // grow the buffer and meets the refused allocation.
  EXPECT_EQ(append(&b, u"%s", longText.c_str()), nullptr);
  EXPECT_EQ(std::u16string(b.Text), u"ab123-x-");  // the old text stays valid
  EXPECT_EQ(b.Count, 8u);

  // One append longer than the engine writes in a call is refused whole.
  pool.FailNone();
  // With the pool working again, a null here comes from the length limit and not from an
  // allocation.
  EXPECT_EQ(append(&b, u"%*d", static_cast<UINTN>(common::PRINT_MAX_CHARACTERS), 1), nullptr);
  EXPECT_EQ(std::u16string(b.Text), u"ab123-x-");
  common::PoolRelease(context, b.Text);
  EXPECT_EQ(pool.Live(), 0u);
}

}  // namespace
