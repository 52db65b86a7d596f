/*
 * Allocates, runs and releases one transform; Create must succeed before Execute, and Free must
 * come before another Create.
 */
#include "Demod/FftPlan.h"

namespace Kvapi {

KVAPI_RESULT FftPlan::Create(int n, bool inverse)
{
    if (m_Context)
        return KVAPI_E_INIT_ERROR;
    // A power of two has a single bit set: 8 & 7 is 0 and passes, 12 & 11 is 8 and is refused.
    if (n <= 0 || (n & (n - 1)) != 0)
        return KVAPI_E_INVALID_SIZE;
    m_Context.reset(fft_init(n, inverse ? 3u : 2u));
    const size_t bytes = size_t(n) * sizeof(sigmd_cf32);
    m_Out.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(bytes)));
    m_In.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(bytes)));
    m_Work.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(bytes)));
    if (!m_Context || !m_Out || !m_In || !m_Work) {
        // Drops whatever was allocated, so Create can be tried again.
        Free();
        return KVAPI_E_OUT_OF_MEM;
    }
    m_Size = n;
    return KVAPI_OK;
}

KVAPI_RESULT FftPlan::Execute()
{
    if (!m_Context)
        return KVAPI_E_NOT_INITIALIZED;
    fft_calc(m_Context.get(), m_Out.get(), m_In.get(), m_Work.get());
    return KVAPI_OK;
}

void FftPlan::Free()
{
    m_Out.reset();
    m_In.reset();
    m_Work.reset();
    m_Context.reset();
    m_Size = 0;
}

} // namespace Kvapi
