// Declaration of FormatToBuffer; included inside a driver's namespace.
// UCS-2 format into a UCS-2 buffer of BufferSizeInBytes bytes (NUL
// included); returns the characters written, without the NUL.
UINTN EFIAPI FormatToBuffer(CHAR16 *Buffer, UINTN BufferSizeInBytes, const CHAR16 *Format, ...);
