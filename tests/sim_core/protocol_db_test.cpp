// The handle and protocol database as drivers rely on it.
#include <gtest/gtest.h>

#include <vector>

#include "sim/platform.h"

namespace {

namespace dp = sim::dp;

// Exercises the simulated handle and protocol database through the boot services table, as a
// driver would, and sometimes through the platform's own Protocols() view to confirm what is left
// behind. Each test gets a fresh platform from the fixture, installs interfaces on handles, and
// then checks what the locate, open, close, notify and uninstall services answer. Interfaces are
// just addresses of fixture integers, so a result is identified by which address comes back. Order
// matters throughout: handles are expected in creation order and instances in installation order,
// and several steps build on the opens or installs made just before them.
constexpr EFI_GUID kProtoA = MakeGuid("A1A1A1A1-0000-4000-8000-000000000001");
constexpr EFI_GUID kProtoB = MakeGuid("B2B2B2B2-0000-4000-8000-000000000002");

// The member order is needed: p is declared before bs because bs is initialised from it. The three
// integers are never read as numbers; only their addresses serve, as distinct interface pointers.
class ProtocolDbTest : public ::testing::Test {
 protected:
  // Passing a null handle to InstallProtocolInterface makes it create one, so each call gives a
  // handle holding exactly one protocol. Uninstalling that protocol later therefore removes the
  // handle too. It uses EXPECT rather than ASSERT because a function returning a value cannot
  // contain an ASSERT.
  EFI_HANDLE NewHandle(const EFI_GUID &guid, void *iface) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }
  sim::Platform p;
  EFI_BOOT_SERVICES *bs = p.BootServices();
  int ifaceA = 1, ifaceB = 2, ifaceC = 3;
};

// ------------------------------------------------------------ notifications

struct NotifyCtx {
  // Must be filled by RegisterProtocolNotify before the first matching install, since the callback
  // reads it to ask for new handles.
  void *registration = nullptr;
  std::vector<EFI_HANDLE> seen;
};

// Takes handles one at a time until LocateHandle stops succeeding, because one signal does not say
// how many instances are waiting. The callback has no access to the fixture, so it reaches the
// boot services through Platform::Current().
void EFIAPI DrainNewHandles(EFI_EVENT, void *c) {
  auto *ctx = static_cast<NotifyCtx *>(c);
  EFI_BOOT_SERVICES *bs = sim::Platform::Current().BootServices();
  for (;;) {
    EFI_HANDLE h = nullptr;
    // Reset on every round: LocateHandle treats the size as in and out, and the buffer holds
    // exactly one handle.
    UINTN size = sizeof h;
    if (bs->LocateHandle(ByRegisterNotify, nullptr, ctx->registration, &size, &h) != EFI_SUCCESS) break;
    ctx->seen.push_back(h);
  }
}

// The registration acts as a cursor over the instances of kProtoA. It starts with the two that
// existed before registering, then yields later ones, and each successful call moves it on by one.
TEST_F(ProtocolDbTest, ByRegisterNotifyReturnsEarlierHandlesFirstThenEachNewOneOncePerCall) {
  EFI_HANDLE before1 = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE before2 = NewHandle(kProtoA, &ifaceB);
  EFI_EVENT e = nullptr;
  // The event's callback does nothing, so nothing but the test's own calls advances the
  // registration.
  ASSERT_EQ(bs->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) EFIAPI {}, nullptr, &e),
            EFI_SUCCESS);
  void *reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, e, &reg), EFI_SUCCESS);

  // Asks for one handle through the registration. The size is a fresh local on each call so that a
  // value written back by an earlier call cannot affect the next.
  auto next = [&](EFI_HANDLE *out) {
    UINTN size = sizeof *out;
    return bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, out);
  };
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(next(&h), EFI_SUCCESS);
  EXPECT_EQ(h, before1);
  ASSERT_EQ(next(&h), EFI_SUCCESS);
  EXPECT_EQ(h, before2);
  // Both earlier handles have been taken, so the cursor is at its end; this is not an error state,
  // as the next install shows.
  EXPECT_EQ(next(&h), EFI_NOT_FOUND);

  // A new install makes the exhausted registration productive again.
  EFI_HANDLE later = NewHandle(kProtoA, &ifaceC);
  NewHandle(kProtoB, &ifaceA);  // another protocol: not reported
  ASSERT_EQ(next(&h), EFI_SUCCESS);
  EXPECT_EQ(h, later);
  EXPECT_EQ(next(&h), EFI_NOT_FOUND);

  // A buffer too small is answered with the size and does not use up the handle.
  EFI_HANDLE again = NewHandle(kProtoA, &ifaceA);
  // A size of zero with a null buffer is a pure size query. The handle made just before must still
  // be waiting afterwards, which the next successful call proves.
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  ASSERT_EQ(next(&h), EFI_SUCCESS);
  EXPECT_EQ(h, again);
  // The address of ifaceA is a valid pointer but no key that RegisterProtocolNotify gave out. The
  // size still holds one handle from the query above, so the refusal cannot come from the buffer.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, &ifaceA, &size, &h), EFI_INVALID_PARAMETER)
      << "an unknown registration key";
}

