/*
 * Keeps the handles, the protocol interfaces on them and the records of who has opened each one,
 * and answers the UEFI protocol services from these. Lookups go through indexes by GUID,
 * installation serial and device path, which Index and Unindex must keep in step with the handles'
 * own lists. Installing signals the events registered for the protocol; uninstalling first asks
 * the managing drivers to disconnect. Since driver calls and notifications can change the
 * database, code that makes them looks its handle and interface up again afterwards.
 */
#include "sim/core/protocol_db.h"

#include <algorithm>
#include <cstring>

#include "sim/core/device_path_util.h"
#include "sim/platform.h"

namespace sim {

OpenRecord *OpenList::Find(EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  auto it = index_.find(KeyOf(agent, controller, attributes));
  return it == index_.end() ? nullptr : &*it->second;
}

// Keeps two running totals so that OpenProtocol can skip its conflict scan. An open that is both
// by driver and exclusive counts in each.
void OpenList::Count(const OpenRecord &record, int by) {
  if (record.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) driverOpens_ += by;
  if (record.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) exclusiveOpens_ += by;
}

// The caller must have checked with Find that no record has this agent, controller and attributes.
// The index holds one entry per key, so a second record would not be found through it.
void OpenList::Add(const OpenRecord &record) {
  auto it = records_.insert(records_.end(), record);
  index_.emplace(KeyOf(record.agent, record.controller, record.attributes), it);
  Count(record, 1);
}

OpenList::Records::iterator OpenList::Erase(Records::iterator it) {
  // Totals and index are updated while the record still exists, because both read its fields.
  Count(*it, -1);
  index_.erase(KeyOf(it->agent, it->controller, it->attributes));
  return records_.erase(it);
}

size_t OpenList::EraseFor(EFI_HANDLE agent, EFI_HANDLE controller) {
  // The keys of one agent and controller are next to each other, by attributes.
  const Key first = KeyOf(agent, controller, 0);
  size_t erased = 0;
  auto it = index_.lower_bound(first);
  while (it != index_.end() && std::get<0>(it->first) == std::get<0>(first) &&
         std::get<1>(it->first) == std::get<1>(first)) {
    // Steps past the index entry before Erase removes it, as the iterator would otherwise be
    // invalid.
    Records::iterator record = (it++)->second;
    Erase(record);
    ++erased;
  }
  return erased;
}

Handle *ProtocolDatabase::Get(EFI_HANDLE handle) const {
  // The handle is compared as an address and not dereferenced, so an arbitrary or stale value from
  // firmware is simply not found.
  auto it = handles_.find(static_cast<Handle *>(handle));
  return it == handles_.end() ? nullptr : it->second.get();
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const { return handle && Get(handle) != nullptr; }

ProtocolInterface *ProtocolDatabase::GetInterface(Handle *h, const EFI_GUID &protocol) const {
  // Accepting null lets callers pass the result of Get straight in, so an unknown handle and a
  // missing protocol give the same answer.
  if (!h) return nullptr;
  for (auto &pi : h->protocols)
    if (pi->guid == protocol) return pi.get();
  return nullptr;
}

const ProtocolInterface *ProtocolDatabase::FindInterface(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  return GetInterface(Get(handle), protocol);
}

void *ProtocolDatabase::Find(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  auto *pi = FindInterface(handle, protocol);
  // Null may mean that the protocol is absent or that it was installed with a null interface;
  // FindInterface tells the two apart.
  return pi ? pi->interface : nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> out;
  out.reserve(handlesBySerial_.size());
  for (auto &[serial, h] : handlesBySerial_) out.push_back(h);
  return out;
}

void *ProtocolDatabase::NewestInstance(const EFI_GUID &protocol) const {
  auto it = installations_.find(protocol);
  if (it == installations_.end() || it->second.empty()) return nullptr;
  // The highest installation serial is the latest one. The result of GetInterface is used
  // unchecked, relying on the index naming only handles that carry the protocol.
  return GetInterface(it->second.rbegin()->second, protocol)->interface;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> out;
  auto it = handlesByProtocol_.find(protocol);
  if (it == handlesByProtocol_.end()) return out;
  out.reserve(it->second.size());
  for (auto &[serial, h] : it->second) out.push_back(h);
  return out;
}

// Gives one lasting address per GUID value. ProtocolsPerHandle hands these out, so they must stay
// valid after the protocol is uninstalled; pool entries are therefore not removed.
const EFI_GUID *ProtocolDatabase::Intern(const EFI_GUID &guid) {
  auto [it, fresh] = interned_.try_emplace(guid, nullptr);
  if (fresh) it->second = &guidPool_.emplace_back(guid);
  return it->second;
}

// The first instance of a well-formed path, as a key; empty for one the
// searches would pass over (none, or malformed). A path of only an end node
// has an empty first instance too, so such a key is marked apart.
std::string ProtocolDatabase::DevicePathKey(const void *interface) {
  auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(interface);
  if (!path || !dp::Size(path)) return {};
  return std::string(1, '/') + std::string(reinterpret_cast<const char *>(path), dp::FirstInstanceSize(path));
}

void ProtocolDatabase::Index(Handle *h, ProtocolInterface &pi) {
  handlesByProtocol_[pi.guid][h->serial] = h;
  installations_[pi.guid][pi.installSerial] = h;
  if (pi.guid == EFI_DEVICE_PATH_PROTOCOL_GUID) {
    // The key is stored with the interface so that Unindex can find the entry later, even if the
    // path has been rewritten since.
    pi.pathKey = DevicePathKey(pi.interface);
    if (!pi.pathKey.empty()) handlesByDevicePath_[pi.pathKey][h->serial] = h;
  }
}

// Works from the serial and path key recorded at installation, so it must run before either is
// changed. Groups left empty are erased, so a GUID with no installations has no entry.
void ProtocolDatabase::Unindex(Handle *h, const ProtocolInterface &pi) {
  auto erase = [](auto &index, const auto &key, uint64_t serial) {
    auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(serial);
    if (it->second.empty()) index.erase(it);
  };
  erase(handlesByProtocol_, pi.guid, h->serial);
  erase(installations_, pi.guid, pi.installSerial);
  if (!pi.pathKey.empty()) erase(handlesByDevicePath_, pi.pathKey, h->serial);
}

// A driver may rewrite an installed path in place; the index then no longer
// names that handle's path, so the search checks what the handle holds now.
bool ProtocolDatabase::PathStillMatches(Handle *h, const std::string &key) const {
  auto *pi = GetInterface(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
  return pi && DevicePathKey(pi->interface) == key;
}

Handle *ProtocolDatabase::HandleWithDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) const {
  // A missing or malformed path gives an empty key, which Index does not store, so such a search
  // ends here.
  auto it = handlesByDevicePath_.find(DevicePathKey(path));
  if (it == handlesByDevicePath_.end()) return nullptr;
  // Paths that share their first instance may still differ in the others.
  for (auto &[serial, h] : it->second) {
    auto *pi = GetInterface(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (pi && pi->interface && dp::Equal(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pi->interface), path)) return h;
  }
  return nullptr;
}

void ProtocolDatabase::NotifyInstalled(const EFI_GUID &protocol) {
  auto it = registrationsByProtocol_.find(protocol);
  if (it == registrationsByProtocol_.end()) return;
  // The events are copied first, because a notification may register or forget events and so alter
  // the set being walked.
  std::vector<EFI_EVENT> events;
  for (Registration *r : it->second) events.push_back(r->event);
  for (EFI_EVENT e : events) platform_.Events().SignalEvent(e);
}

// A null *handle asks for a new handle, which is stored back. On an existing one the protocol must
// not be present yet, as a handle holds at most one interface per GUID.
EFI_STATUS ProtocolDatabase::InstallOne(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface, bool notify) {
  Handle *h = nullptr;
  if (*handle) {
    h = Get(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    if (GetInterface(h, protocol)) return EFI_INVALID_PARAMETER;
  } else {
    auto fresh = std::make_unique<Handle>();
    fresh->serial = ++handleSerial_;
    h = fresh.get();
    // h was taken beforehand because fresh gives up ownership here. The handle's own address
    // serves as its key and as the value firmware sees.
    handles_.emplace(h, std::move(fresh));
    handlesBySerial_.emplace(h->serial, h);
    *handle = h;
  }
  auto pi = std::make_unique<ProtocolInterface>();
  pi->guid = protocol;
  pi->interface = interface;
  // Incrementing first makes each serial greater than 0, the position at which a new registration
  // starts.
  pi->installSerial = ++installSerial_;
  Index(h, *pi);
  h->protocols.push_back(std::move(pi));
  Intern(protocol);
  // Comes last, so a notified driver can already locate the new interface.
  if (notify) NotifyInstalled(protocol);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                     void *interface) {
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Notifications run after the database is consistent, as the core raises
  // to TPL_NOTIFY around the change.
  EFI_TPL old = platform_.Events().RaiseTpl(TPL_NOTIFY);
  EFI_STATUS s = InstallOne(handle, *protocol, interface, true);
  platform_.Events().RestoreTpl(old);
  return s;
}

bool ProtocolDatabase::ReleaseDriverOpens(EFI_HANDLE handle, ProtocolInterface &pi) {
  // Agents are gathered first, since disconnecting a driver closes its opens and changes the list
  // being read.
  std::vector<EFI_HANDLE> agents;
  for (auto &o : pi.opens)
    if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) agents.push_back(o.agent);
  for (EFI_HANDLE agent : agents) platform_.Drivers().DisconnectController(handle, agent, nullptr);
  // True when no driver open is left. Other kinds of open do not count here; UninstallOne checks
  // those itself.
  return pi.opens.DriverOpens() == 0;
}

EFI_STATUS ProtocolDatabase::UninstallOne(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  Handle *h = Get(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  ProtocolInterface *pi = GetInterface(h, protocol);
  if (!pi || pi->interface != interface) return EFI_NOT_FOUND;
  // Drivers managing the interface are asked to let go first.
  ReleaseDriverOpens(handle, *pi);
  // Disconnecting runs driver code that may have removed the interface or the whole handle, so the
  // earlier pointers cannot be used again.
  h = Get(handle);
  pi = h ? GetInterface(h, protocol) : nullptr;
  if (!pi || pi->interface != interface) return EFI_NOT_FOUND;
  // These opens carry no duty to close and do not hold an interface in place. What remains
  // afterwards is by driver, by child controller or exclusive, and blocks the removal.
  pi->opens.EraseIf([](const OpenRecord &o) {
    return o.attributes &
           (EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL | EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  });
  if (!pi->opens.empty()) {
    // Someone still holds it: put the drivers back and refuse.
    platform_.Drivers().ConnectController(handle, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }
  // The indexes are cleared while pi is alive, since the next statement destroys it.
  Unindex(h, *pi);
  std::erase_if(h->protocols, [pi](const std::unique_ptr<ProtocolInterface> &p) { return p.get() == pi; });
  // A handle exists only while it carries a protocol; taking the last one frees it and makes its
  // value invalid.
  if (h->protocols.empty()) {
    handlesBySerial_.erase(h->serial);
    handles_.erase(h);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  if (!protocol || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  return UninstallOne(handle, *protocol, interface);
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                       void *newInterface) {
  if (!protocol || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  Handle *h = Get(handle);
  ProtocolInterface *pi = GetInterface(h, *protocol);
  if (!pi || pi->interface != oldInterface) return EFI_NOT_FOUND;
  EFI_TPL old = platform_.Events().RaiseTpl(TPL_NOTIFY);
  // A driver that will not let go stops the replacement. Those that did disconnect are connected
  // again before the refusal.
  if (!ReleaseDriverOpens(handle, *pi)) {
    platform_.Drivers().ConnectController(handle, nullptr, nullptr, TRUE);
    platform_.Events().RestoreTpl(old);
    return EFI_ACCESS_DENIED;
  }
  pi = GetInterface(Get(handle), *protocol);
  if (!pi) {
    platform_.Events().RestoreTpl(old);
    return EFI_NOT_FOUND;
  }
  // The old entries must go before interface and serial change, as they are found by the old
  // values.
  Unindex(Get(handle), *pi);
  pi->interface = newInterface;
  // A new serial makes this count as a fresh installation. If A has serial 4 and B 7, reinstalling
  // A gives it 8: LocateProtocol then answers with B, and a registration at position 7 gets A
  // again.
  pi->installSerial = ++installSerial_;
  Index(Get(handle), *pi);
  NotifyInstalled(*protocol);
  platform_.Events().RestoreTpl(old);
  // Drivers are reconnected after the TPL is restored, so they start at the caller's level and
  // find the new interface.
  platform_.Drivers().ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallMultiple(EFI_HANDLE *handle,
                                             const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (!handle) return EFI_INVALID_PARAMETER;
  // All pairs are checked before the first installation, so a refusal here needs no rollback.
  for (auto &[guid, iface] : pairs) {
    // A second handle with the same device path would make the path ambiguous.
    if (*guid == EFI_DEVICE_PATH_PROTOCOL_GUID && iface &&
        HandleWithDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(iface)))
      return EFI_ALREADY_STARTED;
  }
  EFI_TPL old = platform_.Events().RaiseTpl(TPL_NOTIFY);
  EFI_HANDLE original = *handle;
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    s = InstallOne(handle, *pairs[done].first, pairs[done].second, true);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // done is the number of pairs installed, and they are removed newest first: a failure at the
    // third pair removes index 1, then 0. A handle created for the call disappears with its last
    // protocol, hence the restored *handle.
    for (size_t i = done; i-- > 0;) UninstallOne(*handle, *pairs[i].first, pairs[i].second);
    *handle = original;
  }
  platform_.Events().RestoreTpl(old);
  return s;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE handle,
                                               const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  EFI_TPL old = platform_.Events().RaiseTpl(TPL_NOTIFY);
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    s = UninstallOne(handle, *pairs[done].first, pairs[done].second);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // Put back what was removed; the handle may have gone with the last one.
    EFI_HANDLE h = IsHandle(handle) ? handle : nullptr;
    // Reinstalled pairs get new serials and signal their events again, so to listeners they look
    // like new installations. Whatever stopped the removal, the caller gets EFI_INVALID_PARAMETER.
    for (size_t i = 0; i < done; ++i) InstallOne(&h, *pairs[i].first, pairs[i].second, true);
    s = EFI_INVALID_PARAMETER;
  }
  platform_.Events().RestoreTpl(old);
  return s;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  // Opens in the name of the core image with no controller; closing such an open takes the same
  // agent and a null controller.
  return OpenProtocol(handle, protocol, interface, platform_.CoreImageHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                          EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (!protocol) return EFI_INVALID_PARAMETER;
  // A test open may pass a null interface pointer. For the other kinds the output is cleared
  // early, so most failures leave null behind.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!interface) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // Compares the whole value, so the flags cannot be mixed freely: by driver with exclusive is the
  // one combination accepted. Each kind also states which of agent and controller must be real
  // handles.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must differ from the handle it opens, or the handle would become its
      // own child.
      if (!IsHandle(agent) || !IsHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface *pi = GetInterface(Get(handle), *protocol);
  if (!pi) return EFI_UNSUPPORTED;

  const bool byDriver = attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool exclusive = attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  // Without driver or exclusive opens there is nothing to be refused by.
  if ((byDriver || exclusive) && (pi->opens.DriverOpens() || pi->opens.ExclusiveOpens())) {
    for (auto &o : pi->opens) {
      bool oByDriver = o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
      bool oExclusive = o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
      // The same driver asking again gets the interface together with EFI_ALREADY_STARTED, and no
      // second record is made.
      if (oByDriver && o.agent == agent && o.attributes == attributes) {
        if (interface) *interface = pi->interface;
        return EFI_ALREADY_STARTED;
      }
      // An exclusive open shuts out other agents. Its own holder is told that it has already
      // started.
      if (oExclusive) {
        if (o.agent == agent && interface) *interface = pi->interface;
        return o.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
      }
    }
    if (pi->opens.DriverOpens()) {
      // By now only non-exclusive driver opens remain. A second driver is refused, while an
      // exclusive request may push the first one out.
      if (!exclusive) return EFI_ACCESS_DENIED;
      // An exclusive open asks the current drivers to stop.
      if (!ReleaseDriverOpens(handle, *pi)) return EFI_ACCESS_DENIED;
      // The interface may have gone while its drivers were being disconnected.
      pi = GetInterface(Get(handle), *protocol);
      if (!pi) return EFI_UNSUPPORTED;
    }
  }
  // A test leaves no record, so it needs no close.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  *interface = pi->interface;
  // Repeated opens share one record: three equal calls leave a single entry with openCount 3.
  if (OpenRecord *same = pi->opens.Find(agent, controller, attributes)) {
    ++same->openCount;
    return EFI_SUCCESS;
  }
  pi->opens.Add({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                           EFI_HANDLE controller) {
  if (!protocol || !IsHandle(handle) || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  ProtocolInterface *pi = GetInterface(Get(handle), *protocol);
  if (!pi) return EFI_NOT_FOUND;
  // Drops every record of this agent and controller, whatever its attributes or openCount, so one
  // close undoes repeated opens. No match gives EFI_NOT_FOUND.
  return pi->opens.EraseFor(agent, controller) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  if (!protocol || !entries || !count) return EFI_INVALID_PARAMETER;
  ProtocolInterface *pi = GetInterface(Get(handle), *protocol);
  if (!pi) return EFI_NOT_FOUND;
  size_t n = pi->opens.size();
  void *buffer = nullptr;
  // Room for at least one entry is requested, so an interface without opens still yields a buffer,
  // with a count of 0. The caller has to free it.
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData,
                                                (n ? n : 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  size_t i = 0;
  for (const OpenRecord &o : pi->opens) out[i++] = {o.agent, o.controller, o.attributes, o.openCount};
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  if (!IsHandle(handle) || !buffer || !count) return EFI_INVALID_PARAMETER;
  Handle *h = Get(handle);
  void *mem = nullptr;
  size_t n = h->protocols.size();
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, (n ? n : 1) * sizeof(EFI_GUID *), &mem)))
    return EFI_OUT_OF_RESOURCES;
  auto **out = static_cast<EFI_GUID **>(mem);
  // Only the array is pool memory for the caller to free; the GUIDs it points to belong to the
  // database.
  for (size_t i = 0; i < n; ++i) out[i] = const_cast<EFI_GUID *>(Intern(h->protocols[i]->guid));
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (!protocol || !registration || !platform_.Events().IsEvent(event)) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>();
  r->protocol = *protocol;
  r->event = event;
  // Position 0: a search by this key first returns the handles that already
  // carry the protocol, then each later installation.
  r->position = 0;
  Registration *raw = r.get();
  // The registration's address becomes the search key given to the caller. Searches look it up in
  // registrations_ before using it, so an unknown key is rejected without being dereferenced.
  registrations_.emplace(raw, std::move(r));
  registrationsByProtocol_[*protocol].insert(raw);
  registrationsByEvent_[event].push_back(raw);
  *registration = raw;
  return EFI_SUCCESS;
}

// Removes an event's registrations from all three indexes, after which their search keys are no
// longer accepted.
void ProtocolDatabase::ForgetEvent(EFI_EVENT event) {
  auto it = registrationsByEvent_.find(event);
  if (it == registrationsByEvent_.end()) return;
  for (Registration *r : it->second) {
    auto byProtocol = registrationsByProtocol_.find(r->protocol);
    byProtocol->second.erase(r);
    if (byProtocol->second.empty()) registrationsByProtocol_.erase(byProtocol);
    // This frees the registration, so it follows the lookups that still need its protocol.
    registrations_.erase(r);
  }
  registrationsByEvent_.erase(it);
}

// Finds the first installation newer than the registration's position. With serials 3 and 5,
// position 0 gives 3, position 3 gives 5 and position 5 gives null. Without advance it only looks,
// and the same handle is found next time.
Handle *ProtocolDatabase::NextForRegistration(Registration &reg, bool advance) {
  auto installed = installations_.find(reg.protocol);
  if (installed == installations_.end()) return nullptr;
  auto next = installed->second.upper_bound(reg.position);
  if (next == installed->second.end()) return nullptr;
  if (advance) reg.position = next->first;
  return next->second;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey,
                                          UINTN *bufferSize, EFI_HANDLE *buffer) {
  // A size of 0 with a null buffer is allowed and serves as a size query.
  if (!bufferSize || (*bufferSize && !buffer)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *reg = nullptr;
  switch (type) {
    case ::AllHandles:
      found = AllHandles();
      break;
    case ByProtocol:
      if (!protocol) return EFI_INVALID_PARAMETER;
      found = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      auto it = registrations_.find(static_cast<Registration *>(searchKey));
      if (it == registrations_.end()) return EFI_INVALID_PARAMETER;
      reg = it->second.get();
      // A registration search yields at most one handle per call, and it only peeks here because
      // the buffer may turn out too small.
      if (Handle *h = NextForRegistration(*reg, false)) found.push_back(h);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // In bytes, not handles: with 8-byte handles three results need 24.
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < need) {
    *bufferSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The position moves once the buffer is known to fit, so a size query does not use up an
  // installation.
  if (reg) NextForRegistration(*reg, true);
  std::memcpy(buffer, found.data(), need);
  *bufferSize = need;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *searchKey,
                                                UINTN *count, EFI_HANDLE **buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  // The first call only asks for the size. Finding anything with size 0 gives
  // EFI_BUFFER_TOO_SMALL, so every other status means there is nothing to return.
  EFI_STATUS s = LocateHandle(type, protocol, searchKey, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
  void *mem = nullptr;
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, size, &mem))) return EFI_OUT_OF_RESOURCES;
  s = LocateHandle(type, protocol, searchKey, &size, static_cast<EFI_HANDLE *>(mem));
  if (EFI_ERROR(s)) {
    // The buffer passes to the caller only on success, so a failed second search must free it
    // here.
    platform_.Memory().FreePool(mem);
    return s;
  }
  *buffer = static_cast<EFI_HANDLE *>(mem);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration) {
    auto it = registrations_.find(static_cast<Registration *>(registration));
    if (it == registrations_.end()) return EFI_NOT_FOUND;
    // Each call consumes one installation, so repeated calls step through them until
    // EFI_NOT_FOUND.
    Handle *h = NextForRegistration(*it->second, true);
    if (!h) return EFI_NOT_FOUND;
    *interface = GetInterface(h, *protocol)->interface;
    return EFI_SUCCESS;
  }
  // The longest-standing installation answers.
  auto installed = installations_.find(*protocol);
  // Serials ascend, so the first entry is the oldest. NewestInstance reads the same index from the
  // other end.
  if (installed == installations_.end() || installed->second.empty()) return EFI_NOT_FOUND;
  *interface = GetInterface(installed->second.begin()->second, *protocol)->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                              EFI_HANDLE *device) {
  if (!protocol || !devicePath || !*devicePath) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *input = *devicePath;
  if (!dp::Size(input)) return EFI_INVALID_PARAMETER;
  size_t inputSize = dp::FirstInstanceSize(input);
  // Every node boundary of the input is a length a handle's path may match
  // at; the longest match wins, the oldest handle among equals.
  std::vector<size_t> boundaries{0};
  // Collects running offsets: nodes of 12 and 6 bytes give 0, 12 and 18. The loop ends when the
  // first instance is covered, so later instances play no part.
  for (const EFI_DEVICE_PATH_PROTOCOL *n = input; boundaries.back() < inputSize; n = dp::NextNode(n))
    boundaries.push_back(boundaries.back() + dp::NodeLength(n));
  Handle *best = nullptr;
  size_t bestSize = 0;
  std::string key(1, '/');
  key.append(reinterpret_cast<const char *>(input), inputSize);
  // Goes from the longest prefix to the shortest, so the first hit is the best. In the example the
  // keys cover 18, 12 and then 0 bytes after the slash; the last one matches a handle whose path
  // is only an end node.
  for (auto size = boundaries.rbegin(); size != boundaries.rend() && !best; ++size) {
    auto it = handlesByDevicePath_.find(key.substr(0, 1 + *size));
    if (it == handlesByDevicePath_.end()) continue;
    for (auto &[serial, h] : it->second) {
      // The handle must carry the wanted protocol itself, and its path must still be the one it
      // was indexed under.
      if (!GetInterface(h, *protocol) || !PathStillMatches(h, it->first)) continue;
      best = h;
      bestSize = *size;
      break;
    }
  }
  if (!best) return EFI_NOT_FOUND;
  // Checked after the search, so a null device pointer still gives EFI_NOT_FOUND when nothing
  // matches.
  if (!device) return EFI_INVALID_PARAMETER;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(input) + bestSize));
  return EFI_SUCCESS;
}

// Drops the opens in which the given handle is the agent, on all handles. Opens that name it as
// controller stay.
void ProtocolDatabase::CloseAllOpensBy(EFI_HANDLE agent) {
  for (auto &[p, h] : handles_)
    for (auto &pi : h->protocols) pi->opens.EraseIf([agent](const OpenRecord &o) { return o.agent == agent; });
}

std::vector<EFI_HANDLE> ProtocolDatabase::DriversManaging(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> out;
  Handle *h = Get(controller);
  if (!h) return out;
  for (auto &pi : h->protocols)
    for (auto &o : pi->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && std::find(out.begin(), out.end(), o.agent) == out.end())
        out.push_back(o.agent);
  return out;
}

// Children are the controllers named in by-child opens on this handle. A null driver accepts any
// agent, and a child that opened several protocols is returned once.
std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE controller, EFI_HANDLE driver) const {
  std::vector<EFI_HANDLE> out;
  Handle *h = Get(controller);
  if (!h) return out;
  std::set<EFI_HANDLE> seen;  // a bus may have thousands of children
  for (auto &pi : h->protocols)
    for (auto &o : pi->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!driver || o.agent == driver) &&
          seen.insert(o.controller).second)
        out.push_back(o.controller);
  return out;
}

}  // namespace sim
