// Feeds the DVB outer decoder a valid coded stream with the input laid over it as
// bursts of errors, in byte mode or as soft values of any code rate, in arbitrary pieces. Every
// packet delivered is a 188-byte packet with a 0/1 error flag, and the counters agree
// with what was delivered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "fec/dvb_outer_dec.h"
#include "FuzzCheck.h"

namespace {

constexpr int kPackets = 48;

uint64_t Counter(const uint32_t w[2])
{
    return static_cast<uint64_t>(w[1]) << 32 | w[0];
}

// kPackets outer-coded packets, and their convolutional code at each rate.
struct Streams {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> coded[5];
    Streams()
    {
        dvb_outer_enc* enc = dvb_outer_enc_init(0);
        uint8_t in[188] = {0x47}, out[204];
        for (int i = 0; i < kPackets; ++i) {
            in[3] = static_cast<uint8_t>(i);
            dvb_outer_enc_packet(enc, out, in);
            bytes.insert(bytes.end(), out, out + 204);
        }
        dvb_outer_enc_end(enc);
        for (int r = 0; r < 5; ++r) {
            conv_enc* c = conv_enc_init(r);
            coded[r].resize(2 * bytes.size());
            coded[r].resize(static_cast<size_t>(conv_encode(c, coded[r].data(), bytes.data(), 8 * static_cast<int>(bytes.size()))));
            conv_enc_end(c);
        }
    }
};

struct Sink {
    uint64_t packets = 0, errors = 0;
    static void Take(void* opaque, const uint8_t* packet, int length, int error)
    {
        auto* s = static_cast<Sink*>(opaque);
        FuzzCheck(length == 188 && packet[0] == 0x47 && (error == 0 || error == 1));
        ++s->packets;
        s->errors += static_cast<uint64_t>(error);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Streams streams;
    if (size < 2)
        return 0;
    // data[0]: bits 0-2 the rate (5..7 byte mode), bit 3 allow_inverted, bit 4 inverts
    // the clean stream; data[1]: the piece length
    const int rate = data[0] & 7;
    const bool bytes = rate > 4;
    const int allow_inverted = (data[0] >> 3) & 1;
    const int invert = (data[0] >> 4) & 1;
    const size_t piece = 1 + data[1] * 16u;
    data += 2;
    size -= 2;
    Sink sink;
    dvb_outer_dec* dec = dvb_outer_dec_init(allow_inverted, &sink, Sink::Take, bytes ? -1 : rate);
    FuzzCheck(dec != nullptr);

    // the clean stream: bytes, or soft values +-5 of the coded bits
    std::vector<uint8_t> in;
    if (bytes) {
        for (uint8_t b : streams.bytes)
            in.push_back(static_cast<uint8_t>(b ^ (invert ? 0xFF : 0)));
    } else {
        const auto& coded = streams.coded[rate];
        for (size_t i = 0; i < 8 * coded.size(); ++i) {
            const bool one = ((coded[i / 8] >> (7 - i % 8)) & 1) != static_cast<bool>(invert);
            in.push_back(static_cast<uint8_t>(one ? 5 : -5));
        }
    }
    // then the input as bursts of 4 bytes each: where (16 bits, over the whole stream),
    // how long (1..256) and a value that is XORed onto bytes or added to soft values
    const size_t bursts = size / 4;
    for (size_t k = 0; k < bursts; ++k) {
        const uint8_t* b = data + 4 * k;
        const size_t from = ((static_cast<size_t>(b[0]) << 8 | b[1]) * in.size()) >> 16;
        for (size_t i = from; i < in.size() && i < from + 1 + b[2]; ++i) {
            if (bytes) {
                in[i] ^= b[3];
            } else {
                const int v = static_cast<int8_t>(in[i]) + static_cast<int8_t>(b[3]);
                in[i] = static_cast<uint8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
            }
        }
    }
    // and what is left over, appended raw
    in.insert(in.end(), data + 4 * bursts, data + size);
    for (size_t at = 0; at < in.size(); at += piece) {
        const int n = static_cast<int>(in.size() - at < piece ? in.size() - at : piece);
        if (bytes)
            dvb_outer_dec_write_bytes(dec, in.data() + at, n);
        else
            dvb_outer_dec_write(dec, reinterpret_cast<const int8_t*>(in.data() + at), n);
    }
    dvb_outer_stats stats;
    viterbi_stats vstats{};
    dvb_outer_dec_get_stats(dec, &stats, &vstats);
    FuzzCheck(stats.locked == dvb_outer_dec_is_locked(dec) && (stats.locked == 0 || stats.locked == 1));
    // A packet is flagged for an RS failure or for a run of wrong sync bytes; the RS counter
    // counts the first kind only.
    FuzzCheck(Counter(stats.packets) == sink.packets && Counter(stats.rs_uncorrectable) <= sink.errors);
    FuzzCheck(Counter(stats.rs_corrected_bytes) <= 8 * sink.packets);
    FuzzCheck(Counter(vstats.bit_errors) <= Counter(vstats.bits));
    // the clean stream decodes (but for the lock and the de-interleaver's fill) unless it
    // is inverted and that is not allowed
    if (size == 0)
        FuzzCheck(sink.errors == 0 && (sink.packets >= kPackets - 20) == (!invert || allow_inverted));
    dvb_outer_dec_end(dec);
    return 0;
}
