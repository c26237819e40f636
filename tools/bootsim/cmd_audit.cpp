// bootsim audit TARGET --update FILE [--db F] [--dbx F] [--dbt F] [--kek F]
//               [--origin fixed|removable] [--json]
// What a dbx update would refuse: every PE image of TARGET (a directory
// tree, or a disk image with GPT, MBR, FAT or El Torito) is loaded through
// imageauth twice, against the current dbx and against the current dbx with
// the update appended, and each image that would change verdict is shown
// with the update entry that causes it.
// Exit status: 0 nothing allowed now would be refused after the update, 1
// something would, 2 usage errors and files that cannot be used.
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <memory>

#include "audit_databases.h"
#include "audit_images.h"
#include "command.h"
#include "execution_records.h"
#include "sim/host_io/file_reader.h"
#include "sim/storage/volume.h"
#include "tools/imageauth_harness/image_digest.h"
#include "tools/imageauth_harness/image_verdict.h"
#include "uefi/signature_list.h"

namespace {

using namespace bootsim::audit;
using nlohmann::json;

constexpr const char *kOutOfScope =
    "SBAT and the shim's own revocation lists (MokListX, SbatLevel) are not checked: the verdicts are the "
    "firmware's alone";
// Trees with more files than this get a progress line on a terminal.
constexpr uint64_t kProgressFrom = 200;

// Filled by the command line parser and only read afterwards. An empty path for db, dbx, dbt or
// kek means the option was not given, and Load then skips that file.
struct AuditOptions {
  std::string target;
  std::string update;
  std::string db, dbx, dbt, kek;
  std::string origin = "fixed";
  bool json = false;
};

// Set only for an image that goes from allowed to refused. An entry of 0 would mean that the
// responsible signature was not found among the update's entries, so real positions start at 1.
struct Cause {
  size_t entry = 0;  // 1-based, among the update's entries
  std::string type;
  std::string data;
  std::string revocationTime;  // certificate-hash entries
  std::string rule;
};

// One result is kept for each image the scan hands over, including those whose verdict does not
// change. refusalRecords stays empty when the image is allowed after the update, and also when the
// update adds nothing, because no second verification runs then.
struct ImageResult {
  std::string where;
  std::vector<ImageSignature> signatures;
  bool now = false, after = false;
  std::optional<Cause> cause;
  std::vector<bootsim::ExecutionRecord> refusalRecords;  // the driver's records of the refusal after
};

// Carries an input error out of Load and ReadFile. Run catches it around Load alone, so code that
// runs during the scan or the output must not throw it.
struct Fail {
  std::string message;
};

std::string Hex(std::span<const uint8_t> bytes) { return imageauth_harness::HexString(bytes); }

// Turns the entry found by the search in Check into text for the report. The index refers to the
// entries new to dbx, while the number shown to the user refers to the whole update, so both lists
// are needed. haveDbt and the signatures only affect the wording of the timestamp rule.
Cause Describe(const std::vector<SignatureEntry> &entries, size_t index, const std::vector<SignatureEntry> &update,
               const std::vector<ImageSignature> &signatures, bool haveDbt) {
  const SignatureEntry &e = entries[index];
  Cause cause;
  // Maps the entry back to its position in the update by type and data. If the new entries are the
  // update's first and third, index 1 here is reported as entry 3. With duplicates in the update
  // the first one is named.
  for (size_t i = 0; i < update.size(); ++i)
    if (GuidEqual(update[i].type, e.type) && update[i].data == e.data) {
      cause.entry = i + 1;
      break;
    }
  cause.type = bootsim::SignatureTypeName(e.type);
  if (GuidEqual(e.type, EFI_CERT_X509_GUID)) {
    cause.data = bootsim::CertificateSubject(e.data.data(), e.data.size());
    cause.rule = "a certificate on the signer's chain is forbidden";
    return cause;
  }
  // hashSize stays 0 for types that are not a certificate hash, which sends them to the image
  // digest case below. For the three certificate-hash types the hash is followed by a 16-byte
  // EFI_TIME, so a SHA-256 entry holds 32 + 16 = 48 bytes.
  size_t hashSize = 0;
  if (GuidEqual(e.type, EFI_CERT_X509_SHA256_GUID)) hashSize = 32;
  if (GuidEqual(e.type, EFI_CERT_X509_SHA384_GUID)) hashSize = 48;
  if (GuidEqual(e.type, EFI_CERT_X509_SHA512_GUID)) hashSize = 64;
  if (hashSize == 0 || e.data.size() < hashSize) {
    cause.data = Hex(e.data);
    cause.rule = "the image's own digest is forbidden";
    return cause;
  }
  cause.data = Hex(std::span(e.data).first(hashSize));
  // The time is copied out because the entry's bytes have no alignment guarantee for an EFI_TIME.
  // It stays zeroed when the entry is too short to hold one.
  EFI_TIME time{};
  if (e.data.size() >= hashSize + sizeof(EFI_TIME)) std::memcpy(&time, e.data.data() + hashSize, sizeof(time));
  cause.revocationTime = TimeText(time);
  // An image can carry several signatures, but the rule text has room for one time: the last
  // signature with a timestamp supplies it.
  std::string stamp;
  for (const auto &s : signatures)
    if (!s.timestamp.empty()) stamp = s.timestamp;
  // An empty text from TimeText selects the rule for a revocation without a time limit. Otherwise
  // the rule compares the image's timestamp with the revocation time, and its ending depends on
  // whether a dbt was given.
  if (cause.revocationTime.empty()) {
    cause.rule = "the certificate is revoked at all times: no timestamp keeps its signatures";
  } else {
    cause.rule = fmt::format(
        "a signature timestamped through dbt before {} stays allowed; this image's {}{}", cause.revocationTime,
        stamp.empty() ? "signature has no timestamp" : "timestamp is " + stamp,
        haveDbt ? " and did not verify to dbt before that time" : ", and no dbt was given to verify it against");
  }
  return cause;
}

// Holds the state of one audit. Load must finish before the scan starts, since Check reads the
// databases and the added entries; the two output methods run last, over the collected images_.
// Results accumulate in members that are not reset, so one object serves one Run.
class Audit {
 public:
  explicit Audit(const AuditOptions &o) : options_(o) {}

