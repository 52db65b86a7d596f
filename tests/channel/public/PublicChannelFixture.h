// The public channels over a classic test card, with the implementation they choose
// replaced by recording doubles: every forwarded call is logged as "Name args" together with
// whether the public channel's lock was held, and answers a scripted result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ChannelFixture.h"
#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/InpChannel.h"
#include "Channel/Base/OutpChannel.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KvStatistic.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"

/// A public device that holds the test's device (one reference of its own).
class HoldingKvDevice : public Kvapi::KvDevice
{
public:
    // The order matters: the reference is taken before the pointer is stored, and the descriptors
    // are refreshed last, once m_Device is in place.
    void Hold(Kvapi::Device* device)
    {
        device->AddRef();
        m_Device = Kvapi::KvRef<Kvapi::Device>(device);
        RefreshDescriptors();
    }
};

/// What a recording implementation shares with its test.
struct Recording
{
    // Calls in the order they arrived. Log appends before it blocks, so after WaitBlocked a test
    // can find the blocked call here as the latest entry.
    std::vector<std::string> m_Calls;
    std::vector<int> m_Kinds;  ///< classes the factory was asked for
    // Answer of Attach. A failing value makes both doubles return before they copy port data or
    // log anything.
    KVAPI_RESULT m_Attach = KVAPI_OK;
    KVAPI_RESULT m_Result = KVAPI_OK;  ///< what forwarded calls answer
    // Answer of CheckNotRemoved, which leaves no trace in the log.
    KVAPI_RESULT m_Removed = KVAPI_OK;
    bool m_Exclusive = true;
    int m_Value = 7;
    // Load the input double reports. The output double answers m_Value for its own GetFifoLoad
    // instead.
    int m_FifoLoad = 0;
    // 1 << 20 is 1048576. The input double answers it without logging, the output double logs the
    // question.
    int m_MaxFifo = 1 << 20;
    // Answer of GetRxMode. Bit 0x2000 also makes the input double's GetSdiFrameSize report a size
    // of 0.
    int m_RxMode = 0;
    int m_TxControl = 3;
    int m_TypeNumber = 2172;
    KVAPI_RESULT m_StatResult = KVAPI_OK;  ///< a single statistic's own result
    KVAPI_RESULT m_CancelBlind = KVAPI_OK;  ///< the blind-scan cancel's answer, when set
    const void* m_Record = nullptr;  ///< the caller's record; logged as 1 when handed on
    // Atomic, so a test can poll it while another thread is still inside the call. It counts
    // GetFifoLoad calls on the input double only.
    std::atomic<int> m_LoadReads{0};
    /// Whether the public channel's lock is held; set by the test.
    std::function<bool()> m_LockHeld;
    // A call named here blocks until Release.
    std::string m_BlockOn;
    // Guards m_Blocked and m_Released, the two flags behind m_Cv; the call log is not covered by
    // it.
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    // Neither flag is ever cleared, so a Recording serves one block and release. After Release, a
    // later call that matches m_BlockOn passes straight through.
    bool m_Blocked = false, m_Released = false;

    // Common end of nearly every forwarded call: logs it, blocks if it is the named one, then
    // answers m_Result. The comparison uses the text as passed in, arguments included, before the
    // suffix of the next step is added. To block an input reset with value 2, m_BlockOn must be
    // "Reset 2", not "Reset" or "Reset 2 [L]".
    KVAPI_RESULT Log(const std::string& call)
    {
        // Sampled on the calling thread before any blocking. Without a m_LockHeld function the
        // call counts as made without the lock.
        const bool held = m_LockHeld && m_LockHeld();
        m_Calls.push_back(held ? call + " [L]" : call);
        if (call == m_BlockOn) {
            // The wait gives the mutex up, which is what lets WaitBlocked and Release get in while
            // this call is held.
            std::unique_lock<std::mutex> hold(m_Mutex);
            m_Blocked = true;
            m_Cv.notify_all();
            // The predicate covers spurious wake-ups and a Release that came before the call.
            m_Cv.wait(hold, [this] { return m_Released; });
        }
        // Read after the wait, so a result the test sets between WaitBlocked and Release is the
        // one answered.
        return m_Result;
    }
    // Returns once the call named in m_BlockOn has reached Log, at once if it already has. There
    // is no time limit, so the name must match the logged text exactly.
    void WaitBlocked()
    {
        std::unique_lock<std::mutex> hold(m_Mutex);
        m_Cv.wait(hold, [this] { return m_Blocked; });
    }
    // Lets the blocked call go on. Both kinds of waiter share m_Cv, so notify_all is used: waking
    // a single one could pick a thread whose predicate is still false.
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Released = true;
        m_Cv.notify_all();
    }
    // Hands over the log and leaves it empty, so each check sees only the calls made since the
    // previous one.
    std::vector<std::string> Take()
    {
        std::vector<std::string> c;
        c.swap(m_Calls);
        return c;
    }
};

// Puts a space before every value, so the result can be appended to a name: {1, -2} gives " 1 -2"
// and an empty list gives "", leaving the name bare. Booleans arrive as 0 or 1. Braces refuse
// narrowing, so a double has to be cast by the caller.
inline std::string Args(std::initializer_list<long long> values)
{
    std::string s;
    for (long long v : values)
        s += " " + std::to_string(v);
    return s;
}

