#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "j83b/qamb_common.h"
#include "j83b/qamb_mod.h"

using namespace dvbt_test;

namespace {

// The peer's trellis labels for `packets` indexed packets; empty when it could not run.
std::vector<uint8_t> PeerLabels(int qam_mode, int word, uint32_t packets)
{
#if defined(KV_GRDTV_PYTHON)
    return channel_test::RunPeer(std::string(KV_GRDTV_PYTHON) + " " + KV_CATV_PEER_SCRIPT + " --qam " +
                                     (qam_mode ? "256" : "64") + " --word " + std::to_string(word),
                                 packets);
#else
    (void)qam_mode;
    (void)word;
    (void)packets;
    return {};
#endif
}

void AppendQambPeer(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + length);
}

class QambPeerTest : public ::testing::TestWithParam<int> {};

} // namespace

// From the first symbol on, every symbol byte of the modulator is the point of the
// peer's label (64- and 256-QAM, control word 6), frame trailers included.
TEST_P(QambPeerTest, SymbolsEqualThePeerTransmitters)
{
#if !defined(KV_GRDTV_PYTHON)
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#endif
    const int mode = GetParam();
    constexpr uint32_t kPackets = 700;
    const auto peer = PeerLabels(mode, 6, kPackets);
    ASSERT_GT(peer.size(), 100000u) << "the peer made too little";
    std::vector<uint8_t> ours;
    qamb_mod_params p{};
    sigmd_mod_default_params(&qamb_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYMBOL;
    p.qam_mode = mode;
    p.interleave_mode = 6;
    p.h.opaque = &ours;
    p.h.write_cb = AppendQambPeer;
    ModHandle mod(sigmd_mod_open(&qamb_modulator, &p));
    ASSERT_TRUE(mod);
    const auto ts = IndexedStream(0, kPackets);
    sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    const int w = mode ? 16 : 8, offset = mode ? 0 : 4;
    const uint8_t* map = mode ? qamb_qam256_map : qamb_qam64_map;
    const size_t n = std::min(peer.size(), ours.size());
    ASSERT_GT(n, 100000u);
    for (size_t k = 0; k < n; ++k) {
        const int li = (ours[k] & 15) - offset, lq = (ours[k] >> 4) - offset;
        ASSERT_EQ(map[li + w * (w - 1 - lq)], peer[k]) << "symbol " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Constellations, QambPeerTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param ? "qam256" : "qam64"; });
