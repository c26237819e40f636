// ConnectController / DisconnectController through driver bindings, with the
// Security2 protocol asked about the controller first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/platform.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/security_arch.h"

namespace {

namespace dp = sim::dp;

// Registers a bus driver that makes child handles and a leaf driver that binds to them, then
// checks connecting, disconnecting, uninstalling and exclusive opens. Three protocols chain the
// two: the bus opens kBusIo on a controller and publishes kChildIo on a new child, where the leaf
// opens it and adds kLeaf. The bindings are plain callbacks, so they find the machine through
// Platform::Current() and share the globals g_bus, g_leaf, g_log and g_policy, which SetUp
// prepares for each test. Tests compare g_log with the exact order of starts and stops.
constexpr EFI_GUID kBusIo = MakeGuid("C0C0C0C0-0000-4000-8000-0000000000B1");
constexpr EFI_GUID kChildIo = MakeGuid("C0C0C0C0-0000-4000-8000-0000000000C1");
constexpr EFI_GUID kLeaf = MakeGuid("C0C0C0C0-0000-4000-8000-0000000000D1");

// The Start callbacks write here only after their BY_DRIVER open succeeded, so a start entry means
// that the driver took hold of the handle.
std::vector<std::string> g_log;

// A bus driver: manages handles with kBusIo and makes one child per Start
// (the one the remaining path names, or Pci(0,0) without one).
struct BusDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  // Only the address matters: it is the kChildIo interface of every child, and BusStop must pass
  // the same one to uninstall it.
  int childIo = 0;
  // Start appends and Stop does not erase, so after a disconnect this still lists handles that are
  // gone.
  std::vector<EFI_HANDLE> children;
  // Owns the device path bytes installed on the children by pointer. Growing the outer vector
  // moves the inner ones, which keep their buffers, so the installed pointers stay valid.
  std::vector<std::vector<uint8_t>> paths;
};
BusDriver g_bus;

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  auto *bs = sim::Platform::Current().BootServices();
  void *io = nullptr;
  // A BY_DRIVER open fails while this or another driver already holds the protocol that way, so a
  // second connect does not start the bus again.
  EFI_STATUS s =
      bs->OpenProtocol(controller, &kBusIo, &io, This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // A Supported call must leave no trace. If this open stayed, the same open in BusStart would be
  // refused.
  bs->CloseProtocol(controller, &kBusIo, This->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                           EFI_DEVICE_PATH_PROTOCOL *remaining) {
  auto &p = sim::Platform::Current();
  auto *bs = p.BootServices();
  void *io = nullptr;
  EFI_STATUS s =
      bs->OpenProtocol(controller, &kBusIo, &io, This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  g_log.push_back(std::string("bus start, remaining ") + (remaining ? dp::ToText(remaining) : "none"));
  void *parentPath = nullptr;
  bs->HandleProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &parentPath);
  // Only the first node of the remaining path is used, and it is taken to be a PCI node: 6 bytes,
  // a 4-byte header plus function and device. A null path or a bare end node gives Pci(0,0).
  dp::Bytes node = remaining && !dp::IsEnd(remaining)
                       ? dp::Bytes(reinterpret_cast<uint8_t *>(remaining), reinterpret_cast<uint8_t *>(remaining) + 6)
                       : dp::Pci(0, 0);
  // The child's path is the controller's path plus that node: PciRoot(0x0)/Pci(0x1C,0x0) and
  // Pci(3,1) give PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x3,0x1).
  g_bus.paths.push_back(dp::Append(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(parentPath), node));
  EFI_HANDLE child = nullptr;
  // A null handle on input asks for a new handle, which comes back in child carrying both
  // protocols.
  s = bs->InstallMultipleProtocolInterfaces(&child, &EFI_DEVICE_PATH_PROTOCOL_GUID, g_bus.paths.back().data(),
                                            &kChildIo, &g_bus.childIo, nullptr);
  if (EFI_ERROR(s)) return s;
  // This open records the child as belonging to the controller. Recursive connects and disconnects
  // find children through such records.
  bs->OpenProtocol(controller, &kBusIo, &io, This->DriverBindingHandle, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  g_bus.children.push_back(child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count, EFI_HANDLE *children) {
  auto *bs = sim::Platform::Current().BootServices();
  // Stop comes in two phases: first with the list of children, then with a count of zero to let go
  // of the controller itself.
  if (count == 0) {
    g_log.push_back("bus stop");
    return bs->CloseProtocol(controller, &kBusIo, This->DriverBindingHandle, controller);
  }
  for (UINTN i = 0; i < count; ++i) {
    g_log.push_back("bus stop child");
    bs->CloseProtocol(controller, &kBusIo, This->DriverBindingHandle, children[i]);
    // Uninstalling needs the very pointer that was installed, so the path is read back from the
    // handle. Removing the last protocol also deletes the child handle.
    void *path = nullptr;
    bs->HandleProtocol(children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    EFI_STATUS s = bs->UninstallMultipleProtocolInterfaces(children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, path, &kChildIo,
                                                           &g_bus.childIo, nullptr);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

// A device driver for the children: installs kLeaf on each.
EFI_DRIVER_BINDING_PROTOCOL g_leaf{};
int g_leafIface = 0;

// TEST_PROTOCOL only asks whether kChildIo is present and leaves no open record, so there is
// nothing to close. It also succeeds on a child the leaf already runs; there the open in LeafStart
// refuses.
EFI_STATUS EFIAPI LeafSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *io = nullptr;
  return sim::Platform::Current().BootServices()->OpenProtocol(controller, &kChildIo, &io, This->DriverBindingHandle,
                                                               controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
EFI_STATUS EFIAPI LeafStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  auto *bs = sim::Platform::Current().BootServices();
  void *io = nullptr;
  EFI_STATUS s =
      bs->OpenProtocol(controller, &kChildIo, &io, This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  g_log.push_back("leaf start");
  // The install call takes a pointer to a handle; a non-null one adds kLeaf to the existing child
  // instead of making a new handle.
  EFI_HANDLE h = controller;
  return bs->InstallProtocolInterface(&h, &kLeaf, EFI_NATIVE_INTERFACE, &g_leafIface);
}
EFI_STATUS EFIAPI LeafStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  auto *bs = sim::Platform::Current().BootServices();
  g_log.push_back("leaf stop");
  // Undoes LeafStart in reverse: kLeaf goes first, then the hold on kChildIo.
  bs->UninstallProtocolInterface(controller, &kLeaf, &g_leafIface);
  return bs->CloseProtocol(controller, &kChildIo, This->DriverBindingHandle, controller);
}

// A Security2 policy that refuses one device path and records what it saw.
struct Policy {
  // FileAuthentication stays null and the protocol uninstalled until a test sets both up, so the
  // other tests connect without a policy.
  EFI_SECURITY2_ARCH_PROTOCOL protocol{};
  // Compared with the whole text of the path, so refusing a controller does not refuse its
  // children.
  std::string refuse;
  std::vector<std::string> asked;
  bool sawBuffer = false;
};
Policy g_policy;

EFI_STATUS EFIAPI PolicyCheck(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *file, void *buffer,
                              UINTN size, BOOLEAN bootPolicy) {
  g_policy.asked.push_back(dp::ToText(file));
  // Sticky over all calls: one call with a buffer, a size or the boot policy flag is enough to set
  // it.
  g_policy.sawBuffer = g_policy.sawBuffer || buffer || size || bootPolicy;
  return dp::ToText(file) == g_policy.refuse ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_bus = BusDriver{};
    g_policy = Policy{};
    busHandle = p.CreateDriverImage(u"BusDriver");
    // After the three callbacks come the version, the image handle and the binding handle. Both
    // handles are the driver's image handle, which makes it the agent in each OpenProtocol call
    // above.
    g_bus.binding = {BusSupported, BusStart, BusStop, 0x10, busHandle, busHandle};
    EFI_HANDLE h = busHandle;
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &g_bus.binding),
              EFI_SUCCESS);
    leafHandle = p.CreateDriverImage(u"LeafDriver");
    g_leaf = {LeafSupported, LeafStart, LeafStop, 0x10, leafHandle, leafHandle};
    h = leafHandle;
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &g_leaf),
              EFI_SUCCESS);
    controller = p.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0)}), {{kBusIo, &busIo}});
  }
  sim::Platform p;
  // Initialised from p, so it has to be declared after it.
  EFI_BOOT_SERVICES *bs = p.BootServices();
  EFI_HANDLE busHandle = nullptr, leafHandle = nullptr, controller = nullptr;
  int busIo = 0;
};

