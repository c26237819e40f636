/*
 * Serves PCD token reads and writes to firmware from a map that the host side fills. Firmware
 * calls plain C functions through two protocol tables; the getters and setters among them find the
 * current platform's service and forward to one shared set of methods, where a null space stands
 * for the default token space. The host must define a token before firmware can use it, since the
 * firmware setters change existing tokens and create none. A successful firmware write is stored,
 * then logged in sets_, then shown to the observers.
 */
#include "sim/core/pcd_service.h"

#include <cstring>

#include <fmt/format.h>

#include "sim/platform.h"

namespace sim {

namespace thunks {

// The protocol tables hold bare function pointers with no object argument, so the service is
// looked up anew on each call. Platform::Current aborts the process when no platform is active.
PcdService &S() { return Platform::Current().Pcd(); }

// PCD protocol: default token space.
void EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(UINTN t) { return static_cast<UINT8>(S().Get(nullptr, t, 1)); }
UINT16 EFIAPI Get16(UINTN t) { return static_cast<UINT16>(S().Get(nullptr, t, 2)); }
UINT32 EFIAPI Get32(UINTN t) { return static_cast<UINT32>(S().Get(nullptr, t, 4)); }
UINT64 EFIAPI Get64(UINTN t) { return S().Get(nullptr, t, 8); }
void *EFIAPI GetPtr(UINTN t) { return S().GetPtr(nullptr, t); }
// Reads one byte and maps any nonzero value to TRUE. Reads do not check the token's bool flag, so
// Get8 on a bool token works too; the setters are stricter.
BOOLEAN EFIAPI GetBool(UINTN t) { return S().Get(nullptr, t, 1) ? TRUE : FALSE; }
UINTN EFIAPI GetSize(UINTN t) { return S().GetSize(nullptr, t); }
UINT8 EFIAPI Get8Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT8>(S().Get(g, t, 1)); }
UINT16 EFIAPI Get16Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT16>(S().Get(g, t, 2)); }
UINT32 EFIAPI Get32Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT32>(S().Get(g, t, 4)); }
UINT64 EFIAPI Get64Ex(const EFI_GUID *g, UINTN t) { return S().Get(g, t, 8); }
void *EFIAPI GetPtrEx(const EFI_GUID *g, UINTN t) { return S().GetPtr(g, t); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID *g, UINTN t) { return S().Get(g, t, 1) ? TRUE : FALSE; }
UINTN EFIAPI GetSizeEx(const EFI_GUID *g, UINTN t) { return S().GetSize(g, t); }
EFI_STATUS EFIAPI Set8(UINTN t, UINT8 v) { return S().Set(nullptr, t, v, 1, false); }
EFI_STATUS EFIAPI Set16(UINTN t, UINT16 v) { return S().Set(nullptr, t, v, 2, false); }
EFI_STATUS EFIAPI Set32(UINTN t, UINT32 v) { return S().Set(nullptr, t, v, 4, false); }
EFI_STATUS EFIAPI Set64(UINTN t, UINT64 v) { return S().Set(nullptr, t, v, 8, false); }
// size goes in as the byte count of b and comes back as the token's limit when that count is too
// large.
EFI_STATUS EFIAPI SetPtr(UINTN t, UINTN *size, void *b) { return S().SetPtrFw(nullptr, t, size, b); }
// The final true marks a bool write. It must match how the token was defined, so a one-byte token
// made by Set8 refuses SetBool, and the other way round.
EFI_STATUS EFIAPI SetBool(UINTN t, BOOLEAN v) { return S().Set(nullptr, t, v, 1, true); }
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID *g, UINTN t, UINT8 v) { return S().Set(g, t, v, 1, false); }
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID *g, UINTN t, UINT16 v) { return S().Set(g, t, v, 2, false); }
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID *g, UINTN t, UINT32 v) { return S().Set(g, t, v, 4, false); }
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID *g, UINTN t, UINT64 v) { return S().Set(g, t, v, 8, false); }
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID *g, UINTN t, UINTN *size, void *b) { return S().SetPtrFw(g, t, size, b); }
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID *g, UINTN t, BOOLEAN v) { return S().Set(g, t, v, 1, true); }
// Callbacks on set are not modelled: firmware asking for one is told so.
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *g, UINTN *t) { return S().GetNextToken(g, t); }
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **) { return EFI_NOT_FOUND; }

