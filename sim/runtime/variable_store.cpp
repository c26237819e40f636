/*
 * Keeps UEFI variables in one vector, in creation order, and answers the firmware's variable
 * services from it. A firmware write goes through SetVariable, which checks the pointers and name,
 * builds a request record, lets a fault hook answer in place of the store, and otherwise has Apply
 * enforce the rules and change the vector. The answer is then added to the write record and shown
 * to the observer. Host calls such as Preload and Remove change the same vector directly, without
 * those rules or the record. The runtime flag decides which variables the firmware can see and
 * which attributes it may use.
 */
#include "sim/runtime/variable_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim {
namespace {

// SetVariable treats a plain write with neither of these bits as a delete.
constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Includes the two authentication attributes the store does not support, so that CheckAttributes
// can answer them with EFI_UNSUPPORTED instead of treating them as unknown bits.
constexpr UINT32 kKnownBits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                              EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                              EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                              EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                              EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
// Attributes that describe the stored variable (APPEND_WRITE only says how
// this one call writes it).
constexpr UINT32 kStoredBits = kKnownBits & ~EFI_VARIABLE_APPEND_WRITE;

bool IsHwErrRecName(std::u16string_view name) {
  // The length test comes first, so exactly four characters are left for the digit check.
  // HwErrRec00A1 passes, while HwErrRec1 fails with 9 characters.
  if (name.size() != 12 || name.substr(0, 8) != u"HwErrRec") return false;
  for (char16_t c : name.substr(8))
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

// Checks shared by SetVariable and QueryVariableInfo for a non-zero attribute set.
EFI_STATUS CheckAttributes(UINT32 attributes, bool atRuntime) {
  // The order decides the status: a set with both an unknown and an unsupported bit gets
  // EFI_INVALID_PARAMETER.
  if (attributes & ~kKnownBits) return EFI_INVALID_PARAMETER;
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS))
    return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    constexpr UINT32 need = EFI_VARIABLE_NON_VOLATILE | kAccessBits;
    if ((attributes & need) != need) return EFI_INVALID_PARAMETER;
  }
  // A set with no access bits passes even at runtime, because SetVariable uses it to ask for a
  // delete.
  if (atRuntime && (attributes & kAccessBits) != 0) {
    if (!(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Holds a view and a pointer, so entries must refer to data with static lifetime, as the literals
// and GUID constants below do.
struct ProtectedName {
  std::u16string_view name;
  const EFI_GUID *guid;
};

constexpr ProtectedName kAuthenticatedNames[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

constexpr ProtectedName kReadOnlyNames[] = {
    {u"SecureBoot", &EFI_GLOBAL_VARIABLE}, {u"SetupMode", &EFI_GLOBAL_VARIABLE},
    {u"AuditMode", &EFI_GLOBAL_VARIABLE},  {u"DeployedMode", &EFI_GLOBAL_VARIABLE},
    {u"VendorKeys", &EFI_GLOBAL_VARIABLE}, {u"SignatureSupport", &EFI_GLOBAL_VARIABLE},
    {u"PKDefault", &EFI_GLOBAL_VARIABLE},  {u"KEKDefault", &EFI_GLOBAL_VARIABLE},
    {u"dbDefault", &EFI_GLOBAL_VARIABLE},  {u"dbxDefault", &EFI_GLOBAL_VARIABLE},
    {u"dbtDefault", &EFI_GLOBAL_VARIABLE}, {u"dbrDefault", &EFI_GLOBAL_VARIABLE},
};

}  // namespace

// A result equal to max means no terminator was found, and callers test for that. The bound is
// checked before each read, so s[max] is never touched.
size_t Ucs2Length(const CHAR16 *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

uint64_t VariableCost(const StoredVariable &v) {
  // A variable named BootOrder with 4 data bytes costs 60 + 10 * 2 + 4 = 84.
  return kVariableHeaderCost + (v.name.size() + 1) * sizeof(CHAR16) + v.data.size();
}

// The same sum without the fixed header, so BootOrder with 4 data bytes counts as 24 here.
uint64_t VariableSize(const StoredVariable &v) { return (v.name.size() + 1) * sizeof(CHAR16) + v.data.size(); }

VariableStore::VariableStore(VariableStoreLimits limits) : limits_(limits) {}

// Ignores visibility, so firmware paths must apply Visible themselves. The pointer goes into the
// vector and is good only until a variable is added or removed.
StoredVariable *VariableStore::Lookup(std::u16string_view name, const EFI_GUID &guid) {
  for (auto &v : variables_)
    if (v.name == name && v.guid == guid) return &v;
  return nullptr;
}

const StoredVariable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  // The cast only shares the search; Lookup changes nothing, and the result is const again.
  return const_cast<VariableStore *>(this)->Lookup(name, guid);
}

bool VariableStore::Visible(const StoredVariable &v) const {
  return !atRuntime_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// Name and GUID must both match, so a variable called db under another GUID is an ordinary one.
bool VariableStore::IsAuthenticatedName(std::u16string_view name, const EFI_GUID &guid) const {
  for (const auto &p : kAuthenticatedNames)
    if (p.name == name && *p.guid == guid) return true;
  return false;
}

bool VariableStore::IsReadOnlyName(std::u16string_view name, const EFI_GUID &guid) const {
  for (const auto &p : kReadOnlyNames)
    if (p.name == name && *p.guid == guid) return true;
  // Names added by MarkReadOnly extend the built-in list and are matched the same way.
  for (const auto &k : readOnly_)
    if (k.name == name && k.guid == guid) return true;
  return false;
}

uint64_t VariableStore::BudgetFor(uint32_t attributes) const {
  // Tested first because hardware error records also carry NON_VOLATILE and would otherwise draw
  // on the general budget.
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return limits_.hardwareErrorStorage;
  if (attributes & EFI_VARIABLE_NON_VOLATILE) return limits_.nonVolatileStorage;
  return limits_.volatileStorage;
}

// Hardware error records, other non-volatile variables and volatile ones
// each draw on a budget of their own.
namespace {
// Must sort attributes the same way as BudgetFor, or usage would be compared with the wrong limit.
// The result also indexes the three totals in LimitProblem.
int BudgetCategory(uint32_t attributes) {
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return 2;
  return (attributes & EFI_VARIABLE_NON_VOLATILE) ? 1 : 0;
}
}  // namespace

// Only the budget category of the argument matters. Hidden variables count too, since they still
// occupy storage at runtime.
uint64_t VariableStore::UsedStorage(uint32_t attributes) const {
  uint64_t used = 0;
  for (const auto &v : variables_)
    if (BudgetCategory(v.attributes) == BudgetCategory(attributes)) used += VariableCost(v);
  return used;
}

// Judges the list on its own, without adding what the store holds now, and stops at the first
// variable that does not fit.
std::string VariableStore::LimitProblem(const std::vector<StoredVariable> &vars) const {
  uint64_t used[3] = {};
  for (const auto &v : vars) {
    std::string name;
    // The name is only for the message, so characters outside ASCII become question marks.
    for (char16_t c : v.name) name += c < 0x80 ? static_cast<char>(c) : '?';
    if (VariableSize(v) > limits_.maxVariableSize)
      return fmt::format("variable \"{}\" holds {} bytes of name and data, more than the {} one variable may hold",
                         name, VariableSize(v), limits_.maxVariableSize);
    uint64_t &category = used[BudgetCategory(v.attributes)];
    // The total runs in list order, so the variable that crosses the limit is the one named. With
    // the default 65536 bytes and three non-volatile variables costing 30064 each, the third
    // brings the total to 90192 and is reported. Landing exactly on the limit is allowed.
    category += VariableCost(v);
    if (category > BudgetFor(v.attributes))
      return fmt::format("variable \"{}\" takes the variables past the {} bytes of storage they may use", name,
                         BudgetFor(v.attributes));
  }
  return {};
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                      void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const StoredVariable *v = Find(std::u16string_view(name, Ucs2Length(name)), *guid);
  // A variable hidden at runtime gets the same answer as a missing one.
  if (v == nullptr || !Visible(*v)) return EFI_NOT_FOUND;
  // Comes before the null check on data so that a caller can ask for the size with a null buffer.
  // For a 4-byte variable and *dataSize 0, the call stores 4 and returns EFI_BUFFER_TOO_SMALL.
  if (*dataSize < v->data.size()) {
    *dataSize = v->data.size();
    if (attributes) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null is accepted for an empty variable, because there is nothing to copy.
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  std::copy(v->data.begin(), v->data.end(), static_cast<uint8_t *>(data));
  *dataSize = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

// Keeps no cursor between calls: the name and GUID passed in are the position, and the answer is
// the next visible variable in vector order.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must be terminated inside the buffer it describes.
  const size_t units = *nameSize / sizeof(CHAR16);
  const size_t length = Ucs2Length(name, units);
  // Also rejects a size below one character, where units and length are both 0.
  if (length == units) return EFI_INVALID_PARAMETER;
  const std::u16string_view current(name, length);

  size_t next = 0;
  // An empty name starts the walk at the first variable, and the GUID passed with it is ignored.
  if (!current.empty()) {
    auto it = std::find_if(variables_.begin(), variables_.end(),
                           [&](const StoredVariable &v) { return Visible(v) && v.name == current && v.guid == *guid; });
    // Reached when the variable named as the position has been deleted since the last call, so a
    // caller that deletes while walking has to start over.
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - variables_.begin()) + 1;
  }
  while (next < variables_.size() && !Visible(variables_[next])) ++next;
  if (next >= variables_.size()) return EFI_NOT_FOUND;

  const StoredVariable &v = variables_[next];
  const UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Name and GUID stay untouched here, so the caller can repeat the call from the same position
  // with a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // This overwrites the buffer that current views, so current must not be used from here on.
  std::copy(v.name.begin(), v.name.end(), name);
  name[v.name.size()] = 0;
  *guid = v.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                      const void *data) {
  // Calls turned away by this check or the name check below never reach the fault hook, the write
  // record or the observer.
  if (name == nullptr || guid == nullptr || (dataSize != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  const size_t length = Ucs2Length(name);
  // 1 << 20 is the default bound of Ucs2Length, so this length means that no terminator was found.
  if (length == 0 || length == (1u << 20)) return EFI_INVALID_PARAMETER;
  const std::u16string_view key(name, length);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool timeAuth = (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;

  VariableWrite request;
  request.name = std::u16string(key);
  request.guid = *guid;
  request.attributes = attributes;
  if (dataSize != 0)
    request.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + dataSize);
  // Size 0 with attributes 0x7 is a delete, but with 0x47 it is an append of nothing and leaves
  // the variable in place.
  request.deleted = !append && !timeAuth && (dataSize == 0 || (attributes & kAccessBits) == 0);

  EFI_STATUS status;
  // An empty optional means no fault, and the request goes on to Apply. Any status given here,
  // even success, skips Apply.
  if (auto forced = writeFault_ ? writeFault_(request) : std::nullopt) {
    status = *forced;
  } else {
    status = Apply(request, key, *guid, attributes, request.data);
  }
  // Set before the record is stored, so the observer and Writes() both see the final answer.
  request.status = status;
  writes_.push_back(std::move(request));
  // The observer gets a reference into writes_, which holds only until that vector grows or is
  // cleared.
  if (writeObserver_) writeObserver_(writes_.back());
  return status;
}

// The checks run from attributes to protection to the stored variable to space, and the first to
// fail gives the status. Nothing is modified until all have passed.
EFI_STATUS VariableStore::Apply(const VariableWrite &request, std::u16string_view name, const EFI_GUID &guid,
                                UINT32 attributes, std::span<const uint8_t> data) {
  // Zero attributes can only mean a delete here, so there is no combination to check.
  if (attributes != 0) {
    if (EFI_STATUS s = CheckAttributes(attributes, atRuntime_); EFI_ERROR(s)) return s;
    if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
        !(guid == EFI_HARDWARE_ERROR_VARIABLE_GUID && IsHwErrRecName(name)))
      return EFI_INVALID_PARAMETER;
    // Volatile variables cannot be written once the OS owns the machine.
    if (atRuntime_ && (attributes & kAccessBits) && !(attributes & EFI_VARIABLE_NON_VOLATILE))
      return EFI_INVALID_PARAMETER;
  }
  StoredVariable *existing = Lookup(name, guid);
  if (existing && !Visible(*existing)) existing = nullptr;

  // Tested before authentication, so a name that is both read-only and authenticated reports
  // EFI_WRITE_PROTECTED.
  if (IsReadOnlyName(name, guid)) return EFI_WRITE_PROTECTED;
  // No authentication descriptor is ever verified here, so every write to an
  // authenticated variable fails its check.
  if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return EFI_SECURITY_VIOLATION;
  if (IsAuthenticatedName(name, guid)) return EFI_SECURITY_VIOLATION;
  // Protects variables the host preloaded with this attribute, even when the call itself leaves
  // the bit out.
  if (existing && (existing->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_SECURITY_VIOLATION;

  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (request.deleted) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    // A delete that names attributes must name the variable's own.
    if ((attributes & kAccessBits) != 0 && (attributes & kStoredBits) != existing->attributes)
      return EFI_INVALID_PARAMETER;
    // The pointer difference gives the index to erase. The remaining variables keep their order,
    // which GetNextVariableName walks.
    variables_.erase(variables_.begin() + (existing - variables_.data()));
    return EFI_SUCCESS;
  }
  const UINT32 stored = attributes & kStoredBits;
  // APPEND_WRITE is already masked out, so appending with 0x47 to a variable stored with 0x7
  // matches.
  if (existing && existing->attributes != stored) return EFI_INVALID_PARAMETER;
  // Succeeds whether or not the variable exists, and creates nothing.
  if (append && data.empty()) return EFI_SUCCESS;

  // The new contents are built aside, so a write that fails the size or budget check leaves the
  // old variable as it was.
  StoredVariable updated;
  updated.name = std::u16string(name);
  updated.guid = guid;
  updated.attributes = stored;
  // Without an existing variable an append starts from empty data and so creates the variable.
  if (append && existing) updated.data = existing->data;
  updated.data.insert(updated.data.end(), data.begin(), data.end());
  if (VariableSize(updated) > limits_.maxVariableSize) return EFI_INVALID_PARAMETER;
  // The old copy is about to be replaced, so its cost is given back first. Its attributes equal
  // stored at this point, so it is part of the sum and the subtraction cannot go below zero.
  const uint64_t used = UsedStorage(stored) - (existing ? VariableCost(*existing) : 0);
  if (used + VariableCost(updated) > BudgetFor(stored)) return EFI_OUT_OF_RESOURCES;

  if (existing) {
    // Only the data is replaced, so the variable keeps its place in the enumeration order.
    existing->data = std::move(updated.data);
  } else {
    variables_.push_back(std::move(updated));
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                                            UINT64 *maximumVariableSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  // Needed here because CheckAttributes lets a set without access bits through.
  if ((attributes & kAccessBits) == 0) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS s = CheckAttributes(attributes & ~EFI_VARIABLE_APPEND_WRITE, atRuntime_); EFI_ERROR(s)) return s;
  const uint64_t budget = BudgetFor(attributes);
  // Preload skips the budget, so usage can exceed it, and the remainder is then 0 instead of
  // wrapping around. The largest new variable must also leave room for its header: with 100 bytes
  // remaining the answer is 40.
  const uint64_t used = UsedStorage(attributes);
  *maximumStorage = budget;
  *remainingStorage = used >= budget ? 0 : budget - used;
  *maximumVariableSize = std::min<uint64_t>(
      limits_.maxVariableSize, *remainingStorage > kVariableHeaderCost ? *remainingStorage - kVariableHeaderCost : 0);
  return EFI_SUCCESS;
}

void VariableStore::Preload(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes,
                            std::span<const uint8_t> data) {
  // Overwrites attributes as well as data, which a firmware write cannot do. No size or budget
  // limit is applied.
  if (StoredVariable *v = Lookup(name, guid)) {
    v->attributes = attributes;
    v->data.assign(data.begin(), data.end());
    return;
  }
  variables_.push_back(StoredVariable{std::u16string(name), guid, attributes, {data.begin(), data.end()}});
}

// Ignores visibility and protection, and returns false when there was nothing to remove.
bool VariableStore::Remove(std::u16string_view name, const EFI_GUID &guid) {
  StoredVariable *v = Lookup(name, guid);
  if (v == nullptr) return false;
  variables_.erase(variables_.begin() + (v - variables_.data()));
  return true;
}

// Returns copies, hardware error records included, so later changes to the store do not affect
// them.
std::vector<StoredVariable> VariableStore::NonVolatile() const {
  std::vector<StoredVariable> out;
  for (const auto &v : variables_)
    if (v.attributes & EFI_VARIABLE_NON_VOLATILE) out.push_back(v);
  return out;
}

void VariableStore::ReplaceNonVolatile(std::vector<StoredVariable> vars) {
  // Volatile variables survive and keep their order, and the new ones follow them. The list is
  // taken as given; LimitProblem can check it beforehand.
  std::erase_if(variables_, [](const StoredVariable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  for (auto &v : vars) variables_.push_back(std::move(v));
}

void VariableStore::MarkReadOnly(std::u16string_view name, const EFI_GUID &guid) {
  readOnly_.push_back(NameKey{std::u16string(name), guid});
}

void VariableStore::StartNewBoot() {
  // Clears only what a reboot loses. Limits, host read-only names, the fault hook and the observer
  // all carry over to the next boot.
  std::erase_if(variables_, [](const StoredVariable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
  writes_.clear();
  atRuntime_ = false;
}

}  // namespace sim
