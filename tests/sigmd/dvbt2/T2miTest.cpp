#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Encoder = sigmd::COwned<t2mi_encoder, &t2mi_encoder_end>;
using Decoder = sigmd::COwned<t2mi_decoder, &t2mi_decoder_end>;

// An encoder whose TS packets and T2-MI packets are recorded.
struct EncoderSink {
    Encoder enc;
    std::vector<Bytes> ts;
    std::vector<Bytes> packets;

    explicit EncoderSink(int rate_control = 0, int64_t rate_num = 0, int64_t rate_den = 1, int pid = 0x1234)
    {
        t2mi_encoder_settings s{};
        s.opaque = this;
        s.ts_cb = [](void* o, const uint8_t* p, int len) {
            EXPECT_EQ(len, 188);
            static_cast<EncoderSink*>(o)->ts.emplace_back(p, p + len);
        };
        s.packet_cb = [](void* o, const uint8_t* p, int len) {
            static_cast<EncoderSink*>(o)->packets.emplace_back(p, p + len);
        };
        s.pid = pid;
        s.rate_control = rate_control;
        s.rate_num = rate_num;
        s.rate_den = rate_den;
        enc.reset(t2mi_encoder_init(&s));
    }
    Bytes Stream() const
    {
        Bytes out;
        for (const auto& p : ts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

struct DecoderSink {
    Decoder dec;
    std::vector<Bytes> packets;
    std::vector<std::pair<int, std::pair<int, int>>> events;  // code, (received, previous)

    explicit DecoderSink(int format = 8, int pid = -1, int stream_id = -1)
    {
        t2mi_decoder_settings s{};
        s.ts_format = format;
        s.pid = pid;
        s.stream_id = stream_id;
        s.opaque = this;
        s.packet_cb = [](void* o, const uint8_t* p, int len) {
            static_cast<DecoderSink*>(o)->packets.emplace_back(p, p + len);
        };
        s.event_cb = [](void* o, int code, const void* data) {
            std::pair<int, int> v{-1, -1};
            if (data) {
                const auto* w = static_cast<const int32_t*>(data);
                v = {w[3], w[4]};
            }
            static_cast<DecoderSink*>(o)->events.push_back({code, v});
        };
        dec.reset(t2mi_decoder_init(&s));
    }
    void Write(const Bytes& b) { ASSERT_EQ(ts_writer_write(dec->writer, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())); }
    void Write(const std::vector<Bytes>& ts)
    {
        for (const auto& p : ts)
            Write(p);
    }
};

Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(T2miTest, PacketsComeBackThroughTransportStream)
{
    // Every packet type, payloads from 0 to 65535 bits with and without header
    // bytes, frame ends and flushes in between, nulls of another PID mixed in, read
    // back from 188- and 204-byte packets fed in random pieces.
    for (int format : {8, 9}) {
        SCOPED_TRACE(format);
        std::mt19937 rng(static_cast<unsigned>(format));
        EncoderSink e;
        ASSERT_TRUE(e.enc);
        std::vector<int> lengths = {0, 1, 7, 8, 9, 1384, 1385, 65535, 65528};
        for (int i = 0; i < 400; ++i)
            lengths.push_back(static_cast<int>(rng() % (i % 25 == 0 ? 65536 : 4000)));
        int type = 0;
        for (int bits : lengths) {
            const int header = std::min(static_cast<int>(rng() % 4), bits / 8);
            const Bytes h = RandomBytes(rng, static_cast<size_t>(header));
            const Bytes pl = RandomBytes(rng, static_cast<size_t>((bits - 8 * header + 7) / 8));
            ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), type++ & 0xFF, static_cast<int>(rng() % 16), h.data(), header,
                                             pl.data(), bits - 8 * header, static_cast<int>(rng() % 8)),
                      0);
            if (rng() % 5 == 0)
                t2mi_frame_end(e.enc.get(), 0);
            if (rng() % 13 == 0) {
                static const uint8_t kNull[188] = {0x47, 0x1F, 0xFF, 0x10};
                e.ts.emplace_back(kNull, kNull + 188);
            }
        }
        t2mi_flush_ts_packet(e.enc.get());
        // One more packet, so that the last one is closed by a pointer field.
        ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0x20, 0, nullptr, 0, nullptr, 0, 0), 0);
        t2mi_flush_ts_packet(e.enc.get());

        Bytes stream;
        for (const auto& p : e.ts) {
            stream.insert(stream.end(), p.begin(), p.end());
            if (format == 9)
                stream.insert(stream.end(), 16, 0x99);
        }
        DecoderSink d(format);
        ASSERT_TRUE(d.dec);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(rng() % 700 + 1, stream.size() - at);
            d.Write(Bytes(stream.begin() + at, stream.begin() + at + n));
            at += n;
        }
        ASSERT_EQ(d.packets.size(), e.packets.size());
        for (size_t i = 0; i < e.packets.size(); ++i)
            ASSERT_EQ(d.packets[i], e.packets[i]) << i;
        EXPECT_TRUE(d.events.empty());
        EXPECT_EQ(d.dec->bytes, 188 * e.ts.size());
        // Payload lengths and CRCs as written.
        for (size_t i = 0; i < lengths.size(); ++i) {
            const Bytes& p = e.packets[i];
            EXPECT_EQ(p[4] << 8 | p[5], lengths[i]);
            EXPECT_EQ(p.size(), 10 + (lengths[i] + 7) / 8u);
            EXPECT_EQ(crc32_bits(p.data(), 8 * static_cast<int>(p.size())), 0u);
            EXPECT_EQ(p[1], i & 0xFF);
        }
    }
}

