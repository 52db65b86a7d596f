// The L3-frame receive path a classic demodulator channel switches to for the L3 receive
// modes: the channel's receive operations while it is active.
#pragma once

#include <cstdint>
#include <memory>

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;

class L3RxPath
{
public:
    virtual ~L3RxPath() = default;

    virtual bool IsActive() const = 0;
    virtual KVAPI_RESULT ClearFlags(int flags) = 0;
    virtual KVAPI_RESULT GetFifoLoad(int* load) = 0;
    virtual KVAPI_RESULT GetFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT GetMaxFifoSize(int* size) = 0;
    virtual KVAPI_RESULT GetRxControl(int* control) = 0;
    virtual KVAPI_RESULT GetRxMode(int* mode) = 0;
    virtual KVAPI_RESULT Read(uint8_t* buffer, int bytes) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    virtual KVAPI_RESULT SetRxControl(int value) = 0;
    virtual KVAPI_RESULT SetRxMode(int mode) = 0;
};

/// The path over a classic card's receive channel; null with the reason in result.
std::unique_ptr<L3RxPath> CreateL3RxPathHal(IKvHal* hal, const KvCaps& caps, int typeNumber,
                                            int firmwareVersion, KVAPI_RESULT* result);

} // namespace Kvapi
