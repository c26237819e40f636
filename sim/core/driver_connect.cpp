/*
 * Starts and stops drivers on controllers through the driver bindings in the platform's protocol
 * database. Connect makes passes over the list from DriverOrder until a pass starts nothing, then
 * may go down into the child handles. DisconnectController works in the opposite direction,
 * stopping a driver's children before the controller itself. Drivers can add or remove handles
 * while they run, so handles and bindings are looked up again between calls. The depth_ count is
 * shared by all calls on this object, including those made from inside a driver's Start.
 */
#include "sim/core/driver_connect.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/core/device_path_util.h"
#include "sim/platform.h"
#include "uefi/protocol/security_arch.h"

namespace sim {

namespace {
// Children connecting to their own children: a loop in a broken model
// should end, not exhaust the stack.
constexpr int kMaxConnectDepth = 64;
}  // namespace

// The agent may be the handle that carries the binding or the image handle named in one. The
// direct lookup goes first, then a scan of the bindings; null means neither matched.
EFI_DRIVER_BINDING_PROTOCOL *DriverService::BindingOf(EFI_HANDLE agent) const {
  auto &db = platform_.Protocols();
  if (auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Find(agent, EFI_DRIVER_BINDING_PROTOCOL_GUID))) return b;
  for (EFI_HANDLE h : db.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Find(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    if (b && b->ImageHandle == agent) return b;
  }
  return nullptr;
}

std::vector<EFI_DRIVER_BINDING_PROTOCOL *> DriverService::DriverOrder(EFI_HANDLE *driverImages) const {
  auto &db = platform_.Protocols();
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> all;
  for (EFI_HANDLE h : db.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID))
    all.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(db.Find(h, EFI_DRIVER_BINDING_PROTOCOL_GUID)));
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> order;
  // Drivers the caller named come first, in the caller's order.
  if (driverImages) {
    // The list ends at a null handle. An entry may name an image or a binding handle, so one image
    // can bring in several bindings; the check against order keeps a repeated entry from adding a
    // binding twice.
    for (EFI_HANDLE *p = driverImages; *p; ++p)
      for (auto *b : all)
        if ((b->ImageHandle == *p || b->DriverBindingHandle == *p) &&
            std::find(order.begin(), order.end(), b) == order.end())
          order.push_back(b);
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> rest;
  for (auto *b : all)
    if (std::find(order.begin(), order.end(), b) == order.end()) rest.push_back(b);
  // Higher versions go first, and the stable sort keeps database order among equals: versions
  // 0x10, 0x20, 0x10 become 0x20, then the first 0x10, then the second.
  std::stable_sort(rest.begin(), rest.end(), [](auto *a, auto *b) { return a->Version > b->Version; });
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

EFI_STATUS DriverService::ConnectController(EFI_HANDLE controller, EFI_HANDLE *driverImages,
                                            EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  return Connect(controller, driverImages, remaining, recursive, false).status;
}

// The status describes this controller, while driversStarted also counts drivers started on its
// descendants. The early returns leave depth_ alone because they come before the increment.
DriverService::Connected DriverService::Connect(EFI_HANDLE controller, EFI_HANDLE *driverImages,
                                                EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive, bool nested) {
  auto &db = platform_.Protocols();
  if (!db.IsHandle(controller)) return {EFI_INVALID_PARAMETER, 0};
  // With 64 calls already active, the next one is refused.
  if (depth_ >= kMaxConnectDepth) {
    platform_.ReportMisuse("ConnectController recursion deeper than 64 levels");
    return {EFI_DEVICE_ERROR, 0};
  }
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(db.Find(controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
  // The security policy decides, from the device path alone, whether the
  // controller may be connected at all.
  if (path) {
    if (void *sec2 = db.NewestInstance(EFI_SECURITY2_ARCH_PROTOCOL_GUID)) {
      auto *security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(sec2);
      EFI_STATUS s = security2->FileAuthentication(security2, path, nullptr, 0, FALSE);
      if (EFI_ERROR(s)) {
        platform_.Record("ConnectController", fmt::format("{} refused by Security2", dp::ToText(path)), s);
        const ConnectEvent refused{controller, recursive != FALSE, s, 0, nested};
        platform_.Notify([&](Observer &o, const EventContext &at) { o.ControllerConnected(refused, at); });
        return {s, 0};
      }
    }
  }
  ++depth_;
  bool startedAny = false;
  unsigned driversStarted = 0;
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> tried;
  // One driver's Start can provide what another needs. If A needs a protocol from B, pass one
  // starts B, pass two starts A, and pass three starts nothing and ends the loop. The order is
  // rebuilt on each pass, so newly installed bindings are seen too.
  for (bool startedInPass = true; startedInPass;) {
    startedInPass = false;
    for (auto *binding : DriverOrder(driverImages)) {
      if (std::find(tried.begin(), tried.end(), binding) != tried.end()) continue;
      // A driver may have been unloaded by an earlier Start.
      if (!db.IsHandle(binding->DriverBindingHandle) ||
          db.Find(binding->DriverBindingHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID) != binding)
        continue;
      if (binding->Supported(binding, controller, remaining) != EFI_SUCCESS) continue;
      // Recorded before Start, so a driver whose Start fails is not retried in this call. Drivers
      // that fail Supported stay off the list and may be asked again.
      tried.push_back(binding);
      EFI_STATUS s = binding->Start(binding, controller, remaining);
      platform_.Record("DriverBinding.Start",
                       fmt::format("{} by {}", path ? dp::ToText(path) : std::string("<no path>"),
                                   fmt::ptr(binding->DriverBindingHandle)),
                       s);
      if (!EFI_ERROR(s)) {
        startedAny = startedInPass = true;
        ++driversStarted;
        // A remaining path asks for one child: the first driver to make it wins.
        if (remaining) break;
      }
    }
    // The break above leaves just the driver loop; this one ends the passes.
    if (remaining && startedAny) break;
  }
  // A Start may have removed the controller. Children get no driver list and no remaining path,
  // and a child's failure does not change this call's status.
  if (recursive && db.IsHandle(controller)) {
    for (EFI_HANDLE child : db.ChildrenOf(controller, nullptr))
      if (db.IsHandle(child)) driversStarted += Connect(child, nullptr, nullptr, TRUE, true).driversStarted;
  }
  --depth_;
  // A controller that already has a managing driver reports success even when this call started
  // nothing.
  bool managed = db.IsHandle(controller) && !db.DriversManaging(controller).empty();
  EFI_STATUS result = (startedAny || managed) ? EFI_SUCCESS : EFI_NOT_FOUND;
  platform_.Record("ConnectController", path ? dp::ToText(path) : fmt::format("{}", fmt::ptr(controller)), result);
  const ConnectEvent connect{controller, recursive != FALSE, result, driversStarted, nested};
  platform_.Notify([&](Observer &o, const EventContext &at) { o.ControllerConnected(connect, at); });
  return {result, driversStarted};
}

// A null driver means the drivers managing the controller; a null child means the driver's
// children and then the controller. One failed Stop makes the result a device error, but the
// remaining drivers are still tried.
EFI_STATUS DriverService::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  auto &db = platform_.Protocols();
  if (!db.IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (driver && !db.IsHandle(driver)) return EFI_INVALID_PARAMETER;
  if (child && !db.IsHandle(child)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> drivers = driver ? std::vector<EFI_HANDLE>{driver} : db.DriversManaging(controller);
  EFI_STATUS result = EFI_SUCCESS;
  for (EFI_HANDLE agent : drivers) {
    // Read again for each driver, because an earlier Stop may have ended another driver's hold on
    // the controller.
    auto managing = db.DriversManaging(controller);
    if (std::find(managing.begin(), managing.end(), agent) == managing.end()) continue;
    EFI_DRIVER_BINDING_PROTOCOL *binding = BindingOf(agent);
    if (!binding) continue;
    std::vector<EFI_HANDLE> children = db.ChildrenOf(controller, agent);
    if (child) {
      // A driver that did not create this child is skipped without an error.
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      EFI_STATUS s = binding->Stop(binding, controller, 1, &child);
      if (EFI_ERROR(s)) result = EFI_DEVICE_ERROR;
      continue;
    }
    if (!children.empty()) {
      // Children must go before the controller. If stopping them fails, the driver is left on the
      // controller, since the second Stop is skipped.
      EFI_STATUS s = binding->Stop(binding, controller, children.size(), children.data());
      if (EFI_ERROR(s)) {
        result = EFI_DEVICE_ERROR;
        continue;
      }
    }
    EFI_STATUS s = binding->Stop(binding, controller, 0, nullptr);
    if (EFI_ERROR(s)) result = EFI_DEVICE_ERROR;
  }
  platform_.Record("DisconnectController", fmt::format("{}", fmt::ptr(controller)), result);
  return result;
}

}  // namespace sim
