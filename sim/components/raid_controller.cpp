/*
 * Models two UEFI drivers competing for a RAID controller's device path. At each boot the
 * component drops the last boot's drivers and lists, registers a new RAID driver and, if the spec
 * asks for it, a blocking driver, and may preload a status variable. Both recognise the controller
 * through its PCI class and open its device path BY_DRIVER, so whichever holds that open keeps the
 * other from starting. Successful starts are added to the owner's lists as device path text.
 */
#include "sim/components/raid_controller.h"

#include "common/host/devicepath_text_host.h"
#include "sim/components/component_trace.h"
#include "sim/devices/driver_model.h"
#include "sim/platform.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/platform_data.h"

namespace sim::components {
namespace {

// Reads two bytes of PCI configuration space from offset 0x0A: the subclass lands in classCode[0]
// and the base class, at 0x0B, in classCode[1]. A RAID controller therefore reads as {0x04, 0x01}.
// A handle without PCI I/O, or one whose read fails, counts as no RAID controller.
bool IsRaidController(EFI_HANDLE controller) {
  void *interface = nullptr;
  if (devices::Bs()->HandleProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return false;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
  uint8_t classCode[2] = {};
  if (pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0A, 2, classCode) != EFI_SUCCESS) return false;
  return classCode[1] == 0x01 && classCode[0] == 0x04;
}

std::string PathText(EFI_HANDLE controller) {
  EFI_DEVICE_PATH_PROTOCOL *path = devices::DevicePathOf(controller);
  return path != nullptr ? common::host::DevicePathToUtf8(path).value_or(std::string()) : std::string();
}

}  // namespace

// Binds first (higher version) and keeps the device path open BY_DRIVER.
class RaidDrivers::Blocking : public devices::Driver {
 public:
  explicit Blocking(RaidDrivers &owner) : Driver(u"RAID Blocking Driver", 0x30), owner_(owner) {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    if (Manages(controller)) return EFI_ALREADY_STARTED;
    return IsRaidController(controller) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    void *path = nullptr;
    EFI_STATUS status = OpenByDriver(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    // Recorded before the status check, so a failed start shows in the trace too, while held_ gets
    // successful starts only.
    RecordCall("RaidBlockingDriver", "Start", PathText(controller), status);
    if (status != EFI_SUCCESS) return status;
    Manage(controller);
    owner_.held_.push_back(PathText(controller));
    return EFI_SUCCESS;
  }

 private:
  RaidDrivers &owner_;
};

// Needs the controller's device path BY_DRIVER, so it cannot start while the
// blocking driver holds it.
class RaidDrivers::Raid : public devices::Driver {
 public:
  explicit Raid(RaidDrivers &owner) : Driver(u"RAID Driver", 0x10), owner_(owner) {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    if (Manages(controller)) return EFI_ALREADY_STARTED;
    if (!IsRaidController(controller)) return EFI_UNSUPPORTED;
    void *path = nullptr;
    // A trial open: a failure here is returned as it is, so a held device path already makes the
    // controller unsupported.
    EFI_STATUS status = OpenByDriver(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    if (status != EFI_SUCCESS) return status;
    // The trial open has to be closed again, because Start opens the same protocol for the same
    // agent and controller, and UEFI refuses a second BY_DRIVER open.
    devices::Bs()->CloseProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, image_, controller);
    return EFI_SUCCESS;
  }
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    void *path = nullptr;
    EFI_STATUS status = OpenByDriver(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    RecordCall("RaidDriver", "Start", PathText(controller), status);
    if (status != EFI_SUCCESS) return status;
    Manage(controller, u"RAID Controller");
    owner_.started_.push_back(PathText(controller));
    return EFI_SUCCESS;
  }

 private:
  RaidDrivers &owner_;
};

RaidDrivers::RaidDrivers(Platform &platform, RaidSpec spec) : spec_(spec) {
  platform.OnEveryBoot([this](Platform &p) { StartBoot(p); });
}

// Defined here, where Blocking and Raid are complete types; the unique_ptr members could not
// delete them from the header, which only declares them.
RaidDrivers::~RaidDrivers() = default;

void RaidDrivers::StartBoot(Platform &platform) {
  held_.clear();
  started_.clear();
  blocking_.reset();
  raid_ = std::make_unique<Raid>(*this);
  raid_->Register(platform);
  if (spec_.blockingDriver) {
    blocking_ = std::make_unique<Blocking>(*this);
    blocking_->Register(platform);
  }
  // Tests whether a value is present, not what it is: a status of 0 is still written. The
  // attributes leave out NON_VOLATILE, and such a variable does not outlast a reset under UEFI
  // rules, hence the write at each boot.
  if (spec_.blockingStatus) {
    const uint8_t status[] = {*spec_.blockingStatus};
    platform.Variables().Preload(u"RaidDriverBlockingStatus", PlatformStateVariableGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, status);
  }
}

}  // namespace sim::components
