// A classic card for channel tests: the device HAL opens a recording channel HAL per port.
// Every receive and transmit operation a channel forwards is logged as "Name args" on the
// shared board, answers what the test scripted in the port's state, or KVAPI_OK.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Caps/CapabilityTable.h"
#include "Channel/Base/ChannelEvents.h"
#include "HdmiStatusRecord.h"
#include "KvDemodPars.h"
#include "KvScanProgress.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "support/TestDevice.h"
#include "support/TestKvaHal.h"

// Declared ahead because the port state points back at its latest HAL, while ChannelHal in turn
// holds that state through a shared pointer.
class ChannelHal;

/// What a channel HAL answers; shared by every HAL of one port.
struct ChannelPortState
{
    // The key is the name passed to Log without its arguments, which may differ from the method
    // name: SetRxIfAdcClock is scripted as "SetAdcSampleRate", HdmiReset as "Av 12". Names with no
    // entry answer KVAPI_OK.
    std::map<std::string, KVAPI_RESULT> m_Fail;  ///< operation name -> result
    // Besides the getters that go through Get, this fills the HDMI answers, QueryRxValue,
    // QueryPortState and the modulation type of GetDemodPars.
    int m_Value = 7;  ///< the value getters answer
    // Link status: packet size, invalid bytes, clock detect, lock.
    int m_PacketSize = 0, m_Invalid = 0, m_Clock = 0, m_Lock = 0;
    /// The receive status (lock, rate OK, inversion) and the genlock-reference lock.
    int m_RxStatus[3] = {0, 0, 0};
    int m_GenRefLock = 0;
    /// What each TxWrite took.
    std::vector<std::vector<uint8_t>> m_TxData;
    // Updated by SetTxRateP and SetTxRateQ when they do not fail, so the matching getters answer
    // the last accepted rate.
    uint32_t m_RateP = 0, m_RateQ = 0;
    // Answered by both GetTxMode and GetSdiTxMode, but changed only by SetTxMode; SetSdiTxMode is
    // merely logged.
    int m_TxMode = 17;
    /// A signal of this IO standard (and sub-value, -1 any) is seen while the port is
    /// configured for it; -1 leaves the link status as scripted above.
    int m_SignalStd = -1, m_SignalSub = -1;
    // The memoryless receiver: the buffer shared with the "driver" and its byte counter.
    uint8_t* m_Shared = nullptr;
    // Set together with m_Shared on DmaBufferCreate; a release nulls the pointer but leaves this
    // size as it was.
    int m_SharedSize = 0;
    uint32_t m_DmaCount = 0;
    // Not owned: the HAL belongs to whoever called CreateChannelHal, so use this only while that
    // channel is open. Reopening the port replaces it.
    ChannelHal* m_Hal = nullptr;  ///< the last channel HAL made for the port
    // The AV side: the detected standard with its payload identifier and words, the AV
    // list and the ANC capture the driver answers.
    int m_VidStd = -1;
    uint32_t m_Payload = 0, m_Word1 = 0;
    int m_Word2 = 0;
    std::vector<int> m_AvList;
    std::vector<uint8_t> m_Capture;
    // A demodulator port: the mixer frequency the tuner answers, the tuner frequency and the
    // integer statistics the service gives.
    int32_t m_MixerHz = 5000000;
    // A fixed answer: SetTunerFrequency is logged but does not change it.
    int64_t m_TunerHz = 474000000;
    // Keyed by statistic id. GetStatistics leaves a requested entry untouched when its id is
    // missing here.
    std::map<int, int> m_Stats;
    /// Calls from threads other than the HAL's maker (a software demodulator's sample
    /// reader) are not logged, and their getters answer 0: an idle, empty receive FIFO.
    bool m_QuietOtherThreads = false;
    /// The demodulation service's blind scan: the progress events it plays after a start,
    /// each on a thread of its own; a cancel plays the end event unless told not to.
    std::vector<Kvapi::KvBlindScanProgress> m_ScanEvents;
    bool m_ScanEndOnCancel = true;
};

// One class plays two roles. The fixture's device HAL has no port state and serves mainly to open
// channels; each HAL it creates carries the state of its port. Log and nearly all overrides
// dereference m_State, so they may run only on a channel HAL; Foreign and ExclusiveAccess check
// for null first.
class ChannelHal : public TestKvaHal
{
public:
    ChannelHal(std::shared_ptr<TestBoard> board, std::shared_ptr<ChannelPortState> state,
               int port)
        : TestKvaHal(std::move(board), port)
        , m_State(std::move(state))
        , m_PortIndex(port)
    {
    }

    // The event thread uses this object's members, and destroying a joinable std::thread ends the
    // program, so the thread has to finish first.
    ~ChannelHal() override { JoinScan(); }

