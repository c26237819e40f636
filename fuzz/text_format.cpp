// Fuzzes the text code both drivers carry. The first input byte picks:
//   0: the rest is a device path for DevicePathToText (framed so that its
//      node walk stays inside the input, as any device path in memory ends);
//   1: the rest is a print-engine format, each directive given a valid
//      argument of its kind, checked in writing and counting mode;
//   2: the same for bootselect's compact formatter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootselect/core/compact_print.h"
#include "common/host/devicepath_text_host.h"
#include "common/print.h"
#include "uefi/uefi.h"

namespace {

// Turns the fuzzer's bytes into device paths and print formats, runs the text code on them and
// aborts when a result breaks a rule. One Input cursor feeds each run: the selector byte picks a
// target, then the format is read in full before its arguments are drawn. A Prepare function must
// walk the format just as the formatter will, so that each slot holds the kind of value the
// directive reads. This limit matches the 24 slots spelled out in CallEngine and FuzzCompact, so
// all three must change together.
constexpr size_t kMaxArguments = 24;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // The first byte becomes the most significant. An input that ends early is filled with zeros: 01
  // 02 and then nothing gives 0x0102000000000000.
  uint64_t Value() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data_ + offset_, data_ + size_);
    offset_ = size_;
    return rest;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  // Never passes size_, because Byte stops advancing there; Rest relies on that for a valid range.
  // The bytes belong to the caller.
  size_t offset_ = 0;
};

// ------------------------------------------------------------ device paths

void FuzzDevicePath(Input &in) {
  const uint8_t flags = in.Byte();
  std::vector<uint8_t> bytes = in.Rest();
  // Keep whole nodes while they fit; end the path where the next one would not.
  size_t at = 0;
  bool ended = false;
  while (at + 4 <= bytes.size()) {
    // The node length is little-endian and includes the four header bytes.
    const size_t length = bytes[at + 2] | (bytes[at + 3] << 8);
    if (length < 4) {
      ended = true;  // the well-formedness check stops on this header
      break;
    }
    if (at + length > bytes.size()) break;
    if (bytes[at] == END_DEVICE_PATH_TYPE && bytes[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      ended = true;
      break;
    }
    at += length;
  }
  // Drops the node that did not fit and closes the path. For 01 01 06 00 AA BB 02, the first node
  // ends at 6 and one stray byte remains, so the path becomes those six bytes plus a four-byte end
  // node. An empty input becomes the end node alone, so the allocation below is never of size
  // zero.
  if (!ended) {
    bytes.resize(at);
    bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  // An exact-size heap copy, so any read past the path is caught.
  auto *path = static_cast<uint8_t *>(std::malloc(bytes.size()));
  std::memcpy(path, bytes.data(), bytes.size());
  auto text = common::host::DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), (flags & 1) != 0,
                                             (flags & 2) != 0);
  // A missing result is accepted, but a returned string must not contain a NUL character.
  if (text && text->find(u'\0') != std::u16string::npos) std::abort();
  std::free(path);
}

// ------------------------------------------------------------ formats

// Argument storage the pointers point into; lives for one input.
struct Arguments {
  uint64_t slots[kMaxArguments] = {};
  size_t count = 0;
  std::vector<std::u16string> wide;
  std::vector<std::string> narrow;
  std::vector<EFI_GUID> guids;
  std::vector<EFI_TIME> times;

  Arguments() {
    wide.reserve(2 * kMaxArguments);
    narrow.reserve(2 * kMaxArguments);
    guids.reserve(2 * kMaxArguments);
    times.reserve(kMaxArguments);
  }
  bool Full() const { return count == kMaxArguments; }
  // Does no bounds check; callers test Full() first.
  void Add(uint64_t v) { slots[count++] = v; }
  void AddPointer(const void *p) { Add(reinterpret_cast<uintptr_t>(p)); }
};

std::string Text(Input &in) {
  std::string s;
  const size_t n = in.Byte() % 24;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(in.Byte());
    // A zero byte would end the C string early, so it becomes a visible character.
    s.push_back(c == 0 ? 'x' : c);
  }
  return s;
}

