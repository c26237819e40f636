/*
 * Publishes the fast-boot policy record that the boot driver reads, built from the scenario's
 * settings and from the variables the last boot left. Publish reads both variables, has
 * CheckLastBootRecords judge them, fills a pool record and installs it on a handle. The scenario's
 * planted and forced values are applied after the checked ones, so they win. The constructor
 * installs nothing: a boot has no record until Publish runs in it.
 */
#include "sim/components/fast_boot_policy.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndEntireSubType = 0xFF;
constexpr size_t kNodeHeader = 4;

// Little-endian: bytes 34 12 give 0x1234. Neither reader checks bounds, so the caller must have
// made sure the bytes are there.
uint16_t Read16(const std::vector<uint8_t> &v, size_t at) { return static_cast<uint16_t>(v[at] | v[at + 1] << 8); }
uint32_t Read32(const std::vector<uint8_t> &v, size_t at) {
  uint32_t x = 0;
  // Copied rather than cast, because the offset follows a path of any length and need not be
  // aligned.
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

std::optional<std::vector<uint8_t>> ReadVariable(Platform &p, const CHAR16 *name) {
  UINTN size = 0;
  UINT32 attributes = 0;
  // Asking with size 0 makes an existing variable answer EFI_BUFFER_TOO_SMALL and report its size.
  // Any other answer is treated as no variable.
  EFI_STATUS s = p.Variables().GetVariable(name, &FastBootVariableGuid, &attributes, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (p.Variables().GetVariable(name, &FastBootVariableGuid, &attributes, &size, data.data()) != EFI_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

// Returns null if the pool is exhausted. The extra bytes at the end are left unset for the caller
// to fill.
void *PoolCopy(Platform &p, const std::vector<uint8_t> &bytes, size_t extra) {
  void *buffer = nullptr;
  if (p.Memory().AllocatePool(EfiBootServicesData, bytes.size() + extra, &buffer) != EFI_SUCCESS) return nullptr;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return buffer;
}

std::string SkipListText(const std::vector<std::array<uint8_t, 2>> &list) {
  std::string out;
  for (const auto &pair : list) out += fmt::format("{}{:02X}/{:02X}", out.empty() ? "" : " ", pair[0], pair[1]);
  return out.empty() ? "none" : out;
}

}  // namespace

// A null pointer means the variable does not exist. The check stops at the first problem and
// describes it, but fields read up to then stay filled in, so Publish can still use the option
// number, flag and checksum when the path is bad.
LastBootRecords CheckLastBootRecords(const std::vector<uint8_t> *lastBoot, const std::vector<uint8_t> *option) {
  LastBootRecords out;
  if (lastBoot == nullptr) {
    out.problem = "no \"LastBoot\"";
    return out;
  }
  if (lastBoot->size() != LastBootRecordSize) {
    out.problem = fmt::format("\"LastBoot\" is {} bytes, not {}", lastBoot->size(), LastBootRecordSize);
    return out;
  }
  out.haveLastBoot = true;
  out.option = Read16(*lastBoot, last_boot::OptionNumber);
  out.uefi = ((*lastBoot)[last_boot::Flags] & last_boot::FlagUefi) != 0;
  out.checksum = Read16(*lastBoot, last_boot::Checksum);
  if (option == nullptr) {
    out.problem = "no \"FastBootOption\"";
    return out;
  }
  const std::vector<uint8_t> &v = *option;
  size_t at = 0;
  for (;;) {
    // The length check below keeps each step within the variable, so at never passes v.size() and
    // this subtraction cannot wrap.
    if (v.size() - at < kNodeHeader) {
      out.problem = fmt::format("\"FastBootOption\": the path has no end within the variable ({} bytes)", v.size());
      return out;
    }
    const uint16_t length = Read16(v, at + 2);
    // A length below 4 cannot cover the node's own header, and 0 would keep the walk on the same
    // node forever.
    if (length < kNodeHeader || length > v.size() - at) {
      out.problem = fmt::format("\"FastBootOption\": the node at byte {} has length {} ({} bytes left)", at, length,
                                v.size() - at);
      return out;
    }
    if (v[at] == kEndType && v[at + 1] == kEndEntireSubType) {
      out.pathSize = at + length;
      break;
    }
    at += length;
  }
  // A legacy record needs nothing after its path; a UEFI one must also carry a 4-byte size and
  // that many bytes of data.
  if (out.uefi) {
    const size_t left = v.size() - out.pathSize;
    if (left < sizeof(UINT32)) {
      out.problem = "\"FastBootOption\": no OptionalDataSize after the path";
      return out;
    }
    out.optionalDataSize = Read32(v, out.pathSize);
    // With a 16-byte path in a 26-byte variable, left is 10 and 6 bytes remain after the size
    // field: OptionalDataSize 6 passes, 7 does not. Bytes beyond the optional data are accepted.
    if (out.optionalDataSize > left - sizeof(UINT32)) {
      out.problem = fmt::format("\"FastBootOption\": OptionalDataSize {} runs past the variable ({} bytes left)",
                                out.optionalDataSize, left - sizeof(UINT32));
      return out;
    }
  }
  out.valid = true;
  return out;
}

FastBootPolicyComponent::FastBootPolicyComponent(Platform &platform, FastBootPolicySpec spec)
    : platform_(platform), spec_(std::move(spec)) {}

FastBootPolicy *FastBootPolicyComponent::Record() {
  // The record lives in the pool of the boot that published it, so in a later boot the old pointer
  // is not handed out.
  return publishedBoot_ == platform_.BootNumber() ? record_ : nullptr;
}

bool FastBootPolicyComponent::InFastBoot() {
  const FastBootPolicy *r = Record();
  return r != nullptr && r->InFastBoot != 0;
}

void FastBootPolicyComponent::Publish() {
  // Reset before anything can fail, so that a failed allocation leaves no record for this boot
  // rather than the previous one's.
  record_ = nullptr;
  publishedBoot_ = platform_.BootNumber();
  const auto lastBoot = ReadVariable(platform_, LastBootVariableName);
  const auto option = ReadVariable(platform_, FastBootOptionVariableName);
  checked_ = CheckLastBootRecords(lastBoot ? &*lastBoot : nullptr, option ? &*option : nullptr);

  void *memory = nullptr;
  if (platform_.Memory().AllocatePool(EfiBootServicesData, sizeof(FastBootPolicy), &memory) != EFI_SUCCESS) {
    RecordCall("FastBootPolicy", "Publish", "no pool for the record", EFI_OUT_OF_RESOURCES);
    return;
  }
  auto *r = static_cast<FastBootPolicy *>(memory);
  // The settings go in whole and the fields below are then overwritten, so values the scenario put
  // in those fields of settings have no effect.
  std::memcpy(r, &spec_.settings, sizeof(FastBootPolicy));
  r->InFastBoot = 0;
  r->LastBootWasUefi = checked_.uefi ? 1 : 0;
  r->LastBootOption = checked_.option;
  r->LastBootChecksum = checked_.checksum;
  r->LastBootValid = checked_.valid ? 1 : 0;
  r->LastBootRecord = nullptr;
  std::string record;
  if (spec_.plantedRecord) {
    // The bytes as planted, then a tail of 4-byte nodes that never ends.
    auto *planted = static_cast<uint8_t *>(PoolCopy(platform_, *spec_.plantedRecord, kPlantedRecordTail));
    if (planted != nullptr) {
      // Each step writes a whole node, so kPlantedRecordTail must be a multiple of 4 to stay
      // inside the allocation. The nodes give their own length as 4, which leads a path walk from
      // one to the next without meeting an end node.
      for (size_t i = 0; i < kPlantedRecordTail; i += kNodeHeader) {
        const uint8_t node[kNodeHeader] = {0x01, 0x04, 0x04, 0x00};
        std::memcpy(planted + spec_.plantedRecord->size() + i, node, kNodeHeader);
      }
    }
    r->LastBootRecord = planted;
    r->LastBootValid = 1;
    // Without a usable "LastBoot" there is no flag to go by, so a planted record counts as UEFI
    // unless plantedUefi says otherwise below.
    if (!checked_.haveLastBoot) r->LastBootWasUefi = 1;
    record = fmt::format("planted record of {} bytes", spec_.plantedRecord->size());
  } else if (option && (checked_.valid || spec_.forceValid)) {
    // forceValid lets a record through that failed the check. Otherwise a bad record is not
    // published and the pointer stays null.
    r->LastBootRecord = static_cast<UINT8 *>(PoolCopy(platform_, *option, 0));
    record = fmt::format("record of {} bytes", option->size());
  }
  if (spec_.plantedUefi) r->LastBootWasUefi = *spec_.plantedUefi ? 1 : 0;
  if (spec_.forceValid) r->LastBootValid = 1;

  std::vector<uint8_t> list;
  // Pairs are laid end to end: {02, 01} and {03, 00} become 02 01 03 00, and the size published is
  // 4, in bytes rather than pairs.
  for (const auto &pair : spec_.skipClasses) list.insert(list.end(), pair.begin(), pair.end());
  r->SkipClassList = list.empty() ? nullptr : static_cast<UINT8 *>(PoolCopy(platform_, list, 0));
  // Taken from the pointer, so a failed copy gives size 0 and never a length without a list.
  r->SkipClassListSize = r->SkipClassList != nullptr ? list.size() : 0;

  record_ = r;
  platform_.AddHandle({{FastBootPolicyGuid, r}});
  // Describes what the check found in the variables, which can differ from the published fields
  // when the scenario plants or forces values.
  const std::string lastBootText =
      checked_.valid ? fmt::format("{} record of Boot{:04X}, path {} bytes, {} bytes of optional data",
                                   checked_.uefi ? "UEFI" : "legacy", checked_.option, checked_.pathSize,
                                   checked_.optionalDataSize)
                     : checked_.problem;
  RecordCall(
      "FastBootPolicy", "Publish",
      fmt::format("FastBootEnabled {}, LastBootValid {}: {}{}{}, SkipClassList {}", r->FastBootEnabled,
                  r->LastBootValid, lastBootText, record.empty() ? "" : "; ", record, SkipListText(spec_.skipClasses)),
      EFI_SUCCESS);
}

}  // namespace sim::components
