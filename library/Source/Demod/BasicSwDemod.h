// The transport-stream front of the software demodulator for the demodulator channels:
// output stream 1 of an owned SoftDemodulation goes into an 8 MiB byte ring in the
// format of the channel's rx mode, and the channel reads it like a hardware FIFO.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Demod/SoftDemodulation.h"

#include "KvChannelCodes.h"
#include "KvDemodPars.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class IXpCritSec;
class SdrRxFwItf;

// Control calls go down to the owned SoftDemodulation, while rx mode, packet size, flags,
// transport rate and the ring are kept here. Stream data comes back up through the static
// callbacks and the private Write functions, and waits in the ring until Read.
class BasicSwDemod
{
public:
    static constexpr int kRingSize = 8 * 1024 * 1024;

    BasicSwDemod(IKvHal* hal, int typeNumber, RxDataPath* path, SdrRxFwItf* sdr);
    // Defined out of line because m_Lock owns an IXpCritSec, which this header only declares: the
    // deletion must be compiled where that type is complete.
    virtual ~BasicSwDemod();
    BasicSwDemod(const BasicSwDemod&) = delete;
    BasicSwDemod& operator=(const BasicSwDemod&) = delete;

    bool IsSwDemodType(const KvDemodPars& pars) const { return m_SoftDemod->IsSwDemodType(pars); }
    // Runs the type test on the parameters the demodulator holds now, so the answer says nothing
    // about rx control or lock.
    bool IsSwDemodActive() const { return m_SoftDemod->IsSwDemodType(m_SoftDemod->DemodPars()); }

    KVAPI_RESULT SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq, double sampleRate,
                                 int32_t srcRateDiv);
    KVAPI_RESULT SetDemodControlRate(const KvDemodPars& pars, double sampleRate, int32_t srcRateDiv);
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars) { return m_SoftDemod->GetDemodControl(pars); }
    KVAPI_RESULT SetRxControl(int value);
    int GetRxControl() const { return m_SoftDemod->GetRxControl(); }
    KVAPI_RESULT SetRxMode(int mode);
    // Answered from the local atomic, unlike GetRxControl, which asks the demodulator.
    int GetRxMode() const { return m_RxMode.load(); }
    int GetPacketSize() const { return m_PacketSize.load(); }

    /// Exactly length bytes, or nothing.
    KVAPI_RESULT Read(uint8_t* buffer, int length);
    int GetFifoLoad() const;
    // 8388608 - 4 = 8388604 bytes. It is a constant: m_RingSize, the size kept for this object, is
    // not consulted.
    int GetFifoSize() const { return kRingSize - 4; }
    KVAPI_RESULT GetFlags(int& flags, int& latched) const;
    KVAPI_RESULT ClearFlags(int mask);
    KVAPI_RESULT Reset(int mode);
    KVAPI_RESULT StopDemod();

    KVAPI_RESULT Tune(int64_t frequency) { return m_SoftDemod->Tune(frequency); }
    KVAPI_RESULT SetSpectralInversion(int value) { return m_SoftDemod->SetSpectralInversion(value); }
    // The names cross over here: the count and pointer form calls GetParsN, and the vector form
    // below calls GetPars. The statistics getters pair up the same way, but the setters keep their
    // names.
    KVAPI_RESULT GetPars(int count, KvPar* pars) const { return m_SoftDemod->GetParsN(count, pars); }
    KVAPI_RESULT GetParsV(std::vector<KvPar>& pars) const { return m_SoftDemod->GetPars(pars); }
    KVAPI_RESULT SetPars(int count, const KvPar* pars) { return m_SoftDemod->SetPars(count, pars); }
    KVAPI_RESULT SetParsV(const std::vector<KvPar>& pars) { return m_SoftDemod->SetParsV(pars); }
    KVAPI_RESULT GetSupportedPars(int& count, KvPar* pars) const
    {
        return m_SoftDemod->GetSupportedPars(count, pars);
    }
    KVAPI_RESULT GetSupportedParsV(std::vector<KvPar>& pars) const { return m_SoftDemod->GetSupportedParsV(pars); }
    KVAPI_RESULT GetStatisticsV(std::vector<KvStatistic>& stats) { return m_SoftDemod->GetStatistics(stats); }
    KVAPI_RESULT GetStatistics(int count, KvStatistic* stats) { return m_SoftDemod->GetStatisticsN(count, stats); }
    KVAPI_RESULT GetSupportedStatisticsV(std::vector<KvStatistic>& stats)
    {
        return m_SoftDemod->GetSupportedStatisticsV(stats);
    }
    KVAPI_RESULT GetSupportedStatistics(int& count, KvStatistic* stats)
    {
        return m_SoftDemod->GetSupportedStatistics(count, stats);
    }

    bool IsLocked() { return m_SoftDemod->IsLocked(); }
    /// The input channel's six status words.
    KVAPI_RESULT GetStatus(int& packetMode, int& second, int& carrier, int& fourth, int& lock, int& sixth);
    KVAPI_RESULT GetLockState(int& first, int& second, int& third);

    KVAPI_RESULT GetTsRateBps(int& bitRate);
    // Reads the stored value without asking the demodulator; it is 0 until a rate has been stored.
    int StoredTsRate() const { return m_TsRate.load(); }

    KVAPI_RESULT GetStreamSelection(KvStreamSelPars& sel);
    KVAPI_RESULT GetStreamSelectionType1(int& plp);
    // A reference to an array of exactly six, so the compiler rejects an array of another length.
    KVAPI_RESULT GetStreamSelectionType4(int32_t (&pars)[6]);
    // Types 5, 11, 15 and 21 have no values to hand back, so the result code is the whole answer.
    KVAPI_RESULT GetStreamSelectionType5();
    KVAPI_RESULT GetStreamSelectionType7(int& dslice, int& plp, int& commonPlp);
    KVAPI_RESULT GetStreamSelectionType11();
    KVAPI_RESULT GetStreamSelectionType12(int& isi);
    KVAPI_RESULT GetStreamSelectionType15();
    KVAPI_RESULT GetStreamSelectionType16(int& plp, int& commonPlp);
    KVAPI_RESULT GetStreamSelectionType21();
    KVAPI_RESULT GetStreamSelectionType25(int& p0, int& p1);

    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& sel);
    KVAPI_RESULT SetStreamSelectionDab();
    KVAPI_RESULT SetStreamSelectionType4(const int32_t (&pars)[6]);
    KVAPI_RESULT SetStreamSelectionDvbS2(int isi, int type);
    KVAPI_RESULT SelectAtsc3Plp(int plp);
    KVAPI_RESULT SelectDvbC2Plp(int dslice, int plp, int commonPlp, int type);
    KVAPI_RESULT SelectDvbT2Plp(int plp, int commonPlp, int type);

    // The reference is good only as long as this object lives, since the demodulator is owned
    // here.
    SoftDemodulation& SoftDemod() { return *m_SoftDemod; }

    // A static function has no object of its own, so the instance has to come in through opaque.
    // The time stamp travels as the pair tsNum and tsDen.
    static void OnTsData(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length, int64_t tsNum,
                         int64_t tsDen);
    static void OnTsRate(void* opaque, const KvStreamSelPars* sel, int32_t bitRate);

    /// Ring allocation used by the constructor; tests make it fail.
    using RingAllocFn = uint8_t* (*)(size_t bytes);
    // Static, so the choice holds for the class and not for one object; it has to be made before
    // the object under test is constructed.
    static RingAllocFn SetRingAllocator(RingAllocFn fn);

