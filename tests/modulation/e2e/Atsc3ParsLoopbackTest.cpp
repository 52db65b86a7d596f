// An ATSC 3.0 record of two subframes through its prepared library block, the library's
// modulator and receiver: the frames are as long as the layout says, each PLP takes the
// bytes its rate gives, and each PLP's ALP packets come back byte-exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModPars.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "mod/sigmd_mod.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

using Atsc3ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Atsc3DemodHandle = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

constexpr int kAtsc3AlpPayload = 100;
constexpr int kAtsc3AlpLength = 2 + kAtsc3AlpPayload;


/// Input of every PLP: ALP packets (IPv4, 100 bytes) carrying the PLP's input id and a
/// running number; the bytes each PLP took, and the packets it was given.
struct Atsc3Source
{
    std::map<int, std::vector<std::vector<uint8_t>>> sent;
    std::map<int, int64_t> taken;
    std::vector<int64_t> frameSamples;
    sigmd_demod_instance* demod = nullptr;

    static int Read(void* opaque, int input, uint8_t* buffer, int capacity, const atsc3_input_time*)
    {
        auto* s = static_cast<Atsc3Source*>(opaque);
        if (capacity < kAtsc3AlpLength)
            return -1;
        auto& list = s->sent[input];
        std::vector<uint8_t> p(kAtsc3AlpLength);
        p[0] = 0x00;  // IPv4, single packet, length in 11 bits
        p[1] = kAtsc3AlpPayload;
        const auto n = static_cast<uint32_t>(list.size());
        p[2] = static_cast<uint8_t>(input);
        for (int i = 0; i < 4; i++)
            p[3 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        for (size_t i = 7; i < p.size(); i++)
            p[i] = static_cast<uint8_t>(i * 7 + n + static_cast<uint32_t>(input) * 31);
        std::copy(p.begin(), p.end(), buffer);
        list.push_back(std::move(p));
        s->taken[input] += kAtsc3AlpLength;
        return kAtsc3AlpLength;
    }
    static void Write(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<Atsc3Source*>(opaque);
        s->frameSamples.back() += length / 4;
        if (s->demod)
            sigmd_demod_write(s->demod, data, length);
    }
};

/// The prepared block with the source hooked in.
atsc3_mod_params* Atsc3Hooked(ModPars& mp, const KvAtsc3Pars& rec, Atsc3Source& src)
{
    if (mp.SetModControl(69, -1, -1, -1, &rec) != KVAPI_OK)
        return nullptr;
    ModLibPars* lib = mp.GetLibPars();
    if (lib == nullptr || lib->m_pClass != &atsc3_modulator)
        return nullptr;
    auto* p = static_cast<atsc3_mod_params*>(lib->m_pPars);
    p->h.opaque = &src;
    p->h.write_cb = Atsc3Source::Write;
    p->read_input = Atsc3Source::Read;
    p->read_input_opaque = &src;
    return p;
}

} // namespace

TEST(Atsc3ParsLoopbackTest, LayoutIsWhatTheModulatorDelivers)
{
    const KvAtsc3Pars rec = kvtest::LoopThreePlpAtsc3Record();
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
    Atsc3FrameLayout layout;
    ASSERT_EQ(rec.ComputePlpLayout(layout), KVAPI_OK);
    ASSERT_EQ(layout.m_Subframes.size(), 2u);

    ModPars mp;
    Atsc3Source src;
    atsc3_mod_params* block = Atsc3Hooked(mp, rec, src);
    ASSERT_NE(block, nullptr);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(6912000, 1));
    Atsc3ModHandle mod(sigmd_mod_open(&atsc3_modulator, block));
    ASSERT_TRUE(mod);
    constexpr int kFrames = 3;
    for (int f = 0; f < kFrames; f++) {
        src.frameSamples.push_back(0);
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, nullptr, 0), 0);
    }
    for (int f = 0; f < kFrames; f++)
        EXPECT_EQ(src.frameSamples[static_cast<size_t>(f)], layout.m_Frame[7]) << "frame " << f;

    // Byte rate (the layout gives bits) times the frame time: the bytes a PLP took, up to
    // the packet it is still in the middle of.
    const double frameSeconds = layout.m_Frame[7] / fs.ToDouble();
    int input = 0;
    for (const auto& sf : layout.m_Subframes)
        for (const auto& plp : sf.m_Plps) {
            SCOPED_TRACE(input);
            const double perFrame = plp.m_Figures[1] / 8.0 * frameSeconds;
            ASSERT_GT(perFrame, 1000.0);
            const auto taken = static_cast<double>(src.taken[input]);
            EXPECT_GE(taken, kFrames * perFrame - 1.0);
            EXPECT_LT(taken, kFrames * perFrame + kAtsc3AlpLength);
            input++;
        }
    EXPECT_EQ(input, 3);
}

