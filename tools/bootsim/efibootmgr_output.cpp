/*
 * Writes a BootManagerState as text, first the settings that have a value and then the options in
 * the order the state holds them.
 */
#include "efibootmgr_output.h"

#include <fmt/format.h>

#include "uefi/uefi.h"

namespace bootsim {

void PrintEfibootmgr(std::ostream &out, const BootManagerState &state) {
  if (state.bootNext) out << fmt::format("BootNext: {:04X}\n", *state.bootNext);
  if (state.bootCurrent) out << fmt::format("BootCurrent: {:04X}\n", *state.bootCurrent);
  if (state.timeout) out << fmt::format("Timeout: {} seconds\n", *state.timeout);
  if (state.bootOrder) {
    std::string order;
    // The comma precedes every number but the first, so 1 and 16 give "0001,0010". An order that
    // exists but is empty still prints its label.
    for (uint16_t n : *state.bootOrder) order += fmt::format("{}{:04X}", order.empty() ? "" : ",", n);
    out << "BootOrder: " << order << "\n";
  }
  for (const BootOptionReport &o : state.options) {
    if (!o.valid) {
      out << fmt::format("Boot{:04X}  (malformed load option)\n", o.number);
      continue;
    }
    out << fmt::format("Boot{:04X}{} {}\t{}\n", o.number, (o.attributes & LOAD_OPTION_ACTIVE) != 0 ? '*' : ' ',
                       o.description, o.devicePath);
  }
}

}  // namespace bootsim