    // True only when the port asked for quiet and the caller is not the thread that constructed
    // this HAL. The null check lets it run on the device HAL too.
    bool Foreign() const
    {
        return m_State != nullptr && m_State->m_QuietOtherThreads &&
               std::this_thread::get_id() != m_Maker;
    }
    // The call is recorded before the scripted result is looked up, so failing operations appear
    // in the log as well. Log("RxRead", "188") records "RxRead 188" but looks up "RxRead". There
    // is no lock around the call list; quiet foreign threads return before touching it.
    KVAPI_RESULT Log(const std::string& name, const std::string& args = "")
    {
        if (Foreign())
            return KVAPI_OK;
        Board().m_Calls.push_back(args.empty() ? name : name + " " + args);
        const auto it = m_State->m_Fail.find(name);
        return it == m_State->m_Fail.end() ? KVAPI_OK : it->second;
    }
    // On a scripted failure the output is left as the caller had it, so a test can tell whether
    // the caller used a value it was never given. Quiet foreign threads get 0 and success,
    // whatever is scripted.
    KVAPI_RESULT Get(const std::string& name, int* out)
    {
        if (Foreign()) {
            *out = 0;
            return KVAPI_OK;
        }
        const KVAPI_RESULT r = Log(name);
        if (!KvapiFailed(r))
            *out = m_State->m_Value;
        return r;
    }
    // Takes int so that byte and bool arguments are logged as decimal numbers: true becomes "1".
    // Wider or unsigned values go through std::to_string directly.
    static std::string S(int v) { return std::to_string(v); }