/// Register access and the loop-back switch of a recording implementation (Self, with its
/// L and Out), as the internal extensions reach them.
template <class Base, class Self>
class RecordingRegisters : public Base
{
public:
    using Base::Base;
    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override
    {
        // The value answered is the recording's m_Value, put into *v by ReadLogged; only the
        // arguments that select the register go into the log.
        return ReadLogged(v, "ReadRegister", {o});
    }
    KVAPI_RESULT ReadRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadLogged(v, "ReadRegisterField", {o, m, s});
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override { return Me().L("WriteRegister", {o, v}); }
    KVAPI_RESULT WriteRegisterField(int o, uint32_t m, int s, uint32_t v) override
    {
        return Me().L("WriteRegisterField", {o, m, s, v});
    }
    KVAPI_RESULT SetLoopBackMode(int on) override { return Me().L("SetLoopBackMode", {on}); }

private:
    // The cast holds because Self derives from this very instantiation. L and Out have to be
    // public in Self, since this base is not its friend.
    Self& Me() { return static_cast<Self&>(*this); }
    // Goes through a local int because Out fills an int while registers are unsigned 32-bit. The
    // value is stored even when the result is a failure. A negative m_Value wraps: -1 is read as
    // 4294967295.
    KVAPI_RESULT ReadLogged(uint32_t* v, const std::string& name, std::initializer_list<long long> a)
    {
        int value = 0;
        const KVAPI_RESULT r = Me().Out(name, &value, a);
        *v = uint32_t(value);
        return r;
    }
};

// Input-side double. It keeps a reference to the test's Recording and writes to it even while
// being destroyed, so the Recording must outlive every channel that owns one of these.
class RecordingInp : public RecordingRegisters<Kvapi::InpChannel, RecordingInp>
{
public:
    RecordingInp(int port, Recording& rec) : RecordingRegisters(port), m_Rec(rec) {}
    // Pushed directly rather than through Log, so the entry never carries the lock mark and cannot
    // block. Its place in the log shows when the public channel let go of the implementation.
    ~RecordingInp() override { m_Rec.m_Calls.push_back("deleted"); }

    // Turns a name and its arguments into one log entry, such as "I2cRead 80 4", and answers
    // whatever Log answers.
    KVAPI_RESULT L(const std::string& name, std::initializer_list<long long> a = {})
    {
        return m_Rec.Log(name + Args(a));
    }
    // Tells by address whether the caller's own record was handed on: 1 for m_Record itself, 0 for
    // a copy with equal contents. Null gives 0, and so does everything while the test has not set
    // m_Record.
    long long Mine(const void* p) const { return p != nullptr && p == m_Rec.m_Record; }
    // Stores the value before logging, so the caller's variable is filled even when m_Result is a
    // failure.
    KVAPI_RESULT Out(const std::string& name, int* v, std::initializer_list<long long> a = {})
    {
        *v = m_Rec.m_Value;
        return L(name, a);
    }

