// An output port with a FIFO, for what feeds a port from another thread: every byte written
// is kept, the FIFO load is what the test scripts (or 0 when it drains at once), and the
// control calls are logged in order. Thread-safe: the writer's thread and the test both
// reach it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Base/OutpChannel.h"
#include "Device/Core/Device.h"
#include "KvFraction.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"

// Stands in for an output port so that a test can feed it from another thread and script what the
// writer sees. SimFifoState holds the scripted answers, the bytes accepted and the log of control
// calls, while SimFifoPort turns each channel call into a read or change of that state. The test
// keeps the state and passes it to the port by reference, so it can inspect bytes and log while
// the writer runs. Both sides meet at the state's mutex.
struct SimFifoState
{
    std::mutex m_Mutex;
    std::vector<uint8_t> m_Bytes;
    std::vector<std::string> m_Log;  ///< control calls, and "load L" / "write N" when asked
    bool m_LogData = false;
    // While true, GetFifoLoad reports 0 and Write leaves m_Load alone, so a load given to Set
    // shows up only after this is cleared.
    bool m_Drains = true;  ///< the FIFO empties at once
    int m_Load = 0;
    int m_FifoSize = 4 << 20;
    int m_TxControl = 1;
    KVAPI_RESULT m_LoadResult = KVAPI_OK;
    int m_RefusedTxMode = -1;  ///< a transmit mode the port does not know
    int m_RefusedWrites = 0;   ///< this many writes fail, keeping nothing
    int m_SfnStatus = 0;       ///< non-zero: the SFN logic holds the output
    std::function<void(int)> m_OnTxControl;  ///< called with the state, outside the lock

    // Takes no lock itself: the caller must hold m_Mutex, which is not recursive and would
    // deadlock if taken twice.
    void Add(const std::string& s) { m_Log.push_back(s); }
    // Swaps the log out, so each call returns just the entries added since the previous one.
    std::vector<std::string> TakeLog()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        std::vector<std::string> l;
        l.swap(m_Log);
        return l;
    }
    size_t ByteCount()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Bytes.size();
    }
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Bytes;
    }
    void Set(int load, int tx)
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Load = load;
        m_TxControl = tx;
    }
    /// Waits, in bounded steps, until pred() holds under the lock; false after about 10 s.
    template <class P>
    bool WaitUntil(P pred)
    {
        for (int i = 0; i < 2000; ++i) {
            {
                // pred runs with the mutex held, so it must read the fields directly; calling
                // Bytes() or ByteCount() from it would lock the mutex twice.
                std::lock_guard<std::mutex> hold(m_Mutex);
                if (pred())
                    return true;
            }
            // Sleeps with the lock released, or the writer could not make the progress that is
            // awaited.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

class SimFifoPort : public Kvapi::OutpChannel
{
public:
    // Keeps a reference, so the state must outlive the port.
    SimFifoPort(int port, SimFifoState& state) : OutpChannel(port), m_S(state) {}

    KVAPI_RESULT Attach(Kvapi::Device* device) override
    {
        m_Lock = Kvapi::Xp::Instance().CreateMutex();
        m_Lock->Create();
        m_Link.m_Caps = device->GetPortCaps(Port());
        m_Link.m_PortCount = device->PortCount();
        return KVAPI_OK;
    }
    KVAPI_RESULT CheckNotRemoved() override { return KVAPI_OK; }
    KVAPI_RESULT GetFifoSize(int* v) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        *v = m_S.m_FifoSize;
        return KVAPI_OK;
    }
    // The load is stored and logged even when m_LoadResult makes the call fail.
    KVAPI_RESULT GetFifoLoad(int* v, int) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        *v = m_S.m_Drains ? 0 : m_S.m_Load;
        if (m_S.m_LogData)
            m_S.Add("load " + std::to_string(*v));
        return m_S.m_LoadResult;
    }
    KVAPI_RESULT GetTxControl(int* v) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        *v = m_S.m_TxControl;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetTxControl(int v) override
    {
        // Runs before the lock is taken, so the callback may use the state's locking methods.
        // m_TxControl still has its old value here, and whatever the callback sets it to is
        // overwritten by v below.
        if (m_S.m_OnTxControl)
            m_S.m_OnTxControl(v);
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        m_S.m_TxControl = v;
        m_S.Add("SetTxControl " + std::to_string(v));
        return KVAPI_OK;
    }
    using OutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override { return Logged("SetTsRateBps " + std::to_string(bps)); }
    KVAPI_RESULT SetTsRateBps(const Kvapi::KvFraction& r) override
    {
        return Logged("SetTsRateBps " + std::to_string(r.m_num) + "/" + std::to_string(r.m_den));
    }
    // A refused mode is logged too, so a test can see that it was tried.
    KVAPI_RESULT SetTxMode(int m, int s) override
    {
        Logged("SetTxMode " + std::to_string(m) + " " + std::to_string(s));
        return m == m_S.m_RefusedTxMode ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
    }
    KVAPI_RESULT Reset(int v) override { return Logged("Reset " + std::to_string(v)); }
    KVAPI_RESULT SetModControlIq(const Kvapi::KvIqDirectPars& p) override
    {
        return Logged("SetModControlIq " + std::to_string(p.m_SampRateNum) + "/" + std::to_string(p.m_SampRateDen) +
                      " mode " + std::to_string(p.m_IqMode) + " " + std::to_string(p.m_Xtra0) + " type " +
                      std::to_string(p.m_Xtra1) + (p.m_pLinkedPars != nullptr ? " linked" : ""));
    }
    KVAPI_RESULT ClearFlags(int f) override { return Logged("ClearFlags " + std::to_string(f)); }
    KVAPI_RESULT GetSfnStatus(int* status, int* errors) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        *status = m_S.m_SfnStatus;
        *errors = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetFlags(int* f, int* l) override
    {
        *f = 0x10;
        *l = 0x20;
        return KVAPI_OK;
    }
    // Follows the current size: after SetFifoSize(1024) the maximum is 1024 as well.
    KVAPI_RESULT GetMaxFifoSize(int* v) override { return GetFifoSize(v); }
    KVAPI_RESULT SetFifoSize(int v) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        m_S.m_FifoSize = v;
        m_S.Add("SetFifoSize " + std::to_string(v));
        return KVAPI_OK;
    }
    using OutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* data, uint32_t low, uint32_t) override
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        // Each refusal uses up one count: with 2, two writes fail and the third is kept. A refused
        // write adds no bytes, load or log entry.
        if (m_S.m_RefusedWrites > 0) {
            --m_S.m_RefusedWrites;
            return KVAPI_E_DEV_DRIVER;
        }
        m_S.m_Bytes.insert(m_S.m_Bytes.end(), data, data + low);
        // Nothing here lowers the load again. After a scripted load of 1000, a 188-byte write
        // makes it 1188 until the test calls Set.
        if (!m_S.m_Drains)
            m_S.m_Load += int(low);
        if (m_S.m_LogData)
            m_S.Add("write " + std::to_string(low));
        return KVAPI_OK;
    }

private:
    // Takes the lock for callers that touch no other state; one that already holds it must use Add
    // instead.
    KVAPI_RESULT Logged(const std::string& s)
    {
        std::lock_guard<std::mutex> hold(m_S.m_Mutex);
        m_S.Add(s);
        return KVAPI_OK;
    }
    SimFifoState& m_S;
};