TEST(T2miTest, PayloadBeyondSixteenBitsIsRefused)
{
    EncoderSink e;
    const Bytes big(8193, 0xAB);
    EXPECT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, nullptr, 0, big.data(), 65536, 0), -1);
    EXPECT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, big.data(), 2, big.data(), 65520, 0), -1);
    EXPECT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, big.data(), -1, nullptr, 0, 0), -1);
    EXPECT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, nullptr, 3, nullptr, 0, 0), -1);
    EXPECT_EQ(e.enc->refused, 2u);
    EXPECT_TRUE(e.packets.empty());
    EXPECT_EQ(e.enc->packet_count, 0);
    EXPECT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, big.data(), 2, big.data(), 65519, 0), 0);
    EXPECT_EQ(e.packets.at(0).size(), 8202u);
}

TEST(T2miTest, PacketisationAdaptationFieldsAndPointers)
{
    EncoderSink e;
    // 366 bytes: the pointer byte and 183 bytes, then 183 bytes at a packet
    // boundary in one TS packet with an adaptation field of length 0.
    ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), 1, 0, nullptr, 0, Bytes(356).data(), 356 * 8, 0), 0);
    ASSERT_EQ(e.ts.size(), 2u);
    EXPECT_EQ(e.ts[0][1], 0x52);  // payload_unit_start
    EXPECT_EQ(e.ts[0][3], 0x10);  // payload only, counter 0
    EXPECT_EQ(e.ts[0][4], 0);     // pointer
    EXPECT_EQ(e.ts[1][1], 0x12);  // no payload_unit_start
    EXPECT_EQ(e.ts[1][3], 0x31);
    EXPECT_EQ(e.ts[1][4], 0);
    EXPECT_EQ(Cat({Bytes(e.ts[0].begin() + 5, e.ts[0].end()), Bytes(e.ts[1].begin() + 5, e.ts[1].end())}),
              e.packets[0]);

    // 233 bytes, then 100: the second starts 50 bytes into the staged payload.
    ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), 2, 0, nullptr, 0, Bytes(223).data(), 223 * 8, 0), 0);
    ASSERT_EQ(e.ts.size(), 3u);
    ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), 3, 0, nullptr, 0, Bytes(90).data(), 90 * 8, 0), 0);
    t2mi_flush_ts_packet(e.enc.get());
    ASSERT_EQ(e.ts.size(), 4u);
    const Bytes& f = e.ts[3];
    EXPECT_EQ(f[1], 0x52);
    EXPECT_EQ(f[3], 0x33);
    const int stuffing = 184 - 150 - 1;
    EXPECT_EQ(f[4], stuffing - 1);
    EXPECT_EQ(f[5], 0x00);
    for (int i = 0; i < stuffing - 2; ++i)
        ASSERT_EQ(f[6 + i], 0xFF);
    EXPECT_EQ(f[4 + stuffing], 50);  // pointer: the bytes of the previous packet

    // Flushes of 182 and 181 staged bytes with a pointer: adaptation fields of
    // length 0 and 1 (the flags byte alone).
    for (int staged : {182, 181}) {
        EncoderSink g;
        ASSERT_EQ(t2mi_encode_raw_packet(g.enc.get(), 0, 0, nullptr, 0, Bytes(staged - 10).data(), (staged - 10) * 8, 0), 0);
        t2mi_flush_ts_packet(g.enc.get());
        ASSERT_EQ(g.ts.size(), 1u);
        EXPECT_EQ(g.ts[0][4], 182 - staged);
        EXPECT_EQ(g.ts[0][1], 0x52);
        if (staged == 181) {
            EXPECT_EQ(g.ts[0][5], 0x00);
        }
        EXPECT_EQ(g.ts[0][4 + 1 + (182 - staged)], 0);  // pointer
        EXPECT_EQ(Bytes(g.ts[0].end() - staged, g.ts[0].end()), g.packets[0]);
        t2mi_flush_ts_packet(g.enc.get());
        EXPECT_EQ(g.ts.size(), 1u);  // nothing staged: nothing sent
    }
}