    // Stands in for the base Attach without calling it, so the link fields the public channel may
    // consult are filled here from the device. An exclusive attach logs "Attach 1", a shared one
    // "Attach 0", without a lock mark because Log is bypassed.
    KVAPI_RESULT Attach(Kvapi::Device* device, bool exclusive) override
    {
        // Checked first, so a scripted failure leaves m_Link untouched and no "Attach" entry. A
        // result that is not a failure goes through and is still returned as it stands.
        if (KvapiFailed(m_Rec.m_Attach))
            return m_Rec.m_Attach;
        m_Link.m_Caps = device->GetPortCaps(Port());
        m_Link.m_PortCount = device->PortCount();
        m_Rec.m_Calls.push_back("Attach" + Args({exclusive}));
        return m_Rec.m_Attach;
    }
    bool IsExclusive() override { return m_Rec.m_Exclusive; }
    int GetTypeNumber() override { return m_Rec.m_TypeNumber; }
    KVAPI_RESULT CheckNotRemoved() override { return m_Rec.m_Removed; }
    KVAPI_RESULT RefreshIoConfig() override { return L("RefreshIoConfig"); }
    // The buffer is neither read nor logged; only the size is, here as in Read.
    KVAPI_RESULT CheckReadSize(const void*, int n) override { return L("CheckReadSize", {n}); }
    KVAPI_RESULT ClearFifo() override { return L("ClearFifo"); }
    KVAPI_RESULT ClearFlags(int f) override { return L("ClearFlags", {f}); }
    // The two answers differ by default, 7 from m_Value and 1 here, so a caller that swaps them is
    // noticed. Other getters with two outputs work the same way.
    KVAPI_RESULT DetectIoStd(int* s, int* v) override
    {
        *v = 1;
        return Out("DetectIoStd", s);
    }
    KVAPI_RESULT GetFifoLoad(int* v) override
    {
        // Counted before logging, so a call that is blocked in Log is already included.
        m_Rec.m_LoadReads++;
        const KVAPI_RESULT r = L("GetFifoLoad");
        *v = m_Rec.m_FifoLoad;
        // The load was stored after Log returned, so a test can block this call, change m_FifoLoad
        // and have the new figure reported on release.
        return r;
    }
    KVAPI_RESULT GetFlags(int* f, int* l) override
    {
        *l = 3;
        return Out("GetFlags", f);
    }
    KVAPI_RESULT GetMaxFifoSize(int* v) override
    {
        *v = m_Rec.m_MaxFifo;
        return m_Rec.m_Result;  // asked by the read wait; not logged
    }
    KVAPI_RESULT GetReceiveByteCount(int64_t* v) override
    {
        *v = 99;
        return L("GetReceiveByteCount");
    }
    KVAPI_RESULT GetRxControl(int* v) override { return Out("GetRxControl", v); }
    KVAPI_RESULT GetRxMode(int* v) override
    {
        *v = m_Rec.m_RxMode;
        return L("GetRxMode");
    }
    // The first output gets m_Value and the other five get 1, so only a mix-up that involves the
    // first one shows.
    KVAPI_RESULT GetStatus(int* a, int* b, int* c, int* d, int* e, int* f) override
    {
        *b = *c = *d = *e = *f = 1;
        return Out("GetStatus", a);
    }
    KVAPI_RESULT GetTsRateBps(int* v) override { return Out("GetTsRateBps", v); }
    // Fills and logs the first record only, whatever n says, so at least one must be passed. The
    // port and group are the caller's input; the four answered fields get different values by
    // default (7, 5, 6, 8) to expose crossed ones.
    KVAPI_RESULT GetIoConfig(Kvapi::IoConfigRecord* r, int n) override
    {
        r->m_Value = m_Rec.m_Value;
        r->m_SubValue = 5;
        r->m_ParXtra0 = 6;
        r->m_ParXtra1 = 8;
        return L("GetIoConfig", {n, r->m_Port, r->m_Group});
    }
    using InpChannel::SetIoConfig;
    // Logs the count and then the first record's fields, so r must point to at least one. The
    // using-declaration above keeps the base's other overloads visible, which this override would
    // hide.
    KVAPI_RESULT SetIoConfig(const Kvapi::IoConfigRecord* r, int n) override
    {
        return L("SetIoConfig", {n, r->m_Port, r->m_Group, r->m_Value, r->m_SubValue, r->m_ParXtra0,
                                 r->m_ParXtra1});
    }
    KVAPI_RESULT LedControl(int v) override { return L("LedControl", {v}); }
    KVAPI_RESULT PolarityControl(int v) override { return L("PolarityControl", {v}); }
    KVAPI_RESULT QueryRxValue(int w, int* v) override { return Out("QueryRxValue", v, {w}); }
    KVAPI_RESULT QueryPortState(int* s, int* v) override
    {
        *s = 2;
        return Out("QueryPortState", v);
    }
    KVAPI_RESULT Read(uint8_t*, int n) override { return L("Read", {n}); }
    KVAPI_RESULT Reset(int v) override { return L("Reset", {v}); }
    KVAPI_RESULT SetAdcSampleRate(int v) override { return L("SetAdcSampleRate", {v}); }
    KVAPI_RESULT SetAntPower(int v) override { return L("SetAntPower", {v}); }
    KVAPI_RESULT SetFifoSize(int v) override { return L("SetFifoSize", {v}); }
    KVAPI_RESULT SetRxControl(int v) override { return L("SetRxControl", {v}); }
    KVAPI_RESULT SetRxMode(int v) override { return L("SetRxMode", {v}); }
    KVAPI_RESULT SetRxOption(int v) override { return L("SetRxOption", {v}); }
    // The call is logged in either case. A scripted m_CancelBlind replaces the general result only
    // when it differs from KVAPI_OK, so this cancel can fail while the calls around it succeed.
    KVAPI_RESULT CancelBlindScan() override
    {
        const KVAPI_RESULT r = L("CancelBlindScan");
        return m_Rec.m_CancelBlind != KVAPI_OK ? m_Rec.m_CancelBlind : r;
    }
    KVAPI_RESULT CancelSpectrumScan() override { return L("CancelSpectrumScan"); }
    KVAPI_RESULT QueryDemodState() override { return L("QueryDemodState"); }
    KVAPI_RESULT GetTunerFrequency(int64_t* hz, int tuner) override
    {
        *hz = 474000000;
        return L("GetTunerFrequency", {tuner});
    }
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tuner) override
    {
        return L("SetTunerFrequency", {hz, tuner});
    }
    KVAPI_RESULT SetTunerMode(int v) override { return L("SetTunerMode", {v}); }
    KVAPI_RESULT SetErrorStatMode(int m, int a) override { return L("SetErrorStatMode", {m, a}); }
    KVAPI_RESULT SetSpectralInversion(bool on) override { return L("SetSpectralInversion", {on}); }
    KVAPI_RESULT SetStreamOption(bool on) override { return L("SetStreamOption", {on}); }
    KVAPI_RESULT I2cLock(int t) override { return L("I2cLock", {t}); }
    KVAPI_RESULT I2cUnlock() override { return L("I2cUnlock"); }
    KVAPI_RESULT I2cRead(int a, uint8_t*, int n) override { return L("I2cRead", {a, n}); }
    KVAPI_RESULT I2cWrite(int a, const uint8_t*, int n) override { return L("I2cWrite", {a, n}); }
    KVAPI_RESULT I2cWriteRead(int wa, const uint8_t*, int wn, int ra, uint8_t*, int rn) override
    {
        return L("I2cWriteRead", {wa, wn, ra, rn});
    }
    // *found is logged as it came in and left unchanged, which shows what the public channel
    // preset there. The record array is judged by address and never written.
    KVAPI_RESULT BlindScan(int n, int* found, Kvapi::KvTransmitter* t, int64_t a, int64_t b,
                           int64_t step) override
    {
        return L("BlindScan", {n, *found, Mine(t), a, b, step});
    }
    // The step comes before the two bounds here and after them in BlindScan. Each log entry
    // follows its own parameter order, so expected strings cannot be copied from one to the other.
    KVAPI_RESULT FrequencyScan(int n, int* found, Kvapi::KvTransmitter* t, int64_t step,
                               int64_t a, int64_t b) override
    {
        return L("FrequencyScan", {n, *found, Mine(t), step, a, b});
    }
    // Only the first counter is set; the rest keep what the caller had in them.
    KVAPI_RESULT GetIpStat(Kvapi::IpRxStatistics* s) override
    {
        s->m_Counters[0] = 42;
        return L("GetIpStat");
    }
    // The callback is neither kept nor run; the log only tells that one was given. Opaque pointer
    // and parameters are both compared with the single m_Record, so a test can mark them together
    // only by passing the same address twice.
    KVAPI_RESULT StartBlindScan(void (*done)(void*), void* opaque, const Kvapi::KvDemodPars* pars,
                                int64_t a, int64_t b, int64_t c) override
    {
        return L("StartBlindScan", {done != nullptr, Mine(opaque), Mine(pars), a, b, c});
    }
    KVAPI_RESULT GetConstellationPoints(int s, Kvapi::KvConstelPoint* p, int n) override
    {
        return L("GetConstellationPoints", {s, Mine(p), n});
    }
    // Four different values, so outputs passed on in the wrong order are caught.
    KVAPI_RESULT GetDemodControl(int* m, int* x0, int* x1, int* x2) override
    {
        *m = 3, *x0 = 4, *x1 = 5, *x2 = 6900000;
        return L("GetDemodControl");
    }
    KVAPI_RESULT SetDemodControl(int m, int x0, int x1, int x2) override
    {
        return L("SetDemodControl", {m, x0, x1, x2});
    }
    // Shares its name with the overload that takes a record; the number of logged arguments tells
    // them apart, five here and two there.
    KVAPI_RESULT Tune(int64_t hz, int m, int x0, int x1, int x2) override
    {
        return L("Tune", {hz, m, x0, x1, x2});
    }
    KVAPI_RESULT GetDemodPars(Kvapi::KvDemodPars* p) override { return L("GetDemodPars", {Mine(p)}); }
    KVAPI_RESULT SetDemodPars(const Kvapi::KvDemodPars* p) override { return L("SetDemodPars", {Mine(p)}); }
    KVAPI_RESULT Tune(int64_t hz, const Kvapi::KvDemodPars* p) override { return L("Tune", {hz, Mine(p)}); }
    KVAPI_RESULT GetPars(int n, Kvapi::KvPar* p) override { return L("GetPars", {n, Mine(p)}); }
    KVAPI_RESULT SetPars(int n, const Kvapi::KvPar* p) override { return L("SetPars", {n, Mine(p)}); }
    KVAPI_RESULT GetSupportedPars(int* n, Kvapi::KvPar* p) override
    {
        return L("GetSupportedPars", {*n, Mine(p)});
    }
    // Has two roles. A single record that is not the test's own is answered like a real statistic,
    // which serves public getters that build their own record. Otherwise the call is only logged,
    // with 1 if the caller's array came through, and the records stay as they were.
    KVAPI_RESULT GetStatistics(int n, Kvapi::KvStatistic* p) override
    {
        using Kvapi::KvStatistic;
        // The test's own record is excluded so that handing it on logs "GetStatistics 1 1" and
        // leaves its contents alone.
        if (n == 1 && !Mine(p)) {
            // Answers as a receiver would: integers as such (m_Value), doubles 2.5, flags set.
            p->m_Result = m_Rec.m_StatResult;
            // Only the integer case writes m_ValueType. The entry logged below therefore shows,
            // for the other types, the type the public channel had set before calling.
            switch (KvStatistic::ValueTypeOf(p->m_StatisticId)) {
            case KvStatistic::kInt:
                p->m_ValueType = KvStatistic::kInt;
                p->m_Value.m_Int = m_Rec.m_Value;
                break;
            case KvStatistic::kDouble: p->m_Value.m_Double = 2.5; break;
            case KvStatistic::kBool: p->m_Value.m_Bool = true; break;
            }
            return L("GetStatistics", {n, p->m_StatisticId, p->m_ValueType});
        }
        return L("GetStatistics", {n, Mine(p)});
    }
    KVAPI_RESULT GetSupportedStatistics(int* n, Kvapi::KvStatistic* p) override
    {
        return L("GetSupportedStatistics", {*n, Mine(p)});
    }
    // The context travels as a 64-bit integer and is turned back into a pointer, so that it can be
    // compared by address like any other record.
    KVAPI_RESULT RegisterEventCallback(void* f, int64_t context) override
    {
        return L("RegisterEventCallback", {Mine(f), Mine(reinterpret_cast<void*>(static_cast<intptr_t>(context)))});
    }
    // Loop-back data, reached through the internal extensions.
    KVAPI_RESULT WriteLoopBackData(const uint8_t* d, int n) override
    {
        return L("WriteLoopBackData", {Mine(d), n});
    }
    KVAPI_RESULT LnbEnable(bool on) override { return L("LnbEnable", {on}); }
    KVAPI_RESULT LnbEnableTone(bool on) override { return L("LnbEnableTone", {on}); }
    KVAPI_RESULT LnbGetStatus(Kvapi::LnbStatus* p) override { return L("LnbGetStatus", {Mine(p)}); }
    KVAPI_RESULT LnbSendBurst(int v) override { return L("LnbSendBurst", {v}); }
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* m, int n) override
    {
        return L("LnbSendDiseqcMsg", {Mine(m), n});
    }
    // Both the message and the reply buffer are left alone. The reply length is logged as it came
    // in, so rn must not be null.
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* m, int n, uint8_t* r, int* rn) override
    {
        return L("LnbSendDiseqcMsg", {Mine(m), n, r != nullptr, *rn});
    }
    KVAPI_RESULT LnbSetVoltage(int v) override { return L("LnbSetVoltage", {v}); }
    /// Answers port 1234 with one source filter, so that the fixed form can be checked.
    KVAPI_RESULT GetIpPars(Kvapi::IpPars* p) override
    {
        // The filter is appended, not assigned, so it is the only one just when the caller's list
        // came in empty.
        p->m_Port = 1234;
        p->m_SrcFlt.push_back({{10, 0, 0, 1}, 99});
        return L("GetIpPars");
    }
    KVAPI_RESULT SetIpPars(const Kvapi::IpPars* p) override
    {
        // Only the first filter is looked at, and -1 stands for an empty list: port 1234 with the
        // filter above logs "SetIpPars 1234 99", without filters "SetIpPars 1234 -1".
        const long long filter = p->m_SrcFlt.empty() ? -1 : p->m_SrcFlt[0].m_Port;
        return L("SetIpPars", {p->m_Port, filter});
    }
    // Stream selections: a read fills every word with 42; a write logs the kind and words.
    template <class T>
    KVAPI_RESULT GetSel(const char* name, int type, T* s)
    {
        // An empty type still has a size of 1, which would give an array of zero words, so it is
        // skipped and only logged. For the others the size must be a multiple of 4, or the copy
        // would run past the array.
        if constexpr (!std::is_empty_v<T>) {
            int32_t words[sizeof(T) / 4];
            for (int32_t& w : words)
                w = 42;
            std::memcpy(s, words, sizeof(T));
        }
        return L(name, {type});
    }
    // Logs the kind followed by the selection's raw words in memory order: kind 25 with two words
    // 3 and 4 gives "SetStreamSelection 25 3 4". Adding or reordering fields in a selection type
    // changes the expected text.
    template <class T>
    KVAPI_RESULT SetSel(const char* name, int type, const T& s)
    {
        std::string call = name + Args({type});
        if constexpr (!std::is_empty_v<T>) {
            int32_t words[sizeof(T) / 4];
            // Copied rather than read through a cast pointer, which would break the aliasing
            // rules.
            std::memcpy(words, &s, sizeof(T));
            for (int32_t w : words)
                call += Args({w});
        }
        return m_Rec.Log(call);
    }
    // The overloads share one name, so the number given here is what tells them apart in the log.
    // It must be the same in the get and set of one type and differ between types.
    KVAPI_RESULT GetStreamSelection(Kvapi::KvAtsc3StreamSel* s) override { return GetSel("GetStreamSelection", 1, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvAtsc3StreamSel& s) override { return SetSel("SetStreamSelection", 1, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvDabStreamSel* s) override { return GetSel("GetStreamSelection", 4, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvDabStreamSel& s) override { return SetSel("SetStreamSelection", 4, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvDabEnsembleStreamSel* s) override { return GetSel("GetStreamSelection", 5, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvDabEnsembleStreamSel& s) override { return SetSel("SetStreamSelection", 5, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvDvbC2StreamSel* s) override { return GetSel("GetStreamSelection", 7, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvDvbC2StreamSel& s) override { return SetSel("SetStreamSelection", 7, s); }
    KVAPI_RESULT GetS2StreamSelection(Kvapi::KvDvbS2StreamSel* s) override { return GetSel("GetS2StreamSelection", 12, s); }
    KVAPI_RESULT SetS2StreamSelection(const Kvapi::KvDvbS2StreamSel& s) override { return SetSel("SetS2StreamSelection", 12, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvDvbTStreamSel* s) override { return GetSel("GetStreamSelection", 15, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvDvbTStreamSel& s) override { return SetSel("SetStreamSelection", 15, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvDvbT2StreamSel* s) override { return GetSel("GetStreamSelection", 16, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvDvbT2StreamSel& s) override { return SetSel("SetStreamSelection", 16, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvIsdbtStreamSel* s) override { return GetSel("GetStreamSelection", 21, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvIsdbtStreamSel& s) override { return SetSel("SetStreamSelection", 21, s); }
    KVAPI_RESULT GetStreamSelection(Kvapi::KvT2MiStreamSel* s) override { return GetSel("GetStreamSelection", 25, s); }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvT2MiStreamSel& s) override { return SetSel("SetStreamSelection", 25, s); }
    // Reports the size of m_Frame in words, or 0 when bit 0x2000 of m_RxMode is set. With no frame
    // set, *size is left as the caller had it. *done is false in every case, so completion is only
    // ever signalled by CheckSdiFrame.
    KVAPI_RESULT GetSdiFrameSize(uint32_t* b, int* size, bool* done) override
    {
        *done = false;
        if (m_Frame.empty())
            return L("GetSdiFrameSize");
        if (m_Rec.m_RxMode & 0x2000) {
            *size = 0;  // nothing carried over
        } else {
            *size = int(m_Frame.size());
        }
        (void)b;
        return L("GetSdiFrameSize");
    }
    // Decides whether enough words have arrived and cuts the count back to the frame. With a frame
    // of 10 words, a count of 16 becomes 10 and is done, while 6 stays 6 and is not. An empty
    // frame is done at once with count 0.
    KVAPI_RESULT CheckSdiFrame(uint32_t* b, int start, int* count, bool* done) override
    {
        // Logged before the count is trimmed, and past Log: there is no lock mark, no blocking,
        // and m_Result does not affect the answer.
        m_Rec.m_Calls.push_back("CheckSdiFrame" + Args({start, *count}));
        *done = *count >= int(m_Frame.size());
        if (*done)
            *count = int(m_Frame.size());
        (void)b;
        return KVAPI_OK;
    }

    std::vector<uint32_t> m_Frame;  ///< words of the frame the SDI tests expect

private:
    Recording& m_Rec;
};

// Output-side double. Unlike the input one it finds out by itself whether the channel's lock is
// held, using the inherited mutex that its Attach creates. It too needs the Recording to outlive
// it.
class RecordingOutp : public RecordingRegisters<Kvapi::OutpChannel, RecordingOutp>
{
public:
    RecordingOutp(int port, Recording& rec) : RecordingRegisters(port), m_Rec(rec) {}
    ~RecordingOutp() override { m_Rec.m_Calls.push_back("deleted"); }

    // Logs a call with the lock mark already in the text. Log compares that text with m_BlockOn,
    // so blocking a call made under the lock needs the suffix, as in "SetTxControl 3 [L]", unlike
    // on the input side.
    KVAPI_RESULT L(const std::string& name, std::initializer_list<long long> a = {})
    {
        bool held = false;
        // An Unlock that succeeds is taken to mean the lock was held; it is then taken again, so
        // the caller's later unlock still matches. Before Attach there is no mutex and the call
        // counts as unlocked.
        if (m_Lock != nullptr && Unlock() == KVAPI_OK) {
            held = true;
            Lock();
        }
        const std::string call = name + Args(a);
        return m_Rec.Log(held ? call + " [L]" : call);
    }
    KVAPI_RESULT Out(const std::string& name, int* v, std::initializer_list<long long> a = {})
    {
        *v = m_Rec.m_Value;
        return L(name, a);
    }

    KVAPI_RESULT Attach(Kvapi::Device* device) override
    {
        if (KvapiFailed(m_Rec.m_Attach))
            return m_Rec.m_Attach;
        // The base Attach is not called, so the mutex has to be made here; L relies on it to tell
        // whether the lock is held.
        m_Lock = Kvapi::Xp::Instance().CreateMutex();
        m_Lock->Create();
        m_Link.m_Caps = device->GetPortCaps(Port());
        m_Link.m_PortCount = device->PortCount();
        m_Rec.m_Calls.push_back("Attach");
        return m_Rec.m_Attach;
    }
    // Lets a test set the inherited flag m_AlignedWrites, which it could not reach from outside.
    void SetAligned(bool on) { m_AlignedWrites = on; }
    KVAPI_RESULT CheckNotRemoved() override { return m_Rec.m_Removed; }
    // Loop-back data, reached through the internal extensions.
    KVAPI_RESULT ReadLoopBackData(uint8_t* d, int n) override
    {
        return L("ReadLoopBackData", {d != nullptr && d == m_Rec.m_Record, n});
    }
    KVAPI_RESULT ClearFlags(int f) override { return L("ClearFlags", {f}); }
    KVAPI_RESULT GetExtTsRateBps(int* v) override { return Out("GetExtTsRateBps", v); }
    KVAPI_RESULT GetFailsafeAlive(bool* v) override
    {
        *v = true;
        return L("GetFailsafeAlive");
    }
    KVAPI_RESULT GetFailsafeConfig(bool* e, int* t) override
    {
        *e = true;
        return Out("GetFailsafeConfig", t);
    }
    KVAPI_RESULT GetFifoLoad(int* v, int second) override { return Out("GetFifoLoad", v, {second}); }
    KVAPI_RESULT GetFifoSize(int* v) override { return Out("GetFifoSize", v); }
    // Logged here, unlike on the input side, so expected call lists for outputs must include it.
    KVAPI_RESULT GetMaxFifoSize(int* v) override
    {
        *v = m_Rec.m_MaxFifo;
        return L("GetMaxFifoSize");
    }
    KVAPI_RESULT GetDefaultFifoSize(int* v) override { return Out("GetDefaultFifoSize", v); }
    KVAPI_RESULT GetFlags(int* f, int* l) override
    {
        *l = 1;
        return Out("GetFlags", f);
    }
    using OutpChannel::GetIoConfig;
    KVAPI_RESULT GetIoConfig(int g, int* v, int* s, int64_t* p0, int64_t* p1) override
    {
        *s = 5;
        *p0 = 6;
        *p1 = 8;
        return Out("GetIoConfig", v, {g});
    }
    KVAPI_RESULT GetSpiClock(int* v) override { return Out("GetSpiClock", v); }
    KVAPI_RESULT QueryPortState(int* s, int* v) override
    {
        *s = 2;
        return Out("QueryPortState", v);
    }
    using OutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* v) override { return Out("GetTsRateBps", v); }
    // The word "fraction" in the entry separates this overload from the integer one, whose name is
    // the same. The setters do likewise.
    KVAPI_RESULT GetTsRateBps(Kvapi::KvFraction* v) override
    {
        *v = Kvapi::KvFraction(3, 2);
        return L("GetTsRateBps fraction");
    }
    // Has its own scripted value instead of m_Value, so the transmit state can be set without
    // changing what other getters answer.
    KVAPI_RESULT GetTxControl(int* v) override
    {
        *v = m_Rec.m_TxControl;
        return L("GetTxControl");
    }
    KVAPI_RESULT GetTxMode(int* m, int* s) override
    {
        *s = 0;
        return Out("GetTxMode", m);
    }
    KVAPI_RESULT LedControl(int v) override { return L("LedControl", {v}); }
    KVAPI_RESULT Reset(int v) override { return L("Reset", {v}); }
    KVAPI_RESULT SetFailsafeAlive() override { return L("SetFailsafeAlive"); }
    KVAPI_RESULT SetFailsafeConfig(bool e, int t) override { return L("SetFailsafeConfig", {e, t}); }
    KVAPI_RESULT SetFifoSize(int v) override { return L("SetFifoSize", {v}); }
    KVAPI_RESULT SetDefaultFifoSize() override { return L("SetDefaultFifoSize"); }
    using OutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int g, int v, int s, int64_t p0, int64_t p1) override
    {
        return L("SetIoConfig", {g, v, s, p0, p1});
    }
    KVAPI_RESULT SetSpiClock(int v) override { return L("SetSpiClock", {v}); }
    using OutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int v) override { return L("SetTsRateBps", {v}); }
    KVAPI_RESULT SetTsRateBps(const Kvapi::KvFraction& v) override
    {
        return L("SetTsRateBps fraction", {v.m_num, v.m_den});
    }
    KVAPI_RESULT SetTsRateRatio(int a, int b) override { return L("SetTsRateRatio", {a, b}); }
    KVAPI_RESULT SetTxControl(int v) override { return L("SetTxControl", {v}); }
    KVAPI_RESULT SetTxMode(int m, int s) override { return L("SetTxMode", {m, s}); }
    KVAPI_RESULT SetTxPolarity(int v) override { return L("SetTxPolarity", {v}); }
    KVAPI_RESULT WaitFifoEmpty() override { return L("WaitFifoEmpty"); }
    using OutpChannel::Write;
    // The data is ignored; the two halves of the size are logged as separate numbers, low first.
    KVAPI_RESULT Write(const uint8_t*, uint32_t low, uint32_t high) override
    {
        return L("Write", {low, high});
    }
    KVAPI_RESULT WriteEx(const uint8_t*, int n, int t) override { return L("WriteEx", {n, t}); }
    /// Answers port 1234 with one source filter, so that the fixed form can be checked.
    KVAPI_RESULT GetIpPars(Kvapi::IpPars* p) override
    {
        p->m_Port = 1234;
        p->m_SrcFlt.push_back({{10, 0, 0, 1}, 99});
        return L("GetIpPars");
    }
    KVAPI_RESULT SetIpPars(const Kvapi::IpPars* p) override
    {
        const long long filter = p->m_SrcFlt.empty() ? -1 : p->m_SrcFlt[0].m_Port;
        return L("SetIpPars", {p->m_Port, filter});
    }

    // Modulator operations: records are logged as 1 when the caller's own is handed on.
    long long Mine(const void* p) const { return p != nullptr && p == m_Rec.m_Record; }
    KVAPI_RESULT SetSampleRate(const Kvapi::KvFraction& r) override { return L("SetSampleRate", {r.m_num, r.m_den}); }
    KVAPI_RESULT GetModLimit(int id, int* v) override { return Out("GetModLimit", v, {id}); }
    // The address behind the reference is compared, so the log shows 1 only if the public channel
    // passed on the test's object and not a converted copy.
    KVAPI_RESULT GetModLimitForPars(int id, const Kvapi::ModParsData& p, int* v) override
    {
        return Out("GetModLimitForPars", v, {id, Mine(&p)});
    }
    KVAPI_RESULT GetSwModBufferStatus(bool* e, int* a, int* b, int* c) override
    {
        *e = true, *a = 1, *b = 2, *c = 3;
        return L("GetSwModBufferStatus");
    }
    KVAPI_RESULT GetSwModBufferStatusNow(bool* e, int* a, int* b, int* c, int* d) override
    {
        *e = true, *a = 1, *b = 2, *c = 3, *d = 4;
        return L("GetSwModBufferStatusNow");
    }
    // Answers the test's own record pointer, so the test can check that it comes back unchanged.
    KVAPI_RESULT GetModControl(int* m, int* x0, int* x1, int* x2, const void** p) override
    {
        *m = 9, *x0 = 1, *x1 = 2, *x2 = 3;
        *p = m_Rec.m_Record;
        return L("GetModControl");
    }
    KVAPI_RESULT GetOutputLevel(int* v) override { return Out("GetOutputLevel", v); }
    // The default frequency has a fraction, so a public getter that returns whole hertz shows how
    // it converts it.
    KVAPI_RESULT GetRfControl(double* hz, int* lock) override
    {
        *hz = m_RfHz;
        *lock = 1;
        return L("GetRfControl");
    }
    KVAPI_RESULT SetChannelModelling(bool on, const Kvapi::KvCmPars& p) override
    {
        return L("SetChannelModelling", {on, Mine(&p)});
    }
    // Logs the switch, the table size and the first tap, with -1 as the tap of an empty table: off
    // with no table gives "SetCustomRollOff 0 0 -1".
    KVAPI_RESULT SetCustomRollOff(bool on, const std::vector<Kvapi::KvRollOffCoef>& t) override
    {
        return L("SetCustomRollOff", {on, (long long)t.size(), t.empty() ? -1 : t[0].m_Tap});
    }
    // Short form for operations with one record. Each caller passes its own name, so a record
    // routed to the wrong modulator call is seen in the log.
    KVAPI_RESULT R(const char* name, const void* p) { return L(name, {Mine(p)}); }
    KVAPI_RESULT SetModControlIsdbs(const Kvapi::KvIsdbsPars& p) override { return R("SetModControlIsdbs", &p); }
    KVAPI_RESULT SetModControlIsdbs3(const Kvapi::KvIsdbs3Pars& p) override { return R("SetModControlIsdbs3", &p); }
    KVAPI_RESULT SetModControlIsdbt(const Kvapi::KvIsdbtPars& p) override { return R("SetModControlIsdbt", &p); }
    KVAPI_RESULT SetModControlType72(const Kvapi::KvAtsc3StltpPars& p) override { return R("SetModControlType72", &p); }
    KVAPI_RESULT SetModControlCmmb(const Kvapi::KvCmmbPars& p) override { return R("SetModControlCmmb", &p); }
    KVAPI_RESULT SetModControlDrm(const Kvapi::KvDrmPars& p) override { return R("SetModControlDrm", &p); }
    KVAPI_RESULT SetModControlDvbC2(const Kvapi::KvDvbC2Pars& p) override { return R("SetModControlDvbC2", &p); }
    // Takes the record by non-const reference, as the base demands, but does not change it.
    KVAPI_RESULT SetCidPars(Kvapi::KvCidPars& p) override { return R("SetCidPars", &p); }
    KVAPI_RESULT SetModControlDvbS2Mis(const Kvapi::KvDvbS2MisPars& p) override { return R("SetModControlDvbS2Mis", &p); }
    KVAPI_RESULT SetModControlDvbS2(const Kvapi::KvDvbS2ModPars& p) override { return R("SetModControlDvbS2", &p); }
    KVAPI_RESULT SetModControlDvbT(const Kvapi::KvDvbTPars& p) override { return R("SetModControlDvbT", &p); }
    KVAPI_RESULT SetModControlDvbT2(const Kvapi::KvDvbT2Pars& p) override { return R("SetModControlDvbT2", &p); }
    KVAPI_RESULT SetModControlIq(const Kvapi::KvIqDirectPars& p) override { return R("SetModControlIq", &p); }
    KVAPI_RESULT SetModControl(int m, int x0, int x1, int x2) override { return L("SetModControl", {m, x0, x1, x2}); }
    KVAPI_RESULT SetModTag(const uint8_t* t) override { return R("SetModTag", t); }
    KVAPI_RESULT SetMultiModConfig(int n, int s) override { return L("SetMultiModConfig", {n, s}); }
    KVAPI_RESULT SetOutputLevel(int v) override { return L("SetOutputLevel", {v}); }
    KVAPI_RESULT SetSpiOption(int v) override { return L("SetSpiOption", {v}); }
    // The cast drops the fraction, so 474000000.75 is logged as 474000000 and a test cannot see a
    // lost fraction here.
    KVAPI_RESULT SetRfControl(double hz) override { return L("SetRfControl", {(long long)hz}); }
    KVAPI_RESULT SetRfMode(int v) override { return L("SetRfMode", {v}); }
    KVAPI_RESULT SetRfModeItem(int s, int v) override { return L("SetRfModeItem", {s, v}); }
    KVAPI_RESULT SetSnr(int m, int v) override { return L("SetSnr", {m, v}); }
    KVAPI_RESULT ClearSfnFlags() override { return L("ClearSfnFlags"); }
    KVAPI_RESULT GetSfnControl(int* m, int* o) override
    {
        *o = 11;
        return Out("GetSfnControl", m);
    }
    KVAPI_RESULT GetSfnTimeDiff(int* v) override { return Out("GetSfnTimeDiff", v); }
    KVAPI_RESULT GetSfnInfo(const Kvapi::KvFraction& t, int* v) override
    {
        return Out("GetSfnInfo", v, {t.m_num, t.m_den});
    }
    KVAPI_RESULT GetSfnDelay(int* v) override { return Out("GetSfnDelay", v); }
    KVAPI_RESULT GetSfnStatus(int* s, int* e) override
    {
        *e = 12;
        return Out("GetSfnStatus", s);
    }
    KVAPI_RESULT SetSfnAllowedTimeDiff(int v) override { return L("SetSfnAllowedTimeDiff", {v}); }
    KVAPI_RESULT SetSfnControl(int m, int o) override { return L("SetSfnControl", {m, o}); }

    double m_RfHz = 474000000.75;  ///< what GetRfControl answers

private:
    Recording& m_Rec;
};

/// Installs a factory that hands out recording implementations and records the class asked for.
class PublicChannelTest : public ChannelTest
{
protected:
    // Input channels are recorded from construction on; output channels only after RecordOutputs.
    PublicChannelTest()
    {
        Kvapi::SetInpChannelFactory([this](Kvapi::InpChannelClass kind, Kvapi::Device*, int port) {
            m_Rec.m_Kinds.push_back(int(kind));
            auto impl = std::make_unique<RecordingInp>(port, m_Rec);
            // Noted before ownership moves to the channel being made. It stays valid only as long
            // as that channel keeps the implementation.
            m_LastInp = impl.get();
            return std::unique_ptr<Kvapi::InpChannel>(std::move(impl));
        });
    }
    // Must run before the output channel under test chooses its implementation. The factory's last
    // argument, a flag pointer, is not used by the double.
    void RecordOutputs()
    {
        Kvapi::SetOutpChannelFactory([this](Kvapi::OutpChannelClass kind, Kvapi::Device*, int port,
                                            const std::atomic<bool>*) {
            m_Rec.m_Kinds.push_back(int(kind));
            auto impl = std::make_unique<RecordingOutp>(port, m_Rec);
            m_LastOutp = impl.get();
            return std::unique_ptr<Kvapi::OutpChannel>(std::move(impl));
        });
    }
    // Both factories hold a lambda that captured this fixture, so they are cleared before it goes
    // away. The output one is cleared even if RecordOutputs was never called.
    ~PublicChannelTest() override
    {
        Kvapi::SetInpChannelFactory(nullptr);
        Kvapi::SetOutpChannelFactory(nullptr);
    }
    /// Port index 0 with the capabilities, then the public device over the card.
    void Card(std::initializer_list<int> caps, int dir = Kvapi::IOCONFIG_INPUT)
    {
        // The port has to be described before Init, and the public device takes hold of m_Device
        // only after it.
        Port(0, caps, dir, Kvapi::IOCONFIG_ASI);
        Init();
        m_KvDevice.Hold(m_Device);
        // Drops what the set-up itself logged on the board, so a test sees only its own accesses.
        m_Board->m_Calls.clear();
    }

    // Declared in this base, so it is destroyed after any channel that a test body or a derived
    // fixture owns; those can still log "deleted".
    Recording m_Rec;
    // The double made most recently, not owned. Each further channel replaces it, so a test with
    // several must save the pointer in between.
    RecordingInp* m_LastInp = nullptr;
    RecordingOutp* m_LastOutp = nullptr;
    // Declared last and so destroyed first among these members, and before the ChannelTest base.
    HoldingKvDevice m_KvDevice;
};