TEST_F(ConnectTest, RecursiveConnectStartsTheBusDriverThenTheDriverOfEachChild) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus start, remaining none", "leaf start"}));
  ASSERT_EQ(g_bus.children.size(), 1u);
  EXPECT_NE(p.Protocols().Find(g_bus.children[0], kLeaf), nullptr);
  // Connecting again starts nothing new but reports the controller as connected.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(g_log.size(), 2u);
}

TEST_F(ConnectTest, NonRecursiveConnectLeavesTheChildrenUnconnected) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus start, remaining none"}));
  // This handle carries only kLeaf, which neither driver looks for. In the last check below,
  // &busIo is a plain address and not a handle at all.
  EFI_HANDLE lone = p.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 0)}), {{kLeaf, &busIo}});
  EXPECT_EQ(bs->ConnectController(lone, nullptr, nullptr, TRUE), EFI_NOT_FOUND) << "no driver supports it";
  EXPECT_EQ(bs->ConnectController(&busIo, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(ConnectTest, RemainingDevicePathIsHandedToTheDriverThatMakesTheChild) {
  auto remaining = dp::Path({dp::Pci(3, 1)});
  // Not recursive, so the leaf stays out and the log holds just the bus entry.
  ASSERT_EQ(bs->ConnectController(controller, nullptr, p.KeepPath(remaining), FALSE), EFI_SUCCESS);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "bus start, remaining Pci(0x3,0x1)");
  ASSERT_EQ(g_bus.children.size(), 1u);
  auto *childPath =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(g_bus.children[0], EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_EQ(dp::ToText(childPath), "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x3,0x1)");
}

TEST_F(ConnectTest, Security2SeesTheControllerPathWithoutAFileAndItsRefusalStopsTheConnect) {
  g_policy.protocol.FileAuthentication = PolicyCheck;
  g_policy.refuse = "PciRoot(0x0)/Pci(0x1C,0x0)";
  p.AddHandle({{EFI_SECURITY2_ARCH_PROTOCOL_GUID, &g_policy.protocol}});
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(g_log.empty()) << "no driver was even asked";
  // Asked exactly once: the refusal ends the call before any child exists to ask about.
  EXPECT_EQ(g_policy.asked, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x1C,0x0)"}));
  EXPECT_FALSE(g_policy.sawBuffer) << "FileAuthentication(This, path, NULL, 0, FALSE)";

  g_policy.refuse = "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)";  // let the bus in, refuse its child
  // A refused child does not fail the caller's connect; the bus has started, and only the leaf is
  // missing from the log.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus start, remaining none"}));
}

TEST_F(ConnectTest, DisconnectStopsChildrenBeforeTheBusAndUninstallAsksTheDriverToLetGo) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  g_log.clear();
  EFI_HANDLE child = g_bus.children[0];
  // Disconnecting a child stops only the driver managing it.
  EXPECT_EQ(bs->DisconnectController(child, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"leaf stop"}));
  g_log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // No second "leaf stop", as the leaf was already stopped above. The two entries are the two
  // phases of BusStop, with one child and then with none.
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus stop child", "bus stop"}));
  EXPECT_FALSE(p.Protocols().IsHandle(child));
  EXPECT_TRUE(p.Protocols().DriversManaging(controller).empty());
  EXPECT_EQ(bs->DisconnectController(controller, &busIo, nullptr), EFI_INVALID_PARAMETER);

  // A driver-managed interface is released before it is uninstalled.
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  g_log.clear();
  // The bus still holds kBusIo BY_DRIVER, so the uninstall has to disconnect it first. The leaf
  // never started, the connect above not being recursive.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBusIo, &busIo), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus stop child", "bus stop"}));
}

