// Arbitrary bytes as the db, dbx and dbt variables and as the certificate
// table of an otherwise valid image, through the whole verification handler:
// no list, entry or certificate length may lead a read outside its buffer,
// and every pool block the driver takes for one image goes back or into a
// published record. (Run with -detect_leaks=0: the host signature service's
// OpenSSL calls keep allocations of their own that are not the driver's.)
//
// Input: flags (1 byte: bit 0 audit mode, bit 1 dbx unreadable, bit 2 no
// dbt), three little-endian 16-bit sizes (db, dbx, dbt), those variables'
// bytes, then the certificate table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/host/host_pool.h"
#include "imageauth/decisions.h"
#include "sim/crypto/signature_service.h"
#include "sim/image/pe_builder.h"
#include "uefi/pe_image.h"

namespace {

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *, void *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *, void *, void **) { return EFI_NOT_FOUND; }

struct Variables {
  std::map<std::u16string, std::vector<uint8_t>> values;
  bool dbxUnreadable = false;
};
Variables gVariables;

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) {
  std::u16string key(reinterpret_cast<const char16_t *>(name));
  if (key == u"dbx" && gVariables.dbxUnreadable) return EFI_DEVICE_ERROR;
  auto it = gVariables.values.find(key);
  if (it == gVariables.values.end()) return EFI_NOT_FOUND;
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

const std::vector<uint8_t> &BaseImage() {
  static const std::vector<uint8_t> image =
      sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x200, 0xC3)).AddSection(".data", {1, 2, 3}).Build();
  return image;
}

// The base image with Table appended and named by the security directory.
std::vector<uint8_t> WithCertificateTable(const uint8_t *table, size_t size) {
  std::vector<uint8_t> image = BaseImage();
  size_t directory = sim::PeBuilder::kDefaultLfanew + EFI_IMAGE_OPTIONAL_HEADER_OFFSET +
                     offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  EFI_IMAGE_DATA_DIRECTORY security{static_cast<UINT32>(image.size()), static_cast<UINT32>(size)};
  std::memcpy(image.data() + directory, &security, sizeof(security));
  image.insert(image.end(), table, table + size);
  return image;
}

const uint8_t FilePath[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
                            0x04, 0x04, 0x0C, 0x00, 'a',  0,    '.',  0,    'e',  0,    0,    0,     // \a.e
                            0x7F, 0xFF, 0x04, 0x00};

}  // namespace

// ZYN_FUZZ_BASE_IMAGE=path writes the base image there, so that a seed can
// carry a real signature of it (osslsigncode) and reach the signer checks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *path = std::getenv("ZYN_FUZZ_BASE_IMAGE")) {
    if (FILE *out = std::fopen(path, "wb")) {
      std::fwrite(BaseImage().data(), 1, BaseImage().size(), out);
      std::fclose(out);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Tables tables;
  static sim::SignatureService service(&tables.boot);
  if (size < 7) return 0;
  uint8_t flags = data[0];
  size_t lengths[3];
  for (int i = 0; i < 3; ++i) lengths[i] = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
  size_t at = 7;
  gVariables = {};
  gVariables.dbxUnreadable = (flags & 2) != 0;
  const char16_t *names[3] = {u"db", u"dbx", u"dbt"};
  for (int i = 0; i < 3; ++i) {
    size_t take = lengths[i] < size - at ? lengths[i] : size - at;
    if (!(i == 2 && (flags & 4))) gVariables.values[names[i]].assign(data + at, data + at + take);
    at += take;
  }
  if (flags & 1) gVariables.values[u"AuditMode"] = {1};
  std::vector<uint8_t> image = WithCertificateTable(data + at, size - at);

  imageauth::ResetDriverState();
  imageauth::ResetDecisionState();
  imageauth::DriverState &state = imageauth::State();
  state.Services.SystemTable = &tables.system;
  state.Services.BootServices = &tables.boot;
  state.Services.RuntimeServices = &tables.runtime;
  state.SignatureService = service.Protocol();
  std::vector<uint8_t> path(FilePath, FilePath + sizeof(FilePath));
  EFI_STATUS status = imageauth::ImageVerificationHandler(0, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                                          image.data(), image.size(), FALSE);
  if (status != EFI_SUCCESS && status != EFI_ACCESS_DENIED) __builtin_trap();
  if ((flags & 1) && status != EFI_SUCCESS) __builtin_trap();  // audit mode allows everything
  if (service.OpenSignedDataCount() != 0) __builtin_trap();    // every SignedData released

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
  return 0;
}
