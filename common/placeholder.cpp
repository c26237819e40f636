// Keeps the common library non-empty until the text formatting code lands.
namespace common {
int CommonLibraryAnchor() { return 0; }
}  // namespace common