// Covers an instance that lives only briefly. The callback just counts and does not drain the
// registration, so the instance is still waiting there when it is uninstalled and has to be
// dropped from it.
TEST_F(ProtocolDbTest, InstallThenImmediateUninstallStillRunsTheNotificationInsideTheCall) {
  NotifyCtx ctx;
  EFI_EVENT e = nullptr;
  int notified = 0;
  ASSERT_EQ(
      bs->CreateEvent(
          EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *c) EFIAPI { ++*static_cast<int *>(c); }, &notified, &e),
      EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, e, &ctx.registration), EFI_SUCCESS);
  EFI_HANDLE h = NewHandle(kProtoA, &ifaceA);
  EXPECT_EQ(notified, 1) << "the notification ran before InstallProtocolInterface returned";
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kProtoA, &ifaceA), EFI_SUCCESS);
  // The count stays at 1 because removing an interface does not signal the registration; only
  // installing does.
  EXPECT_EQ(notified, 1);
  void *iface = nullptr;
  // With a key, LocateProtocol looks at the instances waiting on that registration. The only one
  // was uninstalled, so nothing is left to return.
  EXPECT_EQ(bs->LocateProtocol(&kProtoA, ctx.registration, &iface), EFI_NOT_FOUND)
      << "an uninstalled instance is not handed out";
}

// Here the callback drains the registration during each install. The later LocateProtocol calls
// show that the key is one shared cursor, whichever of the two locate services advances it, while
// a search without a key ignores it.
TEST_F(ProtocolDbTest, LocateProtocolWithARegistrationWalksTheNewInstances) {
  NotifyCtx ctx;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainNewHandles, &ctx, &e), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoB, e, &ctx.registration), EFI_SUCCESS);
  EFI_HANDLE h1 = NewHandle(kProtoB, &ifaceA);
  EFI_HANDLE h2 = NewHandle(kProtoB, &ifaceB);
  // Each handle is collected inside its own NewHandle call, before h1 or h2 is assigned, so the
  // order recorded is the order of the installs.
  EXPECT_EQ(ctx.seen, (std::vector<EFI_HANDLE>{h1, h2}));
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtoB, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &ifaceA) << "without a key the first installed instance answers";
  // DrainNewHandles used LocateHandle, yet LocateProtocol finds the same key exhausted.
  EXPECT_EQ(bs->LocateProtocol(&kProtoB, ctx.registration, &iface), EFI_NOT_FOUND)
      << "the notification already took both";
}

// ------------------------------------------------------------ device paths

