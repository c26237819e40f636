// The simulated machine's devices, and the drivers that make handles of
// them. A test describes the hardware in a few lines and connects:
//
//   sim::Platform p;
//   sim::devices::Devices devices(p);
//   auto &sata = devices.AddSata();                        // PciRoot(0x0)/Pci(0x17,0x0)
//   sata.AddDisk(0, {.backing = sim::storage::OpenImageFile(path, false, &err)});
//   devices.AddNvme().AddNamespace(1, {.backing = disk2});  // .../Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,..)
//   devices.AddXhci().AddMassStorage(3, {.backing = stick, .removable = true});
//   devices.AddNic(0x1F, 6, {.http = true, .image = loaderBytes}); // MAC/IPv4, MAC/IPv4/Uri load-file children
//   devices.AddDisplay();  devices.AddPs2Keyboard();       // GOP + text out, text in (ex)
//   devices.AddHostDirectory("/tmp/esp");                  // a file system over a host directory
//   devices.AddIsaBridge().isaFloppy = sim::devices::FloppySpec{.drive = false};  //
//   .../Pci(0x1F,0x0)/Acpi(PNP0604,0x0) devices.Install();                                     // root bridge + drivers
//   devices.ConnectAll();                                  // or the code under test connects
//
// Install() runs again at every Reboot (OnEveryBoot), so each boot sees the
// same hardware with fresh handles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/cpu_msrs.h"
#include "sim/devices/media.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/xhci_registers.h"
#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::devices {

class Driver;
class XhciRegisters;

struct SataPortSpec {
  uint16_t port = 0;
  Media media;
  bool atapi = false;  // optical drive: 2048-byte blocks, removable
};

struct NvmeNamespaceSpec {
  uint32_t namespaceId = 1;
  uint64_t eui64 = 0;
  Media media;
};

struct UsbDeviceSpec {
  uint8_t port = 1;
  uint16_t vendorId = 0x0781;
  uint16_t productId = 0x5581;
  std::u16string manufacturer = u"Simulated";
  std::u16string product = u"USB Flash Drive";
  std::u16string serialNumber = u"4C530001230811116184";  // empty: iSerialNumber 0
  bool keyboard = false;                                  // a boot keyboard instead of mass storage
  Media media;
};

struct NetworkBootSpec {
  bool pxeIpv4 = true;
  bool pxeIpv6 = false;
  bool http = false;
  std::string httpUri = "http://192.168.1.1/boot.efi";
  std::vector<uint8_t> image;  // what a boot download returns; empty: no server answers
};

// DisplayOutputs: a display controller with several outputs
// (sim/devices/display_outputs.h).
enum class PciKind { Generic, Bridge, Sata, Nvme, UsbHost, Nic, Display, DisplayOutputs, IsaBridge };

// A floppy controller on the ISA bus, by its EISA PNP id (0x0604 or 0x0700).
struct FloppySpec {
  uint16_t pnpId = 0x0604;
  bool drive = true;  // a drive is attached: the controller carries Block I/O
};

// What the console drivers write when a console of theirs starts.
struct ConsoleDriverSettings {
  bool errOutDev = true;  // "ErrOutDev" as well as "ConOutDev"
};

struct PciFunctionSpec {
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0x0000;
  uint8_t baseClass = 0, subClass = 0, progIf = 0;
  uint64_t supportedAttributes = 0x0700 | 0x0008 | 0x0010 | 0x8000;  // io, memory, bus master, VGA, DAC
  bool embedded = true;                                              // onboard (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE)
  std::vector<uint8_t> rom;                                          // option ROM image, if any
  bool romEmbedded = false;           // the ROM is part of the platform image (EMBEDDED_ROM)
  std::array<uint64_t, 6> barBase{};  // memory BAR addresses; accesses go through hw::host::Registry
  std::array<uint64_t, 6> barSize{};
  int parentBridge = -1;     // index of the bridge this function sits behind
  uint8_t secondaryBus = 0;  // bridges only
  PciKind kind = PciKind::Generic;
  std::u16string name;  // controller name reported by its driver

  // Kind-specific parts.
  bool ideMode = false;  // SATA controller in IDE (legacy) mode
  std::vector<SataPortSpec> sataPorts;
  std::string nvmeSerial = "SIMNVME0000000000001";
  std::string nvmeModel = "Simulated NVMe SSD";
  std::vector<NvmeNamespaceSpec> namespaces;
  std::vector<UsbDeviceSpec> usbDevices;
  std::array<uint8_t, 6> mac{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
  NetworkBootSpec network;
  uint32_t width = 1024, height = 768;
  std::vector<uint32_t> outputs;        // DisplayOutputs: the _ADR of each output, in order
  bool ps2Keyboard = false;             // an LPC bridge with a PS/2 keyboard behind it
  std::optional<FloppySpec> isaFloppy;  // ISA bridges: the floppy controller behind it
  bool isaKeyboard = false;             // ISA bridges: a PS/2 keyboard (PNP0303) behind it
  bool isaMouse = false;                // ISA bridges: a PS/2 mouse (PNP0F03) behind it
  // USB host controllers: the xHCI register block's parameters, BAR 0 as a
  // 64-bit BAR, configuration byte 0x60 (serial bus release number).
  XhciParameters xhci;
  bool bar0Is64 = false;
  uint8_t serialBusRelease = 0x30;
  // Faults of the PCI I/O DMA services: AllocateBuffer below 4 GB finds no
  // memory, every AllocateBuffer fails, Map fails, Map maps fewer bytes.
  bool below4GbExhausted = false;
  bool allocateFails = false;
  bool mapFails = false;
  bool mapShort = false;
};

// Small builders returning the description so more can be attached.
struct SataController {
  PciFunctionSpec *spec;
  SataController &AddDisk(uint16_t port, Media media);
  SataController &AddAtapi(uint16_t port, Media media);
};
struct NvmeController {
  PciFunctionSpec *spec;
  NvmeController &AddNamespace(uint32_t nsid, Media media, uint64_t eui64 = 0);
};
struct UsbController {
  PciFunctionSpec *spec;
  UsbController &AddMassStorage(uint8_t port, Media media, std::u16string serialNumber = u"4C530001230811116184");
  UsbController &AddKeyboard(uint8_t port);
};

class Devices {
 public:
  explicit Devices(Platform &platform);
  ~Devices();
  Devices(const Devices &) = delete;
  Devices &operator=(const Devices &) = delete;

