// Declarations of the device path services; included inside a driver's
// namespace (see device_path_services.inl). Every path returned is new pool
// owned by the caller.

inline constexpr EFI_DEVICE_PATH_PROTOCOL EndEntireNode = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
inline constexpr EFI_DEVICE_PATH_PROTOCOL EndInstanceNode = {
    END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {4, 0}};
// Largest path DpValidate accepts.
inline constexpr UINTN DpValidateLimit = 0x10000;

// Bytes up to and including the end-entire node; 0 for NULL.
UINTN DpSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DpClone(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DpConcat(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *DpAddNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *DpAddInstance(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
// DpAddInstance, then releases First.
EFI_DEVICE_PATH_PROTOCOL *DpAddInstanceFree(EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
// Copy of the instance at *Cursor, ended by an end-entire node; moves
// *Cursor to the next instance or to NULL after the last.
EFI_DEVICE_PATH_PROTOCOL *DpNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *InstanceSize);
// The last node before the first end node (of either kind).
EFI_DEVICE_PATH_PROTOCOL *DpLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The check applied before an outside device path is stored or connected.
EFI_STATUS DpValidate(const EFI_DEVICE_PATH_PROTOCOL *Path);
BOOLEAN DpIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A file-path node for FileName, behind Handle's device path when it has one.
EFI_DEVICE_PATH_PROTOCOL *DpForFile(EFI_HANDLE Handle, const CHAR16 *FileName);
// Same size and same bytes.
BOOLEAN DpEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);
