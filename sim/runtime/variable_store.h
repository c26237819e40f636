// The platform's UEFI variable store, with the rules of the UEFI SetVariable,
// GetVariable, GetNextVariableName and QueryVariableInfo services.
//
//   sim::VariableStore vars;                       // 64 KiB NV budget by default
//   vars.Preload(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, dbBytes);   // host only
//   vars.SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x7, 4, order);  // firmware view
//   vars.Writes()            // every SetVariable the firmware made, in order
//   vars.StartNewBoot();     // drop volatile variables, keep the non-volatile ones
//
// Rules (as real firmware applies them):
// - Attributes: RUNTIME_ACCESS needs BOOTSERVICE_ACCESS; HARDWARE_ERROR_RECORD
//   needs NV|BS|RT and the hardware error namespace with a "HwErrRec####"
//   name; AUTHENTICATED_WRITE_ACCESS and ENHANCED_AUTHENTICATED_ACCESS are
//   unsupported; unknown bits are invalid.
// - Writing data to an existing variable with other attributes (APPEND_WRITE
//   aside) gives EFI_INVALID_PARAMETER and changes nothing.
// - DataSize 0 (without APPEND_WRITE) or attributes 0 deletes; deleting a
//   missing variable gives EFI_NOT_FOUND.
// - Authenticated variables (the Secure Boot keys and databases PK, KEK, db,
//   dbx, dbt, dbr, and any variable stored with TIME_BASED_AUTHENTICATED_WRITE
//   _ACCESS) can only be created by the host (Preload). A SetVariable on them,
//   or any SetVariable carrying TIME_BASED_AUTHENTICATED_WRITE_ACCESS, is
//   refused with EFI_SECURITY_VIOLATION: this platform verifies no
//   authentication descriptor, so none passes.
// - Firmware-owned status variables (SecureBoot, SetupMode, AuditMode,
//   DeployedMode, VendorKeys, SignatureSupport and the *Default key
//   variables) are read-only: EFI_WRITE_PROTECTED.
// - After EnterRuntime(), variables without RUNTIME_ACCESS are invisible and
//   writes must carry RUNTIME_ACCESS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// One SetVariable call as the firmware made it, with the store's answer.
struct VariableWrite {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool deleted = false;  // the call asked for a delete (size 0 or attributes 0)
  EFI_STATUS status = EFI_SUCCESS;
};

struct VariableStoreLimits {
  uint64_t nonVolatileStorage = 64 * 1024;  // bytes of name + data + header per NV variable
  uint64_t volatileStorage = 64 * 1024;
  uint64_t hardwareErrorStorage = 8 * 1024;
  uint64_t maxVariableSize = 32 * 1024;  // UCS-2 name (with NUL) + data of one variable
};

// Bytes a variable costs against the storage budget: a fixed per-variable
// header plus its UCS-2 name with the terminator plus its data.
inline constexpr uint64_t kVariableHeaderCost = 60;
uint64_t VariableCost(const StoredVariable &v);
// Bytes of one variable checked against maxVariableSize.
uint64_t VariableSize(const StoredVariable &v);

inline constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE_GUID = MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");

class VariableStore {
 public:
  explicit VariableStore(VariableStoreLimits limits = {});

  // ---- firmware view (UEFI semantics; pointers as the services receive them)
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                               UINT64 *maximumVariableSize);

  // ---- host view (no rules applied, nothing recorded in Writes())
  void Preload(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::span<const uint8_t> data);
  const StoredVariable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  bool Remove(std::u16string_view name, const EFI_GUID &guid);
  const std::vector<StoredVariable> &All() const { return variables_; }  // in creation order
  std::vector<StoredVariable> NonVolatile() const;
  void ReplaceNonVolatile(std::vector<StoredVariable> vars);  // e.g. from an NVRAM file

  const std::vector<VariableWrite> &Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  // Extra names that only the host may write (EFI_WRITE_PROTECTED to firmware).
  void MarkReadOnly(std::u16string_view name, const EFI_GUID &guid);
  // Consulted before each firmware SetVariable: a status returned here is the
  // call's answer and the store is left unchanged (fault injection).
  using WriteFault = std::function<std::optional<EFI_STATUS>(const VariableWrite &request)>;
  void SetWriteFault(WriteFault fault) { writeFault_ = std::move(fault); }
  // Told of each firmware SetVariable once it is answered (it cannot change
  // the answer).
  using WriteObserver = std::function<void(const VariableWrite &write)>;
  void SetWriteObserver(WriteObserver observer) { writeObserver_ = std::move(observer); }

  // A new boot of the same machine: volatile variables are gone, runtime mode
  // ends, the write record is cleared.
  void StartNewBoot();
  // The Secure Boot mode variables ("SecureBoot", "SetupMode", "AuditMode",
  // "DeployedMode"), as firmware publishes them at the start of every boot,
  // for each one the host has not set: no "PK" is setup mode with
  // "SecureBoot" 0; a "PK" outside audit mode is user mode with "SecureBoot" 1.
  void PublishSecureBootModes();
  // ExitBootServices happened: only RUNTIME_ACCESS variables remain visible.
  void EnterRuntime() { atRuntime_ = true; }
  bool AtRuntime() const { return atRuntime_; }

  const VariableStoreLimits &Limits() const { return limits_; }
  // A platform with a larger (or smaller) flash part for its variables.
  void SetNonVolatileStorage(uint64_t bytes) { limits_.nonVolatileStorage = bytes; }
  // Why `vars` (the whole non-volatile contents, e.g. of an NVRAM file) could
  // not be held by this store: the first variable larger than one variable
  // may be, or the one that overdraws its budget. Empty when they fit.
  std::string LimitProblem(const std::vector<StoredVariable> &vars) const;

 private:
  StoredVariable *Lookup(std::u16string_view name, const EFI_GUID &guid);
  bool Visible(const StoredVariable &v) const;
  bool IsAuthenticatedName(std::u16string_view name, const EFI_GUID &guid) const;
  bool IsReadOnlyName(std::u16string_view name, const EFI_GUID &guid) const;
  uint64_t UsedStorage(uint32_t attributes) const;
  uint64_t BudgetFor(uint32_t attributes) const;
  EFI_STATUS Apply(const VariableWrite &request, std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                   std::span<const uint8_t> data);

  VariableStoreLimits limits_;
  std::vector<StoredVariable> variables_;
  std::vector<VariableWrite> writes_;
  struct NameKey {
    std::u16string name;
    EFI_GUID guid;
  };
  std::vector<NameKey> readOnly_;
  WriteFault writeFault_;
  WriteObserver writeObserver_;
  bool atRuntime_ = false;
};

// The UCS-2 length of a NUL-terminated firmware string, at most max units
// (max when no terminator was found).
size_t Ucs2Length(const CHAR16 *s, size_t max = 1u << 20);

}  // namespace sim