  int Run() {
    try {
      Load();
    } catch (const Fail &f) {
      std::cerr << "bootsim audit: " << f.message << "\n";
      return bootsim::UsageExitStatus;
    }
    // The progress line goes to standard error and only to a terminal, so redirected output and
    // JSON runs stay free of it.
    const bool progress = !options_.json && isatty(STDERR_FILENO) == 1;
    uint64_t seen = 0;
    ScanResult scan = ScanForImages(
        options_.target, [&](const std::string &where, std::span<const uint8_t> bytes) { Check(where, bytes); },
        [&](uint64_t files) {
          seen = files;
          // With files counted one at a time the line appears at 200, 250, 300 and so on. The
          // carriage return makes each one overwrite the last, and the flush is needed because no
          // newline follows.
          if (progress && files >= kProgressFrom && files % 50 == 0)
            std::cerr << fmt::format("\rbootsim audit: {} files looked at, {} images", files, images_.size())
                      << std::flush;
        });
    // Ends the overwritten progress line, so that an error message or the report starts on a line
    // of its own.
    if (progress && seen >= kProgressFrom) std::cerr << "\n";
    // A failed scan discards the images checked so far: no partial report is printed, and the exit
    // status is that of an unusable file.
    if (!scan.ok) {
      std::cerr << "bootsim audit: " << scan.error << "\n";
      return bootsim::UsageExitStatus;
    }
    notes_ = scan.notes;
    size_t refused = 0;
    // Images refused both before and after are not counted, because the update changes nothing for
    // them.
    for (const auto &i : images_) refused += i.now && !i.after;
    const int status = refused > 0 ? 1 : 0;
    // The replace handler matters here: paths and certificate names may hold bytes that are not
    // valid UTF-8, and the default handler would throw on them.
    if (options_.json)
      std::cout << Json(status).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    else
      PrintText(refused);
    return status;
  }

 private:
  // Returns a value or throws Fail, which is why callers dereference the result without a test.
  // With a form pointer the file is read as a database and its signature lists are returned; with
  // a null pointer the raw bytes come back unparsed.
  std::optional<Bytes> ReadFile(const std::string &path, std::string *form) {
    std::string error;
    auto bytes = sim::host_io::ReadHostFile(path, sim::host_io::kSignatureListFile, &error);
    if (!bytes) throw Fail{error};
    if (form == nullptr) return bytes;
    auto lists = ReadDatabaseBytes(*bytes, form, &error);
    if (!lists) throw Fail{path + ": " + error};
    return lists;
  }

