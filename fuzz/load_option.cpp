// Arbitrary bytes as a stored boot option: the validator must never read
// outside them, and whatever it accepts must parse and serialize back to
// the same leading fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootselect/core/driver_state.h"
#include "bootselect_pool.h"
#include "bootselect/options/load_option_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace bootselect;
  fuzz::FreshBootselectPool();

  // An exact-size copy, so any read past the variable is caught.
  std::vector<uint8_t> variable(data, data + size);
  if (!ValidateLoadOption(variable.data(), variable.size())) return 0;

  BootOptionList list{};
  UINT32 counter = StoredPriorityStep;
  BootOption *first = ParseLoadOption(&list, 1, variable.data(), variable.size(), &counter);
  if (first == nullptr) __builtin_trap();
  for (BootOption *o = list.Head; o != nullptr; o = o->Forward) {
    std::vector<uint8_t> head(SerializedHeadSize(o));
    UINT8 *end = SerializeLoadOption(o, head.data());
    if (static_cast<size_t>(end - head.data()) != head.size()) __builtin_trap();
    if (o == first && (head.size() > variable.size() || std::memcmp(head.data(), variable.data(), head.size()) != 0)) {
      __builtin_trap();
    }
    if (!ValidateLoadOption(head.data(), head.size())) __builtin_trap();
  }
  while (list.Head != nullptr) BootOptionRemove(&list, list.Head);
  return 0;
}
