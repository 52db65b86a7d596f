/*
 * Looks for T2-MI packets in a recorded stream by reassembling each PID's payload and accepting
 * what passes the CRC. T2MiAnalyse finds the packet grid with T2MiAnaSync, strips the TS headers
 * and hands the payload to T2MiAnaFeed, which keeps its progress in one T2MiAnaPid per PID. PIDs
 * with at least one good packet are reported, and the rate is measured last, on data starting at
 * the first sync byte.
 */
#include "Modulation/T2MiAnalysis.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "Modulation/TsPackets.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc.h"

namespace Kvapi {

namespace {

constexpr int kT2MiAnaMinSize = 1020;
// Header, largest payload and CRC: the 16-bit length counts bits, and 65535 bits round up to 8192
// bytes.
constexpr int kT2MiAnaBufSize = 6 + 8192 + 4;
constexpr int kT2MiAnaTimestamp = 0x20;

struct T2MiAnaPid
{
    int state = 0;  // 0 wait for a start, 1 at a start, 2 header, 3 header, payload and CRC
    std::unique_ptr<uint8_t[]> buffer;
    int fill = 0;
    int expectedCc = -1;
    int needed = 0;
    int good = 0;
    int bandwidth = -1;
};

// Feeds payload bytes into the PID's reassembly.
void T2MiAnaFeed(T2MiAnaPid& s, const uint8_t* bytes, int count)
{
    int at = 0;
    // One TS payload can finish a packet and start others, so the loop goes on until the bytes run
    // out or a CRC fails.
    while (at < count && s.state != 0) {
        if (s.state == 1) {
            if (!s.buffer)
                s.buffer.reset(new uint8_t[kT2MiAnaBufSize]);
            s.fill = 0;
            s.needed = 6;
            s.state = 2;
        }
        const int take = std::min(count - at, s.needed - s.fill);
        std::memcpy(s.buffer.get() + s.fill, bytes + at, size_t(take));
        s.fill += take;
        at += take;
        // Out of input: fill and state stay as they are, and the next TS packet of this PID
        // continues here.
        if (s.fill < s.needed)
            return;
        if (s.state == 2) {
            const int bits = (s.buffer[4] << 8) | s.buffer[5];
            s.needed = 6 + (bits + 7) / 8 + 4;  // at most kT2MiAnaBufSize
            s.state = 3;
            continue;
        }
        // Run over the packet including its stored CRC, the check leaves zero for a match. On a
        // mismatch the rest of the payload is dropped and the PID waits for a new start, keeping
        // its count of good packets.
        if (TsCrc32(s.buffer.get(), s.needed) != 0) {
            s.state = 0;
            return;
        }
        ++s.good;
        if (s.buffer[0] == kT2MiAnaTimestamp) {
            // needed is 10 plus the payload bytes, so above 10 there is at least one byte to read.
            // Codes 6 to 15 count as none, and each later time stamp replaces the value.
            const int bw = s.needed > 10 ? (s.buffer[6] & 0x0F) : -1;
            s.bandwidth = bw >= 0 && bw < 6 ? bw : -1;
        }
        s.state = 1;
    }
}

int T2MiAnaSync(const uint8_t* data, int size, int* packetSize)
{
    // The loop bound keeps the furthest look-ahead, 3 * 204 = 612 bytes, inside the data.
    for (int at = 0; at <= size - kT2MiAnaMinSize; ++at) {
        if (data[at] != kTsSyncByte)
            continue;
        for (int step : {188, 204})
            if (data[at + step] == kTsSyncByte && data[at + 2 * step] == kTsSyncByte
                && data[at + 3 * step] == kTsSyncByte) {
                *packetSize = step;
                return at;
            }
    }
    return -1;
}

} // namespace

KVAPI_RESULT T2MiEstimateTsRate(const unsigned char* data, int size, int bandwidth, int* tsRate)
{
    frac64 rate{0, 0};
    if (t2mi_estimate_rate(&rate, 8, data, size, bandwidth) != 0 || rate.den <= 0)
        return KVAPI_E_INVALID_TSTYPE;
    *tsRate = int(rate.num * 8 / rate.den);
    return KVAPI_OK;
}

KVAPI_RESULT T2MiAnalyse(const unsigned char* data, int size, std::vector<int>& pids, int* bandwidth, int* tsRate)
{
    if (bandwidth == nullptr || tsRate == nullptr || (data == nullptr && size > 0))
        return KVAPI_E_INVALID_ARG;
    if (size < kT2MiAnaMinSize)
        return KVAPI_E_INVALID_TSTYPE;
    int packetSize = 0;
    const int start = T2MiAnaSync(data, size, &packetSize);
    // A 204-byte grid is recognised but refused, since the steps below assume 188.
    if (start < 0 || packetSize != 188)
        return KVAPI_E_INVALID_TSTYPE;

    std::map<int, T2MiAnaPid> perPid;
    const int packets = (size - start) / 188;
    for (int k = 0; k < packets; ++k) {
        const uint8_t* p = data + start + 188 * k;
        if (p[0] != kTsSyncByte)
            continue;
        const int pid = TsPid(p);
        if (pid == kTsNullPid)
            continue;
        int pos = 4;
        if ((p[3] & 0x20) != 0) {
            // A length of 183 fills the packet up to its end and leaves no payload.
            if (p[4] >= 183)
                continue;
            pos = 5 + p[4];
        }
        const bool pusi = TsPusi(p);
        int begin = pos;  // where a new packet starts (pointer target)
        if (pusi) {
            begin = pos + 1 + p[pos];
            if (begin >= 188)
                continue;
        }
        T2MiAnaPid& s = perPid[pid];
        const int cc = p[3] & 0x0F;
        // A gap loses the packet being assembled. A repeated counter value is treated the same
        // way.
        if (s.expectedCc != -1 && cc != s.expectedCc)
            s.state = 0;
        s.expectedCc = (cc + 1) & 0x0F;
        if (s.state == 0) {
            if (!pusi)
                continue;
            s.state = 1;
            T2MiAnaFeed(s, p + begin, 188 - begin);
        } else {
            // In step, only the pointer byte is skipped: the bytes before the pointer target
            // finish the current packet and the next one follows directly.
            const int from = pusi ? pos + 1 : pos;
            T2MiAnaFeed(s, p + from, 188 - from);
        }
    }

    pids.clear();
    *bandwidth = -1;
    // The map runs in ascending PID order, so the last bandwidth assigned is that of the highest
    // PID having one.
    for (const auto& [pid, s] : perPid)
        if (s.good > 0) {
            pids.push_back(pid);
            if (s.bandwidth != -1)
                *bandwidth = s.bandwidth;
        }
    if (pids.empty())
        return KVAPI_E_INVALID_TSTYPE;
    // pids and bandwidth are already filled in when this is returned; tsRate is not written.
    if (size - start < kT2MiRateMinBytes)
        return KVAPI_E_INSUF_LOAD;
    if (data[start] != kTsSyncByte || data[start + 188] != kTsSyncByte)
        return KVAPI_E_INVALID_TSTYPE;
    return T2MiEstimateTsRate(data + start, size - start, *bandwidth, tsRate);
}

} // namespace Kvapi
