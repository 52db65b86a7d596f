#include "Modulation/TsPackets.h"

#include <cstring>

#include "core/owned.h"
#include "fec/crc.h"

namespace Kvapi {

namespace {

const crc_engine* TsCrcEngine()
{
    // Built once; read-only afterwards, so any thread may use it.
    static const sigmd::COwned<crc_engine, &crc_end> engine{crc_init(0x04C11DB7u, 32)};
    return engine.get();
}

} // namespace

uint32_t TsCrc32(const uint8_t* data, int length, uint32_t crc)
{
    const crc_engine* engine = TsCrcEngine();
    if (engine != nullptr)
        return crc_calc(engine, data, length, crc);
    // Without the table (memory short at start-up), bit by bit.
    for (int i = 0; i < length; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void TsMakeNullPacket(uint8_t* packet, int size)
{
    packet[0] = kTsSyncByte;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    packet[3] = 0x10;
    std::memset(packet + 4, 0, size_t(size - 4));
}

} // namespace Kvapi