// PI PCD protocol: every call names its token space.
UINT8 EFIAPI PiGet8(const EFI_GUID *g, UINTN t) { return Get8Ex(g, t); }
UINT16 EFIAPI PiGet16(const EFI_GUID *g, UINTN t) { return Get16Ex(g, t); }
UINT32 EFIAPI PiGet32(const EFI_GUID *g, UINTN t) { return Get32Ex(g, t); }
UINT64 EFIAPI PiGet64(const EFI_GUID *g, UINTN t) { return Get64Ex(g, t); }
void *EFIAPI PiGetPtr(const EFI_GUID *g, UINTN t) { return GetPtrEx(g, t); }
BOOLEAN EFIAPI PiGetBool(const EFI_GUID *g, UINTN t) { return GetBoolEx(g, t); }
UINTN EFIAPI PiGetSize(const EFI_GUID *g, UINTN t) { return GetSizeEx(g, t); }
// The two protocols declare different callback types, so these two entries need thunks of their
// own, while the setters with a GUID serve both tables.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

}  // namespace thunks

namespace {

std::string TokenName(const EFI_GUID *space, UINTN token) {
  return space ? fmt::format("{}:{}", dp::GuidText(*space), token) : fmt::format("{}", token);
}

}  // namespace

// Reads the newest entry of sets_, so it must be called right after a push_back and not on an
// empty log.
void PcdService::NotifySet() {
  const SetRecord &set = sets_.back();
  const PcdSetEvent event{set.space, set.token, set.value};
  platform_.Notify([&](Observer &o, const EventContext &at) { o.PcdSet(event, at); });
}

PcdService::PcdService(Platform &platform) : platform_(platform) {
  using namespace thunks;
  // The initialisers are positional and must keep the member order of the protocol struct. Inside
  // this class an unqualified Set8 or GetPtr would find the member function first, which is why
  // such names carry the thunks:: prefix.
  pcd_ = {thunks::SetSku,   thunks::Get8,    thunks::Get16,   thunks::Get32, thunks::Get64,  thunks::GetPtr,
          thunks::GetBool,  thunks::GetSize, Get8Ex,          Get16Ex,       Get32Ex,        Get64Ex,
          GetPtrEx,         GetBoolEx,       GetSizeEx,       thunks::Set8,  thunks::Set16,  thunks::Set32,
          thunks::Set64,    thunks::SetPtr,  thunks::SetBool, Set8Ex,        Set16Ex,        Set32Ex,
          Set64Ex,          SetPtrEx,        SetBoolEx,       CallbackOnSet, CancelCallback, thunks::GetNextToken,
          GetNextTokenSpace};
  piPcd_ = {thunks::SetSku,
            PiGet8,
            PiGet16,
            PiGet32,
            PiGet64,
            PiGetPtr,
            PiGetBool,
            PiGetSize,
            Set8Ex,
            Set16Ex,
            Set32Ex,
            Set64Ex,
            SetPtrEx,
            SetBoolEx,
            PiCallbackOnSet,
            PiCancelCallback,
            thunks::GetNextToken,
            GetNextTokenSpace};
}

// Both protocols go on one handle: the first call creates it because h is null, the second adds to
// it. The database keeps the addresses of pcd_ and piPcd_, so this object must outlive those
// installations.
void PcdService::Install() {
  EFI_HANDLE h = nullptr;
  platform_.Protocols().Install(&h, &PCD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &pcd_);
  platform_.Protocols().Install(&h, &EFI_PCD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &piPcd_);
}

// The default space gets an empty byte vector and a named one its 16 GUID bytes, so equal token
// numbers in different spaces stay apart and the map groups tokens by space.
PcdService::Key PcdService::MakeKey(const EFI_GUID *space, UINTN token) {
  std::vector<uint8_t> g;
  if (space) {
    auto *b = reinterpret_cast<const uint8_t *>(space);
    g.assign(b, b + sizeof(EFI_GUID));
  }
  return {g, token};
}

// Replaces any earlier token with the same key, including its size limit, so pointers that GetPtr
// gave out for the old value become invalid. Host definitions are not logged in sets_.
void PcdService::Define(const EFI_GUID *space, UINTN token, std::vector<uint8_t> bytes, bool isBool) {
  Token t;
  t.isBool = isBool;
  t.maxSize = bytes.size();
  t.bytes = std::move(bytes);
  tokens_[MakeKey(space, token)] = std::move(t);
}

