// Transport-stream bytes into the T2-MI decoder; every L1-current packet it
// delivers then goes through the L1-pre and configurable L1-post decoders, with
// the lengths the packet gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_l1_decode.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace {

unsigned g_sum;

void DecodeL1(const uint8_t* packet, int length, int num_rf)
{
    // Header (6 bytes), frame index and a zero byte, 21 L1-pre bytes, then the
    // configurable part as a 16-bit length and its bits.
    const int payload_bytes = length - 10;
    if (payload_bytes < 2 + 21 + 2)
        return;
    const uint8_t* p = packet + 6 + 2;
    dvbt2_component_params c{};
    dvbt2_l1_extra extra{};
    c.num_rf = num_rf;
    dvbt2_l1_pre_decode(&c, p);
    const int conf_bits = p[21] << 8 | p[22];
    const int room = 8 * (payload_bytes - 2 - 21 - 2);
    const int bits = conf_bits < room ? conf_bits : room;
    // An exactly sized copy, so that a read past the bits shows.
    uint8_t* conf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>((bits + 7) / 8) + 1));
    std::memcpy(conf, p + 23, static_cast<size_t>((bits + 7) / 8));
    const int r = dvbt2_l1_post_config_decode(&c, &extra, conf, bits, c.fef_length != 0);
    g_sum += static_cast<unsigned>(r + c.num_plps + extra.num_aux);
    for (int i = 0; i < c.num_plps && r == 0; ++i)
        g_sum += static_cast<unsigned>(c.plps[i].plp_id + c.plps[i].mod);
    sigmd_free(c.plps);
    std::free(conf);
}

struct Ctx {
    int num_rf;
};

void OnPacket(void* opaque, const uint8_t* packet, int length)
{
    if (length < 10)
        std::abort();
    g_sum += packet[length - 1];
    if (packet[0] == 0x10)
        DecodeL1(packet, length, static_cast<Ctx*>(opaque)->num_rf);
}

void OnEvent(void*, int code, const void* data)
{
    g_sum += static_cast<unsigned>(code) + (data ? static_cast<const unsigned*>(data)[3] : 0u);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int config = data[0];
    Ctx ctx{1 + (config >> 5)};
    t2mi_decoder_settings s{};
    s.ts_format = (config & 1) ? 9 : 8;
    s.pid = (config & 2) ? -1 : 0x1000;
    s.stream_id = (config & 4) ? -1 : 0;
    s.opaque = &ctx;
    s.packet_cb = OnPacket;
    s.event_cb = OnEvent;
    sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> d{t2mi_decoder_init(&s)};
    if (!d)
        std::abort();
    // In pieces whose lengths come from the second byte.
    const int piece = 1 + data[1] * 3;
    for (size_t at = 2; at < size;) {
        const int n = static_cast<int>(size - at < static_cast<size_t>(piece) ? size - at : piece);
        if (ts_writer_write(d->writer, data + at, n) != n)
            std::abort();
        at += static_cast<size_t>(n);
    }
    return 0;
}
