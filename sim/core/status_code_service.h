// EFI_STATUS_CODE_RUNTIME_PROTOCOL: records every code reported.
#pragma once

#include <optional>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/status_code.h"

namespace sim {

class Platform;

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  std::optional<EFI_GUID> callerId;
  std::vector<uint8_t> data;  // the whole EFI_STATUS_CODE_DATA record, if any
};

class StatusCodeService {
 public:
  explicit StatusCodeService(Platform &platform) : platform_(platform) {}
  // Installs the protocol on a handle of its own.
  void Install();
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                    const EFI_STATUS_CODE_DATA *data);
  const std::vector<StatusCodeRecord> &Records() const { return records_; }
  // Progress code values in order, the common question of a test.
  std::vector<EFI_STATUS_CODE_VALUE> ProgressCodes() const;
  EFI_STATUS_CODE_PROTOCOL *Protocol() { return &protocol_; }

 private:
  Platform &platform_;
  EFI_STATUS_CODE_PROTOCOL protocol_{};
  std::vector<StatusCodeRecord> records_;
};

}  // namespace sim
