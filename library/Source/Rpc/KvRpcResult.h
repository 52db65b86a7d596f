// Small helpers the RPC clients share when they copy answers out.
#pragma once

#include <cstdint>
#include <cstring>

#include "KvapiResult.h"

namespace Kvapi {

/// "KvapiResult" is an unsigned long on the wire; the library's result is its low 32 bits.
inline KVAPI_RESULT KvRpcResult(unsigned long wire)
{
    return static_cast<KVAPI_RESULT>(wire);
}

/// A received block into the caller's room: KVAPI_E_BUF_TOO_SMALL, nothing copied, when it
/// does not fit.
inline KVAPI_RESULT KvRpcCopyBlock(const uint8_t* data, int size, uint8_t* out, int capacity)
{
    if (size <= 0)
        return KVAPI_OK;
    if (!out || size > capacity)
        return KVAPI_E_BUF_TOO_SMALL;
    memcpy(out, data, static_cast<size_t>(size));
    return KVAPI_OK;
}

} // namespace Kvapi
