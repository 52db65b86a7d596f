#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "vsb/vsb_mod.h"

using namespace dvbt_test;

namespace {

// The peer transmitter's symbol values (3 bits, level 2z - 7) for `packets` indexed
// packets, 832 per segment; empty when it could not run.
std::vector<uint8_t> PeerSymbols(uint32_t packets)
{
#if defined(KV_GRDTV_PYTHON)
    return channel_test::RunPeer(std::string(KV_GRDTV_PYTHON) + " " + KV_ATSC_PEER_SCRIPT, packets);
#else
    (void)packets;
    return {};
#endif
}

void Unpack(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    for (int k = 0; k < length; ++k) {
        v->push_back(static_cast<uint8_t>(p[k] >> 4));
        v->push_back(static_cast<uint8_t>(p[k] & 15));
    }
}

} // namespace

// Two fields and more of 8-VSB symbols, field syncs included, equal the peer's from
// the first segment on (symbol index = z + 4).
TEST(VsbPeerTest, SymbolsEqualThePeerTransmitters)
{
#if !defined(KV_GRDTV_PYTHON)
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#endif
    constexpr uint32_t kPackets = 700;
    const auto peer = PeerSymbols(kPackets);
    ASSERT_GE(peer.size(), 2u * 313 * 832) << "the peer made too little";
    std::vector<uint8_t> ours;
    atsc_mod_params p{};
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    p.h.opaque = &ours;
    p.h.write_cb = Unpack;
    ModHandle mod(sigmd_mod_open(&atsc_modulator, &p));
    ASSERT_TRUE(mod);
    const auto ts = IndexedStream(0, kPackets);
    sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    const size_t n = std::min(peer.size(), ours.size());
    ASSERT_GE(n, 2u * 313 * 832);
    for (size_t k = 0; k < n; ++k)
        ASSERT_EQ(ours[k], peer[k] + 4) << "segment " << k / 832 << " symbol " << k % 832;
}
