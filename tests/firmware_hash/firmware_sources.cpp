// The hash code and the signature service's HashRegions are firmware code
// outside the globbed driver sources; this test program compiles them itself.
#include "common/hash/sha.cpp"
#include "firmware/sigservice/hash_regions.cpp"
