// Bytes as the receiver's L1 and in-band fields: a P1 choice, 200 L1-pre bits, then
// L1-post bits parsed under that L1-pre (with PLP outputs open, so decoders are
// matched); the whole input also goes through the in-band length and dump.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

unsigned g_l1Sum;

void on_log(void*, int, const char* format, va_list args)
{
    char text[256];
    g_l1Sum += static_cast<unsigned>(std::vsnprintf(text, sizeof text, format, args));
}

sigmd_demod_instance* instance()
{
    static sigmd_demod_instance* inst = [] {
        dvbt2_demod_params p{};
        sigmd_demod_default_params(dvbt2_demodulator, &p);
        p.log_cb = on_log;
        sigmd_demod_instance* d = sigmd_demod_open(dvbt2_demodulator, &p);
        for (unsigned level = 0; level < 14; ++level)
            dvbt2_demod_set_log(d, level, 1);
        for (int id = 0; id < 3; ++id)
            sigmd_demod_plp_open(d, id, id, id == 1 ? DVBT2_OUT_COMMON : 0);
        return d;
    }();
    return inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 26)
        return 0;
    auto* s = reinterpret_cast<dvbt2_demod*>(instance());
    s->fft_idx = data[0] % 6;
    s->miso = (data[0] >> 3) & 1;
    s->s2 = (data[0] >> 4) & 1;
    dvbt2_l1_pre pre{};
    if (t2_l1_pre_parse(s, data + 1, &pre) == 0) {
        s->pre = pre;
        const int avail = static_cast<int>(8 * (size - 26));
        const int info = static_cast<int>(pre.l1_info_post_size) < avail ? static_cast<int>(pre.l1_info_post_size)
                                                                          : avail;
        // an exactly sized copy, so that a read past the bits shows
        auto* post = static_cast<uint8_t*>(std::malloc(size - 26 + 1));
        std::memcpy(post, data + 26, size - 26);
        g_l1Sum += static_cast<unsigned>(t2_l1_post_parse(s, post, info) + s->num_decs);
        std::free(post);
    }
    const int k_bch_bytes = static_cast<int>(size);
    auto* frame = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(frame, data, size);
    for (int p_i = 1; p_i <= 3; ++p_i) {
        g_l1Sum += static_cast<unsigned>(t2_inband_length(frame, k_bch_bytes, 1, data[1] & 1, p_i));
        t2_inband_dump(s, 0, frame, k_bch_bytes, 1, data[1] & 1, p_i);
    }
    std::free(frame);
    return 0;
}
