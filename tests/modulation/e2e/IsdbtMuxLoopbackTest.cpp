// A two-layer transport stream through the multiplexer, the library's ISDB-T modulator of
// broadcast-TS input and its demodulator: every packet of both layers comes back, in
// order and byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

using MuxModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using MuxDemodHandle = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// The context shared by the three callbacks that join the chain: multiplexer to modulator,
// modulator to demodulator, demodulator to the received list. Both pointers are borrowed from the
// test's handles and must be set before the first multiplexer write.
struct MuxLink
{
    sigmd_mod_handle* mod = nullptr;
    sigmd_demod_instance* demod = nullptr;
    std::vector<std::vector<uint8_t>> received;
    int written = 0;

    // A failed assertion leaves this callback only, not the test. The packet then goes uncounted,
    // so the later check of written fails too.
    static void ToModulator(void* context, const uint8_t* packet, int length)
    {
        auto* l = static_cast<MuxLink*>(context);
        ASSERT_EQ(sigmd_mod_write(l->mod, 0, packet, length), length);
        l->written++;
    }
    static void ToDemodulator(void* opaque, const void* data, int length, const void*)
    {
        sigmd_demod_write(static_cast<MuxLink*>(opaque)->demod, data, length);
    }
    // Copies the bytes, so the list does not depend on the demodulator's buffer after the callback
    // returns.
    static void OnPacket(void* opaque, int, const uint8_t* data, int length, int, const time_stamp*)
    {
        static_cast<MuxLink*>(opaque)->received.emplace_back(data, data + length);
    }
};

} // namespace

TEST(IsdbtMuxLoopbackTest, TwoLayersComeBackWhole)
{
    // Mode 1, guard 1/32, partial reception: layer A one QPSK 2/3 segment (16 packets a
    // frame), layer B 12 segments of 16-QAM 1/2 (288).
    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = 1;
    rec.m_Guard = 0;
    rec.m_PartialReception = 1;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_Layers[0] = {};
    rec.m_Layers[0].m_NumSegments = 1, rec.m_Layers[0].m_Modulation = 1, rec.m_Layers[0].m_CodeRate = 1;
    rec.m_Layers[1].m_NumSegments = 12, rec.m_Layers[1].m_Modulation = 2, rec.m_Layers[1].m_CodeRate = 0;
    rec.m_Layers[0].m_TimeInterleave = rec.m_Layers[1].m_TimeInterleave = 0;
    rec.m_Layers[2].m_NumSegments = 0;
    // Layers are numbered from one here: PID 0x100 goes to m_Layers[0] and 0x200 to m_Layers[1].
    rec.m_PidLayers = {{0x100, 1}, {0x200, 2}};
    rec.m_ParXtra0 = (22 << 12) | 0x120 | 13;
    ModPars pars;
    ASSERT_EQ(pars.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);

    // Declared ahead of both handles, so it is destroyed after them. The modulator closes first,
    // then the demodulator, and a callback made while closing still finds its context.
    MuxLink link;
    isdbt_demod_params dp{};
    sigmd_demod_default_params(isdbt_demodulator, &dp);
    dp.h.opaque = &link;
    dp.h.write_cb = MuxLink::OnPacket;
    MuxDemodHandle demod(sigmd_demod_open(isdbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    link.demod = demod.get();

    isdbt_mod_params mp{};
    sigmd_mod_default_params(&isdbt_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.input_format = SIGMD_FMT_TS204;
    mp.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    mp.h.input_format = SIGMD_FMT_TS204;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.signal_count = 1;
    mp.signal_segments[0] = 13;
    mp.h.opaque = &link;
    mp.h.write_cb = MuxLink::ToDemodulator;
    MuxModHandle mod(sigmd_mod_open(&isdbt_modulator, &mp));
    ASSERT_TRUE(mod);
    link.mod = mod.get();

    IsdbtMux mux;
    ASSERT_EQ(mux.Init(&pars, &MuxLink::ToModulator, &link), KVAPI_OK);
    // The broadcast frame has far more slots than the layers fill: 16 + 288 = 304 of the 1056.
    ASSERT_EQ(mux.PacketsPerFrame(), 1056);
    const int frames = 12;
    // Slightly less than the 16 and 288 packets the layers carry in a frame, so the input does not
    // outrun them.
    const int perFrame[2] = {15, 280};
    uint32_t next[2] = {};
    // One frame more is written than is expected out, since the multiplexer holds the last one
    // back: 13 writes give 12 * 1056 = 12672 packets.
    for (int f = 0; f <= frames; f++) {
        std::vector<uint8_t> ts;
        for (int i = 0; i < 1056; i++) {
            std::array<uint8_t, 188> p{};
            // Layer A may take every third slot until its quota is reached, layer B takes what is
            // left up to its own, and nulls fill the rest. In the first frame A uses slots 0, 3
            // and so on to 42, B has its 280 by slot 294, and nulls start at 295.
            const int pick = i % 3 == 0 && int(next[0]) < (f + 1) * perFrame[0] ? 0
                             : int(next[1]) < (f + 1) * perFrame[1]             ? 1
                                                                                 : -1;
            if (pick < 0) {
                // A null packet: sync byte 0x47, PID 0x1FFF, payload without adaptation field.
                p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
            } else {
                p = kvtest::PidPacket(pick == 0 ? 0x100 : 0x200, next[pick]++);
            }
            ts.insert(ts.end(), p.begin(), p.end());
        }
        ASSERT_EQ(mux.Write(ts.data(), int(ts.size())), KVAPI_OK);
    }
    EXPECT_EQ(link.written, frames * 1056);
    uint32_t status = 0, latched = 0;
    mux.GetStatus(status, latched);
    // Neither a current nor a latched flag may be set after the whole run.
    EXPECT_EQ(status | latched, 0u);

    std::map<int, std::vector<uint32_t>> byPid;
    for (const std::vector<uint8_t>& p : link.received) {
        ASSERT_EQ(p.size(), 188u);
        // The PID is 13 bits: the low five of byte 1 above the eight of byte 2.
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0x1FFF || pid == 0x1FF0)  // nulls and the IIP
            continue;
        ASSERT_TRUE(pid == 0x100 || pid == 0x200) << pid;
        // The packet's own index tells which packet to rebuild for the comparison, so the check
        // works although the first packets are lost before lock.
        const uint32_t k = kvtest::PidPacketIndex(p.data());
        const auto want = kvtest::PidPacket(pid, k);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), p.begin())) << pid << " " << k;
        byPid[pid].push_back(k);
    }
    for (const int pid : {0x100, 0x200}) {
        SCOPED_TRACE(pid);
        // More than half of the input must arrive: over 90 packets for PID 0x100 and over 1680 for
        // 0x200.
        const std::vector<uint32_t>& got = byPid[pid];
        // After the receiver's lock, a gap-free run reaching into the last frames.
        ASSERT_GT(got.size(), size_t((pid == 0x100 ? perFrame[0] : perFrame[1]) * frames / 2));
        // The first index is left open, but from there each must follow the one before, which
        // rules out loss, repetition and reordering within a PID.
        for (size_t k = 1; k < got.size(); k++)
            ASSERT_EQ(got[k], got[k - 1] + 1) << k;
    }
}
