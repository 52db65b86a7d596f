#include "Modulation/T2MiPostProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dvbt2/dvbt2mi_enc.h"

namespace Kvapi {
namespace {

using PpPacket = std::array<uint8_t, kTsPacketSize>;

struct PpSink
{
    std::vector<PpPacket> packets;
    std::vector<uint64_t> superframes;
    static int Take(void* ctx, const uint8_t* p, int length, uint64_t sf)
    {
        auto* s = static_cast<PpSink*>(ctx);
        EXPECT_EQ(length, kTsPacketSize);
        PpPacket q;
        std::copy(p, p + kTsPacketSize, q.begin());
        s->packets.push_back(q);
        s->superframes.push_back(sf);
        return 0;
    }
    int Count(int pid) const
    {
        int n = 0;
        for (const PpPacket& p : packets)
            n += TsPid(p.data()) == pid;
        return n;
    }
};

PpPacket PpPayload(int pid, int cc)
{
    PpPacket p;
    p.fill(0xAB);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 0x0F));
    return p;
}

std::vector<uint8_t> PpStream(int packets, int nullEvery, int pid)
{
    std::vector<uint8_t> buf;
    for (int i = 0; i < packets; ++i) {
        PpPacket p = PpPayload(pid, i);
        if (nullEvery > 0 && i % nullEvery == nullEvery - 1)
            TsMakeNullPacket(p.data());
        buf.insert(buf.end(), p.begin(), p.end());
    }
    return buf;
}

int64_t PpPcr(const PpPacket& p)
{
    const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1)
                         | (p[10] >> 7);
    return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

TEST(T2MiPostProcessorTest, TablesAndPcrAtTheirRatesWithoutNulls)
{
    const int rate = 1000 * 15040;
    T2MiPostProcessor pp;
    pp.Init(rate, false, 0x40, -1, 0x41, 0x30);
    PpSink sink;
    pp.SetOutput(&PpSink::Take, &sink);
    const std::vector<uint8_t> in = PpStream(5000, 0, 0x40);
    pp.Process(in.data(), int(in.size()));
    // PAT and PMT right after the first input packet, then every 1001 input packets.
    ASSERT_GE(sink.packets.size(), 3u);
    EXPECT_EQ(TsPid(sink.packets[1].data()), 0x0000);
    EXPECT_EQ(TsPid(sink.packets[2].data()), 0x0030);
    std::vector<int> patAt;  // input packet index the PAT follows
    int inputs = 0, pcrs = 0;
    int64_t outBefore = 0;
    for (const PpPacket& p : sink.packets) {
        const int pid = TsPid(p.data());
        if (pid == 0x40)
            ++inputs;
        if (pid == 0)
            patAt.push_back(inputs - 1);
        if (pid == 0x41) {
            // The PCR carries the TS time of every packet before it at the TS rate.
            EXPECT_EQ(PpPcr(p), outBefore * 1504 * 27000000 / rate);
            ++pcrs;
        }
        ++outBefore;
    }
    EXPECT_EQ(patAt, (std::vector<int>{0, 1001, 2002, 3003, 4004}));
    EXPECT_EQ(sink.Count(0x30), 5);
    // 40 ms at 15.04 Mbit/s are 400 packets: one PCR per 401 output packets.
    EXPECT_EQ(pcrs, int(sink.packets.size() / 401));
    EXPECT_EQ(inputs, 5000);
    EXPECT_EQ(pp.Compensation(), 10 + pcrs) << "nothing paid the inserted packets";
    EXPECT_EQ(sink.packets.size(), 5000u + 10u + size_t(pcrs));
}

