/*
 * Runs numbered transport packets through the modulator and back through the receiver's error
 * correction, with no channel in between. The modulator's packed symbols are unpacked by segment,
 * sync is stripped, and the rest is turned into levels for the decoder. It then compares packets,
 * counters and the reported rate for each of the five modes. Segments must go in as they came,
 * since the decoder builds on the order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtTestUtil.h"
#include "core/owned.h"
#include "vsb/atsc_fec.h"
#include "vsb/vsb_common.h"
#include "vsb/vsb_mod.h"

using namespace dvbt_test;

namespace {

using Fec = sigmd::COwned<atsc_fec, &atsc_fec_end>;

// Symbol indexes of each segment the modulator gave (format 4).
struct Segments {
    std::vector<std::vector<uint8_t>> all;
    static void Take(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<Segments*>(opaque);
        const auto* p = static_cast<const uint8_t*>(data);
        std::vector<uint8_t> seg;
        // Each byte holds two 4-bit symbols, the high half first, so 416 bytes give a segment of
        // 832 symbols.
        for (int k = 0; k < length; ++k) {
            seg.push_back(p[k] >> 4);
            seg.push_back(p[k] & 15);
        }
        s->all.push_back(seg);
    }
};

Segments Modulate(int mode, uint32_t packets)
{
    Segments out;
    atsc_mod_params p{};
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    p.vsb_mode = mode;
    p.h.opaque = &out;
    p.h.write_cb = Segments::Take;
    ModHandle mod(sigmd_mod_open(&atsc_modulator, &p));
    EXPECT_TRUE(mod);
    if (!mod)
        return out;
    // Packets go in blocks of 64, so the count is rounded up: 824 asked for gives 13 blocks, 832
    // packets.
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = IndexedStream(first, 64);
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    return out;
}

} // namespace

// The receive chain after the equaliser takes the modulator's symbols back to the
// transport stream, for the trellis-coded and every uncoded mode.
TEST(VsbChainTest, SymbolsDecodeToTheTransportStream)
{
    for (int mode = 0; mode < 5; ++mode) {
        // Mode 0 carries one packet per data segment. The others carry half a packet per segment
        // for each mode step: 156, 312, 468 and 624 per field.
        const int per_field = mode == 0 ? 312 : 156 * mode;
        const auto segs = Modulate(mode, static_cast<uint32_t>(2 * per_field + 200));
        ASSERT_GE(segs.all.size(), 626u);
        Received r;
        Fec fec(atsc_fec_init(per_field, &r, CollectPacket, CollectRate));
        ASSERT_TRUE(fec);
        int counter = 0;
        for (size_t k = 0; k < segs.all.size(); ++k) {
            ASSERT_EQ(segs.all[k].size(), 832u);
            // A field is 313 segments, the first of them the field sync, which carries no packets.
            // The 626 segments asked for above are two whole fields.
            if (k % 313 == 0) {
                counter = 0;  // field sync
                continue;
            }
            std::vector<float> levels(828);
            // The four segment sync symbols are skipped. Index 0 becomes -15 and index 15 becomes
            // +15, in steps of 2.
            for (int p = 0; p < 828; ++p)
                levels[static_cast<size_t>(p)] = static_cast<float>(2 * segs.all[k][static_cast<size_t>(4 + p)] - 15);
            if (mode == 0)
                atsc_trellis_segment(fec.get(), levels.data(), counter);
            else
                atsc_plain_segment(fec.get(), mode, levels.data());
            ++counter;
        }
        ExpectRun(r, static_cast<size_t>(per_field));
        if (!r.packets.empty()) {
            EXPECT_EQ(IndexOf(r.packets[0].data()), 0u) << mode;
        }
        atsc_fec_counters c{};
        atsc_fec_get_counters(fec.get(), &c);
        EXPECT_EQ(c.locked, 1);
        EXPECT_EQ(c.rs_uncorrectable, 0);
        ASSERT_EQ(r.rates.size(), 1u);
        // The rate follows the packets per field alone, so modes 0 and 2, both with 312, report
        // the same value.
        EXPECT_DOUBLE_EQ(r.rates[0], per_field * 7769.494575220799);
        if (HasFailure()) {
            ADD_FAILURE() << "mode " << mode;
            return;
        }
    }
}