// One argument of the kind a type character reads; NULL pointers included.
void AddArgument(Arguments &args, char type, Input &in) {
  // One byte value in eight asks for NULL, and so does an exhausted input, since Byte then returns
  // 0. The byte is consumed for number types too, where it has no effect.
  const bool null = (in.Byte() & 7) == 0;
  switch (type) {
    case 's':
    case 'S': {
      const std::string s = Text(in);
      // Each char is widened by value, so where char is signed the byte 0x80 becomes 0xFF80.
      args.wide.emplace_back(s.begin(), s.end());
      args.AddPointer(null ? nullptr : args.wide.back().c_str());
      break;
    }
    case 'a':
      args.narrow.push_back(Text(in));
      args.AddPointer(null ? nullptr : args.narrow.back().c_str());
      break;
    case 'g': {
      EFI_GUID g;
      const uint64_t a = in.Value(), b = in.Value();
      std::memcpy(&g, &a, 8);
      std::memcpy(reinterpret_cast<uint8_t *>(&g) + 8, &b, 8);
      args.guids.push_back(g);
      args.AddPointer(null ? nullptr : &args.guids.back());
      break;
    }
    case 't': {
      EFI_TIME t{};
      const uint64_t a = in.Value(), b = in.Value();
      std::memcpy(&t, &a, 8);
      std::memcpy(reinterpret_cast<uint8_t *>(&t) + 8, &b, 8);
      args.times.push_back(t);
      args.AddPointer(null ? nullptr : &args.times.back());
      break;
    }
    default:
      args.Add(in.Value());
      break;
  }
}

// strchr also finds the terminating zero of its list, so a zero type has to be ruled out
// separately.
bool EngineTakesArgument(char type) { return std::strchr("duxXpsSacgtr", type) != nullptr && type != 0; }

// Walks the format as the engine parses it, giving every '*' and every type
// that reads one an argument; ends the format where arguments run out.
template <typename Char>
void PrepareEngineArguments(std::basic_string<Char> &format, Arguments &args, Input &in) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // Steps over flags, width and precision up to the type character. "%-*d" takes two slots,
    // first the width for '*' and then the number for 'd'; "%%" takes none.
    for (++i; i < format.size(); ++i) {
      const char c = static_cast<char>(format[i]);
      if (static_cast<uint32_t>(format[i]) > 0x7F) break;
      if (c == '*') {
        if (args.Full()) {
          // Cuts the format just before the character that would need a 25th argument.
          format.resize(i);
          return;
        }
        // Keeps a width or precision between 0 and 4095, so that one directive cannot ask for
        // enormous padding.
        args.Add(in.Value() % 4096);
        continue;
      }
      if (std::strchr("-+ ,.lL0123456789", c) != nullptr && c != 0) continue;
      break;
    }
    if (i >= format.size()) return;
    const char type = static_cast<uint32_t>(format[i]) > 0x7F ? 0 : static_cast<char>(format[i]);
    if (EngineTakesArgument(type)) {
      if (args.Full()) {
        format.resize(i);
        return;
      }
      AddArgument(args, type, in);
    }
  }
}

UINTN CallEngine(void *buffer, UINTN size, UINTN options, const void *format, const Arguments &a) {
  const uint64_t *s = a.slots;
  // Every slot is passed whatever the count; those not filled are zero.
  return common::PrintWithOptions(buffer, size, options, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
                                  s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20],
                                  s[21], s[22], s[23]);
}

template <typename OutputChar>
void CheckEngine(const void *format, UINTN formatOption, const Arguments &args, UINTN size) {
  const UINTN output = sizeof(OutputChar) == 2 ? common::PRINT_OUTPUT_UNICODE : 0;
  const UINTN options = formatOption | output;
  const UINTN full = CallEngine(nullptr, 0, options | common::PRINT_COUNT_ONLY, format, args);
  // The extra last element is a guard that must still hold 0x55 afterwards. The size given to the
  // engine leaves it out.
  std::vector<OutputChar> buffer(size + 1, static_cast<OutputChar>(0x55));
  const UINTN written = CallEngine(buffer.data(), size, options, format, args);
  if (written >= size || buffer[written] != 0 || buffer[size] != static_cast<OutputChar>(0x55)) std::abort();
  // With size 5 and a ten-character text, full is 10 and written may be at most 4. Once full is
  // below size the terminator fits as well, so nothing may be cut.
  if (written > full || (full < size && written != full)) std::abort();
  // What a small buffer kept is the beginning of the whole text.
  if (full < 4096) {
    std::vector<OutputChar> whole(full + 1);
    if (CallEngine(whole.data(), whole.size(), options, format, args) != full) std::abort();
    if (std::memcmp(whole.data(), buffer.data(), written * sizeof(OutputChar)) != 0) std::abort();
  }
}