private:
    KVAPI_RESULT ReopenStream1(const KvStreamSelPars& sel, bool storeOnSuccessOnly = false);
    KVAPI_RESULT SetDefaultStream();
    void WriteOutput(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen);
    void WritePackets(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen);
    void WriteL3(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen);
    void WriteGse(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen);
    // The second piece is optional, so a record whose parts lie in two buffers can be handed over
    // in one call.
    void WriteRing(const uint8_t* a, int aLen, const uint8_t* b = nullptr, int bLen = 0);
    /// Lets build fill total bytes in place at the write position (through a scratch
    /// block where they would wrap); drops them like WriteRing when they do not fit.
    template <class Build>
    void WriteRingBuilt(int total, Build&& build);
    uint32_t SignalTimeStamp(int64_t tsNum, int64_t tsDen) const;
    void EmptyRing();

    std::unique_ptr<SoftDemodulation> m_SoftDemod;
    // Read by the demodulator thread while the channel changes them.
    std::atomic<int32_t> m_RxMode{19};
    // 188 bytes is the length of an MPEG transport packet.
    std::atomic<int32_t> m_PacketSize{188};
    std::atomic<int32_t> m_Flags{0};
    std::atomic<int32_t> m_LatchedFlags{0};
    std::unique_ptr<IXpCritSec> m_Lock;

    // Owns the ring memory and frees it with delete[], so what is stored here must come from
    // new[]. m_RingBase is a plain pointer and frees nothing.
    std::unique_ptr<uint8_t[]> m_RingStore;
    uint8_t* m_RingBase = nullptr;
    int m_RingSize = 0;
    // The two positions are separate atomics, so loading both does not give one snapshot: the
    // other side may move between the loads.
    std::atomic<int> m_RingRead{0};
    std::atomic<int> m_RingWrite{0};

    // Wraps from 65535 to 0. It is not atomic, so only one thread at a time may touch it.
    uint16_t m_PacketCounter = 0;
    std::atomic<int32_t> m_TsRate{0};
    KvStreamSelPars m_StreamSel;
    std::vector<uint8_t> m_Records;  // the record modes' output of one block
};

} // namespace Kvapi
