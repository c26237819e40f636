/*
 * Turns raw firmware values into names and small report structures. The name functions map known
 * codes to text and have a fallback for the rest. The decoders take variable data as bytes, check
 * each length before using it, and keep what they decoded before the first malformed record.
 * DecodeBootOption recurses through DecodeOption, because a group option carries whole load
 * options inside its optional data.
 */
#include "boot_format.h"

#include <fmt/format.h>

#include <cstring>

#include "bootselect/options/load_option_format.h"
#include "common/host/devicepath_text_host.h"
#include "sim/core/device_path_util.h"
#include "sim/readers/load_option.h"
#include "sim/scenario/scenario.h"
#include "common/unaligned.h"
#include "zynboot/legacy_boot.h"
#include "zynboot/status_names.h"

namespace bootsim {

std::string StatusName(EFI_STATUS status) {
  // The status name contract bootselect prints with, so report and firmware
  // agree.
  const char *name = EfiStatusName(status);
  // A null and an empty name both count as unknown.
  if (name != nullptr && *name != 0) return name;
  return fmt::format("0x{:016X}", status);
}

std::string NamespaceName(const EFI_GUID &guid) {
  if (guid == EFI_GLOBAL_VARIABLE) return "global";
  if (guid == EFI_IMAGE_SECURITY_DATABASE_GUID) return "image_security";
  if (guid == sim::scenario::kSetupVariableGuid) return "setup";
  return sim::dp::GuidText(guid);
}

std::string BootModeName(uint32_t bootMode) {
  switch (bootMode) {
    case BOOT_WITH_FULL_CONFIGURATION:
      return "full configuration";
    case BOOT_WITH_MINIMAL_CONFIGURATION:
      return "minimal configuration";
    case BOOT_ASSUMING_NO_CONFIGURATION_CHANGES:
      return "assuming no configuration changes";
    case BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS:
      return "full configuration plus diagnostics";
    case BOOT_WITH_DEFAULT_SETTINGS:
      return "default settings";
    case BOOT_ON_S4_RESUME:
      return "S4 resume";
    case BOOT_ON_S5_RESUME:
      return "S5 resume";
    case BOOT_WITH_MFG_MODE_SETTINGS:
      return "manufacturing mode";
    case BOOT_ON_S2_RESUME:
      return "S2 resume";
    case BOOT_ON_S3_RESUME:
      return "S3 resume";
    case BOOT_ON_FLASH_UPDATE:
      return "flash update";
    case BOOT_IN_RECOVERY_MODE:
      return "recovery";
    default:
      return "unknown";
  }
}

std::string ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    case EfiResetPlatformSpecific:
      return "platform_specific";
  }
  // A value outside the enumeration matches no case and is printed as a decimal number.
  return fmt::format("{}", static_cast<unsigned>(type));
}

namespace {

// Nested members sit behind the group tag, each as the nested tag, a UINT32
// length counting that header, and a load option of its own.
constexpr size_t kNestedHeaderSize = 8;
// The outer option is depth 0, so groups at depths 0 to 3 have their members decoded. A group at
// depth 4 is still marked as a group but keeps an empty member list, which bounds the recursion on
// hostile or damaged data.
constexpr int kMaxGroupDepth = 4;

// Decodes one option and, for a group, its members through itself. Members have no variable of
// their own, so they carry the number of the outer option.
BootOptionReport DecodeOption(uint16_t number, std::span<const uint8_t> data, int depth) {
  BootOptionReport r;
  r.number = number;
  const sim::readers::LoadOptionRead read = sim::readers::ReadLoadOption(data);
  // Attributes are copied before the validity check, so a malformed option still reports what the
  // reader returned for them.
  r.attributes = read.attributes;
  if (!read.option) return r;
  r.valid = true;
  r.description = common::host::Utf16ToUtf8(read.option->description);
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(read.option->filePathList.data());
  r.devicePath = common::host::DevicePathToUtf8(path).value_or("(unreadable device path)");
  const std::vector<uint8_t> &optional = read.option->optionalData;
  if (optional.size() < bootselect::OptionTagSize) return r;
  // The upper 16 bits identify the kind of option; the lower half is masked off and plays no part
  // in the comparison.
  const uint32_t tag = common::LoadUnaligned<UINT32>(optional.data()) & 0xFFFF0000u;
  r.firmwareCreated =
      tag == bootselect::PlainOptionTag || tag == bootselect::GroupOptionTag || tag == bootselect::NestedOptionTag;
  if (tag != bootselect::GroupOptionTag) return r;
  r.group = true;
  size_t at = bootselect::OptionTagSize;
  // Requires at least one byte behind the nested header. The subtraction cannot wrap: at starts
  // within the data, and each step is checked against what remains.
  while (depth < kMaxGroupDepth && optional.size() - at > kNestedHeaderSize &&
         (common::LoadUnaligned<UINT32>(optional.data() + at) & 0xFFFF0000u) == bootselect::NestedOptionTag) {
    const size_t length = common::LoadUnaligned<UINT32>(optional.data() + at + 4);
    // A length under 8 would make the payload size wrap, and 0 would loop in place. Members
    // decoded so far are kept.
    if (length < kNestedHeaderSize || length > optional.size() - at) break;
    // A length of 60 passes 52 bytes to the recursive call and moves on by 60.
    r.members.push_back(DecodeOption(
        number, std::span<const uint8_t>(optional.data() + at + kNestedHeaderSize, length - kNestedHeaderSize),
        depth + 1));
    at += length;
  }
  return r;
}

}  // namespace

