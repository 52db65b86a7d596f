// An ATSC 3.0 studio-to-transmitter record through its prepared library block: the
// block is set as the settings ask, and the class it opens modulates a tunnel stream
// sample for sample as the direct modulator modulated the frames the stream carries.
#include <gtest/gtest.h>

#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModPars.h"
#include "atsc3/atsc3_stltp.h"
#include "core/owned.h"
#include "mod/sigmd_mod.h"
#include "sigmd/atsc3/Atsc3StltpStream.h"

using namespace Kvapi;

namespace {

using StltpModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

// Gathers the modulator's output: successive writes are joined end to end in the vector given as
// opaque, so the result can be compared with whole frames however the output was divided into
// calls.
void StltpParsAppend(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + length);
}

} // namespace

TEST(Atsc3StltpParsLoopbackTest, BlockModulatesTheTunnelAsTheDirectModulator)
{
    for (int bandwidth = 0; bandwidth <= 2; bandwidth++) {
        ModPars mp;
        KvAtsc3StltpPars rec{bandwidth};
        ASSERT_EQ(mp.SetModControl(72, -1, -1, -1, &rec), KVAPI_OK);
        ModLibPars* lib = mp.GetLibPars();
        ASSERT_NE(lib, nullptr);
        ASSERT_EQ(lib->m_pClass, &atsc3_stltp_modulator);
        auto* p = static_cast<atsc3_stltp_params*>(lib->m_pPars);
        EXPECT_EQ(p->h.input_format, SIGMD_FMT_BYTES);
        EXPECT_EQ(p->h.output_format, SIGMD_FMT_CS16);
        // Unary plus makes a plain int of a narrow or bit-field member, which EXPECT_EQ can then
        // bind by reference and print as a number.
        EXPECT_EQ(+p->nb_outputs, 1);
        EXPECT_EQ(+p->bootstrap_first_output_only, 1);
        EXPECT_EQ(+p->spectral_inversion, 0);
        EXPECT_EQ(+p->bandwidth, bandwidth);
        // A coefficient of 2, for example, gives (16 + 2) * 384000 = 6912000 samples per second.
        EXPECT_EQ(mp.GetLibSampleRate(), KvFraction((16 + atsc3_bsr_coef[bandwidth]) * 384000, 1));

        atsc3_test::Record r;
        r.p.bandwidth = static_cast<uint8_t>(bandwidth);
        // The direct run must use the prepared block's level, because samples scaled differently
        // would fail the byte comparison.
        r.p.h.level = p->h.level;
        atsc3_stltp_test::DirectRun d;
        ASSERT_TRUE(d.Run(r, 3));
        atsc3_stltp_test::Tunnel t;
        const auto tunnel = t.Cut(atsc3_stltp_test::InnerPackets(d.frames, atsc3_stltp_test::TmOf(r.p, d)));
        std::vector<uint8_t> out;
        // The sink has to be in the block before the modulator is opened from it.
        p->h.opaque = &out;
        p->h.write_cb = StltpParsAppend;
        StltpModHandle mod(sigmd_mod_open(lib->m_pClass, p));
        ASSERT_TRUE(mod);
        for (const auto& pk : tunnel)
            sigmd_mod_write(mod.get(), 0, pk.data(), static_cast<int>(pk.size()));
        // Three frames were asked of the direct run, but the tunnel is expected to give the first
        // two only. The comparison is for equality, so samples beyond the second frame would fail
        // it as well.
        std::vector<uint8_t> want = d.frames[0].out[0];
        want.insert(want.end(), d.frames[1].out[0].begin(), d.frames[1].out[0].end());
        // Two empty vectors would also compare equal, so the expected output must hold something
        // first.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(out == want) << "bandwidth " << bandwidth;
    }
    ModPars mp;
    // The type cannot be set from the extra parameters alone: without a record the call has to
    // fail.
    EXPECT_NE(mp.SetModControl(72, -1, -1, -1, nullptr), KVAPI_OK);
}
