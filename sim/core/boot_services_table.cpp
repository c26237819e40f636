// The EFI_BOOT_SERVICES table: EFIAPI entries that find the active platform
// and hand each call to the service area that owns it.
#include <cstring>

#include <fmt/format.h>

#include "sim/core/boot_services_table.h"
#include "sim/core/device_path_util.h"
#include "sim/core/driver_connect.h"
#include "sim/core/image_service.h"
#include "sim/platform.h"
#include "sim/storage/crc32.h"

namespace sim {

namespace {

// Looked up on each call instead of stored, so the table holds no platform and its entries act on
// whichever one is current.
Platform &P() { return Platform::Current(); }

// The trace is written even for calls the service refuses, so a null GUID needs a text of its own.
std::string GuidArg(const EFI_GUID *g) { return g ? dp::GuidText(*g) : std::string("<null>"); }

// Tells observers about an install or reinstall, failed ones included, with the status that came
// back. A null protocol is skipped because the event stores the GUID by value and would have
// nothing to copy.
void NotifyInstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface, bool reinstall, EFI_STATUS status) {
  if (protocol == nullptr) return;
  const ProtocolInstallEvent event{handle, *protocol, interface, reinstall, status};
  P().Notify([&](Observer &o, const EventContext &at) { o.ProtocolInstalled(event, at); });
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) { return P().Events().RaiseTpl(newTpl); }
void EFIAPI RestoreTPL(EFI_TPL oldTpl) { P().Events().RestoreTpl(oldTpl); }

// The memory services go straight to the platform's memory area and nothing is recorded here;
// their statuses come from that area.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  return P().Memory().AllocatePages(type, memoryType, pages, memory);
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return P().Memory().FreePages(memory, pages); }
EFI_STATUS EFIAPI GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                               UINT32 *descriptorVersion) {
  return P().Memory().GetMemoryMap(mapSize, map, mapKey, descriptorSize, descriptorVersion);
}
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  return P().Memory().AllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI FreePool(void *buffer) { return P().Memory().FreePool(buffer); }

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void *ctx, EFI_EVENT *event) {
  // The null argument is the group: both create calls end in the same event service, and this one
  // makes events that belong to none.
  return P().Events().CreateEvent(type, notifyTpl, fn, ctx, nullptr, event);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, const void *ctx,
                                const EFI_GUID *group, EFI_EVENT *event) {
  // Groups combine only with plain notify types; the two special signal
  // types have groups of their own.
  if (group && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS s = P().Events().CreateEvent(type, notifyTpl, fn, const_cast<void *>(ctx), group, event);
  if (group) P().Record("CreateEventEx", GuidArg(group), s);
  return s;
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  return P().Events().SetTimer(event, type, triggerTime);
}
EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  return P().Events().WaitForEvent(count, events, index);
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  // A grouped event is recorded before signalling, so whatever is recorded during the signal comes
  // after it in the trace. Find can return null for an unknown event; SignalEvent still gets the
  // call and decides the status.
  auto *e = P().Events().Find(event);
  if (e && e->group) P().Record("SignalEvent", GuidArg(&*e->group), EFI_SUCCESS);
  return P().Events().SignalEvent(event);
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) { return P().Events().CloseEvent(event); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) { return P().Events().CheckEvent(event); }

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                           void *interface) {
  // The handle is read after the call, because UEFI lets a caller pass in a null handle and get a
  // new one back; observers then see the new handle. The record also follows the install, so
  // records made by anything the install sets off come first.
  EFI_STATUS s = P().Protocols().Install(handle, protocol, type, interface);
  P().Record("InstallProtocolInterface", GuidArg(protocol), s);
  NotifyInstall(handle ? *handle : nullptr, protocol, interface, false, s);
  return s;
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                             void *newInterface) {
  EFI_STATUS s = P().Protocols().Reinstall(handle, protocol, oldInterface, newInterface);
  P().Record("ReinstallProtocolInterface", GuidArg(protocol), s);
  NotifyInstall(handle, protocol, newInterface, true, s);
  return s;
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  // Removals are recorded, but observers get no ProtocolInstalled event for them.
  EFI_STATUS s = P().Protocols().Uninstall(handle, protocol, interface);
  P().Record("UninstallProtocolInterface", GuidArg(protocol), s);
  return s;
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  return P().Protocols().HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  // The key written to registration is what a later LocateHandle search by notify takes, returning
  // handles not yet seen through it.
  EFI_STATUS s = P().Protocols().RegisterProtocolNotify(protocol, event, registration);
  P().Record("RegisterProtocolNotify", GuidArg(protocol), s);
  return s;
}
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey,
                               UINTN *bufferSize, EFI_HANDLE *buffer) {
  return P().Protocols().LocateHandle(type, protocol, searchKey, bufferSize, buffer);
}
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                   EFI_HANDLE *device) {
  return P().Protocols().LocateDevicePath(protocol, devicePath, device);
}
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  EFI_STATUS s = P().InstallConfigurationTable(guid, table);
  P().Record("InstallConfigurationTable", GuidArg(guid), s);
  return s;
}

