// The receiver's side of the transmit FEC: a lost media packet rebuilt by XOR from a row
// or column FEC payload and the other media packets it covers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Channel/Base/IpTxFormat.h"

namespace IpFecTest {

using Kvapi::IpTx::kFecHeader;

struct Media
{
    std::vector<uint8_t> rtp;
    std::vector<uint8_t> data;
};

/// The lost packet rebuilt from a FEC payload and the other packets it covers.
inline Media Recover(const std::vector<uint8_t>& fec, const std::vector<const Media*>& others,
                     bool sdi)
{
    const int n = int(fec.size()) - kFecHeader;
    Media m;
    m.data.assign(fec.begin() + kFecHeader, fec.end());
    uint8_t ts[4], pt, len[2];
    if (sdi) {
        std::memcpy(ts, fec.data() + 4, 4);
        pt = fec[1];
        std::memcpy(len, fec.data() + 8, 2);
    } else {
        std::memcpy(ts, fec.data() + 8, 4);
        pt = fec[4] & 0x7F;
        std::memcpy(len, fec.data() + 2, 2);
    }
    for (const Media* o : others) {
        for (int i = 0; i < n; ++i)
            m.data[size_t(i)] ^= o->data[size_t(i)];
        for (int i = 0; i < 4; ++i)
            ts[i] ^= o->rtp[size_t(4 + i)];
        pt ^= sdi ? o->rtp[1] : (o->rtp[1] & 0x7F);
        len[0] ^= uint8_t(n >> 8);
        len[1] ^= uint8_t(n);
    }
    m.rtp.assign(12, 0);
    m.rtp[1] = pt;
    std::memcpy(m.rtp.data() + 4, ts, 4);
    EXPECT_EQ(len[0] << 8 | len[1], n) << "length recovery";
    return m;
}

} // namespace IpFecTest
