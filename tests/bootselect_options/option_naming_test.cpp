// Names of new options: the UEFI prefix, the first name source that knows
// the device, the partition suffix, the built-in fallbacks.
#include "bootselect/options/option_naming.h"

#include "bootselect/options/built_in_shell.h"
#include "hw/host/registry.h"
#include "machine.h"
#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_image.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/load_file.h"

namespace {

using namespace bootselect;
using namespace options_test;

// Covers how boot options get their names, and the built-in shell as a source of boot options. The
// naming tests put handles with chosen device paths into a running boot, let SetOptionName or
// DeviceTypeWords work on them and compare the text; PrepareBootOptionLists has to run first,
// since the words come from the string package it looks up. The shell tests build a firmware
// volume around a dummy image, then follow it through the load-file call, option creation, device
// discovery and removal under Secure Boot. Descriptions are pool memory that the naming tests
// release themselves.
Bytes HardDrive(uint32_t partition) {
  // The node is 42 bytes long, of which 4 are the header that dp::Node adds. The partition number
  // comes first in the body; start, size and signature stay zero.
  uint8_t body[38] = {};
  std::memcpy(body, &partition, 4);
  // Partition format GPT, followed by a signature type of GUID.
  body[36] = 2;
  body[37] = 2;
  return dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body, sizeof(body));
}

// A block device with no driver behind it, so nothing names it.
struct BareBlockDevice {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  explicit BareBlockDevice(bool partition) {
    media.LogicalPartition = partition ? TRUE : FALSE;
    media.MediaPresent = TRUE;
    media.BlockSize = 512;
    // The protocol points into this same object, so a copy would still refer to the original's
    // media. The object must also outlive the use of the handle it is installed on.
    blockIo.Media = &media;
  }
};

EFI_STATUS EFIAPI NoFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, void *) {
  // The handle only has to carry a load-file protocol; no test here loads anything through it.
  return EFI_NOT_FOUND;
}

class OptionNamingTest : public MachineTest {
 public:
  // Names an option for Handle as step 58 would.
  std::u16string NameFor(EFI_HANDLE handle) {
    BootOption option{};
    option.DeviceHandle = handle;
    // Together with the null BbsEntry this makes it a UEFI option, whose name gets the "UEFI: "
    // prefix. The legacy test below sets an entry and index 0 instead.
    option.BbsIndex = 0xFFFF;
    SetOptionName(&option);
    std::u16string name = Text(option.Description);
    // SetOptionName allocates the description and leaves it to the caller, so the text is copied
    // out before the release.
    PoolRelease(option.Description);
    return name;
  }
  EFI_LOAD_FILE_PROTOCOL loadFile_{NoFile};
};