    KVAPI_RESULT ClaimPort(int port, uint8_t flag) override { return Log("ClaimPort", S(port) + " " + S(flag)); }
    // The base class runs first, so its bookkeeping happens even when a scripted result then
    // replaces its answer. Without port state the base result stands.
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override
    {
        const KVAPI_RESULT r = TestKvaHal::ExclusiveAccess(kind, value);
        if (m_State == nullptr)
            return r;
        const auto it = m_State->m_Fail.find("ExclusiveAccess");
        return it == m_State->m_Fail.end() ? r : it->second;
    }
    KVAPI_RESULT GetPortVidStd(int port, int vidStd[2], uint32_t* payload, uint32_t* word1,
                               int* word2) override
    {
        const KVAPI_RESULT r = Log("GetPortVidStd", S(port));
        // Any result other than KVAPI_OK leaves all four outputs unwritten, unlike Get, which
        // withholds its value only when KvapiFailed says so.
        if (r != KVAPI_OK)
            return r;
        vidStd[0] = m_State->m_VidStd;
        vidStd[1] = 0;
        *payload = m_State->m_Payload;
        *word1 = m_State->m_Word1;
        *word2 = m_State->m_Word2;
        return r;
    }
    KVAPI_RESULT GetPortAvList(int port, std::vector<int>* list) override
    {
        const KVAPI_RESULT r = Log("GetPortAvList", S(port));
        if (r == KVAPI_OK)
            *list = m_State->m_AvList;
        return r;
    }
    // Copies from the start of the capture on each call and consumes nothing. The length is the
    // smaller of buffer and capture: 100 captured bytes read with size 64 give 64, and with size
    // 4096 give 100.
    KVAPI_RESULT ReadAncCapture(int port, uint8_t* buffer, int size, int* length) override
    {
        const KVAPI_RESULT r = Log("ReadAncCapture", S(port) + " " + S(size));
        if (r != KVAPI_OK)
            return r;
        *length = std::min(size, int(m_State->m_Capture.size()));
        std::copy_n(m_State->m_Capture.begin(), *length, buffer);
        return r;
    }
    // The AV commands, logged by number.
    KVAPI_RESULT HdmiGetStatus(Kvapi::HdmiStatusRecord* s) override
    {
        // Written before the result is known, so a scripted failure still fills the record. The
        // other HDMI getters, GetRxStatus and GetGenRefStatus behave the same way.
        s->m_VidStd = m_State->m_Value;
        return Log("Av 1");
    }
    KVAPI_RESULT HdmiSetValue3(int v) override { return Log("Av 3", S(v)); }
    KVAPI_RESULT HdmiSetFlag4(uint8_t v) override { return Log("Av 4", S(v)); }
    KVAPI_RESULT HdmiSetFlag5(uint8_t v) override { return Log("Av 5", S(v)); }
    KVAPI_RESULT HdmiSetFlag6(uint8_t v) override { return Log("Av 6", S(v)); }
    KVAPI_RESULT HdmiSetFlag7(uint8_t v) override { return Log("Av 7", S(v)); }
    KVAPI_RESULT HdmiSetPair8(int a, int b) override { return Log("Av 8", S(a) + " " + S(b)); }
    KVAPI_RESULT HdmiGetPair9(int* a, int* b) override
    {
        *a = *b = m_State->m_Value;
        return Log("Av 9");
    }
    KVAPI_RESULT HdmiSetTriple10(int a, int b, int c) override
    {
        return Log("Av 10", S(a) + " " + S(b) + " " + S(c));
    }
    KVAPI_RESULT HdmiGetTriple11(int* a, int* b, int* c) override
    {
        *a = *b = *c = m_State->m_Value;
        return Log("Av 11");
    }
    KVAPI_RESULT HdmiReset() override { return Log("Av 12"); }
    KVAPI_RESULT HdmiReadBlock(int block, uint8_t* data) override
    {
        // Always writes 128 bytes, so the caller's buffer must hold that many; each one is the low
        // byte of m_Value.
        std::fill_n(data, 128, uint8_t(m_State->m_Value));
        return Log("Av 13", S(block));
    }
    KVAPI_RESULT HdmiWriteBlock(int block, const uint8_t* data, int mode) override
    {
        // Only the first data byte reaches the log, so data must point at one byte or more, and
        // differences further into the block do not show.
        return Log("Av 14", S(block) + " " + S(data[0]) + " " + S(mode));
    }
    KVAPI_RESULT RxClearFlags(int f) override { return Log("RxClearFlags", S(f)); }
    KVAPI_RESULT SetRxOption(int v) override { return Log("SetRxOption", S(v)); }
    KVAPI_RESULT GetRxFifoLoad(int* v) override { return Get("GetRxFifoLoad", v); }
    KVAPI_RESULT GetRxFlags(int* f, int* l) override
    {
        *l = Foreign() ? 0 : m_State->m_Value;
        return Get("GetRxFlags", f);
    }
    KVAPI_RESULT GetRxMaxFifoSize(int* v) override { return Get("GetRxMaxFifoSize", v); }
    KVAPI_RESULT GetRxControl(int* v) override { return Get("GetRxControl", v); }
    KVAPI_RESULT GetRxMode(int* v) override { return Get("GetRxMode", v); }
    KVAPI_RESULT GetSdiRxMode(int* v) override { return Get("GetSdiRxMode", v); }
    KVAPI_RESULT SetRxMode(int v) override { return Log("SetRxMode", S(v)); }
    KVAPI_RESULT SetSdiRxMode(int v) override { return Log("SetSdiRxMode", S(v)); }
    // With m_SignalStd at -1 this answers the scripted fields. Otherwise it compares the port's
    // current IO standard with the simulated signal and overwrites clock, lock and packet size,
    // which lets a test see a caller try one standard after another until it locks. The invalid
    // count stays as scripted, and outputs are filled even on failure.
    KVAPI_RESULT GetRxLinkStatus(int* size, int* invalid, int* clock, int* lock, int*,
                                 int*) override
    {
        const KVAPI_RESULT r = Log("GetRxLinkStatus");
        if (m_State->m_SignalStd >= 0) {
            // IO configuration records are keyed by the port counted from 1, as SetIo stores them,
            // while m_PortIndex counts from 0.
            const Kvapi::IoConfigRecord& io = Board().m_IoConfig[{m_PortIndex + 1, Kvapi::IOCONFIG_IOSTD}];
            // A negative m_SignalSub matches on the standard alone; otherwise the configured
            // sub-value must agree as well.
            const bool seen = io.m_Value == m_State->m_SignalStd &&
                              (m_State->m_SignalSub < 0 || io.m_SubValue == m_State->m_SignalSub);
            const int sub = m_State->m_SignalSub;
            const bool is525 = sub == Kvapi::IOCONFIG_525I59_94 || sub == Kvapi::IOCONFIG_SPI525I59_94;
            m_State->m_Clock = seen;
            m_State->m_Lock = seen;
            // Four cases: 0 when no signal is seen, 188 when it is seen with no sub-value, 1 for
            // the two 525-line sub-values and 2 for the others. A signal with sub-value
            // IOCONFIG_525I59_94 therefore gives 1 once the port is configured for it, and 0
            // before.
            m_State->m_PacketSize = !seen ? 0 : sub < 0 ? 188 : is525 ? 1 : 2;
        }
        *size = m_State->m_PacketSize;
        *invalid = m_State->m_Invalid;
        *clock = m_State->m_Clock;
        *lock = m_State->m_Lock;
        return r;
    }
    KVAPI_RESULT GetRxTsRateBps(int* v) override { return Get("GetRxTsRateBps", v); }
    KVAPI_RESULT GetRxAuxValue(int* v) override { return Get("GetRxAuxValue", v); }
    KVAPI_RESULT GetRxStatus(int* lock, int* rateOk, int* inversion) override
    {
        *lock = m_State->m_RxStatus[0];
        *rateOk = m_State->m_RxStatus[1];
        *inversion = m_State->m_RxStatus[2];
        return Log("GetRxStatus");
    }
    KVAPI_RESULT GetGenRefStatus(int port, int* lock, int* second) override
    {
        *lock = m_State->m_GenRefLock;
        *second = 0;
        return Log("GetGenRefStatus", S(port));
    }
    KVAPI_RESULT RxLedControl(int v) override { return Log("RxLedControl", S(v)); }
    KVAPI_RESULT RxPolarityControl(int v) override { return Log("RxPolarityControl", S(v)); }
    // Delivers no data: the buffer and the third argument are left untouched, so a caller must not
    // rely on their content after a successful read.
    KVAPI_RESULT RxRead(uint8_t*, int n, int*) override { return Log("RxRead", S(n)); }
    KVAPI_RESULT RxReset(int v) override { return Log("RxReset", S(v)); }
    KVAPI_RESULT SetRxControl(int v) override { return Log("SetRxControl", S(v)); }
    KVAPI_RESULT SetRxLoopback(uint8_t v) override { return Log("SetRxLoopback", S(v)); }
    // Logs the query number, but every number gets the same m_Value as its answer.
    KVAPI_RESULT QueryRxValue(int v, int* out) override
    {
        *out = m_State->m_Value;
        return Log("QueryRxValue", S(v));
    }
    // The first output is the constant 2; only the second can be scripted.
    KVAPI_RESULT QueryPortState(int* s, int* v) override
    {
        *s = 2;
        *v = m_State->m_Value;
        return Log("QueryPortState");
    }

