#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "KvModRecords.h"

using namespace Kvapi;

namespace {

using ProbeBytes = std::vector<uint8_t>;

void AppendCmmbPacket(ProbeBytes& ts, int type, int pid = 0x100)
{
    const size_t at = ts.size();
    ts.resize(at + 188, 0xFF);
    ts[at] = 0x47;
    ts[at + 1] = static_cast<uint8_t>(pid >> 8);
    ts[at + 2] = static_cast<uint8_t>(pid);
    ts[at + 13] = static_cast<uint8_t>(type >> 8);
    ts[at + 14] = static_cast<uint8_t>(type);
}

/// Seconds of a CMMB multiplex in the form the CMMB modulator takes: per 1-second frame a
/// frame start, a multiplex-frame header and its data packets, filled with null packets
/// up to the rate.
ProbeBytes CmmbStream(int packetsPerSecond, int seconds)
{
    ProbeBytes ts;
    for (int s = 0; s < seconds; s++) {
        AppendCmmbPacket(ts, 0x1111);
        AppendCmmbPacket(ts, 0x3333);
        for (int i = 0; i < 20; i++)
            AppendCmmbPacket(ts, 0x5555);
        for (int i = 22; i < packetsPerSecond; i++)
            AppendCmmbPacket(ts, 0, 0x1FFF);
    }
    return ts;
}

void PutDrmItem(ProbeBytes& out, const char* name, uint32_t bits, const ProbeBytes& value)
{
    out.insert(out.end(), name, name + 4);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
}

/// The tag items of one DRM transmission frame: robustness mode, a FAC announcing the
/// spectrum occupancy and MSC mode, and an SDCI with no stream data.
ProbeBytes DrmFrame(int mode, int occupancy, int msc)
{
    const bool e = mode == 4;
    ProbeBytes fac(e ? 15 : 9, 0);
    const uint32_t ch = (e ? 1u : 0u) << 20 | static_cast<uint32_t>(occupancy) << 17 | static_cast<uint32_t>(msc) << 14;
    fac[0] = static_cast<uint8_t>(ch >> 16);
    fac[1] = static_cast<uint8_t>(ch >> 8);
    fac[2] = static_cast<uint8_t>(ch);
    ProbeBytes items;
    PutDrmItem(items, "robm", 8, {static_cast<uint8_t>(mode)});
    PutDrmItem(items, "fac_", e ? 120 : 72, fac);
    PutDrmItem(items, "sdci", 32, {0, 0, 0, 0});
    return items;
}

/// One AF packet around a payload: "AF", length, sequence, revision, protocol, CRC.
void AppendAf(ProbeBytes& out, const ProbeBytes& payload, char protocol = 'T', int64_t length = -1)
{
    const uint32_t l = length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length);
    out.push_back('A');
    out.push_back('F');
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(l >> (8 * i)));
    out.push_back(0);
    out.push_back(1);
    out.push_back(0x10);
    out.push_back(static_cast<uint8_t>(protocol));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0xAB);
    out.push_back(0xCD);
}

} // namespace