TEST(T2miTest, RateControlAveragesTheBudgetExactly)
{
    // 940 bytes/s over half-second frames: 2.5 packets per frame.
    EncoderSink e(1, 940, 1);
    ASSERT_EQ(t2mi_set_frame_duration(e.enc.get(), 1, 2), 0);
    std::vector<size_t> per_frame;
    for (int f = 0; f < 40; ++f) {
        const size_t before = e.ts.size();
        // One small packet a frame, and a frame of five TS packets once.
        const int bytes = f == 7 ? 4 * 184 : 20;
        ASSERT_EQ(t2mi_encode_raw_packet(e.enc.get(), 0, 0, nullptr, 0, Bytes(bytes).data(), bytes * 8, 0), 0);
        t2mi_frame_end(e.enc.get(), 0);
        per_frame.push_back(e.ts.size() - before);
    }
    for (int f = 0; f < 40; ++f) {
        if (f == 7)
            EXPECT_EQ(per_frame[f], 5u);  // sent whole, counted
        else
            EXPECT_EQ(per_frame[f], f % 2 == 0 ? 2u : 3u) << f;
    }
    EXPECT_EQ(e.enc->overruns, 1u);
    EXPECT_FLOAT_EQ(e.enc->last_rate, 188 * 2);  // the frame's own packets, before padding
    // Null packets are the fixed packet; the stream's counter runs on untouched.
    int next_cc = 0;
    for (const auto& p : e.ts) {
        if (p[1] == 0x1F) {
            Bytes null(188, 0);
            null[0] = 0x47, null[1] = 0x1F, null[2] = 0xFF, null[3] = 0x10;
            ASSERT_EQ(p, null);
            continue;
        }
        ASSERT_EQ(p[3] & 15, next_cc);
        next_cc = (next_cc + 1) & 15;
    }
    // Without rate control, or with no_padding, nothing is added.
    EncoderSink v(0, 940, 1);
    ASSERT_EQ(t2mi_set_frame_duration(v.enc.get(), 1, 2), 0);
    t2mi_encode_raw_packet(v.enc.get(), 0, 0, nullptr, 0, nullptr, 0, 0);
    t2mi_frame_end(v.enc.get(), 0);
    t2mi_frame_end(e.enc.get(), 1);
    EXPECT_EQ(v.ts.size(), 1u);
    EXPECT_EQ(e.enc->overruns, 1u);
    EXPECT_EQ(t2mi_set_frame_duration(v.enc.get(), 0, 2), -1);
    EXPECT_EQ(t2mi_set_frame_duration(v.enc.get(), 1, 0), -1);
}