namespace {

struct Atsc3Received
{
    std::map<int, std::vector<std::vector<uint8_t>>> packets;  ///< by output id
    int flagged = 0;

    static void OnPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* r = static_cast<Atsc3Received*>(opaque);
        r->packets[id].emplace_back(data, data + length);
        r->flagged += flag != 0;
    }
};

} // namespace

TEST(Atsc3ParsLoopbackTest, EachPlpComesBackFromTheReceiver)
{
    const KvAtsc3Pars rec = kvtest::LoopThreePlpAtsc3Record();
    ModPars mp;
    Atsc3Source src;
    atsc3_mod_params* block = Atsc3Hooked(mp, rec, src);
    ASSERT_NE(block, nullptr);

    Atsc3Received got;
    atsc3_demod_params dp{};
    sigmd_demod_default_params(atsc3_demodulator, &dp);
    dp.bandwidth = 0;
    dp.h.sample_rate = static_cast<float>(mp.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = Atsc3Received::OnPacket;
    Atsc3DemodHandle demod(sigmd_demod_open(atsc3_demodulator, &dp));
    ASSERT_TRUE(demod);
    // Output 100 + n carries the PLP fed by input n.
    int n = 0;
    for (const KvAtsc3SubframePars& sf : rec.m_Subframes)
        for (const KvAtsc3PlpPars& p : sf.m_Plps)
            ASSERT_NE(sigmd_demod_plp_open(demod.get(), 100 + n++, p.m_Id, 0), nullptr);
    src.demod = demod.get();

    const std::vector<int16_t> quiet(2 * 4096, 0);
    sigmd_demod_write(demod.get(), quiet.data(), 777 * 4);
    Atsc3ModHandle mod(sigmd_mod_open(&atsc3_modulator, block));
    ASSERT_TRUE(mod);
    for (int f = 0; f < 4; f++) {
        src.frameSamples.push_back(0);
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, nullptr, 0), 0);
    }
    sigmd_demod_write(demod.get(), quiet.data(), static_cast<int>(quiet.size() * 2));
    atsc3_demod_info info{};
    atsc3_demod_get_info(demod.get(), &info);
    sigmd_free(info.plps);
    EXPECT_EQ(info.lock_state, 2);
    EXPECT_EQ(got.flagged, 0);

    for (int input = 0; input < n; input++) {
        SCOPED_TRACE(input);
        const auto& have = got.packets[100 + input];
        const auto& sent = src.sent[input];
        // Nearly all of it (the modulator still holds the last packets), as one run of the input.
        ASSERT_GE(have.size(), sent.size() * 3 / 4);
        const auto at = std::find(sent.begin(), sent.end(), have.front());
        ASSERT_NE(at, sent.end()) << "not a packet of this input";
        const auto off = static_cast<size_t>(at - sent.begin());
        ASSERT_LE(off + have.size(), sent.size());
        for (size_t i = 0; i < have.size(); i++)
            ASSERT_EQ(have[i], sent[off + i]) << "packet " << i;
    }
}
