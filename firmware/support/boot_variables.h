// Writes "BootOrder" and the Boot#### options it lists to the debug console,
// one line each, so two runs can be compared line by line:
//   <tag> BootOrder 0003 0001
//   <tag> Boot0003 <description> <file path>
//   <tag> end
#pragma once

#include "uefi/tables.h"

namespace firmware {

void PrintBootVariables(EFI_RUNTIME_SERVICES *runtime, const char *tag);

// "Boot####" of a number, upper-case hexadecimal as the variables are named.
void BootOptionName(UINT16 number, CHAR16 (&name)[9]);

}  // namespace firmware
