// The verification handler on a bare host: the host pool, which knows every
// block it handed out, the Secure Boot variables, a valid image to hang a
// certificate table on, and one call of the handler that checks the driver
// kept nothing but the records it publishes. Shared by the fuzz targets
// that drive the Secure Boot decision.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/host/host_pool.h"
#include "imageauth/decisions.h"
#include "sim/crypto/signature_service.h"
#include "sim/image/pe_builder.h"
#include "uefi/pe_image.h"

namespace fuzzhost {

inline EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *, void *) { return EFI_SUCCESS; }
inline EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *, void *, void **) { return EFI_NOT_FOUND; }

struct Variables {
  std::map<std::u16string, std::vector<uint8_t>> values;
  bool dbxUnreadable = false;
};

inline Variables &TheVariables() {
  static Variables variables;
  return variables;
}

inline EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *, UINT32 *attributes, UINTN *size,
                                     void *data) {
  std::u16string key(reinterpret_cast<const char16_t *>(name));
  if (key == u"dbx" && TheVariables().dbxUnreadable) return EFI_DEVICE_ERROR;
  auto it = TheVariables().values.find(key);
  if (it == TheVariables().values.end()) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = 0x27;
  if (*size < it->second.size()) {
    *size = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = it->second.size();
  if (!it->second.empty()) std::memcpy(data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}

struct Tables {
  common::host::HostPool pool;
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  EFI_SYSTEM_TABLE system{};
  Tables() {
    boot.AllocatePool = pool.Table()->AllocatePool;
    boot.FreePool = pool.Table()->FreePool;
    boot.InstallConfigurationTable = InstallConfigurationTable;
    boot.LocateDevicePath = LocateDevicePath;
    boot.LocateProtocol = LocateProtocol;
    runtime.GetVariable = GetVariable;
    system.BootServices = &boot;
    system.RuntimeServices = &runtime;
  }
};

inline const std::vector<uint8_t> &BaseImage() {
  static const std::vector<uint8_t> image =
      sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x200, 0xC3)).AddSection(".data", {1, 2, 3}).Build();
  return image;
}

// The base image with Table appended and named by the security directory.
inline std::vector<uint8_t> WithCertificateTable(const uint8_t *table, size_t size) {
  std::vector<uint8_t> image = BaseImage();
  size_t directory = sim::PeBuilder::kDefaultLfanew + EFI_IMAGE_OPTIONAL_HEADER_OFFSET +
                     offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  EFI_IMAGE_DATA_DIRECTORY security{static_cast<UINT32>(image.size()), static_cast<UINT32>(size)};
  std::memcpy(image.data() + directory, &security, sizeof(security));
  image.insert(image.end(), table, table + size);
  return image;
}

// Runs the verification handler once on Image from a file path (neither
// firmware nor deferred), with the variables as they are set, and checks
// the pool and the signature service afterwards. Returns the handler's
// answer.
inline EFI_STATUS VerifyOnce(std::vector<uint8_t> &image) {
  static Tables tables;
  static sim::SignatureService service(&tables.boot);
  static const uint8_t filePath[] = {
      0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
      0x04, 0x04, 0x0C, 0x00, 'a',  0,    '.',  0,    'e',  0,    0,    0,     // \a.e
      0x7F, 0xFF, 0x04, 0x00};

  imageauth::ResetDriverState();
  imageauth::ResetDecisionState();
  imageauth::DriverState &state = imageauth::State();
  state.Services.SystemTable = &tables.system;
  state.Services.BootServices = &tables.boot;
  state.Services.RuntimeServices = &tables.runtime;
  state.SignatureService = service.Protocol();
  std::vector<uint8_t> path(filePath, filePath + sizeof(filePath));
  EFI_STATUS status = imageauth::ImageVerificationHandler(0, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                                          image.data(), image.size(), FALSE);
  if (status != EFI_SUCCESS && status != EFI_ACCESS_DENIED) __builtin_trap();
  if (service.OpenSignedDataCount() != 0) __builtin_trap();  // every SignedData released

  // The driver keeps only the records it publishes; anything else is a leak.
  const imageauth::DecisionState &decisions = imageauth::Decisions();
  if (tables.pool.BadFrees() != 0) __builtin_trap();  // a block the driver never had
  for (void *block : tables.pool.LiveBlocks()) {
    if (block != decisions.ExecutionTable && block != decisions.DbAuthority) __builtin_trap();
  }
  // What the driver keeps for the OS goes with this run.
  tables.pool.Reset();
  imageauth::ResetDecisionState();
  imageauth::ResetDriverState();
  return status;
}

}  // namespace fuzzhost
