// A classic receive channel (InpChannel, attached through its Device) seen through the
// input-channel interface, so that the public input channel holds one kind of
// implementation. Each operation becomes the classic call of the same meaning.
#pragma once

#include <memory>

#include "Channel/Base/IInpChannel2.h"
#include "Channel/Base/InpChannel.h"

namespace Kvapi {

// Forwards the IInpChannel2 interface to one InpChannel that it owns, adding no state of its own.
// Calls pass straight through with the classic result returned unchanged; the adapting lies in
// argument order, fixed or dropped arguments, casts and a few fixed answers. The channel must
// already be attached when it is handed over, since Attach here is refused. Names do not map one
// to one: the DemodControl pair reaches the classic DemodPars calls, while the ModControl pair
// reaches the classic DemodControl calls. Stream selections and scan cancelling need a choice of
// classic call and are defined out of line.
class ClassicInpAdapter final : public IInpChannel2
{
public:
    /// channel: attached.
    explicit ClassicInpAdapter(std::unique_ptr<InpChannel> channel) : m_Channel(std::move(channel)) {}

    KvCaps GetCaps() override { return m_Channel->GetCaps(); }
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override
    {
        return m_Channel->CheckReadSize(buffer, bytes);
    }
    KVAPI_RESULT ClearFifo() override { return m_Channel->ClearFifo(); }
    KVAPI_RESULT ClearFlags(int flags) override { return m_Channel->ClearFlags(flags); }
    // Null on every call, because this interface speaks of a KvBb2Device while the channel was
    // attached through a Device. Code holding the interface must test the result before using it.
    KvBb2Device* GetDevice() override { return nullptr; }
    bool IsExclusive() override { return m_Channel->IsExclusive(); }
    KVAPI_RESULT GetFifoLoad(int* bytes) override { return m_Channel->GetFifoLoad(bytes); }
    KVAPI_RESULT GetFlags(int* flags, int* latched) override
    {
        return m_Channel->GetFlags(flags, latched);
    }
    // Reading takes a caller-owned array with its length, unlike SetIoConfig below, which takes a
    // vector.
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override
    {
        return m_Channel->GetIoConfig(records, count);
    }
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override { return m_Channel->GetMaxFifoSize(bytes); }
    KVAPI_RESULT GetRxControl(int* state) override { return m_Channel->GetRxControl(state); }
    KVAPI_RESULT GetRxMode(int* mode) override { return m_Channel->GetRxMode(mode); }
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override
    {
        return m_Channel->GetStatus(packetSize, invalid, clock, lock, rateOk, inversion);
    }
    KVAPI_RESULT GetTsRateBps(int* bps) override { return m_Channel->GetTsRateBps(bps); }
    /// The classic channel attaches through its Device before it is adapted.
    KVAPI_RESULT Attach(KvBb2Device*, int, bool) override { return KVAPI_E_INIT_ERROR; }
    KVAPI_RESULT CheckNotRemoved() override { return m_Channel->CheckNotRemoved(); }
    KVAPI_RESULT LedControl(int state) override { return m_Channel->LedControl(state); }
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override { return m_Channel->Read(buffer, bytes); }
    // Both arguments are ignored: an adapter wraps one channel on a fixed port and has no
    // KvBb2Device to probe with.
    KVAPI_RESULT ProbePort(KvBb2Device*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Reset(int mode) override { return m_Channel->Reset(mode); }
    // Unpacks the vector into the pointer and int count that the classic call expects. The records
    // stay owned by the caller.
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT SetRxControl(int state) override { return m_Channel->SetRxControl(state); }
    KVAPI_RESULT SetRxMode(int mode) override { return m_Channel->SetRxMode(mode); }

    KVAPI_RESULT DetectIoStd(int* standard, int* subValue) override
    {
        return m_Channel->DetectIoStd(standard, subValue);
    }
    KVAPI_RESULT CheckSdiFrame(uint32_t* buffer, int start, int* count, bool* done) override
    {
        return m_Channel->CheckSdiFrame(buffer, start, count, done);
    }
    KVAPI_RESULT GetSdiFrameSize(uint32_t* buffer, int* words, bool* done) override
    {
        return m_Channel->GetSdiFrameSize(buffer, words, done);
    }
    KVAPI_RESULT GetReceiveByteCount(int64_t* count) override
    {
        return m_Channel->GetReceiveByteCount(count);
    }
    KVAPI_RESULT PolarityControl(int polarity) override { return m_Channel->PolarityControl(polarity); }
    KVAPI_RESULT GetIpPars(IpPars* pars) override { return m_Channel->GetIpPars(pars); }
    KVAPI_RESULT GetIpStat(IpRxStatistics* statistics) override
    {
        return m_Channel->GetIpStat(statistics);
    }
    KVAPI_RESULT SetFifoSize(int bytes) override { return m_Channel->SetFifoSize(bytes); }
    KVAPI_RESULT SetIpPars(const IpPars* pars) override { return m_Channel->SetIpPars(pars); }
    /// The classic receivers take the parameter set to scan with in the record's place.
    KVAPI_RESULT StartBlindScan(void (*done)(void*), void* opaque, void* result, int64_t start,
                                int64_t end, int64_t step) override
    {
        // The void pointer carries no type, so the caller must really pass the address of a
        // KvDemodPars; another record type would be misread without any diagnostic. The cast adds
        // const, so the pointer is an input here although the interface calls it result.
        return m_Channel->StartBlindScan(done, opaque, static_cast<const KvDemodPars*>(result),
                                         start, end, step);
    }
    // Tries the blind scan first and turns to the spectrum scan only on KVAPI_E_NOT_SUPPORTED. Any
    // other blind-scan result, a failure included, is returned as it is and the spectrum scan is
    // left alone.
    KVAPI_RESULT CancelScan() override;
    /// The classic receivers answer the state as their result.
    KVAPI_RESULT QueryDemodState(int*) override { return m_Channel->QueryDemodState(); }
    KVAPI_RESULT GetConstellationPoints(int stream, int count, KvConstelPoint* points) override
    {
        // The classic call takes the array before its length, the reverse of the interface. Keep
        // the swap when editing either signature.
        return m_Channel->GetConstellationPoints(stream, points, count);
    }
    // Goes to GetDemodPars, not to the classic method that is also called GetDemodControl: that
    // one works on a modulation type with three extra integers and serves GetModControl below.
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars) override { return m_Channel->GetDemodPars(pars); }
    KVAPI_RESULT GetPars(int count, KvPar* pars) override { return m_Channel->GetPars(count, pars); }
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override
    {
        return m_Channel->GetStatistics(count, statistics);
    }
    KVAPI_RESULT GetSupportedPars(int* count, KvPar* pars) override
    {
        return m_Channel->GetSupportedPars(count, pars);
    }
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override
    {
        return m_Channel->GetSupportedStatistics(count, statistics);
    }
    // The interface has no tuner argument here, so tuner 0 is always the one asked. Setting a
    // frequency does name its tuner, in SetTunerFrequencyOfTuner.
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override { return m_Channel->GetTunerFrequency(hz, 0); }
    KVAPI_RESULT LnbEnable(bool on) override { return m_Channel->LnbEnable(on); }
    KVAPI_RESULT LnbEnableTone(bool on) override { return m_Channel->LnbEnableTone(on); }
    KVAPI_RESULT LnbGetStatus(LnbStatus* status) override { return m_Channel->LnbGetStatus(status); }
    KVAPI_RESULT LnbSendBurst(int burst) override { return m_Channel->LnbSendBurst(burst); }
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override
    {
        return m_Channel->LnbSendDiseqcMsg(message, length);
    }
    // The overload with a reply. The four-argument classic call is chosen by argument count, so
    // reply and replyLength must both be passed on, or the call falls back to the form without a
    // reply.
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                  int* replyLength) override
    {
        return m_Channel->LnbSendDiseqcMsg(message, length, reply, replyLength);
    }
    KVAPI_RESULT LnbSetVoltage(int voltage) override { return m_Channel->LnbSetVoltage(voltage); }
    /// The classic receivers take the opaque pointer as their 64-bit context.
    KVAPI_RESULT RegisterCallback(void* function, void* opaque, int) override
    {
        // Going through intptr_t keeps the pointer value whole and then widens it to 64 bits where
        // pointers are 32 bits wide. The receiver recovers the pointer by casting back through
        // intptr_t. The interface's third argument has no classic counterpart and is dropped.
        return m_Channel->RegisterEventCallback(
            function, static_cast<int64_t>(reinterpret_cast<intptr_t>(opaque)));
    }
    KVAPI_RESULT SetAntPower(int on) override { return m_Channel->SetAntPower(on); }
    KVAPI_RESULT SetDemodControl(const KvDemodPars* pars) override
    {
        return m_Channel->SetDemodPars(pars);
    }
    KVAPI_RESULT SetPars(int count, const KvPar* pars) override { return m_Channel->SetPars(count, pars); }
    // The integer becomes a flag: 0 is off, while 1, 2 and -1 all mean on.
    KVAPI_RESULT SetSpectralInversion(int on) override { return m_Channel->SetSpectralInversion(on != 0); }
    // The step comes before start and end here, whereas BlindScan and StartBlindScan put it last.
    // All three are int64_t, so the compiler will not notice a mix-up.
    KVAPI_RESULT FrequencyScan(int capacity, int* found, KvTransmitter* transmitters, int64_t step,
                               int64_t start, int64_t end) override
    {
        return m_Channel->FrequencyScan(capacity, found, transmitters, step, start, end);
    }
    // Only the on/off part survives, as nonzero or zero; the second argument is ignored.
    KVAPI_RESULT SetStreamOption(int on, int) override { return m_Channel->SetStreamOption(on != 0); }
    // Tunes with a full parameter set; the overload taking a modulation type and three extra
    // integers is reached through TuneModControl.
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars* pars) override { return m_Channel->Tune(hz, pars); }

    bool HasCoreProxy() override { return m_Channel->HasCoreProxy(); }
    int GetPortCount() override { return m_Channel->GetPortCount(); }
    KVAPI_RESULT RefreshIoConfig() override { return m_Channel->RefreshIoConfig(); }
    bool FifoFull() override { return m_Channel->FifoFull(); }
    // Returns nothing, so a caller cannot learn from this call whether the bytes were taken back.
    void GiveBack(const uint8_t* bytes, int count) override { m_Channel->GiveBack(bytes, count); }
    KVAPI_RESULT GetModControl(int* modType, int* parXtra0, int* parXtra1, int* parXtra2) override
    {
        return m_Channel->GetDemodControl(modType, parXtra0, parXtra1, parXtra2);
    }
    // Counterpart of GetModControl with the same argument order, values in place of pointers.
    KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2) override
    {
        return m_Channel->SetDemodControl(modType, parXtra0, parXtra1, parXtra2);
    }
    KVAPI_RESULT TuneModControl(int64_t hz, int modType, int parXtra0, int parXtra1,
                                int parXtra2) override
    {
        return m_Channel->Tune(hz, modType, parXtra0, parXtra1, parXtra2);
    }
    // The pointer type held by the variant picks the classic call: a KvDvbS2StreamSel goes to
    // GetS2StreamSelection, the other record types to the GetStreamSelection overload for their
    // type.
    KVAPI_RESULT GetKindSelection(StreamSelOut selection) override;
    // Dispatches like GetKindSelection, but the held pointer is dereferenced before the classic
    // call, so it must not be null.
    KVAPI_RESULT SetKindSelection(StreamSelIn selection) override;
    KVAPI_RESULT SetErrorStatModeWithArg(int mode, int argument) override
    {
        // The separate interface name marks the two-argument form; on the classic side it is
        // simply SetErrorStatMode.
        return m_Channel->SetErrorStatMode(mode, argument);
    }
    KVAPI_RESULT SetTunerFrequencyOfTuner(int64_t hz, int tuner) override
    {
        return m_Channel->SetTunerFrequency(hz, tuner);
    }
    KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters, int64_t start,
                           int64_t end, int64_t step) override
    {
        // Unlike FrequencyScan, the range comes first and the step last, on both sides.
        return m_Channel->BlindScan(capacity, found, transmitters, start, end, step);
    }
    KVAPI_RESULT QueryRxValue(int which, int* value) override
    {
        return m_Channel->QueryRxValue(which, value);
    }
    /// Only the type-943 receivers have the port state.
    KVAPI_RESULT QueryPortState(int* state, int* value) override
    {
        // The type number is tested before the call, so a receiver of type 944, for example, gets
        // KVAPI_E_NOT_SUPPORTED with state and value left unwritten.
        return m_Channel->GetTypeNumber() != 943 ? KVAPI_E_NOT_SUPPORTED
                                                 : m_Channel->QueryPortState(state, value);
    }
    KVAPI_RESULT SetAdcSampleRate(int rate) override { return m_Channel->SetAdcSampleRate(rate); }
    KVAPI_RESULT SetRxOption(int option) override { return m_Channel->SetRxOption(option); }
    KVAPI_RESULT SetTunerMode(int mode) override { return m_Channel->SetTunerMode(mode); }
    KVAPI_RESULT I2cLock(int timeout) override { return m_Channel->I2cLock(timeout); }
    KVAPI_RESULT I2cUnlock() override { return m_Channel->I2cUnlock(); }
    KVAPI_RESULT I2cRead(int address, uint8_t* buffer, int length) override
    {
        return m_Channel->I2cRead(address, buffer, length);
    }
    KVAPI_RESULT I2cWrite(int address, const uint8_t* buffer, int length) override
    {
        return m_Channel->I2cWrite(address, buffer, length);
    }
    KVAPI_RESULT I2cWriteRead(int writeAddress, const uint8_t* write, int writeLength,
                              int readAddress, uint8_t* read, int readLength) override
    {
        // Write part first, then read part, each as address, buffer and length. The two addresses
        // are separate arguments and are passed on without being compared.
        return m_Channel->I2cWriteRead(writeAddress, write, writeLength, readAddress, read,
                                       readLength);
    }
    // There is no direction flag here, unlike ChannelPort::ReadRegister, which must be told
    // whether the receive or transmit block is meant.
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override
    {
        return m_Channel->ReadRegister(offset, value);
    }
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override
    {
        return m_Channel->ReadRegisterField(offset, mask, shift, value);
    }
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override
    {
        return m_Channel->WriteRegister(offset, value);
    }
    KVAPI_RESULT WriteRegisterField(int offset, uint32_t mask, int shift, uint32_t value) override
    {
        return m_Channel->WriteRegisterField(offset, mask, shift, value);
    }
    KVAPI_RESULT SetLoopBackMode(int on) override { return m_Channel->SetLoopBackMode(on); }
    KVAPI_RESULT WriteLoopBackData(const uint8_t* data, int length) override
    {
        return m_Channel->WriteLoopBackData(data, length);
    }

private:
    // Sole owner: the classic channel is destroyed together with the adapter. The forwarding
    // methods dereference it untested, so the constructor must be given a non-null pointer.
    std::unique_ptr<InpChannel> m_Channel;
};

} // namespace Kvapi