TEST_F(OptionNamingTest, NamesFromTheDeviceAndItsPath) {
  sim::devices::NetworkBootSpec boot;
  boot.pxeIpv6 = true;
  boot.http = true;
  // The adapter is described before the boot starts, because InMachineBoot connects the devices
  // before it runs the body.
  devices_.AddNic(0x1F, 6, boot).name = u"Zyn 2.5G Ethernet";
  devices_.Install();
  InMachineBoot([&] {
    PrepareBootOptionLists();
    BareBlockDevice disk(true);
    // The USB node gives "USB", the hard drive node gives "Hard Drive", and the partition number 1
    // in that node gives the suffix ", Partition 1". The length 2 is passed explicitly because the
    // node body contains a zero byte.
    EFI_HANDLE usbPartition =
        p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0),
                               dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, "\x05\x00", 2), HardDrive(1)}),
                     {{EFI_BLOCK_IO_PROTOCOL_GUID, &disk.blockIo}});
    Bytes mac = PathOf(EFI_DEVICE_PATH_PROTOCOL_GUID, "/Path(3,11,");
    mac.resize(mac.size() - 4);  // the MAC child's own path, without its end
    Bytes macOnly = mac;
    Append(macOnly, dp::End());
    EFI_HANDLE noIp = nullptr;
    // The whole path is compared, not a part of its text, because the boot handles below the
    // adapter have paths that begin with the same nodes.
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (dp::Equal(path, dp::AsPath(macOnly))) noIp = h;
    }
    ASSERT_NE(noIp, nullptr);
    Bytes vendorChild = mac;
    // A vendor node below the MAC node makes a network path with neither an IPv4 nor an IPv6 node.
    // The expected name then has "PXE" without an IP version but still shows the adapter's name,
    // although the new handle itself carries only a load-file protocol.
    Append(vendorChild, dp::Vendor(MESSAGING_DEVICE_PATH, MakeGuid("3D3C8B52-1111-4C2B-9A4D-5E6F7A8B9C0D")));
    Append(vendorChild, dp::End());
    EFI_HANDLE networkWithoutIp = p_.AddHandle(vendorChild, {{EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile_}});
    // A PCI path with no further protocol on its handle, so that every name source fails.
    EFI_HANDLE nothing = p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 3)}));

    struct Case {
      const char *what;
      EFI_HANDLE handle;
      std::u16string expected;
    };
    const Case cases[] = {
        {"USB partition without a controller name", usbPartition, u"UEFI: USB Hard Drive, Partition 1"},
        {"PXE over IPv4", HandleOf(EFI_LOAD_FILE_PROTOCOL_GUID, "Path(3,12"), u"UEFI: PXE IPv4 Zyn 2.5G Ethernet"},
        {"PXE over IPv6", HandleOf(EFI_LOAD_FILE_PROTOCOL_GUID, "Path(3,13"), u"UEFI: PXE IPv6 Zyn 2.5G Ethernet"},
        {"HTTP boot", HandleOf(EFI_LOAD_FILE_PROTOCOL_GUID, "Path(3,24"), u"UEFI: HTTP IPv4 Zyn 2.5G Ethernet"},
        {"network path without an IP node", networkWithoutIp, u"UEFI: PXE Zyn 2.5G Ethernet"},
        {"no name source at all", nothing, u"UEFI: Unknown Device"},
    };
    for (const Case &c : cases) EXPECT_EQ(NameFor(c.handle), c.expected) << c.what;
  });
}

TEST_F(OptionNamingTest, DeviceTypeWordsNameTheNodesOfAPath) {
  auto bbs = [](uint8_t type) {
    // The device type is a 16-bit little-endian value, so the low byte comes first. Two bytes of
    // status flags and an empty description string follow.
    const uint8_t body[] = {type, 0, 0, 0, 0};
    return dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body, sizeof(body))});
  };
  const Bytes cdrom = dp::Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Bytes(20).data(), 20);
  struct Case {
    Bytes path;
    std::u16string words;
  };
  // Words are joined by a blank in the order of their nodes, and nodes without a word, such as PCI
  // ones, add nothing. A BBS type that is not known still gives "Unknown Device", whereas a path
  // with no describing node at all gives an empty text.
  const Case cases[] = {
      {dp::Path({dp::PciRoot(0), dp::Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, "\0\0\0\0", 4), cdrom}),
       u"ATAPI CD/DVD Drive"},
      {dp::Path({dp::Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, "\0\0\0\0", 4)}), u"SCSI"},
      {dp::Path({dp::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33).data(), 33)}), u"Network Card"},
      {dp::Path({dp::Vendor(MEDIA_DEVICE_PATH, FirmwareImageLoadFileGuid)}), u"Built-in EFI Shell"},
      {bbs(1), u"Removable Drive"},
      {bbs(2), u"Hard Drive"},
      {bbs(3), u"CD/DVD Drive"},
      {bbs(4), u"PCMCIA Device"},
      {bbs(5), u"USB"},
      {bbs(6), u"Network Card"},
      {bbs(0x80), u"BEV Device"},
      {bbs(0x42), u"Unknown Device"},
      {dp::Path({dp::PciRoot(0), dp::Pci(2, 0)}), u""},
  };
  InMachineBoot([&] {
    PrepareBootOptionLists();
    for (const Case &c : cases) {
      CHAR16 text[64] = {};
      UINTN length = DeviceTypeWords(dp::AsPath(c.path), text, 64);
      // Building the string from the returned length checks that the length leaves out the NUL and
      // agrees with the text.
      EXPECT_EQ(std::u16string(text, length), c.words) << dp::ToText(dp::AsPath(c.path));
    }
    // The room left bounds every word.
    CHAR16 small[8] = {};
    // The full text "ATAPI CD/DVD Drive" has 18 characters, far more than the 7 and a NUL that fit
    // here.
    UINTN length = DeviceTypeWords(dp::AsPath(cases[0].path), small, 8);
    EXPECT_LT(length, 8u);
    EXPECT_EQ(small[length], 0);
  });
}

