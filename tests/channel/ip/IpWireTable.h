// The TS wire table both the frame builder and the IP outputs are held to: every case of
// IPv4/IPv6 x VLAN x UDP/RTP x 1/7 packets of 188/204 bytes over the reference stream
// (IpTestStream.h), and what tshark must read from each frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace IpWire {

struct Case
{
    bool ipv6, vlan, rtp;
    int tps, tpSize;
};

inline std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (bool ipv6 : {false, true})
        for (bool vlan : {false, true})
            for (bool rtp : {false, true})
                for (int tps : {1, 7})
                    cases.push_back({ipv6, vlan, rtp, tps, tps == 7 && rtp ? 204 : 188});
    return cases;
}

/// What a frame of a case must show.
struct Want
{
    Case c;
    int seq;
    std::optional<uint32_t> ts;  ///< RTP time stamp, when the test knows it
    bool corrupted = false;
};

inline const std::vector<std::string>& Fields()
{
    static const std::vector<std::string> fields = {
        "frame.len", "ip.checksum.status", "udp.checksum.status", "ip.len", "ipv6.plen",
        "udp.length", "rtp.version", "rtp.p_type", "rtp.seq", "rtp.timestamp", "vlan.id",
        "vlan.priority", "ip.ttl", "ipv6.hlim", "ip.dsfield", "ipv6.tclass", "ip.id",
        "ip.flags.df", "eth.dst", "udp.srcport", "udp.dstport"};
    return fields;
}

/// Checks one tshark row (fields as Fields()) of a frame of frameBytes.
inline void ExpectRow(const std::vector<std::string>& r, const Want& w, size_t frameBytes)
{
    const auto dec = [](long v) { return std::to_string(v); };
    SCOPED_TRACE(std::string(w.c.ipv6 ? "v6" : "v4") + (w.c.vlan ? " vlan" : "") +
                 (w.c.rtp ? " rtp " : " udp ") + dec(w.c.tps) + "x" + dec(w.c.tpSize) +
                 " seq " + dec(w.seq));
    const int udp = 8 + (w.c.rtp ? 12 : 0) + w.c.tps * w.c.tpSize;
    EXPECT_EQ(r[0], dec(long(frameBytes)));
    EXPECT_EQ(r[2], w.corrupted ? "0" : "1") << "UDP checksum";
    EXPECT_EQ(r[5], dec(udp));
    if (w.c.ipv6) {
        EXPECT_EQ(r[4], dec(udp));
        EXPECT_EQ(r[13], "7");
        EXPECT_EQ(r[15], "0x000000b8");
        EXPECT_EQ(r[18], "33:33:00:01:00:03");
    } else {
        EXPECT_EQ(r[1], "1") << "IPv4 header checksum";
        EXPECT_EQ(r[3], dec(udp + 20));
        EXPECT_EQ(r[12], "7");
        EXPECT_EQ(r[14], "0xb8");
        EXPECT_EQ(r[17], "1");
        EXPECT_EQ(r[18], "01:00:5e:01:02:03");
    }
    if (w.c.vlan) {
        EXPECT_EQ(r[10], "100");
        EXPECT_EQ(r[11], "5");
    } else {
        EXPECT_EQ(r[10], "");
    }
    if (w.c.rtp) {
        EXPECT_EQ(r[6], "2");
        EXPECT_EQ(r[7], "33");
        EXPECT_EQ(r[8], dec(w.seq));
        if (w.ts) {
            EXPECT_EQ(r[9], dec(long(*w.ts)));
        }
    } else {
        EXPECT_NE(r[6], "2") << "a TS packet read as RTP cannot look like version 2";
    }
    EXPECT_EQ(r[19], "40000");
    EXPECT_EQ(r[20], "5000");
}

} // namespace IpWire
