// The PCD protocol and the PI PCD protocol over dynamic tokens the test sets.
// Tokens of the PCD protocol live in the default token space (no GUID).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/pcd.h"

namespace sim {

class Platform;

class PcdService {
 public:
  explicit PcdService(Platform &platform);
  void Install();

  // Host view: defines (or redefines) a token with its size and value.
  void SetBool(UINTN token, bool value, const EFI_GUID *space = nullptr) {
    Define(space, token, {uint8_t(value)}, true);
  }
  void Set8(UINTN token, uint8_t v, const EFI_GUID *space = nullptr) { DefineValue(space, token, v, 1); }
  void Set16(UINTN token, uint16_t v, const EFI_GUID *space = nullptr) { DefineValue(space, token, v, 2); }
  void Set32(UINTN token, uint32_t v, const EFI_GUID *space = nullptr) { DefineValue(space, token, v, 4); }
  void Set64(UINTN token, uint64_t v, const EFI_GUID *space = nullptr) { DefineValue(space, token, v, 8); }
  void SetPtr(UINTN token, std::vector<uint8_t> bytes, const EFI_GUID *space = nullptr) {
    Define(space, token, std::move(bytes), false);
  }
  std::optional<std::vector<uint8_t>> Value(UINTN token, const EFI_GUID *space = nullptr) const;
  // Tokens as firmware changed them, in order.
  struct SetRecord {
    std::optional<EFI_GUID> space;
    UINTN token;
    std::vector<uint8_t> value;
  };
  const std::vector<SetRecord> &Sets() const { return sets_; }

  // ---- firmware view (shared by both protocols)
  uint64_t Get(const EFI_GUID *space, UINTN token, size_t size);
  void *GetPtr(const EFI_GUID *space, UINTN token);
  UINTN GetSize(const EFI_GUID *space, UINTN token);
  EFI_STATUS Set(const EFI_GUID *space, UINTN token, uint64_t value, size_t size, bool isBool);
  EFI_STATUS SetPtrFw(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer);
  EFI_STATUS GetNextToken(const EFI_GUID *space, UINTN *token);

  PCD_PROTOCOL *Protocol() { return &pcd_; }
  EFI_PCD_PROTOCOL *PiProtocol() { return &piPcd_; }

 private:
  struct Token {
    std::vector<uint8_t> bytes;
    bool isBool = false;
    bool isPtr = false;
    size_t maxSize = 0;  // pointer tokens keep their defined size as the limit
  };
  using Key = std::pair<std::vector<uint8_t>, UINTN>;  // space GUID bytes (empty = default), token
  static Key MakeKey(const EFI_GUID *space, UINTN token);
  void Define(const EFI_GUID *space, UINTN token, std::vector<uint8_t> bytes, bool isBool);
  void DefineValue(const EFI_GUID *space, UINTN token, uint64_t v, size_t size);

  void NotifySet();
  Platform &platform_;
  std::map<Key, Token> tokens_;
  std::vector<SetRecord> sets_;
  PCD_PROTOCOL pcd_{};
  EFI_PCD_PROTOCOL piPcd_{};
};

}  // namespace sim
