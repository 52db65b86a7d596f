/*
 * Measures the transfer rate of one port by running its DMA test path and feeding the observed
 * byte counts to a FIFO model. Init attaches the channel and, with test access, the analyzer and a
 * thread object. Start derives the sampling from FIFO size and line rate, configures analyzer,
 * model and channel, then launches the thread. The thread arms, triggers, reads and updates the
 * model until the atomic m_Stopped turns true, while GetRate asks the model for its current
 * estimate.
 */
#include "Device/Core/TransferRateGaugerImpl.h"

#include <vector>

#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int RealTimeLevel = 5;
constexpr int32_t DefaultSamples = 2048;

} // namespace

TransferRateGaugerImpl::TransferRateGaugerImpl(Device* device, int portIndex)
    : m_Device(device)
    , m_PortIndex(portIndex)
    , m_Channel(portIndex)
{
    m_Device->AddRef();
}

TransferRateGaugerImpl::~TransferRateGaugerImpl()
{
    Stop();
    if (m_Thread != nullptr) {
        m_Thread->Release();
        m_Thread.reset();
    }
    m_Device->Release();
    // The members go next: the analyzer, then the test path (idle, DMATESTMODE FALSE).
}

KVAPI_RESULT TransferRateGaugerImpl::Init(bool testAccess)
{
    if (m_Initialized)
        return KVAPI_E_IN_USE;
    // Stored ahead of the early return below: without test access Init succeeds with just the
    // channel attached, and Start, Stop and GetRate then answer KVAPI_E_EXCL_ACCESS_REQD.
    m_TestAccess = testAccess;
    m_Stopped = true;
    if (const KVAPI_RESULT r = m_Channel.Attach(m_Device, testAccess); r != KVAPI_OK)
        return r;
    if (!testAccess)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = m_Analyzer.Attach(m_Device); r != KVAPI_OK)
        return r;
    m_Thread = Xp::Instance().CreateThread();
    if (m_Thread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    m_Initialized = true;
    return KVAPI_OK;
}

KVAPI_RESULT TransferRateGaugerImpl::ComputeSampling(int32_t& periodNs, int32_t& count)
{
    int32_t size = 0;
    if (const KVAPI_RESULT r = m_Channel.GetFifoSize(size); r != KVAPI_OK)
        return r;
    // Fastest first, because the search stops at the first match: a port with both CAP_3GSDI and
    // CAP_SDI is sampled for 3 Gbit/s.
    static constexpr struct
    {
        int cap;
        double rate;
    } lineRates[] = {
        {CAP_12GSDI, 12e9}, {CAP_6GSDI, 6e9}, {CAP_3GSDI, 3e9}, {CAP_HDSDI, 1.5e9}, {CAP_SDI, 0.75e9},
    };
    const KvCaps caps = m_Device->GetPortCaps(m_PortIndex);
    double lineRate = 0;
    for (const auto& l : lineRates) {
        if (caps.Has(l.cap)) {
            lineRate = l.rate;
            break;
        }
    }
    if (lineRate == 0)
        return KVAPI_E_INVALID_RATE;
    // 64 bits: FIFOs of 256 MiB and more overflow a 32-bit bit count.
    const double t = static_cast<double>(int64_t(size) * 8) / lineRate / 32;
    // A 1 MiB FIFO at 3 Gbit/s gives 8388608 / 3e9 / 32, about 87.4 us, so 87381 ns. The two
    // clamps keep the period inside the range that TransferRateData::Configure accepts.
    if (t <= 0.000001)
        periodNs = 1000;
    else if (t >= 0.001)
        periodNs = 1000000;
    else
        periodNs = static_cast<int32_t>(t * 1000000000.0);
    if (m_Analyzer.GetMaxSamples(count) != KVAPI_OK)
        count = DefaultSamples;
    // With that period 2048 samples would last 179 ms, so the count drops to 10000000 / 87381 + 1
    // = 115, a window of about 10 ms.
    if (int64_t(count) * periodNs > MaxWindowNs)
        count = 10000000 / periodNs + 1;
    return KVAPI_OK;
}

KVAPI_RESULT TransferRateGaugerImpl::Start()
{
    if (!m_TestAccess)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (!m_Initialized)
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_Stopped)
        return KVAPI_E_NOT_IDLE;
    int32_t period = 0;
    int32_t count = 0;
    KVAPI_RESULT r = KVAPI_OK;
    // The period is read back after it is set, so the model and the test-mode time below use the
    // value the analyzer reports.
    if ((r = ComputeSampling(period, count)) != KVAPI_OK || (r = m_Analyzer.SetSamplePeriod(period)) != KVAPI_OK ||
        (r = m_Analyzer.GetSamplePeriod(period)) != KVAPI_OK || (r = m_Analyzer.SetSamplesPerRead(count)) != KVAPI_OK ||
        (r = m_Analyzer.SelectPort(m_PortIndex + 1)) != KVAPI_OK)
        return r;
    int32_t size = 0;
    if ((r = m_Channel.GetFifoSize(size)) != KVAPI_OK || (r = m_Data.Configure(period, size)) != KVAPI_OK)
        return r;
    if ((r = m_Channel.SetTestRate(~uint64_t(0))) != KVAPI_OK)
        return r;
    // One read window in microseconds, and 10 % more.
    if ((r = m_Channel.SetTestMode(((count * period) / 1000) * 110 / 100)) != KVAPI_OK)
        return r;
    // Cleared before the thread starts, since Run would otherwise leave its loop at once.
    m_Stopped = false;
    return m_Thread->Start(&TransferRateGaugerImpl::RunThread, this);
}

void TransferRateGaugerImpl::RunThread(void* self)
{
    static_cast<TransferRateGaugerImpl*>(self)->Run();
}

void TransferRateGaugerImpl::Run()
{
    // Without the right to real-time scheduling the thread runs at its normal priority.
    m_Thread->SetPriority(RealTimeLevel);
    m_Channel.Start();
    std::vector<int32_t> samples;
    // The flag is looked at between read windows, so a stop takes effect when the current pass has
    // ended.
    while (!m_Stopped) {
        m_Analyzer.Arm();
        m_Channel.TriggerEndpoint();
        int32_t n = 0;
        bool flag = false;
        m_Analyzer.GetSampleCount(n, flag);
        samples.clear();
        m_Analyzer.ReadSamples(samples, n);
        m_Data.Update(samples);
    }
}

KVAPI_RESULT TransferRateGaugerImpl::Stop()
{
    if (!m_TestAccess)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (!m_Initialized)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_Stopped)
        return KVAPI_OK;
    m_Stopped = true;
    m_Thread->Release();
    return KVAPI_OK;
}

KVAPI_RESULT TransferRateGaugerImpl::GetRate(int64_t& rate)
{
    if (!m_TestAccess)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (!m_Initialized)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_Stopped)
        return KVAPI_E_NOT_STARTED;
    const KVAPI_RESULT r = m_Data.GetRate(rate);
    // Codes below 0x1000 count as success and are folded into KVAPI_OK; higher ones reach the
    // caller unchanged.
    return r < 0x1000 ? KVAPI_OK : r;
}

} // namespace Kvapi
