// Scenario text from anywhere: the loader must refuse what it cannot use
// with "file:line: field: problem" and never end in an uncaught exception,
// a crash or an allocation the size of a wrong number.
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/image/pe_builder.h"
#include "sim/scenario/scenario.h"
#include "uefi/signature_list.h"

namespace {

// The files the example platforms name, served from memory so that the
// seeds load whole; any other relative name resolves into a directory that
// does not exist, so only what the text itself holds is used.
const sim::scenario::LoadOptions &Files() {
  static const sim::scenario::LoadOptions options = [] {
    sim::scenario::LoadOptions o;
    const std::vector<uint8_t> image = sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x200, 0xC3)).Build();
    for (const char *name :
         {"loaders/corvid.efi", "loaders/halcyon.efi", "loaders/installer.efi", "loaders/unsigned.efi"})
      o.files[name] = image;
    // One SHA-256 entry.
    EFI_SIGNATURE_LIST list{EFI_CERT_SHA256_GUID, sizeof(EFI_SIGNATURE_LIST) + 16 + 32, 0, 16 + 32};
    std::vector<uint8_t> db(list.SignatureListSize, 0x5A);
    std::memcpy(db.data(), &list, sizeof list);
    o.files["loaders/db.esl"] = db;
    return o;
  }();
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  auto scenario = sim::scenario::LoadScenarioText(text, "/nonexistent/fuzz/scenario.toml", &error, Files());
  if (!scenario && error.empty()) __builtin_trap();
  return 0;
}