TEST_F(ProtocolDbTest, LocateDevicePathFindsTheClosestHandleAndTheRemainingPath) {
  auto root = dp::Path({dp::PciRoot(0)});
  auto bridge = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0)});
  auto disk = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0), dp::Pci(0, 0)});
  // The root is a valid but shorter match for the file path, so the bridge has to win on length,
  // not on age.
  EFI_HANDLE hRoot = p.AddHandle(root, {{kProtoA, &ifaceA}});
  EFI_HANDLE hBridge = p.AddHandle(bridge, {{kProtoA, &ifaceB}});
  // Its path matches three nodes of the query against the bridge's two, so ignoring the protocol
  // filter would return this handle.
  p.AddHandle(disk, {{kProtoB, &ifaceC}});  // closer, but without the protocol asked for

  auto file = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0), dp::Pci(0, 0), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  auto *query = p.KeepPath(file);
  // A separate pointer, because the call overwrites it; query keeps the start so the distance can
  // be measured.
  EFI_DEVICE_PATH_PROTOCOL *rest = query;
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, hBridge);
  // The PciRoot node takes 12 bytes and a Pci node 6, so the remainder starts 18 bytes into the
  // query, at the Pci(0,0) node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(rest) - reinterpret_cast<uint8_t *>(query), 12 + 6)
      << "the remaining path points into the caller's path, after the bridge's nodes";
  EXPECT_EQ(dp::ToText(rest), "Pci(0x0,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");

  // Exact match: the remaining path is the end node.
  rest = p.KeepPath(root);
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, hRoot);
  // When the whole query is consumed the pointer rests on the end node instead of becoming null,
  // so callers can tell an exact match by testing for the end.
  EXPECT_TRUE(dp::IsEnd(rest));

  // A prefix must end on a node boundary: Pci(0x1C,0) does not match Pci(0x1D,0).
  rest = p.KeepPath(dp::Path({dp::PciRoot(1)}));
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &rest, &found), EFI_NOT_FOUND);
  // The address passed is valid, but the path pointer it holds is null, which is reported as a bad
  // argument and not as a failed search.
  rest = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &rest, &found), EFI_INVALID_PARAMETER);
}

// The multiple variants take GUID and interface pairs ended by a null. They either apply the whole
// list or leave the database as it was, and the install also refuses a device path that another
// handle already has.
TEST_F(ProtocolDbTest, InstallMultipleRefusesASecondHandleWithTheSameDevicePathAndIsAllOrNothing) {
  auto path = dp::Path({dp::PciRoot(0), dp::Pci(2, 0)});
  auto *first = p.KeepPath(path);
  // Kept from the same bytes as first, so that the duplicate is recognised by the contents of the
  // path.
  auto *copy = p.KeepPath(path);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      bs->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, first, &kProtoA, &ifaceA, nullptr),
      EFI_SUCCESS);
  EFI_HANDLE h2 = nullptr;
  // kProtoB comes before the duplicate path in the list, so a plain one-by-one install would
  // already have added it when the path is refused.
  EXPECT_EQ(
      bs->InstallMultipleProtocolInterfaces(&h2, &kProtoB, &ifaceB, &EFI_DEVICE_PATH_PROTOCOL_GUID, copy, nullptr),
      EFI_ALREADY_STARTED);
  // The caller's handle must stay null as well; otherwise it would name a handle that does not
  // exist.
  EXPECT_EQ(h2, nullptr);
  EXPECT_TRUE(p.Protocols().HandlesWith(kProtoB).empty());

  // A failure part-way (kProtoA already on h) takes back what was installed.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtoB, &ifaceB, &kProtoA, &ifaceC, nullptr),
            EFI_INVALID_PARAMETER);
  // kProtoB was first in the failed list and had to be taken back, while the kProtoA instance that
  // caused the failure keeps its original interface rather than &ifaceC.
  EXPECT_EQ(p.Protocols().Find(h, kProtoB), nullptr);
  EXPECT_EQ(p.Protocols().Find(h, kProtoA), &ifaceA);

  // Uninstalling a pair that is not there leaves the rest installed.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &ifaceA, &kProtoB, &ifaceB, nullptr),
            EFI_INVALID_PARAMETER);
  // kProtoA was listed ahead of the missing kProtoB, so it must survive, or be put back, when the
  // call fails.
  EXPECT_EQ(p.Protocols().Find(h, kProtoA), &ifaceA);
  EXPECT_EQ(
      bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &ifaceA, &EFI_DEVICE_PATH_PROTOCOL_GUID, first, nullptr),
      EFI_SUCCESS);
  // The two pairs just removed were everything on h, so the handle itself disappears with them.
  EXPECT_FALSE(p.Protocols().IsHandle(h)) << "a handle without protocols is gone";
}

// ------------------------------------------------------------ opening

