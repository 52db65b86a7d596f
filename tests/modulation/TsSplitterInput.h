// The splitter tests' input: a transport stream of three services with PAT, PMTs, video
// PIDs, SDT, EIT, an unlisted PID and nulls, and the set-up that cuts out one service.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Modulation/TsPackets.h"
#include "Modulation/TsSplitter.h"

namespace Kvapi {
namespace sptest {

using SpPacket = std::array<uint8_t, kTsPacketSize>;
using SpBytes = std::vector<uint8_t>;

// This id and the next go into sections as one byte behind a zero high byte, so both must stay
// below 256.
inline constexpr int kSpTsId = 1;
inline constexpr int kSpOnid = 2;
inline constexpr int kSpServices = 3;

// Numbering by service index: k = 1 gives service 0x11, PMT PID 0x200, video PID 0x201 and new
// transport stream id 0x41.
inline int SpSid(int k) { return 0x10 + k; }
inline int SpPmtPid(int k) { return 0x100 * (k + 1); }
inline int SpVideoPid(int k) { return 0x100 * (k + 1) + 1; }
inline int SpNewTsId(int k) { return 0x40 + k; }

// Takes a section without its CRC, whose bytes 1 and 2 are placeholders, and fills in the length
// and the CRC.
inline SpBytes SpSection(SpBytes s)
{
    // The length counts what follows its own field, CRC included: the 20-byte PAT of three
    // services gets 20 + 4 - 3 = 21 and ends up 24 bytes long.
    const int length = int(s.size()) + 4 - 3;
    s[1] = uint8_t(0xB0 | (length >> 8));
    s[2] = uint8_t(length);
    s.resize(s.size() + 4);
    // The length must be in place by now, since the CRC covers it.
    TsPutCrc(&s[s.size() - 4], TsCrc32(s.data(), int(s.size()) - 4));
    return s;
}

// One section in one packet on `pid`.
inline SpPacket SpSectionPacket(int pid, const SpBytes& section, int cc)
{
    SpPacket p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = uint8_t(0x40 | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 0x0F));
    // A pointer field of 0 puts the section at byte 5, where the tests read it. That leaves 183
    // bytes for the section, and the copy does not check this.
    p[4] = 0;
    std::copy(section.begin(), section.end(), p.begin() + 5);
    return p;
}

// The payload is one repeated byte with no section start, so even on a PMT PID there is no real
// table; the tests only compare such packets whole.
inline SpPacket SpPayload(int pid, int cc, uint8_t fill)
{
    SpPacket p;
    p.fill(fill);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 0x0F));
    return p;
}

inline SpPacket SpNull()
{
    SpPacket p;
    TsMakeNullPacket(p.data());
    return p;
}

// One SDT service entry with an empty descriptor loop, 5 bytes long. The input's SDT and the
// splitter's set-up share it.
inline SpBytes SpServiceLoop(int k) { return {uint8_t(SpSid(k) >> 8), uint8_t(SpSid(k)), 0xFC, 0x80, 0x00}; }

// Three services: PAT, a PMT and a video PID each, one SDT-actual, EIT p/f actual per
// service, an unlisted PID and nulls, repeated.
inline std::vector<SpPacket> SpInput()
{
    // The zeros at bytes 1 and 2 are overwritten by SpSection.
    SpBytes pat = {0x00, 0, 0, 0, kSpTsId, 0xC1, 0, 0};
    SpBytes sdt = {0x42, 0, 0, 0, kSpTsId, 0xC1, 0, 0, 0, kSpOnid, 0xFF};
    for (int k = 0; k < kSpServices; ++k) {
        pat.insert(pat.end(), {0, uint8_t(SpSid(k)), uint8_t(0xE0 | (SpPmtPid(k) >> 8)), uint8_t(SpPmtPid(k))});
        const SpBytes loop = SpServiceLoop(k);
        sdt.insert(sdt.end(), loop.begin(), loop.end());
    }
    std::vector<SpPacket> in;
    // A round is 16 packets, so the input has 64, and each table occurs four times or a multiple
    // of that.
    for (int round = 0; round < 4; ++round) {
        in.push_back(SpSectionPacket(0x0000, SpSection(pat), round));
        for (int k = 0; k < kSpServices; ++k) {
            in.push_back(SpPayload(SpPmtPid(k), round, uint8_t(0xA0 + k)));
            in.push_back(SpPayload(SpVideoPid(k), round, uint8_t(0xB0 + k)));
        }
        in.push_back(SpSectionPacket(0x0011, SpSection(sdt), round));
        for (int k = 0; k < kSpServices; ++k) {
            // The table extension of an EIT is the service id; the transport stream id follows at
            // bytes 8 and 9, and the network id at 10 and 11.
            const SpBytes eit = {0x4E, 0, 0, 0, uint8_t(SpSid(k)), 0xC1, 0, 0, 0, kSpTsId, 0, kSpOnid, 0, 0x4E};
            // Three EIT packets share the PID in a round, so the counter advances by three per
            // round: round 2, service 1 gets 7.
            in.push_back(SpSectionPacket(0x0012, SpSection(eit), round * kSpServices + k));
        }
        in.push_back(SpPayload(0x0777, round, 0xCC));
        for (int i = 0; i < 4; ++i)
            in.push_back(SpNull());
    }
    return in;
}

// Process changes packets in place in one contiguous buffer, so the packets are joined, run in a
// single call and copied back. Output packet i therefore stands where input packet i stood, which
// lets tests compare by index.
inline std::vector<SpPacket> SpSplit(TsSplitter& sp, std::vector<SpPacket> in)
{
    SpBytes buf;
    for (const SpPacket& p : in)
        buf.insert(buf.end(), p.begin(), p.end());
    sp.Process(buf.data(), int(buf.size()), kTsPacketSize);
    for (size_t i = 0; i < in.size(); ++i)
        std::copy(buf.begin() + long(i * kTsPacketSize), buf.begin() + long((i + 1) * kTsPacketSize), in[i].begin());
    return in;
}

// Sets up the splitter to cut out service k. All three services are added, not just k, so that
// each one's new transport stream id is known; FinishService comes after the last of them.
inline void SpConfigure(TsSplitter& sp, int k, bool sdtMode, int modType)
{
    // The PMT PID is a separate argument of Configure, so the list holds the video PID alone.
    const int pids[1] = {SpVideoPid(k)};
    sp.Configure(0, 0, SpSid(k), SpPmtPid(k), SpNewTsId(k), sdtMode, modType, pids, 1);
    for (int j = 0; j < kSpServices; ++j) {
        const SpBytes loop = SpServiceLoop(j);
        EXPECT_TRUE(sp.AddService(kSpTsId, kSpOnid, SpSid(j), 0, SpNewTsId(j), int(loop.size()), loop.data()));
    }
    EXPECT_TRUE(sp.FinishService());
}

} // namespace sptest
} // namespace Kvapi
