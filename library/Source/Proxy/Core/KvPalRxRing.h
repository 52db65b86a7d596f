// The host's side of a receive ring that the driver fills: the read offset, reception on
// and off, and reading behind the driver's write offset. Base is the access object that
// keeps the ring (a KvPalRing); its proxy reports the driver's write offset
// (GetWriteOffset), takes the host's read offset (SetReadOffset) and runs the block
// (SetOperationalMode).
#pragma once

#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Core/KvProxy.h"
#include "Proxy/Core/KvRing.h"

namespace Kvapi {

template <class Base>
class KvPalRxRing : public Base
{
public:
    static constexpr int RxIdle = 0;
    static constexpr int RxReceive = 1;

    /// 0 idle, 1 receive; starting resets the read offset.
    KVAPI_RESULT SetRxControl(int control);
    KVAPI_RESULT GetRxControl(int* control);
    /// Bytes the card wrote that the host has not read; 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* load);
    /// 0 while idle.
    KVAPI_RESULT GetDriverWriteOffset(int* offset);
    KVAPI_RESULT GetReadOffset(int* offset);

    /// The next unread byte, the unread bytes and those of them before the ring wraps;
    /// null while idle or when the driver's offset cannot be read.
    uint8_t* GetReadPtr(int* load, int* contiguous);
    uint8_t* GetReadPtr(int* load) { return GetReadPtr(load, nullptr); }
    uint8_t* GetReadPtr() { return GetReadPtr(nullptr, nullptr); }

    /// Copies count unread bytes (a multiple of 4 into a 4-byte aligned destination)
    /// without consuming them.
    KVAPI_RESULT PeekData(void* dst, int count);
    /// Copies and consumes.
    KVAPI_RESULT Read(void* dst, int count);
    /// Consumes without copying.
    KVAPI_RESULT SkipData(int count);
    KVAPI_RESULT SetReadOffset(int offset);

protected:
    explicit KvPalRxRing(KvProxy& proxy) : Base(proxy) {}

    bool Receiving() const { return m_rxControl == RxReceive; }
    /// Idle at the ring's start, as after the ring is gone.
    void ResetRx()
    {
        m_readOffset = 0;
        m_rxControl = RxIdle;
    }

    int32_t m_readOffset = 0;
    int32_t m_rxControl = RxIdle;

private:
    /// The driver's write offset, which must lie inside the ring.
    KVAPI_RESULT DriverWriteOffset(int32_t* offset);
    int32_t Load(int32_t writeOffset) const { return this->m_ring.Distance(m_readOffset, writeOffset); }
};

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::SetRxControl(int control)
{
    if (control != RxIdle && control != RxReceive)
        return KVAPI_E_INVALID_ARG;
    if (!this->HasBuffer() && control != RxIdle)
        return KVAPI_E_NOT_INITIALIZED;
    if (control == m_rxControl)
        return KVAPI_OK;
    KVAPI_RESULT r;
    if (control == RxReceive) {
        m_readOffset = 0;
        if (r = this->m_proxy->SetReadOffset(0); r != KVAPI_OK)
            return r;
        r = this->m_proxy->SetOperationalMode(KvOpModeRun);
    } else {
        r = this->m_proxy->SetOperationalMode(KvOpModeIdle);
    }
    if (r == KVAPI_OK)
        m_rxControl = control;
    return r;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::GetRxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    *control = m_rxControl;
    return KVAPI_OK;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::DriverWriteOffset(int32_t* offset)
{
    if (!this->HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    uint32_t w = 0;
    if (auto r = this->m_proxy->GetWriteOffset(&w); r != KVAPI_OK)
        return r;
    return this->m_ring.CheckDriverOffset(w, offset);
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!this->HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving()) {
        *load = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *load = Load(w);
    return KVAPI_OK;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::GetDriverWriteOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!Receiving()) {
        *offset = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *offset = w;
    return KVAPI_OK;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::GetReadOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    *offset = Receiving() ? m_readOffset : 0;
    return KVAPI_OK;
}

template <class Base>
uint8_t* KvPalRxRing<Base>::GetReadPtr(int* load, int* contiguous)
{
    if (contiguous != nullptr)
        *contiguous = 0;
    if (!Receiving() || !this->HasBuffer())
        return nullptr;
    int32_t w = 0;
    if (DriverWriteOffset(&w) != KVAPI_OK)
        return nullptr;
    return this->m_ring.Window(m_readOffset, Load(w), load, contiguous);
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::PeekData(void* dst, int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    if (auto r = KvRingCheckTransfer(dst, count, Load(w)); r != KVAPI_OK || count == 0)
        return r;
    this->m_ring.CopyOut(m_readOffset, dst, count);
    return KVAPI_OK;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::Read(void* dst, int count)
{
    if (auto r = PeekData(dst, count); r != KVAPI_OK)
        return r;
    // The offset has moved even when the driver does not take it.
    m_readOffset = this->m_ring.Advance(m_readOffset, count);
    const KVAPI_RESULT r = this->m_proxy->SetReadOffset(m_readOffset);
    return r < 0x1000 ? KVAPI_OK : r;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::SkipData(int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!this->HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    const int32_t offset = this->m_ring.Advance(m_readOffset, count);
    const KVAPI_RESULT r = this->m_proxy->SetReadOffset(offset);
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

template <class Base>
KVAPI_RESULT KvPalRxRing<Base>::SetReadOffset(int offset)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!this->HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (offset < 0 || offset >= this->m_ring.Size())
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = this->m_proxy->SetReadOffset(offset);
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

} // namespace Kvapi