// Loading and starting an image reads files and runs the image's entry
// point, which needs the TPL at or below TPL_CALLBACK (a launch that raised
// the TPL restores it to TPL_CALLBACK first); above it a real core would
// hang or assert, so the call is refused and reported.
constexpr EFI_TPL kImageServicesMaxTpl = TPL_CALLBACK;

// Leaves two marks, a misuse report and a trace record, then returns the status for the caller to
// pass on. With a path the record ends in ": refused at TPL 16"; without one the colon is left
// out.
EFI_STATUS RefuseImageServiceAbove(Platform &p, const char *service, const std::string &what, EFI_TPL tpl) {
  p.ReportMisuse(fmt::format("{} called at TPL {}", service, tpl));
  p.Record(service, fmt::format("{}{}refused at TPL {}", what, what.empty() ? "" : ": ", tpl), EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// Loads through the table are what observers see as loads: the dispatcher's
// and the drivers' own, not the host's fixture loads.
EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                            void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle) {
  Platform &p = P();
  // One event is filled in two stages: observers get it in LoadStarting with the request alone,
  // then in ImageLoaded with the outcome. The refused path sends the second notification too, so
  // that a start is matched by an end.
  LoadEvent load;
  load.bootPolicy = bootPolicy;
  load.path = devicePath;
  load.fromBuffer = sourceBuffer != nullptr;
  load.tpl = p.Events().CurrentTpl();
  p.Notify([&](Observer &o, const EventContext &at) { o.LoadStarting(load, at); });
  // TPL_CALLBACK, which is 8, still loads; TPL_NOTIFY, 16, is refused before the image service is
  // asked to load anything.
  if (load.tpl > kImageServicesMaxTpl) {
    load.status = RefuseImageServiceAbove(p, "LoadImage", devicePath ? dp::ToText(devicePath) : "", load.tpl);
    load.failure = fmt::format("called at TPL {}, above TPL_CALLBACK", load.tpl);
    p.Notify([&](Observer &o, const EventContext &at) { o.ImageLoaded(load, at); });
    return load.status;
  }
  // The list can already hold calls from earlier loads, so its length is noted to find this load's
  // share: 5 before and 7 after gives the calls at indexes 5 and 6.
  const size_t securityBefore = p.Images().SecurityCalls().size();
  EFI_STATUS s = p.Images().LoadImage(bootPolicy, parent, devicePath, sourceBuffer, sourceSize, imageHandle);
  load.status = s;
  // The output handle is read only on success, and a caller may have passed none. EFI_ERROR is
  // false for warnings, so a load that ends with a warning still names its image.
  load.image = !EFI_ERROR(s) && imageHandle != nullptr ? *imageHandle : nullptr;
  // The span points into the image service's list, so it has to be made after the load, which may
  // grow that list. An observer that wants the calls later must copy them.
  load.securityCalls = std::span<const SecurityCall>(p.Images().SecurityCalls()).subspan(securityBefore);
  if (EFI_ERROR(s)) load.failure = p.Images().LastLoadFailure();
  p.Notify([&](Observer &o, const EventContext &at) { o.ImageLoaded(load, at); });
  return s;
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  Platform &p = P();
  if (const EFI_TPL tpl = p.Events().CurrentTpl(); tpl > kImageServicesMaxTpl) {
    // An unknown handle has no record, and the refusal then carries no path.
    const LoadedImageRecord *rec = p.Images().RecordOf(imageHandle);
    return RefuseImageServiceAbove(p, "StartImage", rec ? rec->path : "", tpl);
  }
  return p.Images().StartImage(imageHandle, exitDataSize, exitData);
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData) {
  return P().Images().Exit(imageHandle, exitStatus, exitDataSize, exitData);
}
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE imageHandle) { return P().Images().UnloadImage(imageHandle); }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  return P().ExitBootServices(imageHandle, mapKey);
}
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) { return P().GetNextMonotonicCount(count); }
EFI_STATUS EFIAPI Stall(UINTN microseconds) { return P().Stall(microseconds); }
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  return P().SetWatchdogTimer(timeout, code, dataSize, data);
}
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *driverImages,
                                    EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  return P().Drivers().ConnectController(controller, driverImages, remaining, recursive);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  return P().Drivers().DisconnectController(controller, driver, child);
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                               EFI_HANDLE controller, UINT32 attributes) {
  return P().Protocols().OpenProtocol(handle, protocol, interface, agent, controller, attributes);
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
  return P().Protocols().CloseProtocol(handle, protocol, agent, controller);
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  return P().Protocols().OpenProtocolInformation(handle, protocol, entries, count);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  return P().Protocols().ProtocolsPerHandle(handle, buffer, count);
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey,
                                     UINTN *count, EFI_HANDLE **buffer) {
  return P().Protocols().LocateHandleBuffer(type, protocol, searchKey, count, buffer);
}
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  return P().Protocols().LocateProtocol(protocol, registration, interface);
}

