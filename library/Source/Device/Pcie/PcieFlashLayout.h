// The layout blocks of a PCIe card's firmware flash, parsed from the bytes read (bit order
// already restored): the partition directory and the "CPB0" boot table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// Address and size of the partition called name. KVAPI_E_NOT_FOUND when the block is no
/// directory, holds no such entry, or is too short for what its header claims.
KVAPI_RESULT ParseFlashPartitionDirectory(const std::vector<uint8_t>& dir, const std::string& name,
                                          uint32_t* address, uint32_t* size);

/// Boot positions of the boot table, newest first; empty entries left out.
/// KVAPI_E_NOT_FOUND when the block is no boot table or its array lies outside it.
KVAPI_RESULT ParseBootTable(const std::vector<uint8_t>& table, std::vector<uint64_t>* positions);

} // namespace Kvapi