void FuzzEngine(Input &in) {
  const uint8_t mode = in.Byte();
  // Ranges from 1 to 1021 characters, so there is always room for a terminator.
  const UINTN size = 1 + in.Byte() * 4;
  const size_t length = in.Byte();
  std::string narrowFormat;
  for (size_t i = 0; i < length && !in.Empty(); ++i) {
    const char c = static_cast<char>(in.Byte());
    // Zeros are dropped because c_str() would end the format there, while the argument walk would
    // go on past it.
    if (c != 0) narrowFormat.push_back(c);
  }
  Arguments args;
  if ((mode & 1) != 0) {
    std::u16string format(narrowFormat.begin(), narrowFormat.end());
    PrepareEngineArguments(format, args, in);
    CheckEngine<CHAR16>(format.c_str(), common::PRINT_FORMAT_UNICODE, args, size);
    CheckEngine<CHAR8>(format.c_str(), common::PRINT_FORMAT_UNICODE, args, size);
  } else {
    PrepareEngineArguments(narrowFormat, args, in);
    CheckEngine<CHAR16>(narrowFormat.c_str(), 0, args, size);
    CheckEngine<CHAR8>(narrowFormat.c_str(), 0, args, size);
  }
}

// The compact formatter's own parse: %%, then [0][digits|*][l]type.
void PrepareCompactArguments(std::string &format, Arguments &args, Input &in) {
  // "%08lx" passes '0', '8' and 'l' and takes one slot for 'x'; "%0*d" takes two.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    ++i;
    if (i < format.size() && format[i] == '0') ++i;
    if (i < format.size() && format[i] == '*') {
      if (args.Full()) {
        format.resize(i);
        return;
      }
      args.Add(in.Value() % 64);
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i < format.size() && format[i] == 'l') ++i;
    if (i >= format.size()) return;
    const char type = format[i];
    // The format holds no zero characters, so strchr cannot match its own terminator here. 'G' is
    // drawn as 'g' because AddArgument would otherwise store a plain number where a GUID pointer
    // is read.
    if (std::strchr("saScgGrdixXp", type) != nullptr) {
      if (args.Full()) {
        format.resize(i);
        return;
      }
      // The compact formatter's one caller never passes NULL; give it none.
      AddArgument(args, type == 'G' ? 'g' : type, in);
      // A NULL drawn by AddArgument shows up as a zero slot, which is overwritten in place so that
      // the count and the order of arguments stay the same.
      if (args.slots[args.count - 1] == 0 && std::strchr("saSgG", type) != nullptr) {
        args.narrow.push_back("n");
        args.wide.push_back(u"n");
        args.guids.push_back(EFI_GUID{});
        args.slots[args.count - 1] = type == 'S' ? reinterpret_cast<uintptr_t>(args.wide.back().c_str())
                                     : type == 'g' || type == 'G'
                                         ? reinterpret_cast<uintptr_t>(&args.guids.back())
                                         : reinterpret_cast<uintptr_t>(args.narrow.back().c_str());
      }
    }
  }
}

void FuzzCompact(Input &in) {
  // May be zero, in which case only the guard byte is checked, as there is no room for a
  // terminator.
  const UINTN size = in.Byte();
  const size_t length = in.Byte();
  std::string format;
  for (size_t i = 0; i < length && !in.Empty(); ++i) {
    const char c = static_cast<char>(in.Byte());
    if (c != 0) format.push_back(c);
  }
  Arguments args;
  PrepareCompactArguments(format, args, in);
  std::vector<char> buffer(size + 1, 0x55);
  const uint64_t *s = args.slots;
  const UINTN written = bootselect::CompactPrint(buffer.data(), size, format.c_str(), s[0], s[1], s[2], s[3], s[4],
                                                 s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15],
                                                 s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23]);
  if (buffer[size] != 0x55) std::abort();
  if (size > 0 && (written >= size || buffer[written] != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      FuzzDevicePath(in);
      break;
    case 1:
      FuzzEngine(in);
      break;
    default:
      FuzzCompact(in);
      break;
  }
  return 0;
}