TEST(T2miTest, TimestampAdvanceIsExact)
{
    std::mt19937_64 rng(17);
    for (int bw = 0; bw < 6; ++bw) {
        frac64 fs;
        dvbt2_sample_rate(&fs, bw);
        t2mi_timestamp ts{2, 0xFFFFFF00u, 7, 12345, 0, bw};
        unsigned __int128 ticks = (static_cast<unsigned __int128>(7) << 32 | 0xFFFFFF00u) * fs.num + 12345;  // in 1 / num s
        for (int i = 0; i < 2000; ++i) {
            const uint64_t n = i % 100 == 0 ? rng() : rng() % 10000000;
            ASSERT_EQ(t2mi_timestamp_advance(&ts, n), 0);
            ticks += static_cast<unsigned __int128>(n) * static_cast<uint64_t>(fs.den);
            const unsigned __int128 secs = ticks / static_cast<uint64_t>(fs.num);
            ASSERT_EQ(ts.subseconds, static_cast<uint32_t>(ticks % static_cast<uint64_t>(fs.num))) << bw << " " << i;
            ASSERT_EQ(ts.seconds, static_cast<uint32_t>(secs));
            ASSERT_EQ(ts.seconds_hi, static_cast<uint32_t>(secs >> 32));
        }
    }
    t2mi_timestamp bad{2, 1, 2, 3, 4, 6};
    EXPECT_EQ(t2mi_timestamp_advance(&bad, 100), -1);
    EXPECT_EQ(bad.seconds, 1u);
}

TEST(T2miTest, TimestampPacketFields)
{
    const struct {
        int type;
        Bytes want;
    } cases[] = {
        {2, {0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x02, 0x46, 0x8A, 0xC0, 0x05}},
        {1, {0x04, 0, 0, 0, 0, 0, 0x02, 0x46, 0x8A, 0xC0, 0x00}},
        {0, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EncoderSink e;
        // seconds 0x12_3456789A, subseconds 0x123456 (27 bits), utco 5.
        const t2mi_timestamp ts{c.type, 0x3456789A, 0x12, 0x123456, 5, 4};
        ASSERT_EQ(t2mi_build_packet(e.enc.get(), 9, &ts, 3), 0);
        const Bytes& p = e.packets.at(0);
        EXPECT_EQ(p[0], 0x20);
        EXPECT_EQ(p[2], 0x90);
        EXPECT_EQ(p[3], 3);
        EXPECT_EQ(p[4] << 8 | p[5], 88);
        EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 17), c.want);
    }
}

// TS packets on PID 0x100 built by hand.
Bytes Ts(int cc, bool pusi, const Bytes& payload, int afc = 1)
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x01 | (pusi ? 0x40 : 0));
    p[2] = 0x00;
    p[3] = static_cast<uint8_t>(afc << 4 | (cc & 15));
    std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 184), p.begin() + 4);
    return p;
}

// A T2-MI packet with a CRC.
Bytes T2mi(int count, int payload_bytes, int stream_id = 0)
{
    Bytes p = {0x10, static_cast<uint8_t>(count), 0, static_cast<uint8_t>(stream_id),
               static_cast<uint8_t>(payload_bytes * 8 >> 8), static_cast<uint8_t>(payload_bytes * 8)};
    for (int i = 0; i < payload_bytes; ++i)
        p.push_back(static_cast<uint8_t>(i * 7 + count));
    const uint32_t crc = crc32_bits(p.data(), 8 * static_cast<int>(p.size()));
    for (int s = 24; s >= 0; s -= 8)
        p.push_back(static_cast<uint8_t>(crc >> s));
    return p;
}

