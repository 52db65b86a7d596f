#include "Rpc/KvManufToken.h"

#ifndef KV_MANUF_TOKEN_AUX
#error "KV_MANUF_TOKEN_AUX comes from the build"
#endif

namespace Kvapi::KvManufToken {

uint32_t FixedAux()
{
    return static_cast<uint32_t>(KV_MANUF_TOKEN_AUX);
}

uint32_t Make(uint32_t deviceId, uint32_t counter, uint32_t aux)
{
    // A mix in which every input bit moves about half the output bits, so neither the
    // device id nor the counter can be read off a token.
    uint32_t x = deviceId ^ (counter * 0x9E3779B1u) ^ (aux * 0x85EBCA77u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

} // namespace Kvapi::KvManufToken
