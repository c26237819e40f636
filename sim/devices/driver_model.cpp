/*
 * Gives simulated drivers their UEFI face: firmware calls static EFIAPI entries, which find the
 * C++ object through the owner pointer stored behind the protocol and pass the call on.
 * Registration puts the image handle into the binding and publishes the binding and both name
 * protocols on that handle. It has to come before the open and child helpers are used, since they
 * name the image handle as agent. Controllers and children are recorded in one name table, which
 * both name protocols read.
 */
#include "sim/devices/driver_model.h"

#include <cstring>

#include "sim/platform.h"

namespace sim::devices {

EFI_BOOT_SERVICES *Bs() { return Platform::Current().BootServices(); }

// Returns a copy, terminator included, that the caller owns and frees with FreePool; "abc" takes
// (3 + 1) * 2 = 8 bytes. Null means the allocation failed.
CHAR16 *PoolString(const std::u16string &text) {
  void *p = nullptr;
  size_t bytes = (text.size() + 1) * sizeof(CHAR16);
  if (Bs()->AllocatePool(EfiBootServicesData, bytes, &p) != EFI_SUCCESS) return nullptr;
  std::memcpy(p, text.c_str(), bytes);
  return static_cast<CHAR16 *>(p);
}

// Null when the handle has no device path. Otherwise this is the installed path itself, not a
// copy, so the caller must not free or change it.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE handle) {
  void *p = nullptr;
  if (Bs()->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
}

Driver::Driver(std::u16string name, UINT32 version) : name_(std::move(name)) {
  binding_.proto = {SupportedThunk, StartThunk, StopThunk, version, nullptr, nullptr};
  binding_.owner = this;
  // The language lists here and below have to agree with LanguageSupported, which decides what a
  // lookup accepts.
  name1_.proto = {GetDriverName1, GetControllerName1, "eng"};
  name1_.owner = this;
  name2_.proto = {GetDriverName2, GetControllerName2, "en-US;en"};
  name2_.owner = this;
}

Driver::~Driver() = default;

EFI_STATUS Driver::Register(Platform &platform) {
  image_ = platform.CreateDriverImage(name_);
  // Both handles go in before the install, because firmware can call the binding from then on.
  binding_.proto.ImageHandle = image_;
  binding_.proto.DriverBindingHandle = image_;
  // Firmware keeps pointers into this object, so it has to outlive the installation.
  return Bs()->InstallMultipleProtocolInterfaces(&image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto,
                                                 &EFI_COMPONENT_NAME_PROTOCOL_GUID, &name1_.proto,
                                                 &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &name2_.proto, nullptr);
}

EFI_STATUS Driver::Stop(EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_UNSUPPORTED; }

std::u16string Driver::ControllerName(EFI_HANDLE controller, EFI_HANDLE child) {
  // Uses find because operator[] would insert an entry, and for a null child that would make
  // Manages answer true.
  auto it = names_.find({controller, child});
  return it == names_.end() ? std::u16string() : it->second;
}

// An empty name still marks the controller as managed; ControllerNameFor then answers
// EFI_UNSUPPORTED for it.
void Driver::Manage(EFI_HANDLE controller, std::u16string name) { names_[{controller, nullptr}] = std::move(name); }
void Driver::NameChild(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name) {
  names_[{controller, child}] = std::move(name);
}

// A BY_DRIVER open keeps other drivers from opening the protocol the same way until CloseProtocol
// is called with the same image and controller.
EFI_STATUS Driver::OpenByDriver(EFI_HANDLE controller, const EFI_GUID &protocol, void **interface) {
  return Bs()->OpenProtocol(controller, &protocol, interface, image_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// TEST_PROTOCOL needs no interface pointer and leaves no open behind, so there is nothing to
// close.
bool Driver::Has(EFI_HANDLE controller, const EFI_GUID &protocol) {
  return Bs()->OpenProtocol(controller, &protocol, nullptr, image_, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) ==
         EFI_SUCCESS;
}

EFI_HANDLE Driver::CreateChild(EFI_HANDLE controller, const EFI_GUID &parentProtocol, const dp::Bytes &path,
                               std::vector<std::pair<const EFI_GUID *, void *>> protocols) {
  auto *kept = Platform::Current().KeepPath(path);
  // The null handle makes the first install create the child; the later installs add to it.
  EFI_HANDLE child = nullptr;
  if (Bs()->InstallProtocolInterface(&child, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, kept) != EFI_SUCCESS)
    return nullptr;
  // Interfaces are installed by pointer, so they have to live as long as the child.
  for (auto &[guid, iface] : protocols) Bs()->InstallProtocolInterface(&child, guid, EFI_NATIVE_INTERFACE, iface);
  void *unused = nullptr;
  // Records the child under its parent, which lets firmware find it from the controller.
  Bs()->OpenProtocol(controller, &parentProtocol, &unused, image_, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return child;
}

EFI_STATUS EFIAPI Driver::SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) {
  return OwnerOf<Driver>(This)->Supported(c, r);
}
EFI_STATUS EFIAPI Driver::StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) {
  return OwnerOf<Driver>(This)->Start(c, r);
}
EFI_STATUS EFIAPI Driver::StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE c, UINTN n, EFI_HANDLE *children) {
  return OwnerOf<Driver>(This)->Stop(c, n, children);
}

namespace {
// Name 1 speaks ISO 639-2 ("eng"), name 2 RFC 4646 ("en-US" or "en").
bool LanguageSupported(bool iso639, const CHAR8 *lang) {
  if (!lang) return false;
  // The whole string has to match: neither "en-GB" nor the list "en-US;en" is accepted.
  if (iso639) return std::strcmp(lang, "eng") == 0;
  return std::strcmp(lang, "en-US") == 0 || std::strcmp(lang, "en") == 0;
}
}  // namespace

EFI_STATUS Driver::DriverNameFor(bool iso639, const CHAR8 *lang, CHAR16 **name) {
  if (!lang || !name) return EFI_INVALID_PARAMETER;
  if (!LanguageSupported(iso639, lang)) return EFI_UNSUPPORTED;
  *name = const_cast<CHAR16 *>(name_.c_str());
  return EFI_SUCCESS;
}

// A null child asks for the controller's own name. The result points into names_, so the caller
// must not free it.
EFI_STATUS Driver::ControllerNameFor(bool iso639, EFI_HANDLE c, EFI_HANDLE child, const CHAR8 *lang, CHAR16 **name) {
  if (!c || !lang || !name) return EFI_INVALID_PARAMETER;
  if (!LanguageSupported(iso639, lang)) return EFI_UNSUPPORTED;
  auto it = names_.find({c, child});
  if (it == names_.end() || it->second.empty()) return EFI_UNSUPPORTED;
  *name = const_cast<CHAR16 *>(it->second.c_str());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Driver::GetDriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *lang, CHAR16 **name) {
  return OwnerOf<Driver>(This)->DriverNameFor(true, lang, name);
}
EFI_STATUS EFIAPI Driver::GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *lang, CHAR16 **name) {
  return OwnerOf<Driver>(This)->DriverNameFor(false, lang, name);
}
EFI_STATUS EFIAPI Driver::GetControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE c, EFI_HANDLE child,
                                             const CHAR8 *lang, CHAR16 **name) {
  return OwnerOf<Driver>(This)->ControllerNameFor(true, c, child, lang, name);
}
EFI_STATUS EFIAPI Driver::GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE c, EFI_HANDLE child,
                                             const CHAR8 *lang, CHAR16 **name) {
  return OwnerOf<Driver>(This)->ControllerNameFor(false, c, child, lang, name);
}

}  // namespace sim::devices
