/*
 * Wraps the library's BCH encoder and decoder behind status codes. Create must come first, since
 * the Init, Encode and Decode calls reject a null holder; Encode then needs either codec, Decode
 * the decoder. Codecs are tested before the data arguments, so a missing codec is what gets
 * reported when both are wrong.
 */
#include "Demod/BchCodec.h"

#include <new>
#include <utility>

namespace Kvapi {

KVAPI_RESULT BchCodec::Create(BchCodec*& holder)
{
    // The old holder is deleted here, so the caller's pointer must be null or come from an earlier
    // Create.
    Destroy(holder);
    holder = new (std::nothrow) BchCodec();
    return holder ? KVAPI_OK : KVAPI_E_OUT_OF_MEM;
}

KVAPI_RESULT BchCodec::InitEncoder(BchCodec* holder, const uint32_t* generator, int parityBits)
{
    if (!holder)
        return KVAPI_E_INVALID_ARG;
    // Built before the old one is touched: a failed init leaves an earlier encoder in place.
    sigmd::COwned<bch_enc, &bch_enc_end> enc{bch_enc_init(generator, parityBits)};
    if (!enc)
        return KVAPI_E_INVALID_ARG;
    holder->m_encoder = std::move(enc);  // a second call replaces the first encoder
    return KVAPI_OK;
}

KVAPI_RESULT BchCodec::InitDecoder(BchCodec* holder, int m, uint32_t primPoly, int t)
{
    if (!holder)
        return KVAPI_E_INVALID_ARG;
    // A repeated call succeeds without looking at its m, primPoly and t.
    if (holder->m_decoder)
        return KVAPI_OK;
    holder->m_decoder.reset(bch_dec_init(m, primPoly, t));
    return holder->m_decoder ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT BchCodec::Encode(BchCodec* holder, const uint8_t* input, uint8_t* output, int length)
{
    if (!holder)
        return KVAPI_E_INVALID_ARG;
    if (!holder->m_decoder && !holder->m_encoder)
        return KVAPI_E_NOT_INITIALIZED;
    if (!input || !output || length < 0)
        return KVAPI_E_INVALID_ARG;
    if (holder->m_decoder)
        bch_dec_encode(holder->m_decoder.get(), output, input, length);
    else
        bch_encode(holder->m_encoder.get(), output, input, length);
    return KVAPI_OK;
}

KVAPI_RESULT BchCodec::Decode(BchCodec* holder, uint8_t* codeWord, int length, int* result)
{
    if (!holder)
        return KVAPI_E_INVALID_ARG;
    if (!holder->m_decoder)
        return KVAPI_E_NOT_INITIALIZED;
    if (!codeWord || !result)
        return KVAPI_E_INVALID_ARG;
    *result = bch_decode(holder->m_decoder.get(), codeWord, length, 1);
    return KVAPI_OK;
}

void BchCodec::Destroy(BchCodec*& holder)
{
    delete holder;
    holder = nullptr;
}

} // namespace Kvapi
