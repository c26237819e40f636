// Non-volatile variables on disk, so that a machine keeps its NVRAM between
// runs of bootsim or tests. The format (JSON, described in docs/nvram.md):
//
//   { "format": "zyn-nvram", "version": 1,
//     "variables": [ { "name": "BootOrder",
//                      "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//                      "attributes": "0x00000007",
//                      "data": "0100 0200" } ] }
//
//   std::string error;
//   auto file = sim::NvramFile::Open(path, store.Limits(), &error);   // locked until destroyed
//   if (!file) refuse(error);                 // "... in use by another bootsim", a malformed entry
//   if (file->Existed()) store.ReplaceNonVolatile(file->TakeLoaded());
//   error = file->Save(store.NonVolatile());  // "" or why the old file was kept
//
// A file of another format, a newer version, with a malformed entry or with
// more than the variable store may hold is refused as a whole with a message
// that names the problem (and the entry).
//
// The file is the machine's memory across runs, so it is never left half
// written: each save goes to a new file created exclusively beside it (links
// at its name are never followed), is flushed to disk, renamed over the old
// one, and the directory is flushed. The file stays locked (flock) for the
// whole run, so a second bootsim on it refuses to start instead of racing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

class NvramFile {
 public:
  // Names of the temporary file, tried in turn until one can be created;
  // by default unique to this process and unpredictable.
  using TempNames = std::function<std::string(unsigned attempt)>;
  static constexpr unsigned kTempAttempts = 16;

  // Opens and locks the file and reads its variables, which must fit the
  // store `limits` describe. A missing file is created at once, holding
  // `initial`, so that it is locked from the start too.
  static std::unique_ptr<NvramFile> Open(const std::filesystem::path &path, const VariableStoreLimits &limits,
                                         const std::vector<StoredVariable> &initial, std::string *error,
                                         TempNames tempNames = {});
  ~NvramFile();
  NvramFile(const NvramFile &) = delete;
  NvramFile &operator=(const NvramFile &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  bool Existed() const { return existed_; }
  std::vector<StoredVariable> TakeLoaded() { return std::move(loaded_); }

  // Replaces the file's contents. Returns "" or why the save failed; the
  // file then keeps its previous contents.
  std::string Save(const std::vector<StoredVariable> &variables);

 private:
  NvramFile() = default;
  std::string Write(const std::string &text, bool create);
  void RemoveStaleTemporaries() const;

  std::filesystem::path path_;
  std::string base_;  // file name within its directory
  int dirFd_ = -1;    // the directory, for the temporary files and its flush
  int lockFd_ = -1;   // the file now at path_, locked
  unsigned permissions_ = 0600;
  bool existed_ = false;
  std::vector<StoredVariable> loaded_;
  TempNames tempNames_;
};

}  // namespace sim
