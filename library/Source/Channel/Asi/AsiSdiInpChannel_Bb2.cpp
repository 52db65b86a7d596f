/*
 * Hands the work of an ASI/SDI input port to a single receive implementation, held in m_rxImpl.
 * Attach reads the port's items, lets MakeImpl build and attach the implementation for the IO
 * standard, and stores it as its last step; without one the forwarding methods answer
 * KVAPI_E_NOT_ATTACHED. SetIoConfig works only while reception is idle and swaps the
 * implementation when the standard moves between ASI and SDI. The maker of SDI implementations is
 * one pointer shared by all channels, and it must be installed before a port with an SDI standard
 * attaches.
 */
#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"

#include <atomic>
#include <cstdint>

#include "KvCaps.h"
#include "Channel/Asi/AsiRxImpl_Bb2.h"
#include "Device/Core/Device.h"

namespace Kvapi {

namespace {

constexpr int kAsiInpDmaTestMode = 12;

// Atomic because installing a maker and attaching a channel may happen on different threads.
std::atomic<AsiSdiInpChannel_Bb2::SdiRxImplCreator> g_SdiRxCreator{nullptr};

} // namespace

void AsiSdiInpChannel_Bb2::InstallSdiRxImplCreator(SdiRxImplCreator create)
{
    g_SdiRxCreator.store(create);
}

AsiSdiInpChannel_Bb2::AsiSdiInpChannel_Bb2(int port)
    : InpChannel(port), m_ioDirRecord{port + 1, IOCONFIG_IODIR, -1, -1, -1, -1},
      m_ioStdRecord{port + 1, IOCONFIG_IOSTD, -1, -1, -1, -1}, m_genRefRecord{port + 1, IOCONFIG_GENREF, -1, -1, -1, -1}
{
}

AsiSdiInpChannel_Bb2::~AsiSdiInpChannel_Bb2()
{
    // Released here, while the channel's other members and its base class still exist.
    m_rxImpl.reset();
}

// Leaves out null on every failure, since the new object is moved there only after its own Attach
// has succeeded. Attach and SetIoConfig both build through here, and m_exclusive must already hold
// the caller's choice.
KVAPI_RESULT AsiSdiInpChannel_Bb2::MakeImpl(int ioStd, std::unique_ptr<AsiSdiRxImpl_Bb2>& out)
{
    out.reset();
    std::unique_ptr<AsiSdiRxImpl_Bb2> impl;
    if (ioStd == IOCONFIG_ASI) {
        impl = std::make_unique<AsiRxImpl_Bb2>(GetDevice(), Port(), GetCoreProxy());
    } else {
        // Loaded once, so that the null check and the call use the same pointer even if another
        // maker is installed in between.
        const SdiRxImplCreator create = g_SdiRxCreator.load();
        if (create == nullptr)
            return KVAPI_E_NOT_IMPLEMENTED;  // SDI reception goes through the matrix
        // The maker returns a raw pointer; the unique_ptr takes ownership at once, so a failing
        // Attach below also frees the object.
        impl.reset(create(GetDevice(), Port(), GetCoreProxy()));
        if (!impl)
            return KVAPI_E_OUT_OF_MEM;
    }
    // Set before Attach, so the implementation knows the detach flag from its first operation on.
    impl->SetCancelFlag(m_Detaching);
    if (auto r = impl->Attach(m_exclusive); r != KVAPI_OK)
        return r;
    out = std::move(impl);
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiInpChannel_Bb2::Attach(Device* device, bool exclusive)
{
    if (m_rxImpl)
        return KVAPI_E_ATTACHED;
    if (auto r = InpChannel::Attach(device, exclusive); r != KVAPI_OK)
        return r;
    if (GetCaps().Has(CAP_DMATESTMODE)) {
        if (auto r = InpChannel::SetIoConfig(kAsiInpDmaTestMode, IOCONFIG_FALSE, -1, -1, -1); r != KVAPI_OK)
            return r;
    }
    // Copies carry the port and group of each item into one query; the members are overwritten
    // only when all three were read.
    IoConfigRecord records[3] = {m_ioDirRecord, m_ioStdRecord, m_genRefRecord};
    if (auto r = InpChannel::GetIoConfig(records, 3); r != KVAPI_OK)
        return r;
    m_ioDirRecord = records[0];
    m_ioStdRecord = records[1];
    m_genRefRecord = records[2];
    if (m_ioDirRecord.m_Value != IOCONFIG_INPUT)
        return KVAPI_E_NO_KV_INPUT;
    // Must be set before MakeImpl, which passes it on to the implementation's Attach.
    m_exclusive = exclusive;
    std::unique_ptr<AsiSdiRxImpl_Bb2> impl;
    KVAPI_RESULT r = MakeImpl(m_ioStdRecord.m_Value, impl);
    // MakeImpl sees only the value of the standard; this call passes the whole record, with its
    // sub-value and parameters.
    if (r == KVAPI_OK)
        r = impl->SetIoConfig(m_ioStdRecord);
    if (r != KVAPI_OK)
        return r;
    // Any fail-safe port of the device that is switched on is reported.
    bool failsafe = false;
    for (int i = 0; i < GetDevice()->PortCount(); ++i) {
        if (!GetDevice()->GetPortCaps(i).Has(CAP_FAILSAFE))
            continue;
        int value = -1;
        if (auto e = GetDevice()->GetIoConfigValue(i, IOCONFIG_FAILSAFE, &value); e != KVAPI_OK)
            return e;
        failsafe = failsafe || value == IOCONFIG_TRUE;
    }
    // Stored last: after any earlier failure m_rxImpl is still null, so the forwarding methods
    // refuse to work and Attach can be tried again.
    m_rxImpl = std::move(impl);
    return failsafe ? KVAPI_OK_FAILSAFE : KVAPI_OK;
}

// Takes one of three paths: a change between ASI and SDI replaces the implementation, an SDI port
// lets its implementation write the item, and an ASI port writes it through the base class. Each
// path ends by setting a receive mode again.
KVAPI_RESULT AsiSdiInpChannel_Bb2::SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1)
{
    if (!m_rxImpl)
        return KVAPI_E_NOT_ATTACHED;
    int state = -1, mode = 0;
    if (auto r = m_rxImpl->GetRxControl(state); r != KVAPI_OK)
        return r;
    if (state != 0)
        return KVAPI_E_NOT_IDLE;
    // Saved before anything changes, because the mode is set again after the item has been
    // written.
    if (auto r = m_rxImpl->GetRxMode(mode); r != KVAPI_OK)
        return r;
    const IoConfigRecord record{Port() + 1, group, value, subValue, par0, par1};
    const bool wasAsi = m_ioStdRecord.m_Value == IOCONFIG_ASI;
    // True only when exactly one of the old and new standards is ASI. ASI to SDI gives true !=
    // false and swaps; one SDI standard to another gives false != false and keeps the
    // implementation.
    if (group == IOCONFIG_IOSTD && wasAsi != (value == IOCONFIG_ASI)) {
        // The kind of implementation changes.
        m_rxImpl.reset();
        if (auto r = InpChannel::SetIoConfig(&record, 1); r != KVAPI_OK)
            return r;
        // Recorded as soon as the port has accepted it, so the record matches the port even if
        // MakeImpl fails.
        m_ioStdRecord = record;
        std::unique_ptr<AsiSdiRxImpl_Bb2> impl;
        if (auto r = MakeImpl(value, impl); r != KVAPI_OK)
            return r;
        // Replaces the saved mode, which belonged to the other kind of implementation, with the
        // new one's own.
        impl->GetRxMode(mode);
        m_rxImpl = std::move(impl);
    } else if (!wasAsi) {
        // The SDI implementation writes the item and attaches its matrix row again.
        if (auto r = m_rxImpl->SetIoConfig(record); r != KVAPI_OK)
            return r;
        if (group == IOCONFIG_IODIR)
            m_ioDirRecord = record;
        if (group == IOCONFIG_IOSTD)
            m_ioStdRecord = record;
        return m_rxImpl->SetRxMode(mode);
    } else {
        if (auto r = InpChannel::SetIoConfig(&record, 1); r != KVAPI_OK)
            return r;
        if (group == IOCONFIG_IODIR)
            m_ioDirRecord = record;
    }
    // Reached by a new implementation of either kind and by an ASI port that stays ASI; both still
    // have to be told the full standard record. Other items of an ASI port skip this and only get
    // their mode set again.
    if (group == IOCONFIG_IOSTD) {
        if (auto r = m_rxImpl->SetIoConfig(record); r != KVAPI_OK)
            return r;
        m_ioStdRecord = record;
    }
    return m_rxImpl->SetRxMode(mode);
}

KVAPI_RESULT AsiSdiInpChannel_Bb2::SetOnOffOption(int on)
{
    return on == 0 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT AsiSdiInpChannel_Bb2::CheckReadSize(const void* buffer, int bytes)
{
    if (!m_rxImpl)
        return KVAPI_E_NOT_ATTACHED;
    return CheckWordRead(buffer, bytes);
}

KVAPI_RESULT AsiSdiInpChannel_Bb2::Read(uint8_t* buffer, int bytes)
{
    if (!m_rxImpl)
        return KVAPI_E_NOT_ATTACHED;
    // The flag is handed over again before each read, so the waits follow the channel's current
    // m_Detaching.
    m_rxImpl->SetCancelFlag(m_Detaching);
    // Each chunk lands at its offset from the start of the caller's buffer.
    return ReadInChunks(bytes, [&](int offset, int count) { return m_rxImpl->Read(buffer + offset, count); });
}

KVAPI_RESULT AsiSdiInpChannel_Bb2::GetStatistics(int, KvStatistic*)
{
    return m_rxImpl ? m_rxImpl->GetStatistics() : KVAPI_E_NOT_ATTACHED;
}

// Expands to a check and a return, so it has to be the whole body of a method. The arguments are
// evaluated after the check: output pointers are dereferenced only while an implementation exists,
// and must then not be null.
#define KV_ASI_INP_FORWARD(call)        \
    if (!m_rxImpl)                      \
        return KVAPI_E_NOT_ATTACHED;    \
    return m_rxImpl->call

KVAPI_RESULT AsiSdiInpChannel_Bb2::DetectIoStd(int* value, int* subValue) { KV_ASI_INP_FORWARD(DetectIoStd(*value, *subValue)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::RefreshIoConfig() { KV_ASI_INP_FORWARD(ReloadIoConfig()); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::ClearFlags(int flags) { KV_ASI_INP_FORWARD(ClearFlags(flags)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::SetRxOption(int option) { KV_ASI_INP_FORWARD(SetRxOption(option)); }
// The frame calls have other names in the implementation: this one is ReadFrameEnd,
// GetSdiFrameSize is ReadFrameBegin. In both, words is read as well as written, so the caller must
// set it first.
KVAPI_RESULT AsiSdiInpChannel_Bb2::CheckSdiFrame(uint32_t* buffer, int start, int* words, bool* done) { KV_ASI_INP_FORWARD(ReadFrameEnd(buffer, start, *words, *done)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetFifoLoad(int* bytes) { KV_ASI_INP_FORWARD(GetFifoLoad(*bytes)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetFlags(int* flags, int* latched) { KV_ASI_INP_FORWARD(GetFlags(*flags, *latched)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetSdiFrameSize(uint32_t* buffer, int* words, bool* done) { KV_ASI_INP_FORWARD(ReadFrameBegin(buffer, *words, *done)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetMaxFifoSize(int* bytes) { KV_ASI_INP_FORWARD(GetMaxFifoSize(*bytes)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetRxControl(int* state) { KV_ASI_INP_FORWARD(GetRxControl(*state)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetRxMode(int* mode) { KV_ASI_INP_FORWARD(GetRxMode(*mode)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetStatus(int* packetSize, int* numInv, int* clkDet, int* asiLock, int* rateOk, int* asiInv) { KV_ASI_INP_FORWARD(GetStatus(*packetSize, *numInv, *clkDet, *asiLock, *rateOk, *asiInv)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetTsRateBps(int* bps) { KV_ASI_INP_FORWARD(GetTsRateBps(*bps)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetSdiFrameFormat(bool* known, int* format) { KV_ASI_INP_FORWARD(QuerySdiFormat(*known, *format)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::PolarityControl(int value) { KV_ASI_INP_FORWARD(PolarityControl(value)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::Reset(int mode) { KV_ASI_INP_FORWARD(Reset(mode)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::SetRxControl(int state) { KV_ASI_INP_FORWARD(SetRxControl(state)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::SetRxMode(int mode) { KV_ASI_INP_FORWARD(SetRxMode(mode)); }
KVAPI_RESULT AsiSdiInpChannel_Bb2::GetRxAuxValue(int* value) { KV_ASI_INP_FORWARD(GetRxAuxValue(*value)); }

#undef KV_ASI_INP_FORWARD

} // namespace Kvapi