TEST(T2miTest, DecoderEdgeCases)
{
    const Bytes a = T2mi(0, 173);  // 183 bytes: ends one payload after its pointer byte
    const Bytes b = T2mi(1, 50), c = T2mi(2, 60), dd = T2mi(3, 20);
    {
        // a fills a TS payload after the pointer exactly; the next packet starts with
        // pointer 0; b and c share one payload.
        DecoderSink d(8, 0x100);
        d.Write(Ts(0, true, Cat({{0}, a})));
        d.Write(Ts(1, true, Cat({{0}, b, c, dd})));
        d.Write(Ts(1, true, Cat({{0}, b, c, dd})));  // repeated: ignored
        d.Write(Ts(2, true, Cat({{0}, T2mi(4, 10)})));
        ASSERT_EQ(d.packets.size(), 5u);
        EXPECT_EQ(d.packets[0], a);
        EXPECT_EQ(d.packets[1], b);
        EXPECT_EQ(d.packets[2], c);
        EXPECT_EQ(d.packets[3], dd);
        EXPECT_EQ(d.packets[4], T2mi(4, 10));
        EXPECT_TRUE(d.events.empty());
    }
    {
        // A lost TS packet: event 17 with the counters, the partial packet is dropped,
        // decoding resumes at the next payload_unit_start.
        const Bytes big = T2mi(0, 400);
        DecoderSink d(8, 0x100);
        d.Write(Ts(0, true, Cat({{0}, big})));
        d.Write(Ts(2, false, Bytes(big.begin() + 366, big.end())));
        d.Write(Ts(3, true, Cat({{0}, b})));
        d.Write(Ts(4, true, Cat({{0}, c})));
        ASSERT_EQ(d.events.size(), 1u);
        EXPECT_EQ(d.events[0].first, T2MI_EVENT_CONTINUITY);
        EXPECT_EQ(d.events[0].second, std::make_pair(2, 0));
        ASSERT_EQ(d.packets.size(), 2u);
        EXPECT_EQ(d.packets[0], b);
        EXPECT_EQ(d.packets[1], c);
        EXPECT_EQ(d.dec->cc_errors, 1u);
    }
    {
        // CRC and packet_count errors; stream and PID filters.
        Bytes bad = T2mi(0, 30);
        bad[20] ^= 1;
        DecoderSink d(8, 0x100, 2);
        d.Write(Ts(0, true, Cat({{0}, bad, T2mi(5, 10, 2), T2mi(6, 10, 1), T2mi(8, 10, 2)})));
        d.Write(Ts(1, true, Cat({{0}})));
        ASSERT_EQ(d.events.size(), 2u);
        EXPECT_EQ(d.events[0].first, T2MI_EVENT_CRC);
        EXPECT_EQ(d.events[1].first, T2MI_EVENT_PACKET_COUNT);
        EXPECT_EQ(d.events[1].second, std::make_pair(8, 6));
        ASSERT_EQ(d.packets.size(), 2u);  // stream 2 only
        EXPECT_EQ(d.packets[0][1], 5);
        EXPECT_EQ(d.packets[1][1], 8);
        EXPECT_EQ(d.dec->packet_count_errors, 1u);
    }
    {
        // Only null packets with the PID filter off: nothing but the byte count.
        DecoderSink d(8, -1);
        Bytes null(188, 0);
        null[0] = 0x47, null[1] = 0x1F, null[2] = 0xFF, null[3] = 0x10;
        for (int i = 0; i < 10; ++i)
            d.Write(null);
        EXPECT_TRUE(d.packets.empty());
        EXPECT_TRUE(d.events.empty());
        EXPECT_EQ(d.dec->bytes, 1880u);
        // Another PID with a filter set is dropped likewise.
        DecoderSink f(8, 0x200);
        f.Write(Ts(0, true, Cat({{0}, a})));
        f.Write(Ts(1, true, Cat({{0}, b})));
        EXPECT_TRUE(f.packets.empty());
        EXPECT_EQ(f.dec->last_cc, -1);
    }
}

TEST(T2miTest, PointerBytesBeyondTheBufferDropThePacket)
{
    // A header announcing the largest packet (8202 bytes), 44 payloads of it, then a
    // pointer of 180 bytes: the buffer would overflow, so the packet is dropped and
    // counted, and the packet after the pointer still arrives.
    DecoderSink d(8, 0x100);
    Bytes head = {0x00, 0, 0, 0, 0xFF, 0xFF};
    d.Write(Ts(0, true, Cat({{0}, head, Bytes(177, 0xAA)})));
    int cc = 1;
    for (int i = 0; i < 43; ++i)
        d.Write(Ts(cc++, false, Bytes(184, 0xBB)));  // 6 + 177 + 43 x 184 = 8095 bytes held
    const Bytes next = T2mi(1, 1);
    Bytes p = Ts(cc++, true, Cat({{180}, Bytes(180, 0xCC)}));
    std::copy(next.begin(), next.begin() + 3, p.begin() + 5 + 180);
    d.Write(p);
    EXPECT_EQ(d.dec->oversize, 1u);
    d.Write(Ts(cc++, false, Bytes(next.begin() + 3, next.end())));
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0], next);
}

} // namespace
