// bootsim verify FILE [--db ESL] [--dbx ESL] [--dbt ESL] [--secure-boot on|off]
//                     [--audit-mode] [--origin fixed|removable|option-rom|firmware] [--json]
// Loads imageauth on a simulated platform whose Secure Boot databases are the
// given files' bytes as they are, boots it to the point where images are
// verified (verification armed, End of DXE, ready-to-lock) and loads FILE from
// a device of the chosen origin. Prints "allowed" or "refused", the execution
// records the load added and the db entry that authorised the image.
// Exit status: 0 allowed, 1 refused, 2 usage error or unreadable file.
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "sim/crypto/signature_service.h"
#include "sim/host_io/file_reader.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/readers/image_execution_info.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/image_execution_info.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/protocol/smm_ready_to_lock.h"
#include "uefi/signature_list.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/db_authority.h"
#include "zynboot/firmware_area_table.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using Bytes = std::vector<uint8_t>;

// The trusted firmware volume the image is loaded from, and its file name.
constexpr EFI_GUID FirmwareVolumeName = MakeGuid("6B2C5A10-0E4D-4C1F-9A83-2D7E51B9C0F4");
constexpr EFI_GUID ImageFileName = MakeGuid("8A4D0F72-3C19-4E6B-B5D2-7F1E90A3C645");

struct VerifyOptions {
  std::string file;
  std::string db, dbx, dbt;
  std::string secureBoot = "on";
  bool auditMode = false;
  std::string origin = "fixed";
  bool json = false;
};