TEST_F(OptionNamingTest, WithoutTheStringPackageTheFallbacksAreUsed) {
  // InBoot, unlike InMachineBoot, does not publish the string package. The path is the one that
  // gives "USB Hard Drive, Partition 1" when the package is there.
  InBoot([&] {
    PrepareBootOptionLists();  // nothing published: no localized strings
    BareBlockDevice disk(true);
    EFI_HANDLE usbPartition =
        p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0),
                               dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, "\x05\x00", 2), HardDrive(1)}),
                     {{EFI_BLOCK_IO_PROTOCOL_GUID, &disk.blockIo}});
    EXPECT_EQ(NameFor(usbPartition), u"UEFI: Unknown Device") << "no words and no partition suffix without strings";
  });
}

TEST_F(OptionNamingTest, FrenchPlatformLanguageFallsBackToTheEnglishTexts) {
  p_.Variables().Preload(u"PlatformLang", EFI_GLOBAL_VARIABLE, 0x7, Bytes{'f', 'r', '-', 'F', 'R', 0});
  InMachineBoot([&] {
    PrepareBootOptionLists();
    EFI_HANDLE nothing = p_.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 3)}));
    EXPECT_EQ(NameFor(nothing), u"UEFI: Unknown Device");
  });
}

TEST_F(OptionNamingTest, LegacyNamesComeFromTheBbsDescription) {
  // The description sits in the legacy region at F000:0100.
  std::string text = "Caf\xE9 Disk   ";
  // Segment F000 and offset 0100 give the address 0xF000 * 16 + 0x100 = 0xF0100, inside the
  // claimed 64 KiB. The handler refers to text, so the claim has to be released before text goes
  // out of scope.
  int claim = hw::host::Registry::Instance().ClaimMmio(0xF0000, 0x10000,
                                                       {[&](uint64_t address, unsigned) -> uint64_t {
                                                          // An address below the text wraps round to a huge
                                                          // unsigned value and so reads as 0, just like one
                                                          // past its end, which is what terminates the
                                                          // description. The cast to uint8_t keeps 0xE9 from
                                                          // being sign-extended where char is signed.
                                                          uint64_t at = address - 0xF0100;
                                                          return at < text.size() ? static_cast<uint8_t>(text[at]) : 0;
                                                        },
                                                        nullptr},
                                                       "legacy-region");
  InMachineBoot([&] {
    PrepareBootOptionLists();
    BBS_TABLE entry{};
    entry.DescStringSegment = 0xF000;
    entry.DescStringOffset = 0x0100;
    entry.DeviceType = BBS_HARDDISK;
    BootOption option{};
    option.BbsEntry = &entry;
    option.BbsIndex = 0;
    // The source has 12 characters; without its three trailing blanks 9 remain, and the returned
    // length does not count the NUL. The byte 0xE9 becomes the single character U+00E9.
    EXPECT_EQ(SetOptionName(&option), 9u);
    EXPECT_EQ(Text(option.Description), u"Caf\u00E9 Disk") << "no prefix, no trailing blanks";
    PoolRelease(option.Description);
    // Without a description the path words name it.
    entry.DescStringSegment = 0;
    entry.DescStringOffset = 0;
    // The first body byte, 2, is the hard disk type. The option only borrows this path, so bbs
    // must live until naming is done.
    Bytes bbs = dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\0\0\0\0", 5)});
    option.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp::AsPath(bbs));
    SetOptionName(&option);
    EXPECT_EQ(Text(option.Description), u"Hard Drive");
    PoolRelease(option.Description);
  });
  // Reached even if the boot above fails, because a failed assertion inside InMachineBoot leaves
  // only that function. The registry is shared by the whole process, so a claim left behind would
  // reach later tests.
  hw::host::Registry::Instance().Release(claim);
}