    KVAPI_RESULT TxClearFlags(int f) override { return Log("TxClearFlags", S(f)); }
    KVAPI_RESULT GetTxMaxPendingBytes(int* v) override { return Get("GetTxMaxPendingBytes", v); }
    KVAPI_RESULT GetTxExtTsRate(int* v) override { return Get("GetTxExtTsRate", v); }
    KVAPI_RESULT GetTxFifoLoad(int* v) override { return Get("GetTxFifoLoad", v); }
    KVAPI_RESULT GetTxFifoSize(int* v) override { return Get("GetTxFifoSize", v); }
    KVAPI_RESULT GetTxMaxFifoSize(int* v) override { return Get("GetTxMaxFifoSize", v); }
    KVAPI_RESULT SetTxFifoSize(int v) override { return Log("SetTxFifoSize", S(v)); }
    KVAPI_RESULT GetTxFlags(int* f, int* l) override
    {
        *l = 0;
        return Get("GetTxFlags", f);
    }
    KVAPI_RESULT GetTxControl(int* v) override { return Get("GetTxControl", v); }
    KVAPI_RESULT SetTxControl(int v) override { return Log("SetTxControl", S(v)); }
    KVAPI_RESULT GetTxMode(int* m, int* s) override
    {
        *m = m_State->m_TxMode;
        *s = 0;
        return Log("GetTxMode");
    }
    KVAPI_RESULT SetTxMode(int m, int s) override
    {
        // Both values are logged but only the mode is kept, and only if the call did not fail;
        // GetTxMode reports 0 as the second value regardless.
        const KVAPI_RESULT r = Log("SetTxMode", S(m) + " " + S(s));
        if (!KvapiFailed(r))
            m_State->m_TxMode = m;
        return r;
    }
    KVAPI_RESULT GetSdiTxMode(int* m, int* s) override
    {
        *m = m_State->m_TxMode;
        *s = 0;
        return Log("GetSdiTxMode");
    }
    KVAPI_RESULT SetSdiTxMode(int m, int s) override { return Log("SetSdiTxMode", S(m) + " " + S(s)); }
    KVAPI_RESULT TxLedControl(int v) override { return Log("TxLedControl", S(v)); }
    KVAPI_RESULT SetTxPolarity(int v) override { return Log("SetTxPolarity", S(v)); }
    // Keeps a copy of the bytes, so a test can compare them after the caller has reused its
    // buffer. A failed write is logged but not stored, and the third argument is never written.
    KVAPI_RESULT TxWrite(const uint8_t* data, int n, int*) override
    {
        const KVAPI_RESULT r = Log("TxWrite", S(n));
        if (!KvapiFailed(r))
            m_State->m_TxData.emplace_back(data, data + n);
        return r;
    }
    KVAPI_RESULT TxReset(int v) override { return Log("TxReset", S(v)); }
    KVAPI_RESULT SetTxLoopback(uint8_t v) override { return Log("SetTxLoopback", S(v)); }
    KVAPI_RESULT GetTxRateP(uint32_t* v) override
    {
        *v = m_State->m_RateP;
        return Log("GetTxRateP");
    }
    KVAPI_RESULT GetTxRateQ(uint32_t* v) override
    {
        *v = m_State->m_RateQ;
        return Log("GetTxRateQ");
    }
    KVAPI_RESULT SetTxRateP(uint32_t v) override
    {
        // Formatted as unsigned instead of through S, whose int parameter would turn 3000000000
        // into -1294967296 in the log.
        const KVAPI_RESULT r = Log("SetTxRateP", std::to_string(v));
        if (!KvapiFailed(r))
            m_State->m_RateP = v;
        return r;
    }
    KVAPI_RESULT SetTxRateQ(uint32_t v) override
    {
        const KVAPI_RESULT r = Log("SetTxRateQ", std::to_string(v));
        if (!KvapiFailed(r))
            m_State->m_RateQ = v;
        return r;
    }
    KVAPI_RESULT SetSpiOption(int v) override { return Log("SetSpiOption", S(v)); }
    KVAPI_RESULT SetSpiClkCtrl0(uint32_t v) override { return Log("SetSpiClkCtrl0", std::to_string(v)); }
    KVAPI_RESULT SetSpiClkCtrl1(uint32_t v) override { return Log("SetSpiClkCtrl1", std::to_string(v)); }
    KVAPI_RESULT SetSpiClkNco(uint32_t v) override { return Log("SetSpiClkNco", std::to_string(v)); }
    KVAPI_RESULT ApplySpiClk() override { return Log("ApplySpiClk"); }
    // Keeps the caller's own pointer instead of a copy: a test playing the driver writes into
    // m_Shared and the channel sees the bytes. The buffer must stay alive until DmaBufferRelease.
    KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer) override
    {
        const KVAPI_RESULT r = Log("DmaBufferCreate", S(mode) + " " + S(channel) + " " + S(kind) + " " + S(size));
        if (!KvapiFailed(r)) {
            m_State->m_Shared = static_cast<uint8_t*>(buffer);
            m_State->m_SharedSize = size;
        }
        return r;
    }
    KVAPI_RESULT DmaBufferStart(int, int value, int size) override
    {
        // The unnamed first argument is left out of the log; only the value and the size appear.
        return Log("DmaBufferStart", S(value) + " " + S(size));
    }
    KVAPI_RESULT DmaBufferRelease(int channel, int kind) override
    {
        // A failed release keeps m_Shared, so a test can see that the buffer still counts as
        // attached.
        const KVAPI_RESULT r = Log("DmaBufferRelease", S(channel) + " " + S(kind));
        if (!KvapiFailed(r))
            m_State->m_Shared = nullptr;
        return r;
    }
    // Neither logged nor open to a scripted failure, so repeated polling of the counter adds
    // nothing to the call list.
    KVAPI_RESULT GetDmaByteCount(uint32_t* count) override
    {
        *count = m_State->m_DmaCount;
        return KVAPI_OK;
    }

    // The demodulator port's front-end blocks and the demodulation service.
    KVAPI_RESULT ConnectDemodService(int64_t serial, int port, int type) override
    {
        return Log("ConnectDemodService", std::to_string(serial) + " " + S(port) + " " + S(type));
    }
    // From here on many operations are logged under a name other than the method's; expectations
    // and m_Fail keys must use the logged string.
    KVAPI_RESULT SetRxReg4Bit25(int v) override { return Log("SetGeneralControlBit25", S(v)); }
    KVAPI_RESULT SetRxIfAdcClock(int hz) override { return Log("SetAdcSampleRate", S(hz)); }
    KVAPI_RESULT I2cLock(int t) override { return Log("I2cLock", S(t)); }
    KVAPI_RESULT I2cUnlock() override { return Log("I2cUnlock"); }
    KVAPI_RESULT SetRpmField16(int v) override { return Log("RpmField16", S(v)); }
    KVAPI_RESULT SetRpmField20(int v) override { return Log("RpmField20", S(v)); }
    KVAPI_RESULT SetRpmField24(int v) override { return Log("RpmField24", S(v)); }
    KVAPI_RESULT SetRpmEnable(uint8_t v) override { return Log("RpmEnable", S(v)); }
    KVAPI_RESULT AdcChipWrite(uint8_t a, uint8_t v) override { return Log("AdcWriteIndirect", S(a) + " " + S(v)); }
    KVAPI_RESULT SetAdcCtrlBit0(uint8_t v) override { return Log("AdcEnable", S(v)); }
    KVAPI_RESULT SetAdcCtrlBit4(uint8_t v) override { return Log("AdcCtrlBit4", S(v)); }
    KVAPI_RESULT SetAdcCtrlBit8(int v) override { return Log("AdcCtrlBit8", S(v)); }
    KVAPI_RESULT SetAdcCtrlBit12(uint8_t v) override { return Log("AdcCtrlBit12", S(v)); }
    KVAPI_RESULT SetAdcParam12Lo(int v) override { return Log("AdcCfgByte0", S(v)); }
    KVAPI_RESULT SetAdcParam12Hi(int v) override { return Log("AdcCfgByte2", S(v)); }
    KVAPI_RESULT SetAdcParam16(int v) override { return Log("AdcReg16", S(v)); }
    KVAPI_RESULT SetAdcParam20(int v) override { return Log("AdcReg20", S(v)); }
    KVAPI_RESULT SetAdcParam24(int v) override { return Log("AdcReg24", S(v)); }
    KVAPI_RESULT SetAdcParam32(int v) override { return Log("AdcReg32", S(v)); }
    KVAPI_RESULT SetAdcParam40(int v) override { return Log("AdcReg40", S(v)); }
    KVAPI_RESULT GetAdcStatusBit0(int* v) override { return Get("AdcGetLock", v); }
    KVAPI_RESULT SetIqdCtrlBit0(uint8_t v) override { return Log("IqdEnable", S(v)); }
    KVAPI_RESULT SetIqdParam4(int v) override { return Log("IqdNco", S(v)); }
    KVAPI_RESULT SetIqdParam8(int v) override { return Log("IqdScale", S(v)); }
    KVAPI_RESULT LoadIqdCoefs(const int* c, int n) override
    {
        // The count comes first, then each coefficient: n = 2 with 5 and -3 is logged as
        // "IqdLoadFilter 2 5 -3".
        std::string args = S(n);
        for (int i = 0; i < n; i++)
            args += " " + S(c[i]);
        return Log("IqdLoadFilter", args);
    }
    // The cast logs the 32-bit pattern as unsigned, so a ratio with the top bit set stays
    // positive: -1 is shown as 4294967295.
    KVAPI_RESULT SetSrcParam16(int v) override { return Log("SrcRatio", std::to_string(uint32_t(v))); }
    KVAPI_RESULT SetSrcEnable(uint8_t v) override { return Log("SrcEnable", S(v)); }
    KVAPI_RESULT SetDemodControl(int t, int a, int b, int c) override
    {
        return Log("SetDemodControl", S(t) + " " + S(a) + " " + S(b) + " " + S(c));
    }
    KVAPI_RESULT SetDemodPars(const Kvapi::KvDemodPars& p) override { return Log("SetDemodPars", S(p.GetModType())); }
    KVAPI_RESULT GetDemodPars(Kvapi::KvDemodPars* p) override
    {
        // Only the modulation type is filled in; the rest of the parameters stay as the caller
        // passed them.
        p->SetModType(m_State->m_Value);
        return Log("GetDemodPars");
    }
    KVAPI_RESULT TuneWithPars(int64_t hz, const Kvapi::KvDemodPars& p) override
    {
        return Log("TuneDemodPars", std::to_string(hz) + " " + S(p.GetModType()));
    }
    KVAPI_RESULT Tune(int64_t hz, int t, int a, int b, int c) override
    {
        return Log("TuneLegacy", std::to_string(hz) + " " + S(t) + " " + S(a) + " " + S(b) + " " + S(c));
    }
    // Logs all words as received, separated by single spaces, and then answers through the same
    // structure.
    KVAPI_RESULT SetDemodSvcConfig(Kvapi::KvDemodSvcConfig* cfg) override
    {
        std::string args;
        for (int32_t w : cfg->m_Words)
            args += (args.empty() ? "" : " ") + S(w);
        // Must follow the loop above, or the log would show the answer in place of the caller's
        // third word. It is written even when the call is scripted to fail.
        cfg->m_Words[2] = m_State->m_MixerHz;
        return Log("ConfigureTuner", args);
    }
    // Always reports an empty list, so the statistics array is never touched.
    KVAPI_RESULT GetSupportedStatistics(int* n, Kvapi::KvStatistic*) override
    {
        *n = 0;
        return Log("GetSupportedStatistics");
    }
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tuner) override
    {
        return Log("SetTunerFrequency", std::to_string(hz) + " " + S(tuner));
    }
    KVAPI_RESULT SetServiceFlag(bool on) override { return Log("SetServiceFlag", S(on)); }
    KVAPI_RESULT DemodSvcQuery20(int on) override { return Log("SetOnOffOption", S(on)); }
    KVAPI_RESULT DemodSvcCommand34(int value) override { return Log("SetChannelOption", S(value)); }
    KVAPI_RESULT SetDvbC2PlpSelection(const Kvapi::KvDvbC2StreamSel& c2) override
    {
        return Log("SetDvbC2PlpSelection", S(c2.m_DSliceId) + " " + S(c2.m_PlpId) + " " + S(c2.m_CommonPlpId));
    }
    KVAPI_RESULT SetDvbT2PlpSelection(const Kvapi::KvDvbT2StreamSel& t2) override
    {
        return Log("SetDvbT2PlpSelection", S(t2.m_PlpId) + " " + S(t2.m_CommonPlpId));
    }
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override
    {
        *hz = m_State->m_TunerHz;
        return Log("GetTunerFrequency");
    }
    // Fills in place: each entry's id picks the value from m_Stats, and values are written even if
    // the call then answers a scripted failure. The array must hold n entries.
    KVAPI_RESULT GetStatistics(int n, Kvapi::KvStatistic* s) override
    {
        for (int i = 0; i < n; i++) {
            const auto it = m_State->m_Stats.find(s[i].m_StatisticId);
            if (it != m_State->m_Stats.end())
                s[i].SetValue(it->second);
        }
        return Log("GetStatistics", S(n));
    }

    // Gives the new HAL the port's shared state, creating it on first use. Opening a port again
    // finds the same state, so scripted answers and stored data carry over. The opening goes to
    // the board's channel list, not to its call list.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<Kvapi::IKvHal>* hal, int port, uint8_t) override
    {
        Board().m_Channels.push_back("open " + std::to_string(port));
        // A reference into the map, so the state made below is stored there and State() in the
        // fixture finds the same object.
        auto& state = (*m_Ports)[port];
        if (state == nullptr)
            state = std::make_shared<ChannelPortState>();
        auto* h = new ChannelHal(SharedBoard(), state, port);
        // Replaces the new HAL's own empty map, so that channels opened through it would also
        // share this card's port states.
        h->m_Ports = m_Ports;
        state->m_Hal = h;
        hal->reset(h);
        // The HAL is handed over even when a failure is scripted here, so the caller owns it in
        // both cases.
        return m_CreateResult;
    }

    // Null on the device HAL; shared with m_Ports on a channel HAL, so it outlives the channel and
    // can still be inspected after closing.
    std::shared_ptr<ChannelPortState> m_State;
    int m_PortIndex;
    // Taken when the object is constructed; Foreign compares later callers with it.
    std::thread::id m_Maker = std::this_thread::get_id();
    // The service's event thread of a blind scan and the callback it delivers to.
    std::recursive_mutex m_ScanLock;
    // Callback and user pointer change together under m_ScanLock. While the callback is null,
    // events are dropped.
    Kvapi::DemodScanCallback m_ScanCb = nullptr;
    void* m_ScanUser = nullptr;
    std::thread m_ScanThread;
    // Must not run on the event thread, since a thread cannot join itself. A scan callback
    // therefore may not start, cancel or clear a scan from within.
    void JoinScan()
    {
        if (m_ScanThread.joinable())
            m_ScanThread.join();
    }
    // Waits for the previous playback first, because assigning to a joinable std::thread ends the
    // program. It also keeps the order: an end event from a cancel arrives after all events of the
    // scan before it.
    void PlayScan(std::vector<Kvapi::KvBlindScanProgress> events)
    {
        JoinScan();
        // The thread owns its list of events, so a test may change m_ScanEvents while they play.
        m_ScanThread = std::thread([this, events = std::move(events)] {
            for (const Kvapi::KvBlindScanProgress& e : events) {
                // Locked once per event and held during the callback. Clearing can thus slip in
                // between two events, but waits for a callback that is already running.
                std::lock_guard<std::recursive_mutex> lock(m_ScanLock);
                if (m_ScanCb != nullptr)
                    m_ScanCb(&e, m_ScanUser);
            }
        });
    }

    KVAPI_RESULT StartBlindScan(Kvapi::DemodScanCallback cb, void* user, const Kvapi::KvDemodPars&,
                                int64_t step, int64_t start, int64_t end) override
    {
        // Logged as start, end, step, although step comes first in the parameters: step 5, start
        // 100, end 200 gives "StartBlindScan 100 200 5". BlindScan puts its capacity in front of
        // the same order.
        const KVAPI_RESULT r = Log("StartBlindScan", std::to_string(start) + " " +
                                                         std::to_string(end) + " " +
                                                         std::to_string(step));
        if (KvapiFailed(r))
            return r;
        {
            // Stored before the playback starts, so that its first event already finds the
            // callback. A failed start returns earlier and keeps the previous one.
            std::lock_guard<std::recursive_mutex> lock(m_ScanLock);
            m_ScanCb = cb;
            m_ScanUser = user;
        }
        PlayScan(m_State->m_ScanEvents);
        return r;
    }
    // Logged and scripted as "CancelBlindScan". With m_ScanEndOnCancel off no end event follows,
    // which lets a test see how the caller copes with a service that stays silent.
    KVAPI_RESULT DemodSvcCommand51() override
    {
        const KVAPI_RESULT r = Log("CancelBlindScan");
        if (r == KVAPI_OK && m_State->m_ScanEndOnCancel) {
            Kvapi::KvBlindScanProgress end;
            end.m_Event = 1;
            PlayScan({end});
        }
        return r;
    }
    // After this returns no scan callback is running or will run. That holds even if a failure is
    // scripted, since the result is looked up last.
    KVAPI_RESULT ClearBlindScanCallback() override
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_ScanLock);
            m_ScanCb = nullptr;
            m_ScanUser = nullptr;
        }
        // Joined only after the lock is released: the event thread takes the lock for each
        // remaining event, and holding it here would deadlock.
        JoinScan();
        return Log("ClearBlindScanCallback");
    }
    KVAPI_RESULT BlindScan(int capacity, int*, Kvapi::KvTransmitter*, int64_t step, int64_t start,
                           int64_t end) override
    {
        // Logs the request only; the transmitter count and list are left unwritten.
        return Log("BlindScan", std::to_string(capacity) + " " + std::to_string(start) + " " +
                                    std::to_string(end) + " " + std::to_string(step));
    }

    // Maps a port counted from 0 to its state. The device HAL's map is the one that all its
    // channels and the fixture share.
    std::shared_ptr<std::map<int, std::shared_ptr<ChannelPortState>>> m_Ports =
        std::make_shared<std::map<int, std::shared_ptr<ChannelPortState>>>();
    // Applies to channels opened through this HAL object; the HALs it creates start with their own
    // KVAPI_OK.
    KVAPI_RESULT m_CreateResult = KVAPI_OK;
};

