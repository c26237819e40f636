/*
 * Wraps the runtime variable calls with buffer sizing, a delete-and-rewrite path and a cached
 * Secure Boot state. The two readers differ in ownership: VarReadAlloc reuses and replaces the
 * caller's buffer, while VarReadNew allocates one for each successful read. All of them depend on
 * Context.RuntimeServices being set.
 */
#include "common/variable_services.h"

#include "common/pool_services.h"

namespace common {

EFI_STATUS VarReadAlloc(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                        UINTN *Size, void **Buffer) {
  EFI_RUNTIME_SERVICES *rt = Context.RuntimeServices;
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (rt == nullptr) return EFI_NOT_READY;
  // Without a buffer the capacity must be 0, so that GetVariable reports the needed size. With
  // one, *Size must hold its capacity on entry.
  if (*Buffer == nullptr) *Size = 0;
  EFI_STATUS status = rt->GetVariable(Name, Guid, Attributes, Size, *Buffer);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // The old contents are not needed, since the second read fills the new buffer from the start. If
  // that read fails, *Buffer stays allocated and still belongs to the caller.
  PoolRelease(Context, *Buffer);
  *Buffer = PoolAlloc(Context, *Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  return rt->GetVariable(Name, Guid, Attributes, Size, *Buffer);
}

void VarWriteRetry(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                   UINTN Size, const void *Data) {
  EFI_RUNTIME_SERVICES *rt = Context.RuntimeServices;
  if (rt == nullptr) return;
  if (rt->SetVariable(Name, Guid, Attributes, Size, Data) != EFI_INVALID_PARAMETER) return;
  // Zero attributes and zero size delete the variable. If that is refused, the stored value stays
  // and no second write is tried.
  if (EFI_ERROR(rt->SetVariable(Name, Guid, 0, 0, nullptr))) return;
  rt->SetVariable(Name, Guid, Attributes, Size, Data);
}

EFI_STATUS VarReadNew(const SharedContext &Context, const CHAR16 *Name, const EFI_GUID *Guid, void **Value,
                      UINTN *Size) {
  EFI_RUNTIME_SERVICES *rt = Context.RuntimeServices;
  if (Value == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  *Size = 0;
  if (rt == nullptr) return EFI_NOT_READY;
  UINTN size = 0;
  EFI_STATUS status = rt->GetVariable(Name, Guid, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  void *buffer = PoolAlloc(Context, size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  status = rt->GetVariable(Name, Guid, nullptr, &size, buffer);
  *Size = size;
  // *Size is already set here, so callers must judge success by the status, not by the size.
  if (EFI_ERROR(status)) {
    PoolRelease(Context, buffer);
    return status;
  }
  *Value = buffer;
  return status;
}

EFI_STATUS GlobalVarReadNew(const SharedContext &Context, const CHAR16 *Name, void **Value, UINTN *Size) {
  return VarReadNew(Context, Name, &EFI_GLOBAL_VARIABLE, Value, Size);
}

BOOLEAN SecureBootEnabled(SharedContext &Context) {
  SharedServiceCache &cache = Context.Cache;
  if (!cache.SecureBootKnown) {
    EFI_RUNTIME_SERVICES *rt = Context.RuntimeServices;
    UINT8 value = 0;
    UINTN size = sizeof(value);
    if (rt == nullptr || EFI_ERROR(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value)) ||
        size != sizeof(value)) {
      value = 0;
    }
    // A failed read is cached as well, so the first call must come after RuntimeServices is filled
    // in.
    cache.SecureBootState = value;
    cache.SecureBootKnown = TRUE;
  }
  return cache.SecureBootState == 1 ? TRUE : FALSE;
}

}  // namespace common