class BuiltInShellTest : public MachineTest {
 public:
  // A firmware volume holding the shell image, as step 14 lists it.
  void InstallShellVolume() {
    // Call this only inside a boot: the volume's memory comes from boot services, and the handle
    // list is written into the driver state set up there.
    sim::FvSpec spec;
    spec.name = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
    sim::FvFileSpec file;
    file.name = BuiltInShellFileGuid;
    file.type = EFI_FV_FILETYPE_APPLICATION;
    file.sections.push_back(sim::FvSection::Pe32(shell_));
    spec.files.push_back(file);
    // The volume takes its memory through this callback. The object is kept in volume_ so that it
    // outlives this function, as its protocols are used afterwards.
    volume_ = sim::FirmwareVolume::Create(spec, [this](size_t size) {
      void *buffer = nullptr;
      p_.BootServices()->AllocatePool(EfiBootServicesData, size, &buffer);
      return buffer;
    });
    EFI_HANDLE handle = volume_->Install([this](const std::vector<sim::ProtocolBinding> &protocols) {
      // The null handle makes the first installation create a new handle; the remaining protocols
      // are then added to that same one.
      EFI_HANDLE h = nullptr;
      for (auto &b : protocols) p_.Protocols().Install(&h, b.guid, EFI_NATIVE_INTERFACE, b.interface);
      return h;
    });
    // Discovery of volumes is replaced by writing its result by hand: one volume, with the handle
    // array in pool memory.
    State().FirmwareVolumeCount = 1;
    State().FirmwareVolumes = static_cast<EFI_HANDLE *>(PoolAllocCopy(sizeof(handle), &handle));
  }
  static DriverState &State() { return gDriverState; }

  // Not a real PE image. The load-file test only compares its size and bytes and never starts it.
  Bytes shell_ = Bytes(700, 0x5A);
  std::unique_ptr<sim::FirmwareVolume> volume_;
};

TEST_F(BuiltInShellTest, LoadFileServesTheShellImageForItsOwnPathsOnly) {
  InMachineBoot([&] {
    InstallShellVolume();
    UINTN size = 0;
    // With no buffer and a size of 0 the call is a query: it fails but reports the 700 bytes
    // needed. A null path counts as the shell's own, just like a bare end node or the shell's file
    // node below.
    EXPECT_EQ(BuiltInShellLoadFile(nullptr, nullptr, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, shell_.size());
    std::vector<uint8_t> buffer(size);
    Bytes end = dp::End();
    Bytes fileNode = sim::FvFileNode(BuiltInShellFileGuid);
    Bytes otherFile = sim::FvFileNode(MakeGuid("11111111-2222-3333-4444-555555555555"));
    // The boot policy flag must make no difference to what is served.
    for (BOOLEAN policy : {TRUE, FALSE}) {
      for (const Bytes *path : {&end, &fileNode}) {
        // The size is both input and output, so the capacity is set again before each call.
        size = buffer.size();
        EXPECT_EQ(BuiltInShellLoadFile(nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp::AsPath(*path)), policy,
                                       &size, buffer.data()),
                  EFI_SUCCESS);
        EXPECT_EQ(buffer, shell_);
      }
    }
    size = buffer.size();
    EXPECT_EQ(BuiltInShellLoadFile(nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp::AsPath(otherFile)), TRUE, &size,
                                   buffer.data()),
              EFI_NOT_FOUND);
    // A buffer that is present but too small gets the same answer as the query, with the full size
    // written back.
    size = 10;
    EXPECT_EQ(BuiltInShellLoadFile(nullptr, nullptr, FALSE, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, shell_.size());
    // A count of 0 hides the volume from the search, although its handle and protocols are still
    // installed.
    State().FirmwareVolumeCount = 0;
    EXPECT_EQ(BuiltInShellLoadFile(nullptr, nullptr, TRUE, &size, nullptr), EFI_NOT_FOUND)
        << "no volume holds the shell";
  });
}

