// Non-volatile variables on disk, so that a machine keeps its NVRAM between
// runs of bootsim or tests. The format (JSON, described in docs/nvram.md):
//
//   { "format": "zyn-nvram", "version": 1,
//     "variables": [ { "name": "BootOrder",
//                      "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//                      "attributes": "0x00000007",
//                      "data": "0100 0200" } ] }
//
//   sim::SaveNvramFile(path, store);          // writes store.NonVolatile()
//   sim::NvramLoadResult r = sim::LoadNvramFile(path);
//   if (!r) error(r.error); else store.ReplaceNonVolatile(std::move(r.variables));
//
// A file of another format, a newer version or with a malformed entry is
// refused as a whole with a message that names the problem (and the entry).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/runtime/variable_store.h"

namespace sim {

inline constexpr int kNvramFormatVersion = 1;
inline constexpr std::string_view kNvramFormatName = "zyn-nvram";

struct NvramLoadResult {
  std::vector<StoredVariable> variables;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

// Text form and parsing, for callers that keep the text elsewhere.
std::string NvramToText(const std::vector<StoredVariable> &variables);
NvramLoadResult NvramFromText(std::string_view text);

// Writes the store's non-volatile variables. Returns an error message, or an
// empty string on success. The file is replaced atomically (written beside it
// and renamed), so a failed save leaves the previous file intact.
std::string SaveNvramFile(const std::filesystem::path &path, const VariableStore &store);
NvramLoadResult LoadNvramFile(const std::filesystem::path &path);

}  // namespace sim