/// Records subscriptions; Fire calls every live subscriber.
class RecordingEventSource : public Kvapi::IChannelEventSource
{
public:
    // The address of an entry is the handle given to the subscriber.
    struct Sub
    {
        int m_Type;
        uint32_t m_Mask;
        Kvapi::ChannelEventFn m_Fn;
        void* m_Context;
        bool m_Live = true;
    };
    KVAPI_RESULT Subscribe(int type, Kvapi::Device*, uint32_t mask, Kvapi::ChannelEventFn fn,
                           void* context, void** handle) override
    {
        // A refused subscription is not recorded and leaves the handle unwritten. With m_FailType
        // at its default, type 0 is the one refused.
        if (type == m_FailType)
            return KVAPI_E_OUT_OF_MEM;
        // Held by unique_ptr so that the address stays valid when the vector grows.
        m_Subs.push_back(std::make_unique<Sub>(Sub{type, mask, fn, context}));
        *handle = m_Subs.back().get();
        return KVAPI_OK;
    }
    KVAPI_RESULT Unsubscribe(void* handle) override
    {
        // Marks the entry instead of erasing it, so tests can still inspect ended subscriptions
        // and a handle remains valid as long as the source does.
        static_cast<Sub*>(handle)->m_Live = false;
        return KVAPI_OK;
    }
    // Runs the callbacks on the calling thread and ignores type and mask, so subscribers also get
    // events they did not ask for. A callback may unsubscribe, but must not subscribe, as growing
    // m_Subs would break the loop.
    void Fire(uint32_t event, int64_t serial)
    {
        for (auto& s : m_Subs)
            if (s->m_Live)
                s->m_Fn(s->m_Context, event, serial);
    }
    int Live() const
    {
        int n = 0;
        for (auto& s : m_Subs)
            n += s->m_Live;
        return n;
    }
    std::vector<std::unique_ptr<Sub>> m_Subs;
    int m_FailType = 0;
};