TEST_F(ProtocolDbTest, OpenProtocolAttributesFollowTheExclusivityRules) {
  EFI_HANDLE controller = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE driver1 = NewHandle(kProtoB, &ifaceB);
  EFI_HANDLE driver2 = NewHandle(kProtoB, &ifaceC);
  void *iface = nullptr;
  // The fourth argument is the agent doing the opening and the fifth the controller it does so
  // for; a BY_DRIVER open is made on behalf of the controller itself.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(iface, &ifaceA);
  // Each row is one open attempt by an agent, with the status expected while driver1 still holds
  // its open. No row changes that ownership, so the rows do not depend on each other.
  struct Case {
    const char *what;
    EFI_HANDLE agent;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"same driver again", driver1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
      {"another driver", driver2, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
      {"get protocol is always allowed", driver2, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
      {"test protocol is always allowed", driver2, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      {"unknown attribute combination", driver2, EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_DRIVER,
       EFI_INVALID_PARAMETER},
  };
  for (auto &c : cases) {
    iface = nullptr;
    // The label is printed on failure, since the line number is the same for every row.
    EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, c.agent, controller, c.attributes), c.expected) << c.what;
  }
  // An exclusive open by someone else, with a driver that cannot be asked to
  // stop (no driver binding), is refused.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver2, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // kProtoB exists in the database, but only on the driver handles; what counts is whether this
  // controller carries it.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoB, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_UNSUPPORTED);
  // GET_PROTOCOL has an interface to return, so a null place to put it is refused.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, nullptr, driver1, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER)
      << "a child cannot be the controller itself";

  // Closing makes room for the other driver; an exclusive owner keeps everyone out.
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtoA, driver1, controller), EFI_SUCCESS);
  // The first close removed the only record for this agent and controller pair, so a repeated
  // close finds nothing.
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtoA, driver1, controller), EFI_NOT_FOUND);
  // The driver2 GET_PROTOCOL open from the table does not stand in the way; only the BY_DRIVER
  // open just closed did.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver2, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  // driver1 could open this way at the start of the test; the only difference now is the exclusive
  // holder.
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtoA, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // driver2 still has its exclusive open from above, and with only kProtoB on its handle it cannot
  // be asked to let go.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kProtoA, &ifaceA), EFI_ACCESS_DENIED)
      << "an interface someone holds cannot be uninstalled";
}

// Four opens produce two entries: the BY_DRIVER open, one entry for the two identical child opens,
// and none for the test open.
TEST_F(ProtocolDbTest, OpenProtocolInformationReportsDriverAndChildOpensWithTheirAgents) {
  EFI_HANDLE bus = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE driver = NewHandle(kProtoB, &ifaceB);
  EFI_HANDLE child = NewHandle(kProtoB, &ifaceC);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, bus, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(bus, &kProtoA, &entries, &count), EFI_SUCCESS);
  // A hard assertion, because the checks below index entries[0] and entries[1].
  ASSERT_EQ(count, 2u) << "test opens are not recorded";
  EXPECT_EQ(entries[0].AgentHandle, driver);
  EXPECT_EQ(entries[0].ControllerHandle, bus);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(entries[0].OpenCount, 1u);
  EXPECT_EQ(entries[1].AgentHandle, driver);
  EXPECT_EQ(entries[1].ControllerHandle, child);
  EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // Repeating an open with the same agent, controller and attributes raises the count of the
  // existing record rather than adding another.
  EXPECT_EQ(entries[1].OpenCount, 2u);
  // The array is pool memory handed to the caller, who must release it with FreePool.
  EXPECT_EQ(p.Memory().PoolType(entries), EfiBootServicesData);
  EXPECT_EQ(bs->FreePool(entries), EFI_SUCCESS);
  // The bus handle does not carry kProtoB, although other handles do, so there is no open list to
  // report.
  EXPECT_EQ(bs->OpenProtocolInformation(bus, &kProtoB, &entries, &count), EFI_NOT_FOUND);
}

