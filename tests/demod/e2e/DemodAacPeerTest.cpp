// AAC frames of libavcodec's encoder, packed into DAB+ superframes: the ADTS frames the
// AAC decoder of the software demodulator delivers decode, with libavcodec's decoder, to
// the very PCM that the frames themselves decode to.
#include "Demod/DemodDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../DabPlusFrames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace Kvapi;

namespace {

using dabplus_test::Bytes;

// The libavcodec free functions take the address of a pointer and set it to null. Here that is the
// deleter's own parameter, so the unique_ptr is not affected. Freeing the context also frees its
// extradata.
struct CodecDel {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDel {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDel {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecDel>;

// Stereo AAC-LC at 48 kHz of two tones, frame by frame.
std::vector<Bytes> EncodeTones(int frames)
{
    std::vector<Bytes> out;
    // Without an encoder the result is empty, and the test stops at its minimum packet count.
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (enc == nullptr)
        return out;
    Codec c(avcodec_alloc_context3(enc));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 48000;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 64000;
    c->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(c.get(), enc, nullptr) < 0)
        return out;
    std::unique_ptr<AVFrame, FrameDel> f(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDel> pkt(av_packet_alloc());
    // Takes packets until the encoder has none ready, which may be none or several per frame sent.
    // The bytes are copied before the packet is released.
    auto drain = [&] {
        while (avcodec_receive_packet(c.get(), pkt.get()) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt.get());
        }
    };
    for (int i = 0; i < frames; ++i) {
        // av_frame_get_buffer sizes the planes from these fields, so they come first. The unref at
        // the end of each round resets them, so they are set again for each frame.
        f->nb_samples = c->frame_size;
        f->format = c->sample_fmt;
        f->sample_rate = 48000;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        if (av_frame_get_buffer(f.get(), 0) < 0)
            return {};
        for (int ch = 0; ch < 2; ++ch) {
            auto* s = reinterpret_cast<float*>(f->data[ch]);
            for (int n = 0; n < c->frame_size; ++n) {
                // Time runs on across frames, so the tones have no phase jump: with 1024 samples a
                // frame, frame 1 starts at 1024 / 48000 s.
                const double t = double(i * c->frame_size + n) / 48000;
                s[n] = float(0.3 * std::sin(2 * M_PI * (ch ? 660.0 : 440.0) * t));
            }
        }
        f->pts = int64_t(i) * c->frame_size;
        if (avcodec_send_frame(c.get(), f.get()) < 0)
            return {};
        // The encoder holds its own reference to the data if it still needs it; the frame must be
        // empty before it gets a new buffer.
        av_frame_unref(f.get());
        drain();
    }
    // A null frame starts flushing, after which drain collects the packets the encoder had held
    // back.
    avcodec_send_frame(c.get(), nullptr);
    drain();
    return out;
}

// The interleaved PCM libavcodec's decoder makes of the packets; extradata, when given,
// describes raw frames.
std::vector<float> Decode(const std::vector<Bytes>& packets, const Bytes& extradata)
{
    std::vector<float> pcm;
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (dec == nullptr)
        return pcm;
    Codec c(avcodec_alloc_context3(dec));
    if (!extradata.empty()) {
        // libavcodec frees this block itself, so it must come from its own allocator, and it
        // expects zeroed padding behind the data.
        c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), c->extradata);
        c->extradata_size = int(extradata.size());
    }
    if (avcodec_open2(c.get(), dec, nullptr) < 0)
        return pcm;
    std::unique_ptr<AVFrame, FrameDel> f(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDel> pkt(av_packet_alloc());
    for (const Bytes& p : packets) {
        if (av_new_packet(pkt.get(), int(p.size())) < 0)
            return {};
        std::copy(p.begin(), p.end(), pkt->data);
        // The packet is released before the result is looked at, so both outcomes leave it empty
        // for the next round.
        const int sent = avcodec_send_packet(c.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (sent < 0)
            return {};
        while (avcodec_receive_frame(c.get(), f.get()) == 0) {
            // The decoder delivers one plane of floats per channel; this order of loops
            // interleaves them as left, right, left, right.
            for (int n = 0; n < f->nb_samples; ++n)
                for (int ch = 0; ch < f->ch_layout.nb_channels; ++ch)
                    pcm.push_back(reinterpret_cast<const float*>(f->extended_data[ch])[n]);
            av_frame_unref(f.get());
        }
    }
    return pcm;
}

// The test reads the frames without a lock right after the last Process call, so the callback has
// to run within that call.
struct Adts {
    std::vector<Bytes> frames;
    static void Cb(void* o, const KvStreamSelPars*, const uint8_t* d, int n, int64_t, int64_t)
    {
        static_cast<Adts*>(o)->frames.emplace_back(d, d + n);
    }
};

} // namespace

TEST(DemodAacPeerTest, AdtsFramesDecodeToTheFramesOwnPcm)
{
    const std::vector<Bytes> aac = EncodeTones(40);
    ASSERT_GE(aac.size(), 30u);
    // 96 kbit/s, 48 kHz without SBR: six units a superframe; the last one is padded to the
    // payload's end, as a multiplexer fills it.
    constexpr int kRate = 96;
    // Filled from what MakeSuperFrame returns, not from the encoder's packets, because the last
    // unit of a superframe gets padding and the decoder returns it padded.
    std::vector<Bytes> sentUnits;
    Bytes stream;
    // Only whole groups of six are used: 41 packets would make six superframes and leave five
    // packets out.
    for (size_t k = 0; k + 6 <= aac.size(); k += 6) {
        const std::vector<Bytes> units(aac.begin() + long(k), aac.begin() + long(k + 6));
        const dabplus_test::SuperFrame sf = dabplus_test::MakeSuperFrame(kRate, true, false, units);
        sentUnits.insert(sentUnits.end(), sf.units.begin(), sf.units.end());
        stream.insert(stream.end(), sf.full.begin(), sf.full.end());
    }
    AacDecoder dec(kRate);
    Adts out;
    const KvStreamSelPars sel;
    // 24 ms at 96 kbit/s are 288 bytes, the portion the decoder gets per call.
    for (size_t at = 0; at + 24 * kRate / 8 <= stream.size(); at += 24 * kRate / 8)
        dec.Process(&stream[at], 24 * kRate / 8, &Adts::Cb, &out, &sel, -1, 1);
    // Equal counts mean that no unit was lost, not even at the start, so the two PCM streams line
    // up from the first sample.
    ASSERT_EQ(out.frames.size(), sentUnits.size());

    // AAC-LC, sampling-frequency index 3 (48 kHz), channel configuration 2.
    const Bytes config = {0x11, 0x90};
    // ADTS headers carry the configuration, so no extradata is given; the raw units need it. The
    // bits of config, 00010 0011 0010 000, read as object type 2, frequency index 3 and two
    // channels.
    const std::vector<float> fromAdts = Decode(out.frames, {});
    const std::vector<float> fromFrames = Decode(sentUnits, config);
    // Two channels of 1024 samples per unit. It also keeps two empty results from passing as
    // equal.
    ASSERT_EQ(fromFrames.size(), 2 * 1024 * sentUnits.size());
    // Exact equality is fair here, since the same decoder works on the same coded bits.
    EXPECT_EQ(fromAdts, fromFrames);
    // Not silence: the tones came through.
    double energy = 0;
    for (float v : fromFrames)
        energy += double(v) * v;
    // A sine of amplitude 0.3 has a mean square of 0.3 * 0.3 / 2 = 0.045, well above the limit.
    EXPECT_GT(energy / double(fromFrames.size()), 0.01);
}
