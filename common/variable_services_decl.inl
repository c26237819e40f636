// Declarations of the variable services; included inside a driver's
// namespace after the pool services (see variable_services.inl).

// Reads into *Buffer, growing it when GetVariable asks for more. The caller
// keeps *Buffer across calls and releases it at the end.
EFI_STATUS VarReadAlloc(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, void **Buffer);
// SetVariable; when refused with EFI_INVALID_PARAMETER (attributes differ
// from the stored ones), deletes the variable and writes once more.
void VarWriteRetry(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size, const void *Data);
// Reads into a new buffer the caller releases; *Value NULL on failure.
EFI_STATUS VarReadNew(const CHAR16 *Name, const EFI_GUID *Guid, void **Value, UINTN *Size);
EFI_STATUS GlobalVarReadNew(const CHAR16 *Name, void **Value, UINTN *Size);
// "SecureBoot" reads 1; read once per boot, a failed read counts as 0.
BOOLEAN SecureBootEnabled();