BootOptionReport DecodeBootOption(uint16_t number, std::span<const uint8_t> data) {
  return DecodeOption(number, data, 0);
}

// Each record is a UINT32 device type, a UINT16 length that counts itself but not the type, and
// then UINT16 indexes. Decoding stops at the first bad record, with its offset in problem and the
// earlier records kept. Empty data gives no records and no problem.
LegacyDevOrderReport DecodeLegacyDevOrder(std::span<const uint8_t> data) {
  LegacyDevOrderReport r;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < LegacyDevOrderHeaderSize) {
      r.problem = fmt::format("{} bytes left over at offset {}", data.size() - at, at);
      break;
    }
    LegacyOrderRecord record;
    record.deviceType = common::LoadUnaligned<UINT32>(data.data() + at);
    const size_t length = common::LoadUnaligned<UINT16>(data.data() + at + LegacyDevOrderTypeSize);
    // An odd length would split an index in half, and one past the end would read beyond the data.
    // With a 2-byte length field, a length of 6 means two indexes.
    if (length < LegacyDevOrderLengthSize || length % 2 != 0 || length > data.size() - at - LegacyDevOrderTypeSize) {
      r.problem = fmt::format("record at offset {} has length {}", at, length);
      break;
    }
    for (size_t i = LegacyDevOrderLengthSize; i < length; i += 2) {
      const uint16_t index = common::LoadUnaligned<UINT16>(data.data() + at + LegacyDevOrderTypeSize + i);
      // An inactive member keeps its index in the low byte.
      const bool active = (index & 0xFF00) != 0xFF00;
      // 0x0002 becomes index 2, active; 0xFF02 becomes index 2, inactive.
      record.entries.push_back({active ? index : static_cast<uint16_t>(index & 0x00FF), active});
    }
    r.records.push_back(std::move(record));
    at += LegacyDevOrderTypeSize + length;
  }
  return r;
}

std::string BbsTypeName(uint32_t deviceType) {
  switch (deviceType) {
    case 0x01:
      return "floppy";
    case 0x02:
      return "hard disk";
    case 0x03:
      return "CD-ROM";
    case 0x04:
      return "PCMCIA";
    case 0x05:
      return "USB";
    case 0x06:
      return "network";
    case 0x80:
      return "boot entry vector";
    default:
      return fmt::format("type 0x{:X}", deviceType);
  }
}

std::optional<uint16_t> Uint16Value(const std::vector<uint8_t> *data) {
  if (data == nullptr || data->size() != 2) return std::nullopt;
  // The low byte comes first: 34 12 gives 0x1234.
  return static_cast<uint16_t>((*data)[0] | ((*data)[1] << 8));
}

// Takes exactly four upper-case hexadecimal digits after "Boot". "Boot000A" gives 10, while
// "Boot000a" and "BootNext" are refused at the first character that is not such a digit, and
// "BootOrder" by its length.
std::optional<uint16_t> BootOptionNumber(const std::u16string &name) {
  if (name.size() != 8 || name.compare(0, 4, u"Boot") != 0) return std::nullopt;
  uint16_t n = 0;
  for (size_t i = 4; i < 8; ++i) {
    char16_t c = name[i];
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits, so "Boot001A" passes through 0, 0, 1 and
    // 0x1A.
    n = static_cast<uint16_t>(n << 4 | d);
  }
  return n;
}

}  // namespace bootsim
