// A FIFO access object that turns the block's event count into a current and a latched
// flag: any change of the count between two readings sets the current flag, and the
// latched flag stays set until cleared.
#pragma once

#include <type_traits>

#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Dma/KvProxyBURSTFIFO.h"
#include "Proxy/Dma/KvProxyDATAFIFO.h"

namespace Kvapi {

template <class P>
class KvPalLatchedFifo : public KvPalTransparent<P>
{
public:
    /// The flag bit the channels merge into their flag words.
    static constexpr int FifoFlag = 2;

    explicit KvPalLatchedFifo(const KvProxy& proxy) : KvPalTransparent<P>(proxy) {}

    /// With bit 1 set: re-reads the count as the new reference and clears both flags.
    /// Other bits are ignored.
    KVAPI_RESULT ClearFlags(int mask)
    {
        if ((mask & FifoFlag) == 0)
            return KVAPI_OK;
        int32_t count = 0;
        if (auto r = EventCount(&count); r != KVAPI_OK)
            return r;
        m_lastCount = count;
        m_changed = false;
        m_sticky = false;
        return KVAPI_OK;
    }
    /// Reads the count and updates both flags.
    KVAPI_RESULT UpdateFlags()
    {
        int32_t count = 0;
        if (auto r = EventCount(&count); r != KVAPI_OK)
            return r;
        m_changed = count != m_lastCount;
        m_sticky = m_sticky || m_changed;
        m_lastCount = count;
        return KVAPI_OK;
    }
    /// Updates, then each flag as 2 (set) or 0.
    KVAPI_RESULT GetFlags(int* current, int* latched)
    {
        if (current == nullptr || latched == nullptr)
            return KVAPI_E_INVALID_ARG;
        if (auto r = UpdateFlags(); r != KVAPI_OK)
            return r;
        *current = m_changed ? FifoFlag : 0;
        *latched = m_sticky ? FifoFlag : 0;
        return KVAPI_OK;
    }

private:
    KVAPI_RESULT EventCount(int32_t* count)
    {
        if constexpr (std::is_same_v<P, KvProxyBURSTFIFO>) {
            uint32_t c = 0;
            const KVAPI_RESULT r = this->GetEventCount(&c);
            *count = int32_t(c);
            return r;
        } else {
            return this->GetEventCount(count);
        }
    }

    int32_t m_lastCount = 0;
    bool m_changed = false;
    bool m_sticky = false;
};

} // namespace Kvapi
