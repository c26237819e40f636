// The platform's SMBIOS driver: EFI_SMBIOS_PROTOCOL over a record store that
// is built afresh at every boot from the records it is given, as the
// platform builds its tables at each boot. Add, Remove, GetNext and
// UpdateString answer as the PI specification has them, errors included
// (an unknown handle, a string number the record does not have, a string
// longer than 64 characters); every call is recorded with whether the
// caller passed the interface itself and the TPL, and shows in the trace
// ("component:Smbios.<Call>").
//
//   sim::components::SmbiosProtocolModel smbios(p, {SmbiosBiosInformation("Zyn", "0.1", "01/01/2026")});
//   ... boot ...
//   smbios.String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2)   // the BIOS version
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "uefi/protocol/smbios.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct SmbiosRecordSpec {
  std::vector<uint8_t> formatted;    // the formatted area, header first (its handle is assigned)
  std::vector<std::string> strings;  // string 1, 2, ...
};

// Type 0 with vendor (1), BIOS version (2) and release date (3).
SmbiosRecordSpec SmbiosBiosInformation(std::string vendor, std::string version, std::string releaseDate);
// Type 1 with manufacturer (1) and product name (2).
SmbiosRecordSpec SmbiosSystemInformation(std::string manufacturer, std::string product);

class SmbiosProtocolModel {
 public:
  static constexpr size_t MaxStringLength = 64;

  struct Call {
    std::string member;  // "Add", "UpdateString", "Remove", "GetNext"
    bool interfaceIsThis = false;
    EFI_TPL tpl = 0;
    EFI_SMBIOS_HANDLE handle = 0;  // as passed in
    UINTN stringNumber = 0;        // UpdateString
    std::string text;              // UpdateString
    EFI_STATUS status = EFI_SUCCESS;
  };

  SmbiosProtocolModel(Platform &platform, std::vector<SmbiosRecordSpec> records);
  ~SmbiosProtocolModel();
  SmbiosProtocolModel(const SmbiosProtocolModel &) = delete;
  SmbiosProtocolModel &operator=(const SmbiosProtocolModel &) = delete;

  // String `number` of the first record of `type`, as the store holds it now.
  std::optional<std::string> String(EFI_SMBIOS_TYPE type, unsigned number) const;
  const std::vector<Call> &Calls() const { return calls_; }
  EFI_SMBIOS_PROTOCOL *Interface() { return &protocol_; }

 private:
  struct Record {
    EFI_SMBIOS_HANDLE handle;
    EFI_HANDLE producer;
    std::vector<uint8_t> formatted;
    std::vector<std::string> strings;
    std::vector<uint8_t> bytes;  // what GetNext hands out: formatted area, strings, double NUL
  };
  static EFI_STATUS EFIAPI AddThunk(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle,
                                    EFI_SMBIOS_TABLE_HEADER *Record);
  static EFI_STATUS EFIAPI UpdateStringThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, UINTN *Number,
                                             CHAR8 *String);
  static EFI_STATUS EFIAPI RemoveThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE Handle);
  static EFI_STATUS EFIAPI GetNextThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                                        EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer);
  void Rebuild();
  EFI_STATUS Add(EFI_HANDLE producer, EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TABLE_HEADER *record);
  EFI_STATUS UpdateString(const EFI_SMBIOS_HANDLE *handle, const UINTN *number, const CHAR8 *text);
  EFI_STATUS Remove(EFI_SMBIOS_HANDLE handle);
  EFI_STATUS GetNext(EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                     EFI_HANDLE *producer);
  Call Begin(EFI_SMBIOS_PROTOCOL *This, const char *member);
  EFI_STATUS End(Call call, EFI_STATUS status, std::string detail);
  Record *Find(EFI_SMBIOS_HANDLE handle);
  EFI_SMBIOS_HANDLE FreeHandle() const;
  static void Encode(Record &record);

  static inline SmbiosProtocolModel *active_ = nullptr;
  Platform &platform_;
  std::vector<SmbiosRecordSpec> specs_;
  std::vector<Record> records_;  // in handle order
  EFI_SMBIOS_PROTOCOL protocol_{};
  std::vector<Call> calls_;
};

}  // namespace sim::components