TEST(T2MiPostProcessorTest, NullsPayForInsertedPacketsAndSecondPid)
{
    T2MiPostProcessor pp;
    pp.Init(200 * 15040, false, 0x40, 0x50, 0x41, 0x30);
    PpSink sink;
    pp.SetOutput(&PpSink::Take, &sink);
    std::vector<uint8_t> in = PpStream(6000, 4, 0x40);
    // Some packets on the second T2-MI PID.
    for (int i = 10; i < 6000; i += 97) {
        in[size_t(i * 188 + 1)] = 0x00;
        in[size_t(i * 188 + 2)] = 0x50;
    }
    pp.Process(in.data(), int(in.size()));
    EXPECT_LE(pp.Compensation(), 1);
    // Output rate kept: the inserted tables and PCRs and the second PID's packets (extra
    // output) are each paid for by a dropped null.
    const int second = sink.Count(0x50);
    EXPECT_EQ(second, (6000 - 10 + 96) / 97);
    EXPECT_EQ(int(sink.packets.size()), 6000 - second - pp.Compensation());
    EXPECT_GT(sink.Count(0x41), 0);
    EXPECT_EQ(sink.Count(0), 6000 / 201 + 1);
    // The PMT lists both T2-MI PIDs with stream type 6, and the PCR PID.
    for (const PpPacket& p : sink.packets)
        if (TsPid(p.data()) == 0x30) {
            EXPECT_EQ(p[7], 10 + 13);
            EXPECT_EQ((p[13] & 0x1F) << 8 | p[14], 0x41);
            EXPECT_EQ(p[17], 0x06);
            EXPECT_EQ(p[19], 0x40);
            EXPECT_EQ(p[22], 0x06);
            EXPECT_EQ(p[24], 0x50);
            EXPECT_EQ(TsCrc32(p.data() + 5, 3 + p[7]), 0u);
            break;
        }
}

TEST(T2MiPostProcessorTest, RateZeroUsesTheDefaultRateAndDropsNulls)
{
    T2MiPostProcessor pp;
    pp.Init(0, true, 0x40, -1, 0x41, 0x30);
    PpSink sink;
    pp.SetOutput(&PpSink::Take, &sink);
    const std::vector<uint8_t> in = PpStream(20000, 2, 0x40);
    pp.Process(in.data(), int(in.size()));
    // 72 Mbit/s: tables every 4788 packets, a PCR every 40 ms (1915 packets), not tables
    // after every packet without a PCR.
    const int interval = T2MiPostProcessor::kDefaultRate / 15040;
    EXPECT_EQ(sink.Count(0), (20000 - 1) / (interval + 1) + 1);
    EXPECT_GT(sink.Count(0x41), 5);
    EXPECT_EQ(sink.Count(kTsNullPid), 0) << "nulls dropped at rate 0";
    // No PMT PID: no tables at all; PCR PID -1: no PCR.
    T2MiPostProcessor bare;
    bare.Init(10000000, false, 0x40, -1, -1, -1);
    PpSink out2;
    bare.SetOutput(&PpSink::Take, &out2);
    bare.Process(in.data(), int(in.size()));
    EXPECT_EQ(out2.packets.size(), 20000u);
    bare.Process(nullptr, 188);
}