TEST_F(BuiltInShellTest, ShellOptionIsCreatedOnceAndNamed) {
  InMachineBoot([&] {
    InstallShellVolume();
    PublishBuiltInShell();
    PrepareBootOptionLists();
    CreateBuiltInShellOption();
    // The second call must find the option made by the first and add nothing, which the count of
    // one record below confirms.
    CreateBuiltInShellOption();
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0]->Description), u"UEFI: Built-in EFI Shell");
    EXPECT_TRUE(IsBuiltInShellPath(records[0]->FilePath));
    EXPECT_TRUE(records[0]->FirmwareCreated);
    EXPECT_EQ(records[0]->DeviceHandle, nullptr) << "pairing links it to the shell's device later";
    // At this point no devices have been collected, so there is nothing to link to. The link
    // checked below comes from the second call, after CollectBootDevices; it has to change the
    // record in place, because records still holds the pointers read earlier.
    MatchDevicesToBootOptions();
    CollectBootDevices();
    MatchDevicesToBootOptions();
    EXPECT_EQ(records[0]->DeviceHandle, gOptionsState.ShellHandle);
  });
}

// The shell's load-file handle is published whether or not a volume holds
// the shell; discovery counts it only when the image is there, as step 55
// does, so no option that can never boot is made.
TEST_F(BuiltInShellTest, TheShellHandleIsABootDeviceOnlyWithTheShellImage) {
  for (bool withImage : {false, true}) {
    // Each round starts from a fresh boot, so the shell handle and lists of one cannot affect the
    // other.
    p_.Reboot();
    InMachineBoot([&] {
      if (withImage) InstallShellVolume();
      PublishBuiltInShell();
      PrepareBootOptionLists();
      CollectBootDevices();
      bool collected = false;
      for (const BootDevice *d = Devices().Head; d != nullptr; d = d->Forward)
        collected = collected || d->DeviceHandle == gOptionsState.ShellHandle;
      EXPECT_EQ(collected, withImage);
      // CreateBuiltInShellOption is left out on purpose of this sequence, so a shell option
      // counted below can only have come from the collected devices.
      CreateBootOptionsForDevices();
      size_t shellOptions = 0;
      for (const BootOption *o = Options().Head; o != nullptr; o = o->Forward)
        shellOptions += IsBuiltInShellPath(o->FilePath) ? 1 : 0;
      EXPECT_EQ(shellOptions, withImage ? 1u : 0u) << (withImage ? "with" : "without") << " the image";
    });
  }
}

TEST_F(BuiltInShellTest, SecureBootLeavesNoShellOption) {
  p_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, Bytes{1});
  // The stored option carries the vendor path that names the built-in shell, so it is found as a
  // shell option from an earlier boot.
  Store(4, LoadOption(1, u"UEFI: Built-in EFI Shell",
                      dp::Path({dp::Vendor(MEDIA_DEVICE_PATH, FirmwareImageLoadFileGuid)}), Tag(0x4F420000)));
  StoreOrder({4});
  InMachineBoot([&] {
    InstallShellVolume();
    PublishBuiltInShell();
    PrepareBootOptionLists();
    ReadBootOptions();
    ASSERT_EQ(Options().Count, 1u);
    // Run before the removal, as in the real order of steps, so that neither the stored option nor
    // one made here may be left in the list.
    CreateBuiltInShellOption();
    RemoveShellOptionUnderSecureBoot();
    EXPECT_EQ(Options().Count, 0u);
  });
  // This test runs no write-back step, so the variable itself must already have been deleted by
  // the steps above and not just its record in the list.
  EXPECT_EQ(Stored(u"Boot0004"), nullptr);
}

}  // namespace
