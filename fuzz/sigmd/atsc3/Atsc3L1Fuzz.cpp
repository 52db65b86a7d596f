// L1 signalling of the ATSC 3.0 receiver from arbitrary bytes: the first 21 are the
// L1-Basic content, the rest the L1-Detail content; the harness appends each field's
// CRC, so the bytes reach the parsers as a frame would deliver them. What the parsers
// and the subframe set-up accept must hold only values inside the ranges the rest of
// the receiver relies on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_dec_ti.h"
#include "core/sigmd_assert.h"
#include "fec/crc.h"

namespace {

void atsc3_fuzz_count_block(void* opaque, const atsc3_soft_cell*, int64_t, int) { ++*static_cast<int64_t*>(opaque); }

// The hybrid de-interleaver of an accepted PLP takes two frames of its signalled size
// and gives at most the FEC blocks they signal.
void atsc3_fuzz_hdi(const atsc3_l1_subframe& sf, const atsc3_l1_plp& q)
{
    const bool mimo = sf.mimo || (sf.ext_flag && q.ext_flag);
    const int v = ((q.fec_type & 1) ? 64800 : 16200) / (2 * q.mod + 2) / (mimo ? 2 : 1);
    const int units = q.hti_inter_subframe ? q.hti_num_ti_blocks : 1;
    sigmd_assert(static_cast<int64_t>(q.size) == atsc3_hdi_frame_cells(v, units, q.hti_num_fec_blocks));
    // two-stream PLPs hold a cell pair at every position
    const int width = mimo ? 2 : 1;
    atsc3_hdi t;
    if (atsc3_hdi_init(&t, q, v, width) != 0)
        return;
    std::vector<atsc3_soft_cell> cells(static_cast<size_t>(q.size) * width);
    int64_t blocks = 0;
    for (int f = 0; f < 2; ++f)
        atsc3_hdi_frame(&t, cells.data(), q.hti_num_fec_blocks, atsc3_fuzz_count_block, &blocks);
    sigmd_assert(blocks <= 2LL * q.hti_num_fec_blocks_max);
    atsc3_hdi_end(&t);
}

void atsc3_fuzz_append_crc(std::vector<uint8_t>& b, const crc_engine* crc)
{
    const uint32_t c = crc_calc(crc, b.data(), static_cast<int>(b.size()), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(c >> (24 - 8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static crc_engine* crc = crc_init(0x210801u, 32);
    static atsc3_l1_dec* dec = atsc3_l1_dec_init(1);
    if (size < 21 || size > 8192 || !crc || !dec)
        return 0;
    std::vector<uint8_t> basic(data, data + 21);
    atsc3_fuzz_append_crc(basic, crc);
    sigmd_assert(atsc3_l1_crc_ok(dec, basic.data(), 25));
    atsc3_l1_basic b{};
    if (atsc3_l1b_parse(&b, basic.data()) != 0)
        return 0;
    sigmd_assert(b.preamble_reduced_carriers <= 4 && b.first_sub_fft_size <= 2 && b.first_sub_guard_interval >= 1 &&
                 b.first_sub_guard_interval <= 12 && b.first_sub_sp_pattern <= 15 && b.l1d_fec_mode <= 7);
    std::vector<uint8_t> detail(data + 21, data + size);
    atsc3_fuzz_append_crc(detail, crc);
    atsc3_l1_detail l{};
    if (atsc3_l1d_parse(&l, detail.data(), static_cast<int>(detail.size()), &b) != 0) {
        sigmd_assert(l.subframes == nullptr);
        return 0;
    }
    sigmd_assert(l.num_subframes == b.num_subframes && l.subframes);
    for (int s = 0; s < l.num_subframes; ++s) {
        const atsc3_l1_subframe& sf = l.subframes[s];
        sigmd_assert(sf.fft_size <= 2 && sf.reduced_carriers <= 4 && sf.guard_interval >= 1 &&
                     sf.guard_interval <= 12 && sf.sp_pattern <= 15 && sf.sp_boost <= 4 && sf.plps);
        for (int p = 0; p < sf.num_plps; ++p) {
            const atsc3_l1_plp& q = sf.plps[p];
            sigmd_assert(q.layer <= 1 && q.fec_type <= 5 && q.mod <= 5 && q.cod <= 11 && q.ti_mode <= 2 &&
                         q.num_channel_bonded <= l.num_rf && q.hti_num_ti_blocks <= 16);
        }
    }
    // Subframe set-up: an accepted layout keeps every PLP inside its subframe.
    std::vector<int32_t> capacity(static_cast<size_t>(l.num_subframes));
    const int preamble_cells = data[0] * 97;
    if (atsc3_l1d_layout(capacity.data(), &b, &l, preamble_cells) == 0)
        for (int s = 0; s < l.num_subframes; ++s)
            for (int p = 0; p < l.subframes[s].num_plps; ++p) {
                const atsc3_l1_plp& q = l.subframes[s].plps[p];
                sigmd_assert(q.plp_type == 1 || static_cast<int64_t>(q.start) + q.size <= capacity[static_cast<size_t>(s)]);
                sigmd_assert(q.ti_mode != 1 || q.cti_depth <= 3);
                if (q.layer != 0)
                    continue;
                int row = 0;
                if (q.ti_mode == 1)
                    sigmd_assert(atsc3_cdi_first_block(atsc3_cti_rows[q.ti_extended_interleaving][q.cti_depth],
                                                       q.cti_start_row, q.cti_fec_block_start, &row) >= 0);
                if (q.ti_mode == 2)
                    atsc3_fuzz_hdi(l.subframes[s], q);
                if (q.plp_type == 1 && q.num_subslices > 1) {
                    // Every subslice holds cells and ends before the next one starts.
                    const int64_t n = q.num_subslices, len = (q.size + n - 1) / n;
                    sigmd_assert(len >= 1 && len <= q.subslice_interval && (n - 1) * len < q.size);
                }
            }
    atsc3_l1d_free(&l);
    return 0;
}