TEST(StreamProbesTest, CmmbMeasureTsRate)
{
    // 3000 packets a second: 4,512,000 bit/s.
    const ProbeBytes ts = CmmbStream(3000, 6);
    KvCmmbPars rec;
    rec.Init();
    ASSERT_EQ(CmmbMeasureTsRate(&rec, ts.data(), static_cast<int32_t>(ts.size())), KVAPI_OK);
    EXPECT_EQ(rec.m_TsRate, 3000 * 188 * 8);

    rec.Init();
    EXPECT_EQ(CmmbMeasureTsRate(&rec, ts.data(), 2999999), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(rec.m_TsRate, 5826496);
    EXPECT_EQ(CmmbMeasureTsRate(&rec, ts.data(), 3000000), KVAPI_OK);

    ProbeBytes bad = ts;
    bad[0] = 0x48;
    EXPECT_EQ(CmmbMeasureTsRate(&rec, bad.data(), static_cast<int32_t>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    bad = ts;
    bad[188] = 0;
    EXPECT_EQ(CmmbMeasureTsRate(&rec, bad.data(), static_cast<int32_t>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    // A packet of another type is no CMMB multiplex.
    bad = ts;
    bad[188 * 5 + 13] = 0x22;
    EXPECT_EQ(CmmbMeasureTsRate(&rec, bad.data(), static_cast<int32_t>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    // Only one frame start in the data.
    const ProbeBytes one = CmmbStream(17000, 1);
    EXPECT_EQ(CmmbMeasureTsRate(&rec, one.data(), static_cast<int32_t>(one.size())), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(CmmbMeasureTsRate(nullptr, ts.data(), static_cast<int32_t>(ts.size())), KVAPI_E_INVALID_ARG);
}

TEST(StreamProbesTest, DrmParseMdi)
{
    const struct
    {
        const char* what;
        int mode, occupancy, msc;
        int bandwidth, mscMode;
    } found[] = {
        {"mode A, 4.5 kHz", 0, 0, 0, 4500, 0},
        {"mode B, 10 kHz, 16-QAM", 1, 3, 3, 10000, 3},
        {"mode B, 20 kHz", 1, 5, 0, 20000, 0},
        {"mode D, 10 kHz", 3, 3, 0, 10000, 0},
        {"mode E, 4-QAM", 4, 0, 3, 100000, 4},
    };
    for (const auto& c : found) {
        SCOPED_TRACE(c.what);
        ProbeBytes af;
        AppendAf(af, DrmFrame(c.mode, c.occupancy, c.msc), 'X');  // skipped, but walked over
        AppendAf(af, DrmFrame(c.mode, c.occupancy, c.msc));
        DrmMdiInfo info;
        ASSERT_EQ(DrmParseMdi(af.data(), static_cast<int32_t>(af.size()), &info), KVAPI_OK);
        EXPECT_TRUE(info.m_Found);
        EXPECT_EQ(info.m_Robustness, c.mode);
        EXPECT_EQ(info.m_Robustness2, c.mode);
        EXPECT_EQ(info.m_Bandwidth, c.bandwidth);
        EXPECT_EQ(info.m_Info4, c.mscMode);
        EXPECT_EQ(info.m_Info5, 0);
    }

    const ProbeBytes frame = DrmFrame(1, 3, 0);
    ProbeBytes noAf(frame.begin(), frame.end());
    ProbeBytes wrongProtocol;
    AppendAf(wrongProtocol, frame, 'P');
    // The last packet's length runs past the data by one byte: it is not taken.
    ProbeBytes cut;
    AppendAf(cut, frame);
    cut.pop_back();
    // Lengths near 2^32 end the walk instead of wrapping it back into the data.
    ProbeBytes huge;
    AppendAf(huge, frame, 'T', 0xFFFFFFFFLL);
    AppendAf(huge, frame);
    ProbeBytes huge2;
    AppendAf(huge2, frame, 'T', 0xFFFFFFF4LL);
    AppendAf(huge2, frame);
    ProbeBytes garbage(64, 0);  // a zero length advances by 12
    const struct
    {
        const char* what;
        ProbeBytes data;
    } notFound[] = {
        {"no AF packet", noAf},
        {"wrong protocol", wrongProtocol},
        {"cut packet", cut},
        {"huge length", huge},
        {"huge length, 64-bit sum", huge2},
        {"zeros", garbage},
        {"ten bytes", ProbeBytes(10, 'A')},
        {"nothing", {}},
    };
    for (const auto& c : notFound) {
        SCOPED_TRACE(c.what);
        DrmMdiInfo info;
        info.m_Found = true;
        EXPECT_EQ(DrmParseMdi(c.data.data(), static_cast<int32_t>(c.data.size()), &info), KVAPI_OK);
        EXPECT_FALSE(info.m_Found);
    }
    DrmMdiInfo info;
    EXPECT_EQ(DrmParseMdi(frame.data(), 8, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(DrmParseMdi(nullptr, 0, &info), KVAPI_OK);
    EXPECT_FALSE(info.m_Found);
}
