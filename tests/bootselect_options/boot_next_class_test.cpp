// "BootNext" naming a device-class placeholder becomes "BootNext" naming the
// last option of that class in boot order.
#include "options_fixture.h"

namespace {

using namespace bootselect;
using namespace options_test;

Bytes Zeros(size_t n) { return Bytes(n, 0); }
// The body is left zero, so nodes built here differ in type, subtype and length alone.
Bytes NodeOf(uint8_t type, uint8_t subType, size_t bodySize) {
  Bytes body = Zeros(bodySize);
  return dp::Node(type, subType, body.data(), body.size());
}
// The body is the parent port followed by interface 0. The port keeps the paths of the USB devices
// apart.
Bytes Usb(uint8_t port) {
  Bytes body{port, 0};
  return dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, body.data(), body.size());
}
Bytes HardDrive() { return NodeOf(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 38); }
// The body is the 16-bit type, a zero status flag and an empty description, five bytes in all. The
// type is the only thing that tells one placeholder from another.
Bytes Placeholder(uint16_t type) {
  Bytes body;
  Put16(body, type);
  Put16(body, 0);
  body.push_back(0);
  return dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body.data(), body.size())});
}

// Number 5 is left out because Platform gives it to the placeholder.
constexpr uint16_t kUsbDiskA = 1, kSataDisk = 2, kUsbDiskB = 3, kNetwork = 4, kUsbCd = 6;

class BootNextClassTest : public OptionsTest {
 public:
  // The path is copied into the pool because the record owns it and BootOptionRemove gives it back
  // there. A pointer into the caller's buffer would not survive the removal.
  static BootOption *Add(uint16_t number, uint32_t priority, const Bytes &path) {
    BootOption *o = BootOptionNew(&Options());
    o->BootOptionNumber = number;
    o->Priority = priority;
    o->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(path.size(), path.data()));
    o->FilePathLength = path.size();
    return o;
  }
  // Two USB disks around a SATA disk in boot order, a network option and,
  // as option 5, the placeholder.
  static void Platform(uint16_t placeholderType, bool withCd) {
    // The lists have to be prepared before the first Add, which appends to the shared option list.
    PrepareBootOptionLists();
    Add(kUsbDiskA, 100, dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), Usb(1), HardDrive()}));
    Add(kSataDisk, 150,
        dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), NodeOf(MESSAGING_DEVICE_PATH, 18, 6), HardDrive()}));
    // Disk B comes after the SATA disk in priority, so a USB placeholder must reach past an option
    // of another class to find the last of its own.
    Add(kUsbDiskB, 200, dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), Usb(2), HardDrive()}));
    Add(kNetwork, 300,
        dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 6), NodeOf(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 33)}));
    Add(5, 400, Placeholder(placeholderType));
    // This disc drive is also on USB but ends in a CD-ROM node. It has the highest priority value,
    // so it would wrongly win the USB disk case if the bus alone decided.
    if (withCd) Add(kUsbCd, 500, dp::Path({dp::Pci(0x14, 0), Usb(3), NodeOf(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 20)}));
  }
  // The value is stored low byte first with a zero high byte, so n has to stay below 256.
  void SetBootNext(uint16_t n) { p_.Variables().Preload(u"BootNext", EFI_GLOBAL_VARIABLE, 0x7, Bytes{uint8_t(n), 0}); }
  std::optional<uint16_t> BootNext() {
    const sim::StoredVariable *v = Stored(u"BootNext");
    // An absent variable and one that is not exactly two bytes both give no value, so a badly
    // sized write cannot pass for a number.
    if (v == nullptr || v->data.size() != 2) return std::nullopt;
    return static_cast<uint16_t>(v->data[0] | (v->data[1] << 8));
  }
};

TEST_F(BootNextClassTest, PlaceholderBecomesTheLastOptionOfItsClass) {
  // With type 0x82 the candidates are option 1 at priority 100 and option 3 at 200, so BootNext
  // goes from 5 to 3. With 0x81 and no CD there is no candidate and 5 stays.
  const struct {
    const char *name;
    uint16_t placeholderType;
    uint16_t bootNext;
    bool withCd;
    uint16_t expected;
  } cases[] = {
      {"USB disks: the later one", 0x82, 5, false, kUsbDiskB},
      {"fixed disks: USB disks do not count", 0x80, 5, false, kSataDisk},
      {"network", 0x83, 5, false, kNetwork},
      {"CD/DVD on USB", 0x81, 5, true, kUsbCd},
      {"no option of the class: unchanged", 0x81, 5, false, 5},
      {"an ordinary option: unchanged", 0x82, kUsbDiskA, false, kUsbDiskA},
      {"a BBS node of another type: unchanged", BBS_HARDDISK, 5, false, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.Reboot();
    SetBootNext(c.bootNext);
    InBoot([&] {
      Platform(c.placeholderType, c.withCd);
      // Detection has to come first: it marks the placeholders and notes what BootNext names, and
      // the resolving step then works on the option list.
      DetectBootNextClass();
      ResolveBootNextClass();
      while (Options().Head != nullptr) BootOptionRemove(&Options(), Options().Head);
    });
    EXPECT_EQ(BootNext(), c.expected);
  }
}

TEST_F(BootNextClassTest, PlaceholdersAreTheFirmwaresWhetherNamedOrNot) {
  InBoot([&] {
    Platform(0x82, false);
    // A second placeholder of another class, and no BootNext at all: the marking must not depend
    // on either being named.
    Add(7, 600, Placeholder(0x80));
    DetectBootNextClass();
    for (BootOption *o = Options().Head; o != nullptr; o = o->Forward) {
      bool placeholder = o->BootOptionNumber == 5 || o->BootOptionNumber == 7;
      EXPECT_EQ(o->FirmwareCreated != FALSE, placeholder) << o->BootOptionNumber;
    }
    ResolveBootNextClass();
  });
  EXPECT_EQ(BootNext(), std::nullopt) << "without BootNext nothing is written";
}

}  // namespace