// Copies the low bytes of v, so size must not exceed 8. On a little-endian host 0x1234 with size 2
// is stored as 34 12.
void PcdService::DefineValue(const EFI_GUID *space, UINTN token, uint64_t v, size_t size) {
  std::vector<uint8_t> b(size);
  std::memcpy(b.data(), &v, size);
  Define(space, token, std::move(b), false);
}

// Returns a copy. nullopt means the token is undefined, while an empty vector is a defined token
// holding no bytes.
std::optional<std::vector<uint8_t>> PcdService::Value(UINTN token, const EFI_GUID *space) const {
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second.bytes;
}

uint64_t PcdService::Get(const EFI_GUID *space, UINTN token, size_t size) {
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) {
    // Real firmware asserts on an unknown dynamic token; a test should define it.
    platform_.ReportMisuse("PCD get of undefined token " + TokenName(space, token));
    return 0;
  }
  // A size mismatch is reported but still answered: the smaller of the two sizes is copied into a
  // zeroed value. A two-byte token holding 34 12 read with size 4 gives 0x1234.
  if (it->second.bytes.size() != size)
    platform_.ReportMisuse(fmt::format("PCD token {} read with size {} but holds {} bytes", TokenName(space, token),
                                       size, it->second.bytes.size()));
  uint64_t v = 0;
  std::memcpy(&v, it->second.bytes.data(), std::min(size, it->second.bytes.size()));
  return v;
}

// Hands out the token's own storage, so firmware sees later writes through the same pointer.
// SetPtrFw stays within the defined size and so does not outgrow the buffer; redefining the token
// does replace it.
void *PcdService::GetPtr(const EFI_GUID *space, UINTN token) {
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) {
    platform_.ReportMisuse("PCD get of undefined token " + TokenName(space, token));
    return nullptr;
  }
  return it->second.bytes.data();
}

// An unknown token gives 0 and, unlike Get and GetPtr, reports no misuse.
UINTN PcdService::GetSize(const EFI_GUID *space, UINTN token) {
  auto it = tokens_.find(MakeKey(space, token));
  return it == tokens_.end() ? 0 : it->second.bytes.size();
}

EFI_STATUS PcdService::Set(const EFI_GUID *space, UINTN token, uint64_t value, size_t size, bool isBool) {
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return EFI_NOT_FOUND;
  // Size and bool flag must both match the definition; nothing is changed or logged otherwise.
  if (it->second.bytes.size() != size || it->second.isBool != isBool) return EFI_INVALID_PARAMETER;
  std::memcpy(it->second.bytes.data(), &value, size);
  sets_.push_back({space ? std::optional<EFI_GUID>(*space) : std::nullopt, token, it->second.bytes});
  NotifySet();
  return EFI_SUCCESS;
}

EFI_STATUS PcdService::SetPtrFw(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer) {
  if (!size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return EFI_NOT_FOUND;
  // The limit is the defined size, not the current one. A token defined with 16 bytes may shrink
  // to 4 and grow back to 16, but a request for 17 fails and sets *size to 16.
  if (*size > it->second.maxSize) {
    *size = it->second.maxSize;
    return EFI_INVALID_PARAMETER;
  }
  auto *b = static_cast<const uint8_t *>(buffer);
  it->second.bytes.assign(b, b + *size);
  sets_.push_back({space ? std::optional<EFI_GUID>(*space) : std::nullopt, token, it->second.bytes});
  NotifySet();
  return EFI_SUCCESS;
}

// Walks one space in ascending token order, starting from 0. With tokens 3 and 7 the input 0 gives
// 3, 3 gives 7, 7 gives 0 with success, and 5 gives EFI_NOT_FOUND.
EFI_STATUS PcdService::GetNextToken(const EFI_GUID *space, UINTN *token) {
  if (!token) return EFI_INVALID_PARAMETER;
  auto spaceKey = MakeKey(space, 0).first;
  bool takeNext = *token == 0;
  for (auto &[key, t] : tokens_) {
    if (key.first != spaceKey) continue;
    if (takeNext) {
      *token = key.second;
      return EFI_SUCCESS;
    }
    if (key.second == *token) takeNext = true;
  }
  if (!takeNext) return EFI_NOT_FOUND;    // the token given is not in this space
  if (*token == 0) return EFI_NOT_FOUND;  // the space has no tokens at all
  // Past the last token the walk answers token 0.
  *token = 0;
  return EFI_SUCCESS;
}

}  // namespace sim
