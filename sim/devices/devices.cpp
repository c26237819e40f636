/*
 * Keeps a description of the simulated machine and turns it, once per boot, into a PCI root
 * bridge, registered drivers and file system handles. The Add calls append function specs to
 * functions_ or extend one already there through the pointer in a controller object. Install works
 * on a copy adjusted to the boot number, and ConnectAll then connects handles until their number
 * settles. A function behind a bridge names it by its index in functions_, so the root port is
 * added first.
 */
#include "sim/devices/devices.h"

#include "common/host/devicepath_text_host.h"
#include "sim/devices/console_devices.h"
#include "sim/devices/display_outputs.h"
#include "sim/devices/isa_bridge.h"
#include "sim/devices/serial_controller.h"
#include "sim/devices/media_drivers.h"
#include "sim/devices/network_controller.h"
#include "sim/devices/pci_bus.h"
#include "sim/platform.h"
#include "sim/devices/xhci_registers.h"
#include "sim/storage/host_directory_volume.h"
#include "uefi/protocol/simple_text.h"

namespace sim::devices {

// The last field tells a disk (false) from an ATAPI drive (true); both kinds share the sataPorts
// list.
SataController &SataController::AddDisk(uint16_t port, Media media) {
  spec->sataPorts.push_back({port, std::move(media), false});
  return *this;
}
SataController &SataController::AddAtapi(uint16_t port, Media media) {
  spec->sataPorts.push_back({port, std::move(media), true});
  return *this;
}
NvmeController &NvmeController::AddNamespace(uint32_t nsid, Media media, uint64_t eui64) {
  spec->namespaces.push_back({nsid, eui64, std::move(media)});
  return *this;
}
UsbController &UsbController::AddMassStorage(uint8_t port, Media media, std::u16string serialNumber) {
  UsbDeviceSpec d;
  d.port = port;
  d.media = std::move(media);
  // Set after the move, so it overrides whatever the caller's media said.
  d.media.removable = true;
  d.serialNumber = std::move(serialNumber);
  spec->usbDevices.push_back(std::move(d));
  return *this;
}
UsbController &UsbController::AddKeyboard(uint8_t port) {
  UsbDeviceSpec d;
  d.port = port;
  d.keyboard = true;
  d.product = u"USB Keyboard";
  d.serialNumber.clear();
  spec->usbDevices.push_back(std::move(d));
  return *this;
}

Devices::Devices(Platform &platform) : platform_(platform), self_(std::make_shared<Devices *>(this)) {
  // The boot hook may outlive this object, so it holds only a weak reference. Once self_ is gone,
  // lock() fails and the hook does nothing. It also does nothing until a first explicit Install
  // has set rootBridge_.
  std::weak_ptr<Devices *> weak = self_;
  platform_.OnEveryBoot([weak](Platform &) {
    if (auto self = weak.lock())
      if ((*self)->rootBridge_) (*self)->Install();
  });
}
Devices::~Devices() = default;

PciFunctionSpec &Devices::AddPci(PciFunctionSpec spec) {
  functions_.push_back(std::move(spec));
  return functions_.back();
}

SataController Devices::AddSata(uint8_t device, uint8_t function) {
  PciFunctionSpec s;
  s.device = device;
  s.function = function;
  s.deviceId = 0x7AE2;
  s.baseClass = 0x01;
  s.subClass = 0x06;
  s.progIf = 0x01;
  s.kind = PciKind::Sata;
  return {&AddPci(std::move(s))};
}

// Returns the index of the new port in functions_, which callers store as parentBridge. Each port
// takes the next bus number, and the function behind it must be given that secondaryBus.
int Devices::AddRootPort(uint8_t device, uint8_t function, uint16_t deviceId) {
  PciFunctionSpec port;
  port.device = device;
  port.function = function;
  port.deviceId = deviceId;
  port.baseClass = 0x06;
  port.subClass = 0x04;
  port.kind = PciKind::Bridge;
  port.secondaryBus = nextBus_++;
  port.name = u"PCI Express Root Port";
  AddPci(std::move(port));
  return static_cast<int>(functions_.size() - 1);
}

NvmeController Devices::AddNvme(uint8_t rootPortDevice, uint8_t rootPortFunction) {
  const int port = AddRootPort(rootPortDevice, rootPortFunction, 0x7AB0);
  PciFunctionSpec s;
  s.bus = functions_[port].secondaryBus;
  s.vendorId = 0x144D;
  s.deviceId = 0xA808;
  s.baseClass = 0x01;
  s.subClass = 0x08;
  s.progIf = 0x02;
  s.kind = PciKind::Nvme;
  s.embedded = false;
  s.parentBridge = port;
  return {&AddPci(std::move(s))};
}

UsbController Devices::AddXhci(uint8_t device, uint8_t function) {
  PciFunctionSpec s;
  s.device = device;
  s.function = function;
  s.deviceId = 0x7AE0;
  s.baseClass = 0x0C;
  s.subClass = 0x03;
  s.progIf = 0x30;
  s.kind = PciKind::UsbHost;
  // Each xHCI controller gets its own 64 KiB step of address space: the first sits at 0xF7F00000,
  // the second at 0xF7F10000. The count is taken before this spec is added, and EHCI functions are
  // left out by their progIf.
  int xhcis = 0;
  for (const auto &f : functions_) xhcis += f.kind == PciKind::UsbHost && f.progIf == 0x30;
  s.barBase[0] = 0xF7F00000ull + 0x10000ull * static_cast<uint64_t>(xhcis);
  s.barSize[0] = XhciRegisters::kSize;
  return {&AddPci(std::move(s))};
}

UsbController Devices::AddXhciBehindRootPort(uint8_t rootPortDevice, uint8_t rootPortFunction) {
  return AddUsbHostBehindRootPort(false, rootPortDevice, rootPortFunction);
}

// The controller is first created on the default bus as device 0, function 0, then moved to the
// bus behind the port. The port has to exist before that, since its index and bus number are
// copied into the spec.
UsbController Devices::AddUsbHostBehindRootPort(bool ehci, uint8_t rootPortDevice, uint8_t rootPortFunction) {
  const int port = AddRootPort(rootPortDevice, rootPortFunction, 0x7AB8);
  UsbController c = ehci ? AddEhci(0, 0) : AddXhci(0, 0);
  c.spec->bus = functions_[port].secondaryBus;
  c.spec->embedded = false;
  c.spec->parentBridge = port;
  return c;
}

// Starts as an xHCI spec and overwrites what differs. With progIf 0x20 it no longer counts when a
// later xHCI picks its base address, so that address is used again.
UsbController Devices::AddEhci(uint8_t device, uint8_t function) {
  UsbController c = AddXhci(device, function);
  c.spec->deviceId = 0x7AE4;
  c.spec->progIf = 0x20;
  c.spec->barBase[0] = 0;  // no register model behind an EHCI function
  c.spec->barSize[0] = 0;
  return c;
}

PciFunctionSpec &Devices::AddNic(uint8_t device, uint8_t function, NetworkBootSpec boot) {
  PciFunctionSpec s;
  s.device = device;
  s.function = function;
  s.deviceId = 0x1A1C;
  s.baseClass = 0x02;
  s.kind = PciKind::Nic;
  s.network = std::move(boot);
  return AddPci(std::move(s));
}

PciFunctionSpec &Devices::AddDisplay(bool onboard, uint8_t device, uint8_t function) {
  PciFunctionSpec s;
  s.baseClass = 0x03;
  s.kind = PciKind::Display;
  s.embedded = onboard;
  if (onboard) {
    s.device = device;
    s.function = function;
    s.deviceId = 0x4680;
    return AddPci(std::move(s));
  }
  // An add-in card behind its own root port.
  const int port = AddRootPort(device == 0x02 ? 0x01 : device, function, 0x0000);
  s.bus = functions_[port].secondaryBus;
  s.vendorId = 0x10DE;
  s.deviceId = 0x2504;
  s.parentBridge = port;
  return AddPci(std::move(s));
}

PciFunctionSpec &Devices::AddIsaBridge(uint8_t device, uint8_t function) {
  PciFunctionSpec s;
  s.device = device;
  s.function = function;
  s.deviceId = 0x7A06;
  s.baseClass = 0x06;
  s.subClass = 0x01;
  s.kind = PciKind::IsaBridge;
  s.name = u"PCI-to-ISA Bridge";
  return AddPci(std::move(s));
}

// Only the first call creates the timer; a later call returns the same one and ignores its clock
// argument.
PmTimer &Devices::AddPmTimer(PmTimer::Clock clock) {
  if (!pmTimer_) pmTimer_ = std::make_unique<PmTimer>(PmTimer::DefaultPort, std::move(clock));
  return *pmTimer_;
}

CpuMsrs &Devices::AddCpuMsrs() {
  if (!cpuMsrs_) cpuMsrs_ = std::make_unique<CpuMsrs>();
  return *cpuMsrs_;
}

// Does its work once per boot number, so calling it again in the same boot changes nothing, and
// specs added after it wait for the next boot.
void Devices::Install() {
  if (rootBridge_ && installedBoot_ == platform_.BootNumber()) return;
  installedBoot_ = platform_.BootNumber();
  drivers_.clear();
  // A copy, so that removals, exchanged media and an added LPC bridge affect this boot alone and
  // the description stays as configured.
  auto functions = functions_;
  // Media taken out between two boots: the drive stays, empty; a USB device
  // goes with its medium.
  const unsigned boot = platform_.BootNumber();
  auto removed = [boot](const Media &m) { return m.removedFromBoot && boot >= *m.removedFromBoot; };
  // Files removed and disks exchanged between two boots.
  auto asOfBoot = [boot](Media &m) {
    // Every entry that is due is applied in list order and the last one wins. With contents listed
    // for boots 2 and 4, boot 3 uses the first and boot 5 the second.
    for (const auto &[from, contents] : m.laterContents)
      if (boot >= from) m.backing = contents;
    if (m.exchangedFromBoot && boot >= *m.exchangedFromBoot) m.serial = m.exchangedSerial;
  };
  for (auto &f : functions) {
    for (auto &port : f.sataPorts) asOfBoot(port.media);
    for (auto &ns : f.namespaces) asOfBoot(ns.media);
    for (auto &d : f.usbDevices) asOfBoot(d.media);
    // Removal comes after asOfBoot, which could otherwise give a removed medium its backing again.
    for (auto &port : f.sataPorts)
      if (removed(port.media)) port.media.backing = nullptr;
    std::erase_if(f.usbDevices, [&](const UsbDeviceSpec &d) { return removed(d.media); });
  }
  // The keyboard hangs on function 0:1F.0. A function already described there is marked; otherwise
  // a bridge is added to this boot's copy.
  if (ps2Keyboard_) {
    bool haveLpc = false;
    for (auto &f : functions)
      if (f.bus == 0 && f.device == 0x1F && f.function == 0) {
        f.ps2Keyboard = true;
        haveLpc = true;
      }
    if (!haveLpc) {
      PciFunctionSpec lpc;
      lpc.device = 0x1F;
      lpc.deviceId = 0x7A06;
      lpc.baseClass = 0x06;
      lpc.subClass = 0x01;
      lpc.ps2Keyboard = true;
      lpc.name = u"LPC Bridge";
      functions.push_back(lpc);
    }
  }
  // Register blocks are made once and power-cycled at every boot.
  if (xhciRegisters_.empty()) {
    for (const auto &f : functions)
      if (f.kind == PciKind::UsbHost && f.progIf == 0x30 && f.barSize[0] == XhciRegisters::kSize)
        xhciRegisters_.push_back(std::make_unique<XhciRegisters>(f.barBase[0], f.xhci));
  } else {
    for (auto &r : xhciRegisters_) r->PowerOn();
  }
  auto bridge = std::make_shared<PciRootBridge>(functions, 0);
  // Keeps the bridge state referenced after this function returns, while its handle is in use.
  rootBridgeState_ = bridge;
  rootBridge_ = platform_.AddHandle(dp::Path({dp::PciRoot(0)}), {{EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, bridge->Io()}});
  // Can only be set now, because the handle did not exist until AddHandle returned.
  bridge->Io()->ParentHandle = rootBridge_;
  drivers_.push_back(std::make_unique<PciBusDriver>());
  drivers_.push_back(std::make_unique<SataDriver>());
  drivers_.push_back(std::make_unique<NvmeDriver>());
  drivers_.push_back(std::make_unique<UsbBusDriver>());
  drivers_.push_back(std::make_unique<UsbMassStorageDriver>());
  drivers_.push_back(std::make_unique<NetworkDriver>());
  drivers_.push_back(std::make_unique<DisplayDriver>());
  drivers_.push_back(std::make_unique<DisplayOutputDriver>());
  drivers_.push_back(std::make_unique<KeyboardDriver>());
  drivers_.push_back(std::make_unique<ConsoleSplitterDriver>(consoleSettings_));
  drivers_.push_back(std::make_unique<IsaBridgeDriver>());
  drivers_.push_back(std::make_unique<SerialControllerDriver>());
  drivers_.push_back(std::make_unique<DiskIoDriver>());
  drivers_.push_back(std::make_unique<PartitionDriver>());
  drivers_.push_back(std::make_unique<FatDriver>());
  for (auto &d : drivers_) d->Register(platform_);

  hostFileSystems_.clear();
  for (size_t i = 0; i < hostDirectories_.size(); ++i) {
    auto volume = storage::HostDirectoryVolume::Open(hostDirectories_[i]);
    if (!volume) continue;
    // The directory's position in the list goes into its vendor node as four bytes. A directory
    // that fails to open leaves a gap, so the others keep their paths: if the second of three
    // fails, the indexes are 0 and 2.
    uint32_t index = static_cast<uint32_t>(i);
    dp::Bytes data(reinterpret_cast<uint8_t *>(&index), reinterpret_cast<uint8_t *>(&index) + 4);
    const dp::Bytes path = dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, kHostDirectoryVendorGuid, data)});
    auto fs = std::make_shared<FileSystem>(volume, common::host::DevicePathToUtf8(dp::AsPath(path)).value_or("?"));
    platform_.AddHandle(path, {{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs->Protocol()}});
    hostFileSystems_.push_back(fs);
  }
}

void Devices::ConnectAll() {
  // Connecting one handle makes new ones; repeat until nothing new appears.
  for (int pass = 0; pass < 8; ++pass) {
    auto before = platform_.Protocols().AllHandles();
    for (EFI_HANDLE h : before) Bs()->ConnectController(h, nullptr, nullptr, TRUE);
    if (platform_.Protocols().AllHandles().size() == before.size()) break;
  }
}

}  // namespace sim::devices