// A bus driver holds its parent once per child; closing one child's open
// takes every record of that agent and child, and only those, and the others
// stay in the order they were made.
TEST_F(ProtocolDbTest, CloseProtocolTakesEveryOpenOfTheAgentAndControllerAndNoOther) {
  EFI_HANDLE bus = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE driver = NewHandle(kProtoB, &ifaceB);
  std::vector<EFI_HANDLE> children;
  for (int i = 0; i < 4; ++i) children.push_back(NewHandle(kProtoB, &ifaceC));
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, bus, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  for (EFI_HANDLE child : children)
    ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  // The same agent and controller under other attributes.
  ASSERT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, driver, children[1], EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // Copies the controller and attributes of each record into a vector and frees the pool array, so
  // snapshots can be compared whole, order included. If the query fails the vector is empty.
  auto opens = [&] {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    std::vector<std::pair<EFI_HANDLE, UINT32>> out;
    if (bs->OpenProtocolInformation(bus, &kProtoA, &entries, &count) != EFI_SUCCESS) return out;
    for (UINTN i = 0; i < count; ++i) out.emplace_back(entries[i].ControllerHandle, entries[i].Attributes);
    bs->FreePool(entries);
    return out;
  };
  // One BY_DRIVER open, four child opens and one GET_PROTOCOL open make six; the last is recorded
  // separately although its agent and controller match a child open.
  ASSERT_EQ(opens().size(), 6u);
  // CloseProtocol takes no attributes, so both records for children[1] go, leaving 6 - 2 = 4.
  ASSERT_EQ(bs->CloseProtocol(bus, &kProtoA, driver, children[1]), EFI_SUCCESS);
  EXPECT_EQ(opens(),
            (std::vector<std::pair<EFI_HANDLE, UINT32>>{{bus, EFI_OPEN_PROTOCOL_BY_DRIVER},
                                                        {children[0], EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
                                                        {children[2], EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
                                                        {children[3], EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER}}));
  EXPECT_EQ(bs->CloseProtocol(bus, &kProtoA, driver, children[1]), EFI_NOT_FOUND);

  // With its BY_DRIVER open closed, another driver may take the bus.
  EFI_HANDLE other = NewHandle(kProtoB, &ifaceA);
  // Closing a child's open does not release the bus: driver still holds it BY_DRIVER.
  EXPECT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, other, bus, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // Naming the bus as controller removes only the BY_DRIVER record. The three remaining child
  // opens by driver do not stop the other driver from opening the bus.
  ASSERT_EQ(bs->CloseProtocol(bus, &kProtoA, driver, bus), EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(bus, &kProtoA, &iface, other, bus, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
}

// ------------------------------------------------------------ searches

TEST_F(ProtocolDbTest, LocateHandleSizesTheBufferAndLocateHandleBufferAllocatesIt) {
  EFI_HANDLE h1 = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE h2 = NewHandle(kProtoA, &ifaceB);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE buffer[4] = {};
  // Two handles match but the size allows one. The call writes back the size for two, and the next
  // call reuses that value unchanged.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
  size = 0;
  // No match is reported ahead of the missing buffer, so a caller can tell an empty result from
  // one that needs room.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoB, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // A nonzero size claims there is a buffer, so a null pointer with it is a bad argument; with
  // size 0 the same pointer would be a size query.
  size = 8;
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);

  UINTN n = 0;
  EFI_HANDLE *all = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &n, &all), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(all[1], h2);
  EXPECT_EQ(p.Memory().PoolType(all), EfiBootServicesData);
  bs->FreePool(all);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoB, nullptr, &n, &all), EFI_NOT_FOUND);
  // n was 2 and all still held the freed buffer, so the failing call must have cleared both; a
  // caller that frees or walks them afterwards would otherwise use stale values.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(all, nullptr);
}

// A handle can carry several protocols but just one instance of each, and changing an interface
// keeps the handle's identity.
TEST_F(ProtocolDbTest, ProtocolsPerHandleAndReinstallKeepTheHandle) {
  EFI_HANDLE h = NewHandle(kProtoA, &ifaceA);
  // h is not null this time, so the protocol is added to the existing handle instead of creating
  // one.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kProtoB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kProtoB, EFI_NATIVE_INTERFACE, &ifaceC), EFI_INVALID_PARAMETER);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(*guids[0], kProtoA);
  EXPECT_EQ(*guids[1], kProtoB);
  // Only the array is freed; the GUIDs its elements point to are not the caller's.
  bs->FreePool(guids);

  // The old interface must be the one installed now. That is &ifaceB, so naming &ifaceC changes
  // nothing and the next call still finds &ifaceB.
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, &kProtoB, &ifaceC, &ifaceA), EFI_NOT_FOUND);
  ASSERT_EQ(bs->ReinstallProtocolInterface(h, &kProtoB, &ifaceB, &ifaceC), EFI_SUCCESS);
  void *iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(h, &kProtoB, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &ifaceC);
  EXPECT_EQ(bs->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
  // iface held &ifaceC from the call before, so the failed lookup must have cleared it.
  EXPECT_EQ(iface, nullptr);
}