// What a connect count sees: the caller's calls, each with the driver
// starts it caused, the platform's recursion into children inside them.
struct Connects : sim::Observer {
  // Splits events by origin: nested ones come from the platform's own recursion into children, the
  // rest from calls the test made.
  void ControllerConnected(const sim::ConnectEvent &e, const sim::EventContext &) override {
    if (e.nested)
      nestedStarts.push_back(e.driversStarted);
    else
      calls.push_back(e.driversStarted);
  }
  std::vector<unsigned> calls, nestedStarts;
};

TEST_F(ConnectTest, EachCallCountsTheDriversItStartedChildrenIncludedAndOnlyOnce) {
  Connects seen;
  p.Observers().Add(&seen);
  // The rows build on each other and must run in this order. The first leaves the bus running, so
  // the second adds only the leaf, and the third finds both running and counts 0.
  const struct {
    const char *what;
    BOOLEAN recursive;
    unsigned started;
  } calls[] = {
      {"the bus alone", FALSE, 1},
      {"again, recursively: only the child's driver is new", TRUE, 1},
      {"again: everything runs already", TRUE, 0},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.what);
    seen.calls.clear();
    seen.nestedStarts.clear();
    ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, c.recursive), EFI_SUCCESS);
    EXPECT_EQ(seen.calls, (std::vector<unsigned>{c.started})) << "one event per call the caller made";
    // A child that is reached reports an event even when nothing starts on it, as in the third
    // row.
    EXPECT_EQ(seen.nestedStarts.size(), c.recursive ? 1u : 0u) << "the child is reached inside the call";
  }
  ASSERT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  seen.calls.clear();
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // One start for the bus plus one for the leaf, which was nested: the caller's event includes the
  // starts made in children.
  EXPECT_EQ(seen.calls, (std::vector<unsigned>{2})) << "the bus and the driver of the child it made";

  // A refused controller starts nothing, and says so.
  g_policy.protocol.FileAuthentication = PolicyCheck;
  g_policy.refuse = "PciRoot(0x0)/Pci(0x1F,0x0)";
  p.AddHandle({{EFI_SECURITY2_ARCH_PROTOCOL_GUID, &g_policy.protocol}});
  EFI_HANDLE refused = p.AddHandle(dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 0)}), {{kBusIo, &busIo}});
  seen.calls.clear();
  EXPECT_EQ(bs->ConnectController(refused, nullptr, nullptr, TRUE), EFI_SECURITY_VIOLATION);
  // A refused call still reports its one event, with a count of zero.
  EXPECT_EQ(seen.calls, (std::vector<unsigned>{0}));
  // The observer is a local and is destroyed before the fixture's platform, so it has to be taken
  // off the list first.
  p.Observers().Remove(&seen);
}

}  // namespace

namespace {

TEST_F(ConnectTest, AnExclusiveOpenAsksTheManagingDriverToStopFirst) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  g_log.clear();
  EFI_HANDLE taker = p.CreateDriverImage(u"Taker");
  void *io = nullptr;
  // The taker is the agent and names no controller. Closing must repeat the same agent and null
  // controller to match this open.
  ASSERT_EQ(bs->OpenProtocol(controller, &kBusIo, &io, taker, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"bus stop child", "bus stop"}));
  EXPECT_EQ(io, &busIo);
  // BusSupported tries a BY_DRIVER open, which the exclusive one blocks, so no driver is left to
  // start.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "no driver can open what another holds exclusively";
  ASSERT_EQ(bs->CloseProtocol(controller, &kBusIo, taker, nullptr), EFI_SUCCESS);
  // Once the exclusive open is closed, an explicit connect brings the bus driver back.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
}

}  // namespace