// The variadic pair list ends with a NULL GUID pointer.
std::vector<std::pair<const EFI_GUID *, void *>> ReadPairs(VA_LIST &args) {
  // Copied into a vector because the argument list is walked once, while the callers need the
  // pairs for the service, the trace and, on install, the observers.
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  for (;;) {
    auto *guid = VA_ARG(args, const EFI_GUID *);
    // The test comes before the interface is fetched, since nothing follows the terminator. A null
    // interface doesn't end the list: it's valid for a protocol that has no data.
    if (!guid) break;
    void *iface = VA_ARG(args, void *);
    pairs.emplace_back(guid, iface);
  }
  return pairs;
}

std::string PairsText(const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  std::string out;
  // ReadPairs stops at a null GUID, so each pointer here can be read. The space goes in front of
  // all but the first, and an empty list gives an empty text.
  for (auto &[g, i] : pairs) out += (out.empty() ? "" : " ") + dp::GuidText(*g);
  return out;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  VA_LIST args;
  // The VA_ macros are used in place of the standard ones because EFIAPI can differ from the
  // compiler's own calling convention, and the variable arguments are laid out to match it.
  VA_START(args, handle);
  auto pairs = ReadPairs(args);
  VA_END(args);
  EFI_STATUS s = P().Protocols().InstallMultiple(handle, pairs);
  P().Record("InstallMultipleProtocolInterfaces", PairsText(pairs), s);
  // One status covers the whole set, so on failure each pair is reported with that same error.
  for (auto &[guid, interface] : pairs) NotifyInstall(handle ? *handle : nullptr, guid, interface, false, s);
  return s;
}
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  auto pairs = ReadPairs(args);
  VA_END(args);
  EFI_STATUS s = P().Protocols().UninstallMultiple(handle, pairs);
  P().Record("UninstallMultipleProtocolInterfaces", PairsText(pairs), s);
  return s;
}

EFI_STATUS EFIAPI CalculateCrc32(const void *data, UINTN size, UINT32 *crc) {
  if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
  *crc = storage::Crc32(data, size);
  return EFI_SUCCESS;
}
void EFIAPI CopyMem(void *dst, const void *src, UINTN length) {
  // memmove because UEFI allows the two ranges to overlap. The length test matters because memmove
  // needs valid pointers even for zero bytes.
  if (length) std::memmove(dst, src, length);
}
void EFIAPI SetMem(void *buffer, UINTN size, UINT8 value) {
  // UEFI puts the size before the value, memset the other way round; swapping them would still
  // compile.
  if (size) std::memset(buffer, value, size);
}

}  // namespace

// The checksum covers HeaderSize bytes, and the CRC32 field lies among them, so it has to be zero
// while the sum is taken; a verifier zeroes it the same way. Call this again after changing an
// entry, or the stored sum no longer matches.
void UpdateTableCrc(EFI_TABLE_HEADER *header) {
  header->CRC32 = 0;
  header->CRC32 = storage::Crc32(header, header->HeaderSize);
}

void FillBootServices(EFI_BOOT_SERVICES &bs) {
  // Clears the table first, so a member not assigned below, such as the reserved slot, stays null.
  bs = {};
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  // UpdateTableCrc reads this size, which makes the sum cover the function pointers and not just
  // the header. That's why the checksum call stands last, after the final pointer is assigned.
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.LoadImage = LoadImage;
  bs.StartImage = StartImage;
  bs.Exit = Exit;
  bs.UnloadImage = UnloadImage;
  bs.ExitBootServices = ExitBootServices;
  bs.GetNextMonotonicCount = GetNextMonotonicCount;
  bs.Stall = Stall;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.OpenProtocolInformation = OpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandle;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  bs.CreateEventEx = CreateEventEx;
  UpdateTableCrc(&bs.Hdr);
}

}  // namespace sim
