// Configurations, frame records and baseband frames into the receiver buffer
// model. The first bytes choose the configuration (a data PLP, optionally with a
// common PLP), then each frame takes a record (blocks, first cell, TTO) and the
// headers of its interleaving frame's baseband frames; data fields repeat the
// input. Unless a record asks for raw headers, their CRC-8 is made right so that
// the parsing behind it is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size, at;
    int Byte() { return at < size ? data[at++] : 0; }
    int Word() { return Byte() << 8 | Byte(); }
};

unsigned g_rbmSum;

void OnReport(void*, const rbm_report* r)
{
    g_rbmSum += static_cast<unsigned>(r->code + r->values[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dvbs2_crc8_once();
    if (size < 16)
        return 0;
    Reader in{data, size, 0};
    rbm_plp_config plps[2] = {};
    const int with_common = in.Byte() & 1;
    rbm_config c{};
    c.bandwidth = in.Byte() % 7;  // 6 is refused
    c.num_rf = 1;
    c.fft_mode = in.Byte() % 3;   // 1K..4K keeps frames short
    c.guard_interval = in.Byte() % 8;
    c.pilot_pattern = in.Byte() % 9;
    c.miso = in.Byte() & 1;
    c.num_data_symbols = in.Byte() % 70;
    c.num_sub_slices = in.Byte() % 5;
    c.l1_mod = in.Byte() % 5;
    c.l1_post_size = in.Word();
    c.t2_lite = in.Byte() & 1;
    c.status_reports = in.Byte() & 1;
    c.status_period = 1000 + in.Byte() * 100;
    c.issy_check = 1;
    for (int i = 0; i < 1 + with_common; ++i) {
        rbm_plp_config& p = plps[i];
        p.plp_id = i == 0 ? 7 : 1;
        p.group_id = 0;
        p.plp_type = i == 0 ? 1 + (in.Byte() & 1) : 0;
        p.cod = in.Byte() % 8;
        p.mod = in.Byte() % 6;
        p.fec_type = in.Byte() % 3;
        p.time_il_type = in.Byte() % 3;
        p.time_il_length = in.Byte() % 4;
        p.frame_interval = in.Byte() % 4;
        p.first_frame_idx = in.Byte() % 4;
        p.num_blocks_max = in.Byte() % 12;
        p.rate = {in.Word() * 1000, 1};
    }
    c.num_plps = 1 + with_common;
    c.plps = plps;
    c.report_cb = OnReport;
    sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> set{dvbt2_rbm_init(&c)};
    if (!set)
        return 0;

    // A frame's baseband frames are freed after its call: the model reads them
    // during that call only.
    std::vector<std::vector<uint8_t>> frames;
    const size_t body = in.at;
    for (int f = 0; f < 8 && in.at < size; ++f) {
        rbm_plp_frame recs[2] = {};
        for (int i = 0; i < c.num_plps; ++i) {
            rbm_plp_frame& r = recs[i];
            const int flags = in.Byte();
            r.num_blocks = in.Byte() % 16 - (flags & 0x80 ? 20 : 0);
            r.first_cell = in.Word() * ((flags & 0x40) ? 4 : 1) - ((flags & 0x20) ? 1000 : 0);
            r.tto = (flags & 0x10) ? -1 : in.Word() * 64;
            const ldpc_code* code = dvbt2_get_ldpc_code(plps[i].fec_type, plps[i].cod);
            const int kbch = code ? dvbs2_fec_get_sizes(nullptr, nullptr, code) / 8 : 0;
            if (kbch <= 0 || r.num_blocks <= 0 || (flags & 8))
                continue;
            frames.emplace_back(static_cast<size_t>(kbch) * r.num_blocks);
            std::vector<uint8_t>& buf = frames.back();
            for (size_t k = 0; k < buf.size(); ++k)
                buf[k] = data[body + k % (size - body)];
            for (int b = 0; b < r.num_blocks; ++b) {
                uint8_t* h = buf.data() + static_cast<size_t>(b) * kbch;
                for (int k = 0; k < 9; ++k)
                    h[k] = static_cast<uint8_t>(in.Byte());
                if (!(flags & 4))
                    h[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, h, 9, 0) ^ (flags & 1));
            }
            r.bbframes = buf.data();
        }
        const rbm_frame_info info{f, in.Word(), 0, 0, recs};
        dvbt2_rbm_frame(set.get(), &info);
        frames.clear();
    }
    return 0;
}
