// The register block of the on-board encoders' audio selector: an identity bit and
// eight 3-bit routing fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Device/Hal/RegBlock.h"

namespace Kvapi {

/// The audio selector's register block of the on-board encoders.
class FwbRegisterBlock
{
public:
    static constexpr size_t RoutingFields = 8;

    /// Locates the block by the port's "REGISTERS_FWB" (base 0 when absent).
    void Init(IKvHal* hal, int port);
    /// Whether the identity bit reads 1; a failed read gives false. Always KVAPI_OK.
    KVAPI_RESULT CheckId(bool* ok);
    /// The eight 3-bit routing fields; failed reads give 0.
    KVAPI_RESULT ReadFields(std::vector<int32_t>& fields);
    /// Writes the eight routing fields, each keeping the register's other bits.
    KVAPI_RESULT WriteFields(const std::vector<int32_t>& fields);

    uint32_t Base() const { return m_Block ? m_Block->Base() : 0; }

private:
    std::unique_ptr<RegBlock> m_Block;
};

} // namespace Kvapi
