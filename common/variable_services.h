// Variable services.
#pragma once

#include "common/shared_context.h"

namespace common {

// Reads into *Buffer, growing it when GetVariable asks for more. The caller
// keeps *Buffer across calls and releases it at the end.
[[nodiscard]] EFI_STATUS VarReadAlloc(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid,
                                      UINT32 *Attributes, UINTN *Size, void **Buffer);
// SetVariable; when refused with EFI_INVALID_PARAMETER (attributes differ
// from the stored ones), deletes the variable and writes once more.
void VarWriteRetry(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                   UINTN Size, const void *Data);
// Reads into a new buffer the caller releases; *Value NULL on failure.
[[nodiscard]] EFI_STATUS VarReadNew(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid,
                                    void **Value, UINTN *Size);
[[nodiscard]] EFI_STATUS GlobalVarReadNew(const SharedContext &Context, const CHAR16 *Name, void **Value, UINTN *Size);
// "SecureBoot" reads 1; read once per boot (kept in Context.Cache), a
// failed read counts as 0.
BOOLEAN SecureBootEnabled(SharedContext &Context);

}  // namespace common
