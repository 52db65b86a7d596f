#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"

#include "KvCaps.h"

namespace Kvapi {

namespace {

constexpr int kAsiOutpIoStdAsi = 34;
constexpr int kAsiOutpDmaTestMode = 12;

} // namespace

AsiSdiOutpChannel_Bb2::AsiSdiOutpChannel_Bb2(int port, const std::atomic<bool>* detaching)
    : OutpChannel(port), m_detaching(detaching), m_ioDirRecord{port + 1, IOCONFIG_IODIR, -1, -1, -1, -1},
      m_ioStdRecord{port + 1, IOCONFIG_IOSTD, -1, -1, -1, -1}
{
}

AsiSdiOutpChannel_Bb2::~AsiSdiOutpChannel_Bb2()
{
    m_txImpl.reset();
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::Attach(Device* device)
{
    if (m_txImpl)
        return KVAPI_E_ATTACHED;
    if (auto r = OutpChannel::Attach(device); r != KVAPI_OK)
        return r;
    if (GetCaps().Has(CAP_DMATESTMODE)) {
        if (auto r = OutpChannel::SetIoConfig(kAsiOutpDmaTestMode, IOCONFIG_FALSE, -1, -1, -1); r != KVAPI_OK)
            return r;
    }
    IoConfigRecord records[2] = {m_ioDirRecord, m_ioStdRecord};
    if (auto r = OutpChannel::GetIoConfig(records, 2); r != KVAPI_OK)
        return r;
    m_ioDirRecord = records[0];
    m_ioStdRecord = records[1];
    if (m_ioDirRecord.m_Value != IOCONFIG_OUTPUT)
        return KVAPI_E_NO_KV_OUTPUT;
    if (m_ioStdRecord.m_Value != kAsiOutpIoStdAsi)
        return KVAPI_E_NOT_IMPLEMENTED;  // SDI transmission goes through the matrix

    auto impl = std::make_unique<AsiTxImpl_Bb2>(GetDevice(), Port());
    if (auto r = impl->Init(); r != KVAPI_OK)
        return r;
    int value = -1, subValue = -1;
    int64_t par0 = -1, par1 = -1;
    if (auto r = OutpChannel::GetIoConfig(IOCONFIG_FAILSAFE, &value, &subValue, &par0, &par1); r != KVAPI_OK)
        return r;
    impl->SetCancelFlag(m_detaching);
    m_txImpl = std::move(impl);
    return GetCaps().Has(CAP_FAILSAFE) && value == IOCONFIG_TRUE ? KVAPI_OK_FAILSAFE : KVAPI_OK;
}

#define KV_ASI_OUTP_FORWARD(call)       \
    if (!m_txImpl)                      \
        return KVAPI_E_NOT_ATTACHED;    \
    return m_txImpl->call

KVAPI_RESULT AsiSdiOutpChannel_Bb2::ClearFlags(int flags) { KV_ASI_OUTP_FORWARD(ClearFlags(flags)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFifoLoad(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoLoad(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetMaxFifoSize(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetMaxFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoSizeMax(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetDefaultFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoSizeTyp(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFlags(int* flags, int* latched) { KV_ASI_OUTP_FORWARD(GetFlags(*flags, *latched)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTsRateBps(int* bps) { KV_ASI_OUTP_FORWARD(GetTsRateBps(*bps)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTsRateBps(KvFraction* bps) { KV_ASI_OUTP_FORWARD(GetTsRateBps(*bps)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTxControl(int* state) { KV_ASI_OUTP_FORWARD(GetTxControl(*state)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTxMode(int* mode, int* stuffing) { KV_ASI_OUTP_FORWARD(GetTxMode(*mode, *stuffing)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::Reset(int mode) { KV_ASI_OUTP_FORWARD(Reset(mode)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetFifoSize(int bytes) { KV_ASI_OUTP_FORWARD(SetFifoSize(bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTsRateBps(int bps) { KV_ASI_OUTP_FORWARD(SetTsRateBps(bps)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTsRateBps(const KvFraction& bps) { KV_ASI_OUTP_FORWARD(SetTsRateBps(KvFraction(bps))); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxControl(int state) { KV_ASI_OUTP_FORWARD(SetTxControl(state)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxMode(int mode, int stuffing) { KV_ASI_OUTP_FORWARD(SetTxMode(mode, stuffing)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxPolarity(int polarity) { KV_ASI_OUTP_FORWARD(SetTxPolarity(polarity)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::Write(const uint8_t* data, int length) { KV_ASI_OUTP_FORWARD(Write(data, length)); }

#undef KV_ASI_OUTP_FORWARD

} // namespace Kvapi
