// The transport-stream receive block of the devices without on-board buffer memory.
#pragma once

#include <cstdint>
#include <memory>

#include "Device/Hal/RegBlock.h"

namespace Kvapi {

class TsRxMemless
{
public:
    virtual ~TsRxMemless() = default;

    /// Locates the block by the port's "REGISTERS_RX" (base 0 when absent).
    void Init(IKvHal* hal, int port);
    KVAPI_RESULT SetRxControl(int value);
    KVAPI_RESULT SetRxMode(int value);
    KVAPI_RESULT Clear();
    /// Packet mode 0, 2 or 3 (204-byte packets); 1 gives KVAPI_E_INTERNAL.
    KVAPI_RESULT GetMode(int* mode);
    KVAPI_RESULT IsRxEnabled(bool* enabled);
    KVAPI_RESULT GetRxControl(int* value);
    KVAPI_RESULT GetStatusLow(int* value);
    KVAPI_RESULT GetStatusHigh(int* value);

    uint32_t Base() const { return m_Block ? m_Block->Base() : 0; }

private:
    KVAPI_RESULT Read(const RegField& field, int* value);
    KVAPI_RESULT Write(const RegField& field, uint32_t value);

    std::unique_ptr<RegBlock> m_Block;
};

} // namespace Kvapi
