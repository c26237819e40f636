// The HII database and string protocols: package lists registered by
// drivers, and their string packages looked up by language and string id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"

namespace sim {

class Platform;

struct HiiStringPackage {
  std::string language;  // RFC 4646 code from the package header
  std::map<EFI_STRING_ID, std::u16string> strings;
};

struct HiiPackageList {
  EFI_GUID guid{};
  EFI_HANDLE driverHandle = nullptr;
  std::vector<uint8_t> bytes;  // the list as registered
  std::vector<HiiStringPackage> stringPackages;
};

class HiiService {
 public:
  explicit HiiService(Platform &platform);
  void Install();

  // ---- firmware view
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *size, EFI_HII_HANDLE *handles);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle);
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string, UINTN *size);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size);

  // ---- host view
  const HiiPackageList *Find(EFI_HII_HANDLE handle) const;
  size_t Count() const { return lists_.size(); }

  // Parses a string package's blocks into id -> text; nullopt (with a reason)
  // when a block runs past the package or the package is malformed.
  static std::optional<HiiStringPackage> ParseStringPackage(const uint8_t *package, size_t length, std::string *error);

 private:
  Platform &platform_;
  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL string_{};
  std::map<void *, std::unique_ptr<HiiPackageList>> lists_;
  std::vector<void *> order_;
};

}  // namespace sim
