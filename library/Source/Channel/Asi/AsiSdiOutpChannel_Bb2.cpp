/*
 * Hands the work of an ASI/SDI output port to a single transmit implementation, held in m_txImpl.
 * Attach checks that the port is an output, lets MakeImpl build and initialise the implementation
 * for the IO standard, and stores it once nothing more can fail. SetIoConfig needs an idle
 * transmitter and either replaces the implementation or changes the item underneath it, then sets
 * a transmit mode again. The fail-safe calls go to the device instead and do not need an
 * implementation.
 */
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"

#include "KvCaps.h"
#include "Channel/Asi/AsiTxImpl_Bb2.h"
#include "Device/Core/Device.h"

namespace Kvapi {

namespace {

// Compared with the value of the port's IO standard item: a match selects AsiTxImpl_Bb2, any other
// value the installed SDI maker.
constexpr int kAsiOutpIoStdAsi = 34;
constexpr int kAsiOutpDmaTestMode = 12;

// Shared by all output channels and null until a maker is installed; atomic, so installing and
// attaching may run on different threads.
std::atomic<AsiSdiOutpChannel_Bb2::SdiTxImplCreator> g_SdiTxCreator{nullptr};

} // namespace

void AsiSdiOutpChannel_Bb2::InstallSdiTxImplCreator(SdiTxImplCreator create)
{
    g_SdiTxCreator.store(create);
}

// Only the pointer to the flag is kept, so the flag must outlive the channel. The -1 fields are
// placeholders until Attach reads the items.
AsiSdiOutpChannel_Bb2::AsiSdiOutpChannel_Bb2(int port, const std::atomic<bool>* detaching)
    : OutpChannel(port), m_detaching(detaching), m_ioDirRecord{port + 1, IOCONFIG_IODIR, -1, -1, -1, -1},
      m_ioStdRecord{port + 1, IOCONFIG_IOSTD, -1, -1, -1, -1}
{
}

AsiSdiOutpChannel_Bb2::~AsiSdiOutpChannel_Bb2()
{
    m_txImpl.reset();
}

// Hands out an implementation only after its Init has succeeded; on every failure out stays null
// and the object built so far is freed.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::MakeImpl(int ioStd, std::unique_ptr<AsiSdiTxImpl_Bb2>& out)
{
    out.reset();
    std::unique_ptr<AsiSdiTxImpl_Bb2> impl;
    if (ioStd == kAsiOutpIoStdAsi) {
        impl = std::make_unique<AsiTxImpl_Bb2>(GetDevice(), Port(), GetCoreProxy());
    } else {
        // One load serves both the check and the call, so a maker installed meanwhile cannot come
        // between them.
        const SdiTxImplCreator create = g_SdiTxCreator.load();
        if (create == nullptr)
            return KVAPI_E_NOT_IMPLEMENTED;  // SDI transmission goes through the matrix
        impl.reset(create(GetDevice(), Port(), GetCoreProxy()));
        if (!impl)
            return KVAPI_E_OUT_OF_MEM;
    }
    if (auto r = impl->Init(); r != KVAPI_OK)
        return r;
    impl->SetCancelFlag(m_detaching);
    out = std::move(impl);
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::Attach(Device* device)
{
    // Refuses a second attach before the base class or the port is touched.
    if (m_txImpl)
        return KVAPI_E_ATTACHED;
    if (auto r = OutpChannel::Attach(device); r != KVAPI_OK)
        return r;
    if (GetCaps().Has(CAP_DMATESTMODE)) {
        if (auto r = OutpChannel::SetIoConfig(kAsiOutpDmaTestMode, IOCONFIG_FALSE, -1, -1, -1); r != KVAPI_OK)
            return r;
    }
    // Read as a pair into copies, so a failed query leaves both members as they were.
    IoConfigRecord records[2] = {m_ioDirRecord, m_ioStdRecord};
    if (auto r = OutpChannel::GetIoConfig(records, 2); r != KVAPI_OK)
        return r;
    m_ioDirRecord = records[0];
    m_ioStdRecord = records[1];
    // The direction is checked before an implementation is built, so a port configured as input
    // never gets a transmitter.
    if (m_ioDirRecord.m_Value != IOCONFIG_OUTPUT)
        return KVAPI_E_NO_KV_OUTPUT;
    std::unique_ptr<AsiSdiTxImpl_Bb2> impl;
    if (auto r = MakeImpl(m_ioStdRecord.m_Value, impl); r != KVAPI_OK)
        return r;
    // Passes on the sub-value and parameters of the standard, of which MakeImpl saw only the
    // value.
    if (auto r = impl->SetIoConfig(m_ioStdRecord); r != KVAPI_OK)
        return r;
    int value = -1, subValue = -1;
    int64_t par0 = -1, par1 = -1;
    // The item is read on every port, and a failed read fails the attach; the capability only
    // decides whether the value counts. Only this channel's own port is asked, not the whole
    // device.
    if (auto r = OutpChannel::GetIoConfig(IOCONFIG_FAILSAFE, &value, &subValue, &par0, &par1); r != KVAPI_OK)
        return r;
    // From here on the forwarding methods work; an earlier failure leaves m_txImpl null, and
    // Attach can be called again.
    m_txImpl = std::move(impl);
    return GetCaps().Has(CAP_FAILSAFE) && value == IOCONFIG_TRUE ? KVAPI_OK_FAILSAFE : KVAPI_OK;
}

// A change between ASI and SDI replaces the implementation; any other item is written between two
// PrepareIoChange calls. The record kept for the direction or standard changes only after a
// successful write.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1)
{
    if (!m_txImpl)
        return KVAPI_E_NOT_ATTACHED;
    int state = 0, mode = 0, stuffing = 0;
    if (auto r = m_txImpl->GetTxControl(state); r != KVAPI_OK)
        return r;
    if (state != AsiTxImpl_Bb2::kIdle)
        return KVAPI_E_NOT_IDLE;
    // Taken before the change, so that the same mode and stuffing can be set again when the
    // implementation stays.
    m_txImpl->GetTxMode(mode, stuffing);
    const IoConfigRecord record{Port() + 1, group, value, subValue, par0, par1};
    const bool wasAsi = m_ioStdRecord.m_Value == kAsiOutpIoStdAsi;
    // Compares the kind, not the exact standard: from 34 to another value is true, between two
    // values other than 34 is false.
    if (group == IOCONFIG_IOSTD && (value == kAsiOutpIoStdAsi) != wasAsi) {
        // The old implementation is gone before the port changes. A failed write or MakeImpl
        // leaves the channel without one, and a further SetIoConfig then answers
        // KVAPI_E_NOT_ATTACHED.
        m_txImpl.reset();
        if (auto r = OutpChannel::SetIoConfig(&record, 1); r != KVAPI_OK)
            return r;
        m_ioStdRecord = record;
        std::unique_ptr<AsiSdiTxImpl_Bb2> impl;
        if (auto r = MakeImpl(value, impl); r != KVAPI_OK)
            return r;
        m_txImpl = std::move(impl);
        // Overwrites the saved pair with the new implementation's own mode and stuffing, so these
        // are what gets set at the end.
        m_txImpl->GetTxMode(mode, stuffing);
    } else {
        if (auto r = m_txImpl->PrepareIoChange(true); r != KVAPI_OK)
            return r;
        // The SDI implementation writes the item itself and attaches its matrix row again.
        const KVAPI_RESULT written =
            wasAsi ? OutpChannel::SetIoConfig(&record, 1) : m_txImpl->SetIoConfig(record);
        // Called even when the write failed, to close what PrepareIoChange(true) opened; the
        // write's error is returned only afterwards. If this call fails too, its error is the one
        // returned.
        if (auto r = m_txImpl->PrepareIoChange(false); r != KVAPI_OK)
            return r;
        if (written != KVAPI_OK)
            return written;
        if (group == IOCONFIG_IODIR)
            m_ioDirRecord = record;
        if (group == IOCONFIG_IOSTD && !wasAsi)
            m_ioStdRecord = record;
        // Only a new standard on a port that stays ASI goes on, because the base class wrote that
        // item and the implementation has not seen it yet. A direction change on an ASI port and
        // every item of an SDI port end here.
        if (group != IOCONFIG_IOSTD || !wasAsi)
            return m_txImpl->SetTxMode(mode, stuffing);
    }
    if (group == IOCONFIG_IOSTD) {
        if (auto r = m_txImpl->SetIoConfig(record); r != KVAPI_OK)
            return r;
        // Set only after the implementation has accepted the standard; after a change of kind it
        // already holds this record.
        m_ioStdRecord = record;
    }
    return m_txImpl->SetTxMode(mode, stuffing);
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetInternalTxOption(int value)
{
    return value == 0 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

// This and the next three methods check the device, not m_txImpl, so they still work after a
// failed change of standard has left the channel without an implementation.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFailsafeAlive(bool* alive)
{
    return GetDevice() ? GetDevice()->GetFailsafeAlive(Port(), alive) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFailsafeConfig(bool* enable, int* timeout)
{
    return GetDevice() ? GetDevice()->GetFailsafeConfig(Port(), enable, timeout) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetFailsafeAlive()
{
    return GetDevice() ? GetDevice()->SetFailsafeAlive(Port()) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetFailsafeConfig(bool enable, int timeout)
{
    return GetDevice() ? GetDevice()->SetFailsafeConfig(Port(), enable ? 1 : 0, timeout) : KVAPI_E_NOT_ATTACHED;
}

// Must be the whole body of a method, as it expands to a check and a return. Output pointers are
// dereferenced only after the check and must not be null while an implementation exists.
#define KV_ASI_OUTP_FORWARD(call)       \
    if (!m_txImpl)                      \
        return KVAPI_E_NOT_ATTACHED;    \
    return m_txImpl->call

KVAPI_RESULT AsiSdiOutpChannel_Bb2::ClearFlags(int flags) { KV_ASI_OUTP_FORWARD(ClearFlags(flags)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFifoLoad(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoLoad(*bytes)); }
// The size names differ between the two layers: the implementation's GetMaxFifoSize answers the
// channel's GetFifoSize, while the channel's GetMaxFifoSize asks for GetFifoSizeMax and its
// default size for GetFifoSizeTyp.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetMaxFifoSize(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetMaxFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoSizeMax(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetDefaultFifoSize(int* bytes) { KV_ASI_OUTP_FORWARD(GetFifoSizeTyp(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetFlags(int* flags, int* latched) { KV_ASI_OUTP_FORWARD(GetFlags(*flags, *latched)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTsRateBps(int* bps) { KV_ASI_OUTP_FORWARD(GetTsRateBps(*bps)); }
// The dereferenced type picks the overload in the implementation: KvFraction here, int in the
// method above.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTsRateBps(KvFraction* bps) { KV_ASI_OUTP_FORWARD(GetTsRateBps(*bps)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTxControl(int* state) { KV_ASI_OUTP_FORWARD(GetTxControl(*state)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTxMode(int* mode, int* stuffing) { KV_ASI_OUTP_FORWARD(GetTxMode(*mode, *stuffing)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::Reset(int mode) { KV_ASI_OUTP_FORWARD(Reset(mode)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetFifoSize(int bytes) { KV_ASI_OUTP_FORWARD(SetFifoSize(bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTsRateBps(int bps) { KV_ASI_OUTP_FORWARD(SetTsRateBps(bps)); }
// Passes a temporary copy, so the caller's fraction is not touched.
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTsRateBps(const KvFraction& bps) { KV_ASI_OUTP_FORWARD(SetTsRateBps(KvFraction(bps))); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxControl(int state) { KV_ASI_OUTP_FORWARD(SetTxControl(state)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxMode(int mode, int stuffing) { KV_ASI_OUTP_FORWARD(SetTxMode(mode, stuffing)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTxPolarity(int polarity) { KV_ASI_OUTP_FORWARD(SetTxPolarity(polarity)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::Write(const uint8_t* data, int length) { KV_ASI_OUTP_FORWARD(Write(data, length)); }

KVAPI_RESULT AsiSdiOutpChannel_Bb2::SetTsRateRatio(int num, int den) { KV_ASI_OUTP_FORWARD(SetTsRateRatio(num, den)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetMinFifoLoad(int* bytes) { KV_ASI_OUTP_FORWARD(GetMinFifoLoad(*bytes)); }
KVAPI_RESULT AsiSdiOutpChannel_Bb2::GetTxAuxValue(int* value) { KV_ASI_OUTP_FORWARD(GetTxAuxValue(*value)); }

#undef KV_ASI_OUTP_FORWARD

} // namespace Kvapi