// ------------------------------------------------------------ as interfaces come and go
// The searches answer from what is installed now: a handle found by its old
// path or protocol after the change, or a removed handle still named, is
// the fault these catch.

TEST_F(ProtocolDbTest, SearchesFollowUninstallAndReinstall) {
  EFI_HANDLE h1 = NewHandle(kProtoA, &ifaceA);
  EFI_HANDLE h2 = NewHandle(kProtoA, &ifaceB);
  EFI_HANDLE h3 = NewHandle(kProtoB, &ifaceC);
  void *iface = nullptr;

  // Taken off the oldest handle and put back: the search order is still the
  // handles' own, the longest-standing instance is now h2's.
  ASSERT_EQ(bs->UninstallProtocolInterface(h1, &kProtoA, &ifaceA), EFI_SUCCESS);
  // kProtoA was the only protocol on h1, so the handle went with it.
  EXPECT_FALSE(p.Protocols().IsHandle(h1));
  EXPECT_EQ(p.Protocols().HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{h2}));
  EFI_HANDLE h4 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h4, &kProtoA, EFI_NATIVE_INTERFACE, &ifaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h3, &kProtoA, EFI_NATIVE_INTERFACE, &ifaceC), EFI_SUCCESS);
  // h3 received kProtoA after h4 did, yet is listed before it, because h3 is the older handle. By
  // installation the instances run h2, h4, h3.
  EXPECT_EQ(p.Protocols().HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{h2, h3, h4}));
  auto all = p.Protocols().AllHandles();
  // The platform may have handles of its own, so only the last three are compared; the size check
  // keeps end() - 3 within the vector.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<EFI_HANDLE>(all.end() - 3, all.end()), (std::vector<EFI_HANDLE>{h2, h3, h4}));

  // A reinstalled instance is the newest: LocateProtocol moves on to the
  // next-oldest, the architectural view takes the reinstalled one.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h2, &kProtoA, &ifaceB, &ifaceC), EFI_SUCCESS);
  // Reinstalling moved h2's instance to the back, so the order is now h4, h3, h2.
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &ifaceA) << "h4's instance is now the longest-standing";
  EXPECT_EQ(p.Protocols().NewestInstance(kProtoA), &ifaceC);
  // The uninstall has to name the interface put in by the reinstall, not the original &ifaceB.
  ASSERT_EQ(bs->UninstallProtocolInterface(h2, &kProtoA, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(p.Protocols().NewestInstance(kProtoA), &ifaceC) << "h3's, installed after h4's";
  EXPECT_EQ(p.Protocols().HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{h3, h4}));
}

