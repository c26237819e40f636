// Declarations of device path to text; included inside a driver's namespace
// after common/devicepath_text.h (see there).

// A new UCS-2 pool string owned by the caller, or NULL when the path is NULL
// or not well formed, or memory ran out.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// Appends the text of a UCS-2 format (directives of common/print.h) and
// returns the builder's Text; NULL when the text cannot grow (Text then stays
// allocated and valid for the caller to release).
CHAR16 *EFIAPI TextAppend(common::TextBuilder *Builder, const CHAR16 *Format, ...);
