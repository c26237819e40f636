// Small readable forms of firmware values for the boot report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "boot_report.h"
#include "uefi/uefi.h"

namespace bootsim {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; unknown codes in hexadecimal.
std::string StatusName(EFI_STATUS status);
// "global", "image_security", "setup" for the namespaces scenario files name,
// otherwise the registry form.
std::string NamespaceName(const EFI_GUID &guid);
std::string BootModeName(uint32_t bootMode);
std::string ResetTypeName(EFI_RESET_TYPE type);

// A Boot#### variable's data as an option report; the description and path
// are left empty when the data is not a well-formed EFI_LOAD_OPTION.
BootOptionReport DecodeBootOption(uint16_t number, std::span<const uint8_t> data);

// "LegacyDevOrder" records, as far as they are well formed.
LegacyDevOrderReport DecodeLegacyDevOrder(std::span<const uint8_t> data);
// "hard disk", "CD-ROM", ... for a BBS device type; hexadecimal otherwise.
std::string BbsTypeName(uint32_t deviceType);
// A UINT16 variable's value; nullopt when absent or of another size.
std::optional<uint16_t> Uint16Value(const std::vector<uint8_t> *data);

// "Boot0003" -> 3; nullopt for other names.
std::optional<uint16_t> BootOptionNumber(const std::u16string &name);

}  // namespace bootsim