// Checks that path searches keep up with every way a path can change: uninstall, reinstall, loss
// of the whole handle, and a direct write to its bytes.
TEST_F(ProtocolDbTest, DevicePathSearchesFollowTheInstalledPaths) {
  auto slot = dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0)});
  auto other = dp::Path({dp::PciRoot(0), dp::Pci(0x1D, 0)});
  auto *query = p.KeepPath(dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0), dp::Pci(0, 0)}));
  // Always starts again from the full query through a local pointer, since a successful search
  // moves it. The result is the handle, or null when nothing matches.
  auto locate = [&](const EFI_GUID &protocol) {
    EFI_DEVICE_PATH_PROTOCOL *rest = query;
    EFI_HANDLE found = nullptr;
    return bs->LocateDevicePath(&protocol, &rest, &found) == EFI_SUCCESS ? found : nullptr;
  };
  // One path on two handles (single installs do not refuse it): the older
  // one answers until it is gone.
  auto single = [&](const dp::Bytes &path, void *iface) {
    EFI_HANDLE h = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, p.KeepPath(path));
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  };
  EFI_HANDLE older = single(slot, &ifaceA);
  EFI_HANDLE newer = single(slot, &ifaceB);
  EXPECT_EQ(locate(kProtoA), older);
  // Uninstalling needs the exact interface pointer, so it is read back from the database.
  auto *olderPath = p.Protocols().Find(older, EFI_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_EQ(bs->UninstallProtocolInterface(older, &EFI_DEVICE_PATH_PROTOCOL_GUID, olderPath), EFI_SUCCESS);
  // The older handle still carries kProtoA; without a path it can no longer match.
  EXPECT_EQ(locate(kProtoA), newer);

  // A reinstalled path is found by the new one only.
  auto *newerPath = p.Protocols().Find(newer, EFI_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_EQ(bs->ReinstallProtocolInterface(newer, &EFI_DEVICE_PATH_PROTOCOL_GUID, newerPath, p.KeepPath(other)),
            EFI_SUCCESS);
  // The query runs under Pci(0x1C,0) and the handle now sits at Pci(0x1D,0), so its path is no
  // longer a prefix.
  EXPECT_EQ(locate(kProtoA), nullptr);
  EFI_HANDLE dup = nullptr;
  // The duplicate check has to see the path put in by the reinstall, not only paths from first
  // installs.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&dup, &EFI_DEVICE_PATH_PROTOCOL_GUID, p.KeepPath(other), nullptr),
            EFI_ALREADY_STARTED);

  // A handle whose last protocol goes is gone from the path searches too.
  EFI_HANDLE gone = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, p.KeepPath(slot));
  EXPECT_EQ(locate(EFI_DEVICE_PATH_PROTOCOL_GUID), gone);
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                           p.Protocols().Find(gone, EFI_DEVICE_PATH_PROTOCOL_GUID)),
            EFI_SUCCESS);
  EXPECT_EQ(locate(EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);

  // A path a driver rewrites in place no longer answers for its old bytes.
  EFI_HANDLE rewritten = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, p.KeepPath(slot));
  ASSERT_EQ(bs->InstallProtocolInterface(&rewritten, &kProtoB, EFI_NATIVE_INTERFACE, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(locate(kProtoB), rewritten);
  auto *bytes = static_cast<uint8_t *>(p.Protocols().Find(rewritten, EFI_DEVICE_PATH_PROTOCOL_GUID));
  // The PciRoot node takes 12 bytes. In the Pci node after it, the 4-byte header and the function
  // byte come before the device byte, giving offset 5. The write turns 0x1C into 0x1E without
  // calling any service, so the search must go by the current bytes.
  bytes[12 + 5] = 0x1E;  // the device number of its Pci node
  EXPECT_EQ(locate(kProtoB), nullptr);
}

// Closing an event must end each registration made with it, whatever the protocol, and leave
// another event's registration for the same protocol working.
TEST_F(ProtocolDbTest, ClosedEventsLoseTheirRegistrations) {
  int signalled = 0;
  EFI_EVENT kept = nullptr, closed = nullptr;
  auto count = [](EFI_EVENT, void *c) EFIAPI { ++*static_cast<int *>(c); };
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &signalled, &kept), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &signalled, &closed), EFI_SUCCESS);
  void *keptKey = nullptr, *closedKey = nullptr, *otherKey = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, kept, &keptKey), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, closed, &closedKey), EFI_SUCCESS);
  // A second registration on the same event, for another protocol, so that dropping only the first
  // one would be noticed.
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoB, closed, &otherKey), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(closed), EFI_SUCCESS);
  EFI_HANDLE h = NewHandle(kProtoA, &ifaceA);
  NewHandle(kProtoB, &ifaceB);
  // Both events share one counter. The kProtoA install signals kept once, and the kProtoB install
  // has no listener left, giving 1.
  EXPECT_EQ(signalled, 1) << "only the event still open is signalled";
  UINTN size = sizeof h;
  // A key whose event was closed is treated like an unknown key, not like an exhausted one, which
  // would answer EFI_NOT_FOUND.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, closedKey, &size, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, otherKey, &size, &h), EFI_INVALID_PARAMETER);
  // The counting callback did not drain the registration, so the new kProtoA handle is still
  // waiting under this key.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, keptKey, &size, &h), EFI_SUCCESS);
}

}  // namespace
