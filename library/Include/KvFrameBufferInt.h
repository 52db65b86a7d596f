// The frame buffer with the operations the library itself uses: by-mode transfers, the
// data callback of a USB input and a start at a chosen frame.
#pragma once

#include "KvChannelInt.h"
#include "KvFrameBuffer.h"

namespace Kvapi {

/// A chunk of a USB input's stream as it arrives; (null, 0) after a ring overflow.
using KvFrameBufDataCallback = void (*)(const uint8_t* chunk, int length, void* context);

class KvFrameBufferInt : public KvFrameBuffer
{
public:
    using KvFrameBuffer::Start;

    virtual KVAPI_RESULT ReadSect(KvFrameBufTrParsSect& pars);
    virtual KVAPI_RESULT WriteSect(KvFrameBufTrParsSect& pars);
    virtual KVAPI_RESULT SetDataCallback(KvFrameBufDataCallback callback, void* context);
    /// startFrame -1: as soon as possible.
    virtual KVAPI_RESULT Start(bool start, int64_t startFrame, int wordA, int wordB);
};

} // namespace Kvapi
