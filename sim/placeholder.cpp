namespace sim {
int SimLibraryAnchor() { return 0; }
}  // namespace sim
