// Moves whole SDI frames, or parts of them, between the frame memory of a port and host
// buffers.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

class KvFrameBufTrParsAnc2;

class HdChannel
{
public:
    virtual ~HdChannel() = default;

    /// Reads an ANC area of a frame. Without a buffer (and size 0) only the size needed
    /// is returned in the record; otherwise the record's size returns the bytes read.
    /// callerWord is -1 for the frame buffer's own calls.
    virtual KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) = 0;
};

} // namespace Kvapi
