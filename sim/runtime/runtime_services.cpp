/*
 * Connects the C function pointers of an EFI runtime services table to C++ objects and computes
 * the CRC32 that such tables carry. The table entries get no context argument, so they find their
 * instance through one process-wide pointer, which MakeCurrent sets and the destructor clears. A
 * call travels from the table through a static thunk and Require to the variable store or clock,
 * whose status goes back unchanged. The constructor fills the table and seals it with a CRC, so a
 * later change to an entry needs UpdateCrc again.
 */
#include "sim/runtime/runtime_services.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Not owned. At most one instance is current, and a later MakeCurrent simply replaces the earlier
// one.
RuntimeServices *gCurrent = nullptr;

// A firmware call with no platform behind it is a bug in the host program,
// not something firmware could recover from.
RuntimeServices &Require(const char *service) {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "sim: runtime service %s called with no current platform\n", service);
    std::abort();
  }
  return *gCurrent;
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Each pass shifts out one low bit and folds in the reflected polynomial when that bit was 1.
    // Entry 128 shifts down to 1 in seven passes, and the eighth makes it 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data) {
  // Starting from all ones makes leading zero bytes count. The final inversion undoes it for empty
  // input, which gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void SetTableCrc(EFI_TABLE_HEADER *header) {
  // The field lies inside the bytes being summed, so a stale value here would change the result.
  header->CRC32 = 0;
  // HeaderSize must already hold the size of the whole table, and the header must be its first
  // member, because the sum runs on past the header into the entries.
  header->CRC32 = Crc32({reinterpret_cast<const uint8_t *>(header), header->HeaderSize});
}

// Static members match the plain function pointers of the table, and friendship lets them reach
// the private store, clock and counter.
struct RuntimeThunks {
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
    return Require("GetTime").clock_.GetTime(time, capabilities);
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *time) { return Require("SetTime").clock_.SetTime(time); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) {
    return Require("GetWakeupTime").clock_.GetWakeupTime(enabled, pending, time);
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN enable, EFI_TIME *time) {
    return Require("SetWakeupTime").clock_.SetWakeupTime(enable, time);
  }
  // Answers without Require, so this entry works even when no instance is current.
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, void **) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                       void *data) {
    return Require("GetVariable").variables_.GetVariable(name, guid, attributes, size, data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
    return Require("GetNextVariableName").variables_.GetNextVariableName(size, name, guid);
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                       const void *data) {
    return Require("SetVariable").variables_.SetVariable(name, guid, attributes, size, data);
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *high) {
    RuntimeServices &rt = Require("GetNextHighMonotonicCount");
    // Checked before the increment, so a rejected call does not use up a count.
    if (high == nullptr) return EFI_INVALID_PARAMETER;
    *high = ++rt.highMonotonic_;
    return EFI_SUCCESS;
  }
  static void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const void *data) {
    RuntimeServices &rt = Require("ResetSystem");
    std::span<const uint8_t> bytes;
    // A null pointer or a zero size leaves the span empty, so the handler never sees a null
    // pointer paired with a length.
    if (data != nullptr && size != 0) bytes = {static_cast<const uint8_t *>(data), size};
    // Calling an empty std::function would throw, so a missing handler drops straight to the abort
    // below.
    if (rt.resetHandler_) rt.resetHandler_(type, status, bytes);
    // Real hardware is gone by now; running on would execute firmware code
    // that never runs on a machine.
    std::fprintf(stderr, "sim: ResetSystem(%u) returned to firmware: no platform ended the boot\n",
                 static_cast<unsigned>(type));
    std::abort();
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *maximum, UINT64 *remaining,
                                             UINT64 *maximumVariable) {
    return Require("QueryVariableInfo").variables_.QueryVariableInfo(attributes, maximum, remaining, maximumVariable);
  }
};

// Both references are kept, not copied, so the store and the clock must outlive this object.
RuntimeServices::RuntimeServices(VariableStore &variables, Clock &clock) : variables_(variables), clock_(clock) {
  table_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  table_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  // SetTableCrc reads this to know how many bytes to sum, so it has to be set before UpdateCrc
  // runs.
  table_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table_.GetTime = &RuntimeThunks::GetTime;
  table_.SetTime = &RuntimeThunks::SetTime;
  table_.GetWakeupTime = &RuntimeThunks::GetWakeupTime;
  table_.SetWakeupTime = &RuntimeThunks::SetWakeupTime;
  table_.SetVirtualAddressMap = &RuntimeThunks::SetVirtualAddressMap;
  table_.ConvertPointer = &RuntimeThunks::ConvertPointer;
  table_.GetVariable = &RuntimeThunks::GetVariable;
  table_.GetNextVariableName = &RuntimeThunks::GetNextVariableName;
  table_.SetVariable = &RuntimeThunks::SetVariable;
  table_.GetNextHighMonotonicCount = &RuntimeThunks::GetNextHighMonotonicCount;
  table_.ResetSystem = &RuntimeThunks::ResetSystem;
  table_.UpdateCapsule = &RuntimeThunks::UpdateCapsule;
  table_.QueryCapsuleCapabilities = &RuntimeThunks::QueryCapsuleCapabilities;
  table_.QueryVariableInfo = &RuntimeThunks::QueryVariableInfo;
  // Comes last because the CRC covers every pointer assigned above.
  UpdateCrc();
}

RuntimeServices::~RuntimeServices() {
  // Another instance may have become current since, and destroying this one must not disconnect
  // it.
  if (gCurrent == this) gCurrent = nullptr;
}

void RuntimeServices::MakeCurrent() { gCurrent = this; }
RuntimeServices *RuntimeServices::Current() { return gCurrent; }
void RuntimeServices::UpdateCrc() { SetTableCrc(&table_.Hdr); }

}  // namespace sim