// Builds a card around one board. A test describes its ports with Port, scripts answers through
// State, calls Init and then checks what TakeCalls returns.
class ChannelTest : public ::testing::Test
{
protected:
    ChannelTest() { Kvapi::SetChannelEventSource(&m_Events); }
    ~ChannelTest() override
    {
        // The source is a member of this fixture, so it has to be uninstalled before it is
        // destroyed.
        Kvapi::SetChannelEventSource(nullptr);
        // A test that releases the device itself must set m_Device to null to avoid a second
        // release here.
        if (m_Device != nullptr)
            m_Device->Release();
    }

    /// Port 0 with the given capabilities, IO direction and IO standard.
    void Port(int port, std::initializer_list<int> caps, int dir, int std, int sub = -1)
    {
        m_Board->SetProp("REF_CLK_FREQ", -1, 27000000);
        // The count only ever grows, so ports may be described in any order: Port(2) followed by
        // Port(0) leaves it at 3.
        m_Board->SetProp("PORT_COUNT", -1, std::max<int64_t>(port + 1, m_Board->m_Props[{"PORT_COUNT", -1}]));
        // Each capability is a row number in the name map, turned into a "CAP_" property of this
        // port with value 1.
        for (int c : caps)
            m_Board->SetProp(std::string("CAP_") + Kvapi::GetCapabilityNameMap().Row(c).m_Name,
                             port, 1);
        SetIo(port, Kvapi::IOCONFIG_IODIR, dir);
        SetIo(port, Kvapi::IOCONFIG_IOSTD, std, sub);
    }
    void SetIo(int port, int group, int value, int sub = -1)
    {
        // Stored under the port counted from 1, both in the key and in the record: port 0 is found
        // under 1.
        m_Board->m_IoConfig[{port + 1, group}] = Kvapi::IoConfigRecord{port + 1, group, value,
                                                                       sub, -1, -1};
    }
    // Call it after Port, so that the device initialises with the described ports. The log is
    // cleared afterwards, leaving only the calls of the test itself.
    void Init()
    {
        ASSERT_EQ(m_Device->InitPorts(), KVAPI_OK);
        m_Board->m_Calls.clear();
    }
    // Creates the state if the port was never opened, so answers can be scripted before the
    // channel exists; CreateChannelHal then picks up the same object.
    ChannelPortState& State(int port)
    {
        auto& s = (*m_Hal->m_Ports)[port];
        if (s == nullptr)
            s = std::make_shared<ChannelPortState>();
        return *s;
    }
    // Swapping empties the board's list, so each call returns only what was logged since the one
    // before.
    std::vector<std::string> TakeCalls()
    {
        std::vector<std::string> c;
        c.swap(m_Board->m_Calls);
        return c;
    }
    // Adds a reference and drops it again, reading the count from what Release returns: with two
    // holders it goes to 3 and back to 2.
    int RefCount()
    {
        m_Device->AddRef();
        return m_Device->Release();
    }

    RecordingEventSource m_Events;
    // The order of these members matters: the HAL is built from the board and the device from the
    // HAL.
    std::shared_ptr<TestBoard> m_Board = std::make_shared<TestBoard>();
    // No state and port -1 mark this as the device HAL. Its port map is what State() reads, so the
    // pointer must stay valid as long as a test scripts ports.
    ChannelHal* m_Hal = new ChannelHal(m_Board, nullptr, -1);
    TestDevice* m_Device = new TestDevice(m_Hal);
};
