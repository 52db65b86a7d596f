/*
 * Encodes transport packets into QPSK symbols, one packet at a time. Input bytes go to a packet
 * writer, which calls dvbs_modulate_packet; there the outer encoder makes 204 bytes, the
 * convolutional encoder makes coded bits, and these leave through the user's callback as packed
 * bits, values or symbol bytes. The rate, ratio and shaping functions work from the parameter
 * block alone, so they can be called before an instance exists. Both encoders carry state from
 * packet to packet, so packets must pass through one instance in order.
 */
#include "dvbs/dvbs_mod.h"

#include <cmath>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "stream/ts_writer.h"

namespace {

// Coded bytes of one packet at rate 1/2, the most any rate makes (plus bits the
// encoder carries over).
constexpr int kCodedCapacity = 2 * 204 + 2;
// Symbol bytes of the 2-bit values: in-phase +1 unless bit 1 is set, quadrature +1
// unless bit 0 is set.
constexpr uint8_t kSymbolByte[4] = {0x88, 0x78, 0x87, 0x77};

// The writer holds this object's address as its callback argument, so the object must stay where
// it was allocated.
struct DvbsMod {
    int32_t format;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end> outer;
    sigmd::COwned<conv_enc, &conv_enc_end> conv;
    void* opaque;
    sigmd_mod_write_cb write_cb;
    uint8_t coded[kCodedCapacity];
    // Four symbols for each coded byte. At rate 1/2 a packet fills 408 coded bytes and 1632 units.
    uint8_t units[4 * kCodedCapacity];
};

const dvbs_mod_params* dvbs_mod_params_of(const void* p)
{
    return static_cast<const dvbs_mod_params*>(p);
}

void dvbs_mod_default_params(void* params)
{
    auto* p = static_cast<dvbs_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->code_rate = 0;
    p->symbol_rate = 27500000;
}

// The first field out of range, in the last error.
int check_params(const dvbs_mod_params* p)
{
    // The unsigned cast turns negative codes into huge numbers, so one comparison also rejects the
    // receiver's -1 for search.
    if (static_cast<uint32_t>(p->code_rate) > 4)
        return sigmd_fail(SIGMD_E_PARAM, "code_rate", "code rate %d: 0..4 (1/2 .. 7/8)", p->code_rate);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    return 0;
}

int dvbs_mod_get_sample_rate(frac64* out, const void* params)
{
    // the chain is built from this rate before open sees the block
    const dvbs_mod_params* p = dvbs_mod_params_of(params);
    if (const int r = check_params(p); r < 0)
        return r;
    *out = {p->symbol_rate, 1};
    return 0;
}

int dvbs_mod_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const dvbs_mod_params* p = dvbs_mod_params_of(params);
    // Fails without setting an error text, unlike check_params.
    if (stream != 0 || static_cast<uint32_t>(p->code_rate) > 4)
        return -1;
    const int packet = p->h.input_format == SIGMD_FMT_TS204 ? 204 : 188;
    // The ratio is symbols per input byte: 1632 bits a packet, expanded by the code, two to a
    // symbol. At rate 1/2, 188-byte packets give 3264/376 = 408/47, and 204-byte ones exactly 8.
    const dvb_puncture& r = dvb_puncture_table[p->code_rate];
    *out = {int64_t(1632) * r.coded_bits, int64_t(2) * r.period * packet};
    frac64_reduce(out);
    return 0;
}

void dvbs_mod_get_ofdm_params(const void*, ofdm_params* out)
{
    out->bw_ratio = 1.0f;
}

void dvbs_mod_get_shaping(shaping* out, const void* params)
{
    out->type = 1;
    out->rolloff = 0.35f;
    // A symbol of components +1 or -1 has magnitude sqrt(2), so the division brings it to the
    // requested level; 5000 gives a gain of about 3535.5.
    out->gain = dvbs_mod_params_of(params)->h.level / std::sqrt(2.0f);
}

int dvbs_modulate_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<DvbsMod*>(opaque);
    uint8_t block[204];
    dvb_outer_enc_packet(s->outer.get(), block, packet);
    // At 5/6 and 7/8 a packet's coded bits are not whole bytes: the encoder keeps the
    // remainder for the next packet.
    const int bytes = conv_encode(s->conv.get(), s->coded, block, 8 * 204);
    // The coded bytes already are this format, four symbols each, so no unpacking is needed.
    if (s->format == SIGMD_FMT_SYM2) {
        s->write_cb(s->opaque, s->coded, bytes, nullptr);
        return 0;
    }
    const bool values = s->format == SIGMD_FMT_BYTES;
    for (int i = 0; i < bytes; ++i)
        for (int k = 0; k < 4; ++k) {
            // Takes bit pairs from the top down: 0xB4 gives 2, 3, 1, 0, or as symbol bytes 0x87,
            // 0x77, 0x78, 0x88.
            const int v = (s->coded[i] >> (6 - 2 * k)) & 3;
            s->units[4 * i + k] = values ? static_cast<uint8_t>(v) : kSymbolByte[v];
        }
    // The next packet overwrites this buffer, so the callback has to use or copy the data before
    // it returns.
    s->write_cb(s->opaque, s->units, 4 * bytes, nullptr);
    return 0;
}

void dvbs_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<DvbsMod*>(instance));
}

void* dvbs_mod_open(const void* params)
{
    const dvbs_mod_params* p = dvbs_mod_params_of(params);
    const int f = p->h.output_format;
    if (check_params(p) < 0)
        return nullptr;
    // Checked once here because dvbs_modulate_packet calls it without a test.
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // The default output format, CS16, is refused here too: the chain must ask for a symbol format
    // and shape the result itself.
    if (f != SIGMD_FMT_SYMBOL && f != SIGMD_FMT_SYM2 && f != SIGMD_FMT_BYTES)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 3, 5 or 7 (the chain makes 1 and 2)",
                               f);
    sigmd::Made<DvbsMod> owner(sigmd::Make<DvbsMod>());
    DvbsMod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S modulator");
    s->format = f;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->writer.reset(ts_writer_init(p->h.input_format, dvbs_modulate_packet, s, 0));
    s->outer.reset(dvb_outer_enc_init(0));
    s->conv.reset(conv_enc_init(p->code_rate));
    // One test covers all three coders; on failure the owner releases whichever were made.
    if (!s->writer || !s->outer || !s->conv)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S coders");
    return owner.release();
}

int dvbs_mod_write(void* instance, int stream, const void* data, int length)
{
    auto* s = static_cast<DvbsMod*>(instance);
    if (stream != 0 || length < 0)
        return -1;
    return ts_writer_write(s->writer.get(), static_cast<const uint8_t*>(data), length);
}

uint64_t dvbs_mod_get_skipped_count(void* instance, int stream)
{
    return stream == 0 ? ts_writer_get_count(static_cast<DvbsMod*>(instance)->writer.get()) : 0;
}

} // namespace

// The same function fills both rate entries, since one sample is made per symbol before shaping.
const sigmd_mod_class dvbs_modulator = {
    sizeof(dvbs_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYMBOL, SIGMD_FMT_SYM2, SIGMD_FMT_BYTES, SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    dvbs_mod_default_params,
    dvbs_mod_open,
    dvbs_mod_write,
    dvbs_mod_close,
    dvbs_mod_get_sample_rate,
    dvbs_mod_get_stream_ratio,
    dvbs_mod_get_skipped_count,
    nullptr,
    nullptr,
    dvbs_mod_get_ofdm_params,
    nullptr,
    dvbs_mod_get_sample_rate,
    dvbs_mod_get_shaping,
};