  // Hardware, described before Install.
  PciFunctionSpec &AddPci(PciFunctionSpec spec);
  SataController AddSata(uint8_t device = 0x17, uint8_t function = 0);
  // Behind a root port at (device, function) of bus 0, as M.2 slots are.
  NvmeController AddNvme(uint8_t rootPortDevice = 0x1D, uint8_t rootPortFunction = 0);
  // xHCI register blocks are decoded at BAR 0 (0xF7F00000 upwards, 64 KiB
  // each) through the hardware seam.
  UsbController AddXhci(uint8_t device = 0x14, uint8_t function = 0);
  UsbController AddEhci(uint8_t device = 0x1A, uint8_t function = 0);
  // An xHCI controller on the secondary bus of a root port at (device,
  // function) of bus 0.
  UsbController AddXhciBehindRootPort(uint8_t rootPortDevice = 0x1C, uint8_t rootPortFunction = 0);
  // An xHCI or EHCI function 0.0 on the secondary bus of a new root port.
  UsbController AddUsbHostBehindRootPort(bool ehci, uint8_t rootPortDevice, uint8_t rootPortFunction = 0);
  PciFunctionSpec &AddNic(uint8_t device = 0x1F, uint8_t function = 6, NetworkBootSpec boot = {});
  // Onboard graphics sits at 0:2.0; an add-in card behind a root port.
  PciFunctionSpec &AddDisplay(bool onboard = true, uint8_t device = 0x02, uint8_t function = 0);
  // A PS/2 keyboard on the LPC bridge (0:1F.0).
  void AddPs2Keyboard() { ps2Keyboard_ = true; }
  // A PCI-to-ISA bridge (class 06/01); a PS/2 keyboard at 0:1F.0 sits on it.
  PciFunctionSpec &AddIsaBridge(uint8_t device = 0x1F, uint8_t function = 0);
  void SetConsoleDriverSettings(ConsoleDriverSettings settings) { consoleSettings_ = settings; }
  // A read-only file system over a host directory, on a handle of its own
  // with the path VenHw(kHostDirectoryVendorGuid, index).
  void AddHostDirectory(std::string hostPath) { hostDirectories_.push_back(std::move(hostPath)); }
  std::vector<PciFunctionSpec> &Functions() { return functions_; }
  // The chipset's ACPI power-management timer and the processor MSRs the
  // boot driver reads at start-up. They decode from now on, across reboots,
  // as long as this object lives.
  PmTimer &AddPmTimer(PmTimer::Clock clock = {});
  CpuMsrs &AddCpuMsrs();

  // Makes the root bridge handle and registers every driver; once per boot
  // (a second call in the same boot does nothing).
  void Install();
  EFI_HANDLE RootBridge() const { return rootBridge_; }
  // Connects every handle recursively, as a "connect all" does.
  void ConnectAll();

 private:
  Platform &platform_;
  // A PCI Express root port on bus 0 with the next secondary bus; its
  // index in functions_.
  int AddRootPort(uint8_t device, uint8_t function, uint16_t deviceId);
  std::vector<PciFunctionSpec> functions_;
  bool ps2Keyboard_ = false;
  std::vector<std::string> hostDirectories_;
  std::vector<std::shared_ptr<void>> hostFileSystems_;
  uint8_t nextBus_ = 1;
  EFI_HANDLE rootBridge_ = nullptr;
  std::vector<std::unique_ptr<Driver>> drivers_;
  std::shared_ptr<void> rootBridgeState_;
  std::vector<std::unique_ptr<XhciRegisters>> xhciRegisters_;
  std::unique_ptr<PmTimer> pmTimer_;
  std::unique_ptr<CpuMsrs> cpuMsrs_;
  ConsoleDriverSettings consoleSettings_;
  unsigned installedBoot_ = 0;
  // Lets the platform's per-boot callback notice that this object is gone.
  std::shared_ptr<Devices *> self_;
};

inline constexpr EFI_GUID kHostDirectoryVendorGuid = MakeGuid("3F1E6A52-8C0D-4B7E-9A21-6D5C4B3A2F10");

}  // namespace sim::devices
