// A decoder between a library output stream and the caller's data callback. The base
// passes every block through unchanged.
#pragma once

#include <cstdint>

#include "KvStreamSel.h"

namespace Kvapi {

class DemodDecoder
{
public:
    using DataCb = void (*)(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length, int64_t tsNum,
                            int64_t tsDen);

    DemodDecoder() = default;
    virtual ~DemodDecoder() = default;
    DemodDecoder(const DemodDecoder&) = delete;
    DemodDecoder& operator=(const DemodDecoder&) = delete;

    virtual void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                         int64_t tsNum, int64_t tsDen)
    {
        cb(opaque, sel, data, length, tsNum, tsDen);
    }
};

} // namespace Kvapi
