// Owner of one out-of-place FFT of the modulation library with its three work buffers:
// Input() is transformed into Output().
#pragma once

#include "KvapiResult.h"
#include "core/owned.h"
#include "core/utils.h"
#include "dsp/fft.h"

namespace Kvapi {

class FftPlan
{
public:
    FftPlan() = default;
    ~FftPlan() { Free(); }
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    /// n a power of two; KVAPI_E_INIT_ERROR when a plan exists.
    KVAPI_RESULT Create(int n, bool inverse);
    KVAPI_RESULT Execute();
    void Free();

    int Size() const { return m_Size; }
    sigmd_cf32* Input() { return m_In.get(); }
    sigmd_cf32* Output() { return m_Out.get(); }

private:
    using Buffer = sigmd::COwned<sigmd_cf32, &sigmd_free>;

    sigmd::COwned<fft_context, &fft_end> m_Context;
    Buffer m_Out;
    Buffer m_In;
    Buffer m_Work;
    int m_Size = 0;
};

} // namespace Kvapi
