// Images: LoadImage (from a buffer or a device path through the FV2, simple
// file system and load file protocols), the security architectural protocol
// calls the DXE core makes, StartImage/Exit/UnloadImage, the loaded image
// protocols, and the host's registry of what a started image does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/fiber.h"
#include "sim/core/guid_order.h"
#include "uefi/uefi.h"
#include "uefi/protocol/loaded_image.h"

namespace sim {

class Platform;

// What a started image does. Entry receives the image handle and the system
// table and returns the image's exit status (it may also call Exit, or end
// the boot, from any depth).
struct ImageBehaviour {
  std::string name;
  std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable)> entry;

  // An OS loader: takes the machine over (the boot ends) when started.
  static ImageBehaviour OsLoader(bool callsExitBootServices = true);
  // An application that returns a status without doing anything else.
  static ImageBehaviour ReturnStatus(EFI_STATUS status);
  // A driver that installs one protocol on its image handle and stays.
  static ImageBehaviour InstallProtocol(const EFI_GUID &protocol, void *interface);
  // An image that records the LoadOptions it was started with in the trace
  // ("LoadOptions", its path and the bytes in hex, or "none") and returns
  // status; a driver that succeeds stays resident.
  static ImageBehaviour ReportLoadOptions(EFI_STATUS status);
  // A host function as the image's entry point (e.g. a driver's real entry).
  static ImageBehaviour Entry(EFI_IMAGE_ENTRY_POINT entryPoint);
  static ImageBehaviour Host(std::string name, std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)> entry);
};

struct LoadedImageRecord {
  EFI_HANDLE handle = nullptr;
  std::string path;       // device path text of the file ("" from a buffer)
  std::string behaviour;  // name of the behaviour that will run
  uint16_t subsystem = 0;
  EFI_STATUS loadStatus = EFI_SUCCESS;  // what LoadImage answered
  bool started = false;
  bool exited = false;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  bool unloaded = false;
  std::vector<uint8_t> loadOptions;  // as seen at StartImage
  // No behaviour is known for the file (a real loader from a disk): it is not
  // run, but stands for an OS loader that calls ExitBootServices.
  bool standIn = false;
};

// One call the loader made to a security architectural protocol.
struct SecurityCall {
  enum class Which { Security2, Security } which;
  std::string path;
  size_t fileSize = 0;
  bool hadBuffer = false;
  bool bootPolicy = false;
  UINT32 authenticationStatus = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

class ImageService {
 public:
  explicit ImageService(Platform &platform);
  ~ImageService();

  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, void *sourceBuffer,
                       UINTN sourceSize, EFI_HANDLE *imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE image);

  // ---- host registry: behaviours keyed by the image file's bytes (SHA-256).
  void SetBehaviour(std::span<const uint8_t> imageFile, ImageBehaviour behaviour);
  // HII resources of an image file: published on its handle at load as the
  // EFI_HII_PACKAGE_LIST_PROTOCOL, as the core does for an image's resources.
  void SetPackageList(std::span<const uint8_t> imageFile, std::span<const uint8_t> packageList);
  // Behaviour for images loaded from one FV file name (checked before bytes).
  void SetBehaviourForFvFile(const EFI_GUID &fileName, ImageBehaviour behaviour);

  // A loaded image with no file behind it (host code run as a driver).
  EFI_HANDLE CreateImage(std::u16string_view name, uint16_t subsystem, ImageBehaviour behaviour, EFI_HANDLE parent);

  const std::vector<LoadedImageRecord> &Records() const { return records_; }
  const LoadedImageRecord *RecordOf(EFI_HANDLE image) const;
  const std::vector<SecurityCall> &SecurityCalls() const { return securityCalls_; }
  // Why the last LoadImage failed ("" when it loaded the image).
  const std::string &LastLoadFailure() const { return lastFailure_; }
  bool IsImage(EFI_HANDLE handle) const { return images_.count(handle) != 0; }
  EFI_HANDLE CurrentImage() const { return running_.empty() ? nullptr : running_.back(); }
  // The boot ended inside running images: their frames are gone for good.
  void AbandonRunning();

 private:
  void Release(EFI_HANDLE image);

 public:
 private:
  struct Image;
  Image *Get(EFI_HANDLE handle);
  EFI_STATUS ReadFile(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *path, std::vector<uint8_t> &file,
                      EFI_HANDLE &device, UINT32 &authStatus, std::optional<EFI_GUID> &fvFile);
  EFI_STATUS Authenticate(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL *path, std::span<const uint8_t> file,
                          UINT32 authStatus, bool fromPath);
  const ImageBehaviour *BehaviourFor(std::span<const uint8_t> file, const std::optional<EFI_GUID> &fvFile) const;
  LoadedImageRecord *MutableRecord(EFI_HANDLE image);
  void NotifySecurityCall();
  // " at TPL 8" when the caller is above TPL_APPLICATION, for the trace.
  std::string TplNote() const;

  Platform &platform_;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
  std::map<std::array<uint8_t, 32>, ImageBehaviour> byHash_;
  std::map<EFI_GUID, ImageBehaviour, GuidLess> byFvFile_;  // the first behaviour set for a file holds
  std::map<std::array<uint8_t, 32>, std::vector<uint8_t>> packageLists_;
  std::vector<LoadedImageRecord> records_;
  std::vector<SecurityCall> securityCalls_;
  std::string lastFailure_;
  std::vector<EFI_HANDLE> running_;  // images started and not yet returned, innermost last
};

}  // namespace sim
