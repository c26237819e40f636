// bootsim verify FILE [--db ESL] [--dbx ESL] [--dbt ESL] [--secure-boot on|off]
//                     [--audit-mode] [--origin fixed|removable|option-rom|firmware] [--json]
// Loads imageauth on a simulated platform whose Secure Boot databases are the
// given files' bytes as they are, boots it to the point where images are
// verified (verification armed, End of DXE, ready-to-lock) and loads FILE from
// a device of the chosen origin. Prints "allowed" or "refused", the execution
// records the load added and the db entry that authorised the image.
// Exit status: 0 allowed, 1 refused, 2 usage error or unreadable file.
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "execution_records.h"
#include "tools/imageauth_harness/image_verdict.h"
#include "sim/host_io/file_reader.h"
#include "sim/platform.h"
#include "sim/readers/image_execution_info.h"
#include "uefi/protocol/image_execution_info.h"
#include "zynboot/db_authority.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The command line fills these strings directly, so a value such as secureBoot stays text until
// RunVerify compares it. The initial values are also the defaults that the help prints through
// capture_default_str.
struct VerifyOptions {
  std::string file;
  std::string db, dbx, dbt;
  std::string secureBoot = "on";
  bool auditMode = false;
  std::string origin = "fixed";
  bool json = false;
  std::string crypto = "openssl";
};

int RunVerify(const VerifyOptions &options) {
  std::string error;
  // Mapped, not read: the file is in memory once, and LoadImage checks it
  // where it lies.
  auto imageFile = sim::host_io::HostFile::Open(options.file, sim::host_io::kImageFile, &error);
  // A file that did not open gives an empty span here. The message left in error, not the span,
  // decides whether the command stops.
  std::span<const uint8_t> image = imageFile ? imageFile->View(&error) : std::span<const uint8_t>();
  if (!error.empty()) {
    std::cerr << "bootsim verify: " << error << "\n";
    return bootsim::UsageExitStatus;
  }
  // A database whose option was left out gets no entry at all, which is not the same as an entry
  // holding no bytes.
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

  imageauth_harness::VerifyRequest request;
  // The span points into the mapping that imageFile holds, so imageFile has to stay in scope until
  // VerifyImage has returned.
  request.image = image;
  request.databases = std::move(databases);
  request.secureBoot = options.secureBoot == "on";
  request.auditMode = options.auditMode;
  static const std::map<std::string, imageauth_harness::ImageOrigin> origins = {
      {"fixed", imageauth_harness::ImageOrigin::Fixed},
      {"removable", imageauth_harness::ImageOrigin::Removable},
      {"option-rom", imageauth_harness::ImageOrigin::OptionRom},
      {"firmware", imageauth_harness::ImageOrigin::Firmware}};
  // at() throws for a name missing from the map, so the keys above must stay the same as the
  // IsMember list of --origin. A new origin has to be added in both places.
  request.origin = origins.at(options.origin);
  request.firmwareCrypto = options.crypto == "firmware";
  std::vector<bootsim::ExecutionRecord> records;
  std::optional<std::pair<uint32_t, uint32_t>> authority;
  // The configuration tables are looked up while the callback holds the platform. What is kept
  // afterwards is copied out of them, as strings and two numbers, so no table pointer leaves the
  // callback.
  imageauth_harness::VerifyResult result = imageauth_harness::VerifyImage(request, [&](sim::Platform &platform) {
    records = bootsim::ReadExecutionRecords(platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
    // A table that is not found leaves authority empty. The text output then has no db-authority
    // line, and the JSON has null.
    if (auto *record =
            static_cast<const DB_AUTHORITY_RECORD *>(platform.FindConfigurationTable(DbAuthorityTableGuid))) {
      authority = std::make_pair(record->Offset, record->Size);
    }
  });
  // This goes to stderr so that stdout still holds just the result, which matters for --json. The
  // verdict is printed and sets the exit status in this case too.
  if (!result.endedEarly.empty()) {
    std::cerr << "bootsim verify: the simulated boot ended early (" << result.endedEarly << ")\n";
  }
  const bool allowed = result.allowed;
  if (options.json) {
    nlohmann::json out;
    out["verdict"] = allowed ? "allowed" : "refused";
    out["crypto"] = options.crypto;
    out["records"] = nlohmann::json::array();
    for (const auto &r : records) out["records"].push_back(bootsim::ExecutionRecordJson(r));
    // The key is present either way, with null when no entry authorised the image, so a consumer
    // need not test for a missing key.
    out["db_authority"] =
        authority ? nlohmann::json{{"offset", authority->first}, {"size", authority->second}} : nlohmann::json();
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << (allowed ? "allowed" : "refused") << "\n";
    for (const auto &r : records) {
      // A record without a signature type prints "-" for both type and data, so the line keeps the
      // same number of fields.
      std::cout << fmt::format("record {} {} {} {} {}\n", r.action, sim::readers::ExecutionActionName(r.action), r.name,
                               r.type ? bootsim::SignatureTypeName(*r.type) : "-", r.type ? r.data : "-");
    }
    if (authority) std::cout << fmt::format("db-authority offset {} size {}\n", authority->first, authority->second);
    std::cout << "crypto " << options.crypto << "\n";
  }
  return allowed ? 0 : 1;
}

// Constructing this object during static initialisation is what adds the subcommand to
// RegisteredCommands.
const bootsim::CommandRegistration registration{
    "verify", "Load a PE file through imageauth with the given Secure Boot databases and print the verdict",
    [](CLI::App &command) {
      // CLI11 keeps references to these members and writes to them when it parses, after this
      // setup function has returned. The options are therefore on the heap, and the returned
      // action shares ownership so that they are still there when it runs.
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
      command
          .add_option("--crypto", options->crypto, "Signature service: openssl, or firmware (the driver's verifier)")
          ->check(CLI::IsMember({"openssl", "firmware"}))
          ->capture_default_str();
      return [options] { return RunVerify(*options); };
    }};

}  // namespace
