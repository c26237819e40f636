// The handle and protocol database: installation, opening with the UEFI
// attribute rules, notifications and the handle searches.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/core/guid_order.h"
#include "uefi/uefi.h"

namespace sim {

class Platform;

struct OpenRecord {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 openCount;
};

// The opens of one interface in the order they were made, indexed by who
// opened it for what: a bus driver opens its parent once per child, so an
// interface may hold thousands.
class OpenList {
 public:
  using Records = std::list<OpenRecord>;
  OpenList() = default;
  OpenList(const OpenList &) = delete;  // the index points into its own records
  OpenList &operator=(const OpenList &) = delete;
  Records::const_iterator begin() const { return records_.begin(); }
  Records::const_iterator end() const { return records_.end(); }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  size_t DriverOpens() const { return driverOpens_; }
  size_t ExclusiveOpens() const { return exclusiveOpens_; }

  // The record of this agent, controller and attributes, or nullptr.
  OpenRecord *Find(EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
  void Add(const OpenRecord &record);
  // Removes every record of this agent and controller; how many went.
  size_t EraseFor(EFI_HANDLE agent, EFI_HANDLE controller);
  template <typename Predicate>
  void EraseIf(Predicate predicate) {
    for (auto it = records_.begin(); it != records_.end();)
      it = predicate(std::as_const(*it)) ? Erase(it) : std::next(it);
  }

 private:
  using Key = std::tuple<uintptr_t, uintptr_t, UINT32>;
  static Key KeyOf(EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
    return {reinterpret_cast<uintptr_t>(agent), reinterpret_cast<uintptr_t>(controller), attributes};
  }
  Records::iterator Erase(Records::iterator it);
  void Count(const OpenRecord &record, int by);

  Records records_;
  std::map<Key, Records::iterator> index_;
  size_t driverOpens_ = 0;
  size_t exclusiveOpens_ = 0;
};

struct ProtocolInterface {
  EFI_GUID guid;
  void *interface;
  uint64_t installSerial;  // when this instance was installed
  OpenList opens;
  std::string pathKey;  // a device path: the key the database indexes it under
};

struct Handle {
  uint64_t serial;  // creation order
  std::vector<std::unique_ptr<ProtocolInterface>> protocols;
};

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(Platform &platform) : platform_(platform) {}

  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type, void *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface);
  // Pairs of (GUID, interface); all-or-nothing.
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);

  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count);

  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);

  // Host-side queries (no tracing, no opens recorded).
  bool IsHandle(EFI_HANDLE handle) const;
  void *Find(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  // The most recently installed instance still in place (the DXE core follows
  // the newest architectural protocol instance).
  void *NewestInstance(const EFI_GUID &protocol) const;
  const ProtocolInterface *FindInterface(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Drivers holding BY_DRIVER opens on a handle, and the children they opened
  // the handle for (BY_CHILD_CONTROLLER), for ConnectController's bookkeeping.
  std::vector<EFI_HANDLE> DriversManaging(EFI_HANDLE controller) const;
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller, EFI_HANDLE driver) const;
  void ForgetEvent(EFI_EVENT event);
  // Closes every open an agent holds (an image being unloaded).
  void CloseAllOpensBy(EFI_HANDLE agent);

 private:
  struct Registration {
    EFI_GUID protocol;
    EFI_EVENT event;
    uint64_t position;  // install serial of the last handle returned
  };
  Handle *Get(EFI_HANDLE handle) const;
  ProtocolInterface *GetInterface(Handle *h, const EFI_GUID &protocol) const;
  EFI_STATUS InstallOne(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface, bool notify);
  EFI_STATUS UninstallOne(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  void NotifyInstalled(const EFI_GUID &protocol);
  Handle *NextForRegistration(Registration &reg, bool advance);
  // Disconnects the drivers holding BY_DRIVER opens of one interface; false
  // when some still hold it.
  bool ReleaseDriverOpens(EFI_HANDLE handle, ProtocolInterface &pi);
  const EFI_GUID *Intern(const EFI_GUID &guid);
  Handle *HandleWithDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) const;

  // Handles by their creation serial: the order of every handle search.
  using HandlesBySerial = std::map<uint64_t, Handle *>;

  // Keeps the indexes below in step with one interface coming or going.
  void Index(Handle *h, ProtocolInterface &pi);
  void Unindex(Handle *h, const ProtocolInterface &pi);
  static std::string DevicePathKey(const void *interface);
  bool PathStillMatches(Handle *h, const std::string &key) const;

  Platform &platform_;
  uint64_t handleSerial_ = 0;
  uint64_t installSerial_ = 0;
  std::map<Handle *, std::unique_ptr<Handle>> handles_;
  HandlesBySerial handlesBySerial_;
  // The handles carrying each protocol.
  std::map<EFI_GUID, HandlesBySerial, GuidLess> handlesByProtocol_;
  // The installations of each protocol still in place, by install serial:
  // the longest-standing answers LocateProtocol, the newest is the
  // architectural instance, a notify registration resumes after its own.
  std::map<EFI_GUID, std::map<uint64_t, Handle *>, GuidLess> installations_;
  // Handles by the bytes of their device path's first instance, for the
  // device path searches.
  std::map<std::string, HandlesBySerial> handlesByDevicePath_;
  std::map<Registration *, std::unique_ptr<Registration>> registrations_;
  std::map<EFI_GUID, std::set<Registration *>, GuidLess> registrationsByProtocol_;
  std::map<EFI_EVENT, std::vector<Registration *>> registrationsByEvent_;
  std::deque<EFI_GUID> guidPool_;
  std::map<EFI_GUID, const EFI_GUID *, GuidLess> interned_;
};

}  // namespace sim