  // Reads the databases first, then the KEK, then the update, because the update is checked
  // against the KEK and compared with the current dbx. Any unusable file ends the audit before an
  // image is looked at.
  void Load() {
    for (const auto &[name, path] :
         {std::pair<std::u16string, std::string>{u"db", options_.db}, {u"dbx", options_.dbx}, {u"dbt", options_.dbt}}) {
      // A database that was not given gets no map entry at all, rather than an empty one.
      // Describe's haveDbt argument relies on this.
      if (path.empty()) continue;
      std::string form;
      databases_[name] = *ReadFile(path, &form);
      forms_[sim::storage::Utf16ToUtf8(name)] = {path, form};
    }
    std::string error;
    if (auto dbx = databases_.find(u"dbx"); dbx != databases_.end()) {
      currentDbxBytes_ = dbx->second;
      currentDbx_ = *ParseSignatureLists(currentDbxBytes_, &error);  // ReadDatabaseBytes parsed it already
    }
    // The KEK serves only to check the update's signer. It is listed in forms_ for the report but
    // kept out of databases_, so image verification does not receive it.
    std::optional<std::vector<SignatureEntry>> kek;
    if (!options_.kek.empty()) {
      std::string form;
      Bytes bytes = *ReadFile(options_.kek, &form);
      forms_["kek"] = {options_.kek, form};
      kek = ParseSignatureLists(bytes, &error);
    }
    // Read raw, because the update may be an authenticated variable whose leading part ReadUpdate
    // has to see. A null KEK pointer tells ReadUpdate that none was given.
    Bytes updateFile = *ReadFile(options_.update, nullptr);
    auto update = ReadUpdate(updateFile, kek ? &*kek : nullptr, &error);
    if (!update) throw Fail{options_.update + ": " + error};
    update_ = std::move(*update);
    // A signature database is a plain sequence of signature lists, so appending is a concatenation
    // of bytes. It works the same when the current dbx is empty. Only the added entries are
    // appended, and added_ is also what Check searches for the cause.
    added_ = NewEntries(currentDbx_, update_.entries);
    Bytes newLists = SignatureListBytes(added_);
    afterDbx_ = currentDbxBytes_;
    afterDbx_.insert(afterDbx_.end(), newLists.begin(), newLists.end());
  }

