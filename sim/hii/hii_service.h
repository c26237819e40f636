// The HII database and HII string protocols of the simulated platform:
// package lists registered with NewPackageList, their string packages parsed
// from the real block format, and GetLanguages / GetString answering as the
// UEFI specification says, error statuses and buffer sizing included.
//
//   sim::HiiService hii(platform);            // installs both protocols
//   sim::HiiService::PublishPackageList(platform, image, bytes);  // what
//                                            // LoadImage does for a PE
//                                            // image with HII resources
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"

namespace sim {

class Platform;

class HiiService {
 public:
  struct StringPackage {
    std::string language;
    std::map<EFI_STRING_ID, std::u16string> strings;
  };
  struct PackageList {
    EFI_HII_HANDLE handle = nullptr;
    EFI_GUID guid{};
    EFI_HANDLE driverHandle = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<StringPackage> stringPackages;
  };

  // Installs EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL on a new
  // handle of the platform.
  explicit HiiService(Platform &platform);
  ~HiiService();
  HiiService(const HiiService &) = delete;
  HiiService &operator=(const HiiService &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database();
  EFI_HII_STRING_PROTOCOL *Strings();
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<std::unique_ptr<PackageList>> &Lists() const { return lists_; }

  // A string package (its 4-byte header included); nullopt when a length,
  // offset or block runs past the package or the language is unterminated.
  static std::optional<StringPackage> ParseStringPackage(std::span<const uint8_t> package);
  // Installs a copy of the package list as EFI_HII_PACKAGE_LIST_PROTOCOL on
  // an image handle, as the DXE core does when it loads an image whose
  // resources carry one.
  static void PublishPackageList(Platform &platform, EFI_HANDLE image, std::span<const uint8_t> list);

  // ---- the protocol members
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *bufferLength, EFI_HII_HANDLE *buffer);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *languagesSize);
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                       UINTN *stringSize, EFI_FONT_INFO **fontInfo);

 private:
  struct DatabaseInstance;
  struct StringInstance;
  PackageList *Find(EFI_HII_HANDLE handle);

  Platform &platform_;
  std::unique_ptr<DatabaseInstance> database_;
  std::unique_ptr<StringInstance> strings_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::unique_ptr<PackageList>> lists_;
};

}  // namespace sim