// A T2-MI PID packet starting a T2-MI packet at `pointer`, payload bytes as given.
PpPacket PpT2Mi(int pid, bool pusi, int pointer, const std::vector<uint8_t>& payload)
{
    PpPacket p;
    p.fill(0xFF);  // stuffing: not a header
    p[0] = 0x47;
    p[1] = uint8_t((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = 0x10;
    int at = 4;
    if (pusi)
        p[size_t(at++)] = uint8_t(pointer);
    std::copy(payload.begin(), payload.begin() + std::min<long>(long(payload.size()), 188 - at), p.begin() + at);
    return p;
}

TEST(T2MiPostProcessorTest, SuperframesCountedAcrossSplitHeaders)
{
    T2MiPostProcessor pp;
    pp.Init(10000000, false, 0x40, -1, -1, -1);
    // Header (sf 5) at 5, payload 170 bytes, CRC 4: the next header (sf 6) starts at 185,
    // 3 bytes here and 3 in the next packet.
    std::vector<uint8_t> a(183, 0x11);
    const uint8_t h1[6] = {0x00, 0x00, 0x50, 0x00, uint8_t(1360 >> 8), uint8_t(1360 & 0xFF)};
    std::copy(h1, h1 + 6, a.begin());
    a[180] = 0x00;
    a[181] = 0x01;
    a[182] = 0x60;
    PpPacket pa = PpT2Mi(0x40, true, 0, a);
    PpPacket pb = PpT2Mi(0x40, false, 0, {0x00, 0x00, 0x10});
    pp.Process(pa.data(), 188);
    EXPECT_EQ(pp.Superframes(), 1u);
    pp.Process(pb.data(), 188);
    EXPECT_EQ(pp.Superframes(), 2u) << "the split header was completed";

    // Headers 7 then 6 (a step back) then 7 again: 7 counts, 6 and the 7 after it do not.
    for (int sf : {7, 6, 7}) {
        PpPacket p = PpT2Mi(0x40, true, 0, {0x00, 0x00, uint8_t(sf << 4), 0x00, 0x00, 0x08});
        pp.Process(p.data(), 188);
    }
    EXPECT_EQ(pp.Superframes(), 3u);
    // Non-baseband packet types and bad pointers or adaptation fields change nothing.
    PpPacket other = PpT2Mi(0x40, true, 0, {0x20, 0x00, 0x90, 0x00, 0x00, 0x08});
    PpPacket badPtr = PpT2Mi(0x40, true, 190, {});
    PpPacket badAf = PpT2Mi(0x40, true, 0, {});
    badAf[3] = 0x30;
    badAf[4] = 183;
    for (PpPacket* p : {&other, &badPtr, &badAf})
        pp.Process(p->data(), 188);
    EXPECT_EQ(pp.Superframes(), 3u);
}

struct PpDecoded
{
    int packets = 0;
    int crcErrors = 0;
};

TEST(T2MiPostProcessorTest, EncoderOutputStillDecodes)
{
    std::vector<uint8_t> ts;
    t2mi_encoder_settings es{};
    es.opaque = &ts;
    es.ts_cb = [](void* o, const uint8_t* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), p, p + n);
    };
    es.pid = 0x1000;
    es.rate_control = 1;
    es.rate_num = 1000000;
    es.rate_den = 1;
    t2mi_encoder* enc = t2mi_encoder_init(&es);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(t2mi_set_frame_duration(enc, 1, 20), 0);
    std::vector<uint8_t> payload(1000);
    int sent = 0;
    for (int frame = 0; frame < 40; ++frame) {
        const int sf = (frame / 4) % 16;
        for (int k = 0; k < 3; ++k) {
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = uint8_t(i * 7 + size_t(frame) + size_t(k));
            const uint8_t head[3] = {uint8_t(frame), 0, 0};
            ASSERT_EQ(t2mi_encode_raw_packet(enc, 0, sf, head, 3, payload.data(), 8 * (300 + 97 * k), 0), 0);
            ++sent;
        }
        t2mi_frame_end(enc, 0);
    }
    t2mi_flush_ts_packet(enc);
    t2mi_encoder_end(enc);

    T2MiPostProcessor pp;
    pp.Init(8000000, false, 0x1000, -1, 0x1001, 0x1002);
    PpSink sink;
    pp.SetOutput(&PpSink::Take, &sink);
    pp.Process(ts.data(), int(ts.size()));
    EXPECT_EQ(pp.Superframes(), 9u) << "superframe indices 1..9 each counted once";
    EXPECT_GT(sink.Count(0x1001), 0);
    EXPECT_GT(sink.Count(0x0000), 0);

    PpDecoded got;
    t2mi_decoder_settings ds{};
    ds.ts_format = 8;
    ds.pid = 0x1000;
    ds.stream_id = -1;
    ds.opaque = &got;
    ds.packet_cb = [](void* o, const uint8_t*, int) { ++static_cast<PpDecoded*>(o)->packets; };
    ds.event_cb = [](void* o, int code, const void*) {
        if (code == T2MI_EVENT_CRC)
            ++static_cast<PpDecoded*>(o)->crcErrors;
    };
    t2mi_decoder* dec = t2mi_decoder_init(&ds);
    ASSERT_NE(dec, nullptr);
    for (const PpPacket& p : sink.packets)
        t2mi_decoder_ts_packet(dec, 0, p.data());
    t2mi_decoder_end(dec);
    EXPECT_EQ(got.crcErrors, 0);
    EXPECT_GE(got.packets, sent - 1);
    EXPECT_LE(got.packets, sent);
}

} // namespace
} // namespace Kvapi