  // Runs one verification with the given dbx in place of the loaded one; db and dbt are the same
  // for each call. Check uses it for the current dbx, the updated dbx and the trial ones in
  // between.
  imageauth_harness::VerifyResult Verify(std::span<const uint8_t> image, const Bytes &dbx,
                                         std::vector<bootsim::ExecutionRecord> *records = nullptr) {
    imageauth_harness::VerifyRequest request;
    request.image = image;
    request.databases = databases_;
    // The dbx is removed first and put back only when it has bytes, so an empty one is presented
    // as an absent variable and not as a variable of length zero.
    request.databases.erase(u"dbx");
    if (!dbx.empty()) request.databases[u"dbx"] = dbx;
    request.origin = options_.origin == "removable" ? imageauth_harness::ImageOrigin::Removable
                                                    : imageauth_harness::ImageOrigin::Fixed;
    // The execution records live in a configuration table of the simulated platform, so they are
    // read inside the callback, where that platform is at hand. Callers that need just the verdict
    // pass no pointer.
    return imageauth_harness::VerifyImage(request, [&](sim::Platform &platform) {
      if (records != nullptr)
        *records = bootsim::ReadExecutionRecords(platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
    });
  }

  // Called by the scan for each image found. It costs one verification when nothing was added, two
  // otherwise, and a few more when the verdict turns to refused.
  void Check(const std::string &where, std::span<const uint8_t> bytes) {
    ImageResult result;
    result.where = where;
    result.signatures = ImageSignatures(bytes);
    result.now = Verify(bytes, currentDbxBytes_).allowed;
    // Without added entries both dbx versions are identical, so the first verdict is reused. This
    // also means that the search below runs only with a non-empty added_, which keeps size() - 1
    // from wrapping around.
    result.after = added_.empty() ? result.now : Verify(bytes, afterDbx_, &result.refusalRecords).allowed;
    if (result.after) result.refusalRecords.clear();
    if (result.now && !result.after) {
      // The shortest run of the added entries that refuses it ends with the
      // entry that does: adding entries to dbx can only refuse more.
      size_t low = 0, high = added_.size() - 1;
      // The run ending at high is known to refuse the image, and each run ending before low is
      // known to allow it. With 8 added entries and the sixth at fault, the trials end at index 3
      // (allowed), 5 (refused) and 4 (allowed), leaving low at 5. When several entries would
      // refuse the image, the first in added_ is reported.
      while (low < high) {
        const size_t mid = (low + high) / 2;
        Bytes dbx = currentDbxBytes_;
        // mid is an index and the end of the range is exclusive, hence mid + 1: a trial with mid 3
        // holds four entries.
        Bytes lists = SignatureListBytes({added_.begin(), added_.begin() + static_cast<ptrdiff_t>(mid + 1)});
        dbx.insert(dbx.end(), lists.begin(), lists.end());
        if (Verify(bytes, dbx).allowed)
          low = mid + 1;
        else
          high = mid;
      }
      result.cause = Describe(added_, low, update_.entries, result.signatures, databases_.count(u"dbt") != 0);
    }
    images_.push_back(std::move(result));
  }

  static std::string VerdictText(bool allowed) { return allowed ? "allowed" : "refused"; }

  // Writes the report from the collected state and changes none of it. The caller passes in the
  // refused count, so the last line agrees with the exit status.
  void PrintText(size_t refused) const {
    std::cout << "Target: " << options_.target << "\n";
    for (const auto &[name, file] : forms_) std::cout << fmt::format("{}: {} ({})\n", name, file.first, file.second);
    std::cout << fmt::format("Update: {} ({}), {} entries, {} new to dbx\n", options_.update,
                             update_.authenticated ? "authenticated variable" : "signature lists",
                             update_.entries.size(), added_.size());
    if (update_.authenticated) {
      std::cout << fmt::format("  time stamp {}\n", TimeText(update_.timeStamp));
      for (const auto &s : update_.signers)
        std::cout << fmt::format("  signed by {}, issued by {}\n", s.subject, s.issuer);
      // kekVerified has three states: unset when no check was made, true, or false with the reason
      // in kekProblem. A failed check does not stop the audit, since the entries are applied
      // either way.
      if (update_.kekVerified)
        std::cout << (*update_.kekVerified ? fmt::format("  signature verified to the KEK (attributes 0x{:X})\n",
                                                         update_.signedAttributes)
                                           : "  NOT verified: " + update_.kekProblem +
                                                 "; firmware with this KEK would refuse the update itself, it is "
                                                 "applied here all the same\n");
      else
        std::cout << "  signature not checked: no --kek given\n";
    }
    std::cout << "\nImages:\n";
    if (images_.empty()) std::cout << "  (no PE image found)\n";
    for (const auto &i : images_) {
      std::cout << fmt::format("  {}\n      now {}, after the update {}{}\n", i.where, VerdictText(i.now),
                               VerdictText(i.after), i.now && !i.after ? "  <-- would be refused" : "");
      if (i.signatures.empty()) std::cout << "      unsigned\n";
      for (const auto &s : i.signatures) {
        // A signature with a problem is shown by that text alone, and its signer, issuer and
        // timestamp are left out.
        if (!s.problem.empty()) {
          std::cout << "      signature: " << s.problem << "\n";
          continue;
        }
        std::cout << fmt::format("      signed by {} ({}), issued by {}, timestamp {}\n", s.signer, s.digest, s.issuer,
                                 s.timestamp.empty() ? "none" : s.timestamp);
      }
      if (i.cause) {
        std::cout << fmt::format("      caused by update entry {}: {} {}\n", i.cause->entry, i.cause->type,
                                 i.cause->data);
        std::cout << fmt::format("      rule: {}\n", i.cause->rule);
      }
      // Records are printed for images refused after the update even if they were refused before
      // it. A record without a type shows dashes in place of both type and data.
      for (const auto &r : i.refusalRecords)
        std::cout << fmt::format("      execution record: {} {}\n", r.type ? bootsim::SignatureTypeName(*r.type) : "-",
                                 r.type ? r.data : "-");
    }
    for (const auto &n : notes_) std::cout << "\nNote: " << n << "\n";
    std::cout << "\nNot checked: " << kOutOfScope << "\n";
    std::cout << fmt::format("\nResult: {} of {} images allowed now would be refused after the update\n", refused,
                             images_.size());
  }

  // Builds the same report as PrintText as one object. The status is passed in so that the
  // exit_status field matches what the process returns. Missing values become null and not empty
  // strings, so a reader can tell them apart.
  json Json(int status) const {
    // Created as an explicit array, so a target without images gives [] and not null. The same
    // holds for the signatures, records and signers below.
    json images = json::array();
    for (const auto &i : images_) {
      json signatures = json::array();
      for (const auto &s : i.signatures)
        signatures.push_back({{"signer", s.signer},
                              {"issuer", s.issuer},
                              {"digest", s.digest},
                              {"timestamp", s.timestamp.empty() ? json(nullptr) : json(s.timestamp)},
                              {"problem", s.problem.empty() ? json(nullptr) : json(s.problem)}});
      json cause = nullptr;
      if (i.cause)
        cause = {{"entry", i.cause->entry},
                 {"signature_type", i.cause->type},
                 {"data", i.cause->data},
                 {"revocation_time", i.cause->revocationTime.empty() ? json(nullptr) : json(i.cause->revocationTime)},
                 {"rule", i.cause->rule}};
      json records = json::array();
      for (const auto &r : i.refusalRecords) records.push_back(bootsim::ExecutionRecordJson(r));
      images.push_back({{"path", i.where},
                        {"signatures", std::move(signatures)},
                        {"now", VerdictText(i.now)},
                        {"after", VerdictText(i.after)},
                        {"cause", std::move(cause)},
                        {"refusal_records", std::move(records)}});
    }
    json signers = json::array();
    for (const auto &s : update_.signers) signers.push_back({{"subject", s.subject}, {"issuer", s.issuer}});
    // An explicit object, so that a run without any database file prints {} and not null.
    json databases = json::object();
    for (const auto &[name, file] : forms_) databases[name] = {{"file", file.first}, {"form", file.second}};
    json update = {{"file", options_.update},
                   {"authenticated", update_.authenticated},
                   {"entries", update_.entries.size()},
                   {"new_entries", added_.size()},
                   {"time_stamp", update_.authenticated ? json(TimeText(update_.timeStamp)) : json(nullptr)},
                   {"signers", std::move(signers)},
                   {"kek_verified", update_.kekVerified ? json(*update_.kekVerified) : json(nullptr)},
                   {"kek_problem", update_.kekProblem.empty() ? json(nullptr) : json(update_.kekProblem)}};
    size_t refused = 0;
    for (const auto &i : images_) refused += i.now && !i.after;
    return {{"target", options_.target},   {"databases", std::move(databases)},
            {"update", std::move(update)}, {"images", std::move(images)},
            {"would_refuse", refused},     {"notes", notes_},
            {"not_checked", kOutOfScope},  {"exit_status", status}};
  }

  // A reference, not a copy: the options must outlive the audit. The command's callback ensures
  // this by holding them in a shared pointer while Run executes.
  const AuditOptions &options_;
  std::map<std::u16string, Bytes> databases_;
  // The map's ordering also fixes the report's: db, dbt, dbx, kek, whatever the order on the
  // command line.
  std::map<std::string, std::pair<std::string, std::string>> forms_;  // name -> file, form
  // The current dbx is kept in two forms: the bytes are what verification takes and what the
  // update is appended to, the parsed entries serve to find what is new in the update.
  Bytes currentDbxBytes_;
  std::vector<SignatureEntry> currentDbx_;
  Update update_;
  std::vector<SignatureEntry> added_;
  Bytes afterDbx_;
  std::vector<ImageResult> images_;
  std::vector<std::string> notes_;
};

// A namespace-scope object, so its constructor registers the command during static initialization,
// before main runs.
const bootsim::CommandRegistration registration{
    "audit", "Show, image by image, what a dbx update would refuse on an ESP, a mounted medium or a disk image",
    [](CLI::App &command) {
      // The parser stores references to these fields and fills them after this function has
      // returned. Shared ownership, passed on to the returned callback, keeps them alive until the
      // command runs.
      auto options = std::make_shared<AuditOptions>();
      command.add_option("TARGET", options->target, "Directory tree, or a disk image file (GPT, MBR, FAT, El Torito)")
          ->required();
      command
          .add_option("--update", options->update,
                      "The dbx update: signature lists, or an authenticated variable as distributed")
          ->required();
      command.add_option("--db", options->db, "Current db: signature lists or an efivarfs dump");
      command.add_option("--dbx", options->dbx, "Current dbx: signature lists or an efivarfs dump");
      command.add_option("--dbt", options->dbt, "Current dbt: signature lists or an efivarfs dump");
      command.add_option("--kek", options->kek, "KEK to check the update's signer against");
      // Restricting the value here lets Verify compare with "removable" alone and treat anything
      // else as fixed.
      command.add_option("--origin", options->origin, "Device the images are loaded from")
          ->check(CLI::IsMember({"fixed", "removable"}))
          ->capture_default_str();
      command.add_flag("--json", options->json, "Print one JSON object");
      return [options] { return Audit(*options).Run(); };
    }};

}  // namespace