std::string TypeName(const EFI_GUID &type) {
  static const std::vector<std::pair<EFI_GUID, std::string>> names{
      {EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1_GUID"},
      {EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256_GUID"},
      {EFI_CERT_SHA384_GUID, "EFI_CERT_SHA384_GUID"},
      {EFI_CERT_SHA512_GUID, "EFI_CERT_SHA512_GUID"},
      {EFI_CERT_X509_GUID, "EFI_CERT_X509_GUID"},
      {EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256_GUID"},
      {EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384_GUID"},
      {EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512_GUID"}};
  for (const auto &[guid, name] : names) {
    if (GuidEqual(guid, type)) return name;
  }
  return sim::dp::GuidText(type);
}

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

std::string Subject(const uint8_t *der, size_t size) {
  const unsigned char *p = der;
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (cert == nullptr) return "(not a certificate) " + Hex(der, size);
  char *line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string subject = line != nullptr ? line : "";
  OPENSSL_free(line);
  X509_free(cert);
  return subject;
}

struct Record {
  uint32_t action = 0;
  std::string name;
  std::optional<EFI_GUID> type;
  std::string data;
};

// Every record of the image execution information table, through the
// host's own reader; the first entry of a record's signature list is shown
// as the certificate's subject or the hash in hexadecimal.
std::vector<Record> ReadRecords(const void *table) {
  std::vector<Record> records;
  for (const sim::readers::ExecutionRecord &r : sim::readers::ReadExecutionTable(table).records) {
    Record record;
    record.action = r.action;
    for (char16_t c : r.name) record.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    record.type = r.signatureType;
    if (r.signatureType && !r.firstSignatureData.empty())
      record.data = GuidEqual(*r.signatureType, EFI_CERT_X509_GUID)
                        ? Subject(r.firstSignatureData.data(), r.firstSignatureData.size())
                        : Hex(r.firstSignatureData.data(), r.firstSignatureData.size());
    records.push_back(std::move(record));
  }
  return records;
}

// The devices images of each origin come from.
struct Devices {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  EFI_PCI_IO_PROTOCOL pciIo{};

  static EFI_STATUS EFIAPI NoRomAttributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                           UINT64, UINT64 *result) {
    if (operation != EfiPciIoAttributeOperationGet || result == nullptr) return EFI_UNSUPPORTED;
    *result = 0;  // an add-in card: its ROM is not part of the platform image
    return EFI_SUCCESS;
  }
};

sim::dp::Bytes FileBehind(const sim::dp::Bytes &device, std::initializer_list<sim::dp::Bytes> nodes) {
  sim::dp::Bytes path(device.begin(), device.end() - 4);
  for (const auto &n : nodes) path.insert(path.end(), n.begin(), n.end());
  sim::dp::Bytes end = sim::dp::End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// The firmware area table HOB naming the volume the firmware images are in.
Bytes AreaTable() {
  const sim::FirmwareArea volume{FirmwareVolumeName, 0, 0, FW_AREA_TRUSTED};
  return sim::FirmwareAreaTableData({&volume, 1});
}

int RunVerify(const VerifyOptions &options) {
  std::string error;
  std::optional<Bytes> image = sim::host_io::ReadHostFile(options.file, sim::host_io::kImageFile, &error);
  if (!image) {
    std::cerr << "bootsim verify: " << error << "\n";
    return bootsim::UsageExitStatus;
  }
  std::map<std::u16string, Bytes> databases;
  for (const auto &[name, path] :
       {std::pair<std::u16string, std::string>{u"db", options.db}, {u"dbx", options.dbx}, {u"dbt", options.dbt}}) {
    if (path.empty()) continue;
    std::optional<Bytes> bytes = sim::host_io::ReadHostFile(path, sim::host_io::kSignatureListFile, &error);
    if (!bytes) {
      std::cerr << "bootsim verify: " << error << "\n";
      return bootsim::UsageExitStatus;
    }
    databases[name] = *bytes;
  }

  sim::machine::Machine machine;
  sim::Platform &platform = machine.Platform();
  for (const auto &[name, bytes] : databases) {
    platform.Variables().Preload(name, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, bytes);
  }
  platform.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(options.secureBoot == "on"));
  if (options.auditMode) platform.Variables().Preload(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(1));
  if (options.origin == "firmware")
    machine.AddPerBootHook(
        [](sim::machine::BootSetup &setup) { setup.hobs.GuidHob(FirmwareAreaTableGuid, AreaTable()); });

  auto devices = std::make_unique<Devices>();
  devices->media.MediaPresent = TRUE;
  devices->media.BlockSize = 512;
  devices->media.RemovableMedia = options.origin == "removable";
  devices->blockIo.Media = &devices->media;
  devices->pciIo.Attributes = Devices::NoRomAttributes;

  std::optional<EFI_STATUS> verdict;
  sim::BootEnd end = machine.RunBoot([&] {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    // The cryptographic service is dispatched before imageauth, which would
    // otherwise hold it back until the end of DXE.
    platform.StartDriver(sim::SignatureServiceEntryPoint, u"SignatureService");
    platform.StartDriver(ImageAuthEntryPoint, u"imageauth");
    sim::FirmwareVolume *volume = nullptr;
    if (options.origin == "firmware") {
      sim::FvFileSpec fileSpec;
      fileSpec.name = ImageFileName;
      fileSpec.type = EFI_FV_FILETYPE_APPLICATION;
      fileSpec.sections = {sim::FvSection::Pe32(*image)};
      sim::FvSpec spec;
      spec.name = FirmwareVolumeName;
      spec.files = {fileSpec};
      volume = &platform.AddFirmwareVolume(spec);
    }
    // As the boot flow does: verification armed at the early BDS signal,
    // then End of DXE and ready-to-lock before any boot image is loaded.
    EFI_HANDLE signal = nullptr;
    bs->InstallProtocolInterface(&signal, &EarlyBdsSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
    bs->UninstallProtocolInterface(signal, &EarlyBdsSignalGuid, nullptr);
    platform.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    EFI_HANDLE lock = nullptr;
    bs->InstallProtocolInterface(&lock, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);

    namespace nodes = sim::devices::nodes;
    const uint8_t partition[16] = {0x5A, 0x0E, 0x8D, 0x3C, 0x2B, 0x7F, 0x4E, 0x51,
                                   0x9C, 0x6A, 0x3D, 0x1F, 0x0B, 0x2E, 0x4A, 0x77};
    sim::dp::Bytes path;
    if (options.origin == "fixed") {
      sim::dp::Bytes disk = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), nodes::Sata(0)});
      platform.AddHandle(disk, {{EFI_BLOCK_IO_PROTOCOL_GUID, &devices->blockIo}});
      path = FileBehind(
          disk, {nodes::HardDrive(1, 2048, 0x100000, partition, 2, 2), sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    } else if (options.origin == "removable") {
      sim::dp::Bytes stick = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x14, 0), nodes::Usb(3)});
      platform.AddHandle(stick, {{EFI_BLOCK_IO_PROTOCOL_GUID, &devices->blockIo}});
      path = FileBehind(stick, {nodes::HardDrive(1, 2048, 0x100000, partition, 2, 2),
                                sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    } else if (options.origin == "option-rom") {
      sim::dp::Bytes card = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1C, 0), sim::dp::Pci(0, 0)});
      platform.AddHandle(card, {{EFI_PCI_IO_PROTOCOL_GUID, &devices->pciIo}});
      uint8_t range[20] = {};
      uint64_t last = image->size() - 1;
      std::memcpy(range + 12, &last, 8);
      path = FileBehind(card, {sim::dp::Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, range, sizeof(range))});
    } else {
      path = volume->FileDevicePath(ImageFileName);
    }
    EFI_DEVICE_PATH_PROTOCOL *file = platform.KeepPath(path);
    EFI_HANDLE loaded = nullptr;
    bool fromBuffer = options.origin != "firmware";
    size_t calls = platform.Images().SecurityCalls().size();
    bs->LoadImage(TRUE, platform.CoreImageHandle(), file, fromBuffer ? image->data() : nullptr,
                  fromBuffer ? image->size() : 0, &loaded);
    const auto &securityCalls = platform.Images().SecurityCalls();
    for (size_t i = calls; i < securityCalls.size(); ++i) {
      if (securityCalls[i].which == sim::SecurityCall::Which::Security2) verdict = securityCalls[i].status;
    }
  });
  if (end.kind != sim::BootEnd::Kind::Returned) {
    std::cerr << "bootsim verify: the simulated boot ended early (" << sim::BootEndKindName(end.kind) << ")\n";
  }

  bool allowed = verdict && *verdict == EFI_SUCCESS;
  std::vector<Record> records = ReadRecords(platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  std::optional<std::pair<uint32_t, uint32_t>> authority;
  if (auto *record = static_cast<const DB_AUTHORITY_RECORD *>(platform.FindConfigurationTable(DbAuthorityTableGuid))) {
    authority = std::make_pair(record->Offset, record->Size);
  }

  if (options.json) {
    nlohmann::json out;
    out["verdict"] = allowed ? "allowed" : "refused";
    out["records"] = nlohmann::json::array();
    for (const Record &r : records) {
      out["records"].push_back({{"action", r.action},
                                {"name", r.name},
                                {"signature_type", r.type ? nlohmann::json(TypeName(*r.type)) : nlohmann::json()},
                                {"data", r.type ? nlohmann::json(r.data) : nlohmann::json()}});
    }
    out["db_authority"] =
        authority ? nlohmann::json{{"offset", authority->first}, {"size", authority->second}} : nlohmann::json();
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << (allowed ? "allowed" : "refused") << "\n";
    for (const Record &r : records) {
      std::cout << fmt::format("record {} {} {} {} {}\n", r.action, sim::readers::ExecutionActionName(r.action), r.name,
                               r.type ? TypeName(*r.type) : "-", r.type ? r.data : "-");
    }
    if (authority) std::cout << fmt::format("db-authority offset {} size {}\n", authority->first, authority->second);
  }
  return allowed ? 0 : 1;
}

const bootsim::CommandRegistration registration{
    "verify", "Load a PE file through imageauth with the given Secure Boot databases and print the verdict",
    [](CLI::App &command) {
      auto options = std::make_shared<VerifyOptions>();
      command.add_option("FILE", options->file, "PE file to load")->required();
      command.add_option("--db", options->db, "Signature lists for db (EFI_SIGNATURE_LIST bytes, as they are)");
      command.add_option("--dbx", options->dbx, "Signature lists for dbx");
      command.add_option("--dbt", options->dbt, "Signature lists for dbt");
      command.add_option("--secure-boot", options->secureBoot, "\"SecureBoot\" variable")
          ->check(CLI::IsMember({"on", "off"}))
          ->capture_default_str();
      command.add_flag("--audit-mode", options->auditMode, "Set \"AuditMode\" to 1");
      command.add_option("--origin", options->origin, "Device the file is loaded from")
          ->check(CLI::IsMember({"fixed", "removable", "option-rom", "firmware"}))
          ->capture_default_str();
      command.add_flag("--json", options->json, "Print one JSON object");
      return [options] { return RunVerify(*options); };
    }};

}  // namespace
