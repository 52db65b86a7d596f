// A DVB-T megaframe initialisation packet: the pointer to the next megaframe, the
// synchronisation time stamp (100 ns units) and the tps field announcing constellation,
// code rate, guard interval and bandwidth code.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

inline std::vector<uint8_t> DvbtMip(int pointer, uint32_t sts, unsigned constellation = 0, unsigned rate = 0,
                                    unsigned guard = 0, unsigned bandwidthCode = 1)
{
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x60;
    p[2] = 0x15;
    p[3] = 0x10;
    p[4] = 0x00;
    p[5] = 0x12;
    p[6] = static_cast<uint8_t>(pointer >> 8);
    p[7] = static_cast<uint8_t>(pointer);
    p[8] = p[9] = 0;
    p[10] = static_cast<uint8_t>(sts >> 16);
    p[11] = static_cast<uint8_t>(sts >> 8);
    p[12] = static_cast<uint8_t>(sts);
    const uint32_t tps = constellation << 30 | rate << 24 | guard << 22 | bandwidthCode << 18;
    for (int i = 0; i < 4; ++i)
        p[16 + i] = static_cast<uint8_t>(tps >> (24 - 8 * i));
    return p;
}

} // namespace kvtest
