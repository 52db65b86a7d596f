// Owner of one BCH encoder and one BCH decoder of the modulation library.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "core/owned.h"
#include "fec/bch.h"

namespace Kvapi {

/// Heap holder made by Create and freed by Destroy; both codecs start absent.
class BchCodec
{
public:
    /// Makes an empty holder in holder; a holder it pointed to before is freed.
    static KVAPI_RESULT Create(BchCodec*& holder);
    /// Encoder for a generator given as 32-bit words (bit l = coefficient of x^l).
    static KVAPI_RESULT InitEncoder(BchCodec* holder, const uint32_t* generator, int parityBits);
    /// Decoder over GF(2^m); keeps an existing decoder.
    static KVAPI_RESULT InitDecoder(BchCodec* holder, int m, uint32_t primPoly, int t);
    /// Parity of the first length bits of input, through the decoder's encoder when
    /// there is a decoder, else the encoder.
    static KVAPI_RESULT Encode(BchCodec* holder, const uint8_t* input, uint8_t* output, int length);
    /// Corrects a code word of length bits in place; result gets the codec's answer
    /// (corrected bits, 0 clean, -1 uncorrectable).
    static KVAPI_RESULT Decode(BchCodec* holder, uint8_t* codeWord, int length, int* result);
    /// Ends both codecs and frees the holder; holder becomes null.
    static void Destroy(BchCodec*& holder);

private:
    BchCodec() = default;
    ~BchCodec() = default;
    BchCodec(const BchCodec&) = delete;
    BchCodec& operator=(const BchCodec&) = delete;

    sigmd::COwned<bch_enc, &bch_enc_end> m_encoder;
    sigmd::COwned<bch_dec, &bch_dec_end> m_decoder;
};

} // namespace Kvapi
