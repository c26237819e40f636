// The frame every simulated device driver is built on: a driver image
// handle carrying EFI_DRIVER_BINDING_PROTOCOL and both component name
// protocols, C++ objects behind the EFIAPI entries, and the few boot
// services calls bus drivers make. Device models go through the boot
// services table, as real drivers do, so the platform's bookkeeping (opens,
// children, notifications) sees exactly what firmware would do.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/device_path_util.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::devices {

EFI_BOOT_SERVICES *Bs();

// A protocol instance handed to firmware with a pointer back to the C++
// object serving it; the protocol comes first, so `This` is the record.
template <class Proto, class Owner>
struct Bound {
  Proto proto;
  Owner *owner;
};
template <class Owner, class Proto>
Owner *OwnerOf(Proto *This) {
  return reinterpret_cast<Bound<Proto, Owner> *>(This)->owner;
}

// Pool copy of a string, as protocols that hand out strings must return.
CHAR16 *PoolString(const std::u16string &text);

EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE handle);

class Driver {
 public:
  explicit Driver(std::u16string name, UINT32 version = 0x10);
  virtual ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Creates the driver's image handle and installs its binding and names.
  EFI_STATUS Register(Platform &platform);
  EFI_HANDLE ImageHandle() const { return image_; }
  const std::u16string &Name() const { return name_; }

  virtual EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) = 0;
  virtual EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) = 0;
  virtual EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children);

 protected:
  // The name a controller (child NULL) or one of its children has; empty
  // when this driver does not manage it.
  virtual std::u16string ControllerName(EFI_HANDLE controller, EFI_HANDLE child);
  // Records a controller this driver started and a name for it. Layered
  // drivers (Disk I/O, partitions, file systems) pass no name: a disk is
  // named by the bus driver that made it, which callers reach through the
  // BY_CHILD_CONTROLLER opens, and a layered name would hide it.
  void Manage(EFI_HANDLE controller, std::u16string name = {});
  void NameChild(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name);
  bool Manages(EFI_HANDLE controller) const { return names_.count({controller, nullptr}) != 0; }
  // The controller is this driver's no more (its Stop ran).
  void Unmanage(EFI_HANDLE controller) { names_.erase({controller, nullptr}); }

  // Opens `protocol` on `controller` BY_DRIVER for this driver.
  EFI_STATUS OpenByDriver(EFI_HANDLE controller, const EFI_GUID &protocol, void **interface);
  // Tests for `protocol` without opening it.
  bool Has(EFI_HANDLE controller, const EFI_GUID &protocol);
  // Creates a child with a device path and protocols and opens `parentProtocol`
  // on the controller BY_CHILD_CONTROLLER, as bus drivers do.
  EFI_HANDLE CreateChild(EFI_HANDLE controller, const EFI_GUID &parentProtocol, const dp::Bytes &path,
                         std::vector<std::pair<const EFI_GUID *, void *>> protocols);

  EFI_HANDLE image_ = nullptr;

 private:
  static EFI_STATUS EFIAPI SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r);
  static EFI_STATUS EFIAPI StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r);
  static EFI_STATUS EFIAPI StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, UINTN n, EFI_HANDLE *children);
  static EFI_STATUS EFIAPI GetDriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *lang, CHAR16 **name);
  static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *lang, CHAR16 **name);
  static EFI_STATUS EFIAPI GetControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE c, EFI_HANDLE child,
                                              const CHAR8 *lang, CHAR16 **name);
  static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE c, EFI_HANDLE child,
                                              const CHAR8 *lang, CHAR16 **name);
  EFI_STATUS DriverNameFor(bool iso639, const CHAR8 *lang, CHAR16 **name);
  EFI_STATUS ControllerNameFor(bool iso639, EFI_HANDLE c, EFI_HANDLE child, const CHAR8 *lang, CHAR16 **name);

  std::u16string name_;
  Bound<EFI_DRIVER_BINDING_PROTOCOL, Driver> binding_{};
  Bound<EFI_COMPONENT_NAME_PROTOCOL, Driver> name1_{};
  Bound<EFI_COMPONENT_NAME2_PROTOCOL, Driver> name2_{};
  // Names are handed out by pointer and must stay put: map nodes do.
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::u16string> names_;
};

}  // namespace sim::devices
