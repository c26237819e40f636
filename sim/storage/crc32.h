// CRC-32 as GPT headers and partition arrays carry it (IEEE 802.3,
// reflected, initial and final value 0xFFFFFFFF).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::storage {

uint32_t Crc32(const void *data, size_t length, uint32_t crc = 0);

}  // namespace sim::storage
