// A host reader of EFI_LOAD_OPTION variable data (Boot####, Driver####,
// SysPrep####), written from the UEFI layout and sharing no code with the
// drivers' own decoder, so a report built on it shows what the driver wrote,
// not what the driver thinks it wrote.
//
//   UINT32 Attributes; UINT16 FilePathListLength; CHAR16 Description[] (NUL
//   terminated); EFI_DEVICE_PATH_PROTOCOL FilePathList[] (FilePathListLength
//   bytes, each path ending in an end-entire node); UINT8 OptionalData[].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::readers {

struct LoadOption {
  uint32_t attributes = 0;
  std::u16string description;
  std::vector<uint8_t> filePathList;  // every path of the list, end nodes included
  std::vector<uint8_t> optionalData;
};

struct LoadOptionRead {
  std::optional<LoadOption> option;  // nullopt: not a well-formed load option
  std::string problem;               // why, when it is not
  uint32_t attributes = 0;           // read whenever the data holds them
};

LoadOptionRead ReadLoadOption(std::span<const uint8_t> data);

}  // namespace sim::readers
