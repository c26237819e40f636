// The imageauth core tests' helpers (files, commands, the certificate table
// of a PE file), compiled into this program too.
#include "imageauth_core/test_support.cpp"
