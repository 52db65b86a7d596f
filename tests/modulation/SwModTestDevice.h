// A modulator port for the engine's tests: a transmit FIFO that keeps what it was sent
// and drains on a clock the test advances (or at once while sending, for loop-backs), and
// a device clock with a time of day the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Device/Hal/IModControl.h"
#include "Modulation/SwModEngine.h"

namespace kvtest {

class SwModTestClock : public Kvapi::ISwModDeviceClock
{
public:
    KVAPI_RESULT GetRefClkCnt(uint32_t& count) override
    {
        count = ticks.load();
        return KVAPI_OK;
    }
    int RefClkFreq() override { return 54000000; }
    KVAPI_RESULT GetTimeOfDayNs(uint32_t& ns) override
    {
        ns = todNs.load();
        return todResult.load();
    }
    void AdvanceSeconds(double s) { ticks += static_cast<uint32_t>(s * 54000000.0 + 0.5); }

    std::atomic<uint32_t> ticks{1000};
    std::atomic<uint32_t> todNs{0};
    std::atomic<KVAPI_RESULT> todResult{KVAPI_OK};
};

class SwModTestControl : public Kvapi::IModControl
{
public:
    explicit SwModTestControl(SwModTestClock& clock) : m_Clock(clock) {}

    KVAPI_RESULT SetTxControl(int state, int byteRate) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        states.push_back(state);
        lastByteRate = byteRate;
        return KVAPI_OK;
    }
    KVAPI_RESULT Write(const uint8_t* data, int length, int* written) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        Drain();
        received.insert(received.end(), data, data + length);
        queued += length;
        if (written != nullptr)
            *written = length;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetFifoLoad(int& bytes) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        Drain();
        bytes = static_cast<int>(queued);
        return KVAPI_OK;
    }
    KVAPI_RESULT GetFlags(int& status, int& latched) override
    {
        status = deviceStatus.load();
        latched = deviceLatched.load();
        return KVAPI_OK;
    }
    KVAPI_RESULT ClearFlags(int flags) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        cleared.push_back(flags);
        return KVAPI_OK;
    }
    KVAPI_RESULT ApplySfnDelay(int extraNs) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        trims.push_back(extraNs);
        return KVAPI_OK;
    }
    int State()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return states.empty() ? 0 : states.back();
    }
    size_t ReceivedBytes()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return received.size();
    }

    /// Bytes per second the FIFO drains while sending, on the test clock; negative: at once.
    std::atomic<double> drainRate{-1.0};
    /// Drains in hold too: a port that never backs up the engine.
    std::atomic<bool> drainInAnyState{false};
    std::atomic<int> deviceStatus{0}, deviceLatched{0};
    std::vector<uint8_t> received;
    std::vector<int> states, cleared, trims;
    int lastByteRate = 0;
    int64_t queued = 0;

private:
    void Drain()
    {
        const uint32_t now = m_Clock.ticks.load();
        const double dt = static_cast<double>(now - m_LastTicks) / 54000000.0;
        m_LastTicks = now;
        if (!drainInAnyState.load() && (states.empty() || states.back() != 3))
            return;
        const double rate = drainRate.load();
        if (rate < 0) {
            queued = 0;
            return;
        }
        m_Carry += dt * rate;
        const int64_t d = static_cast<int64_t>(m_Carry);
        m_Carry -= static_cast<double>(d);
        queued = queued > d ? queued - d : 0;
    }

    SwModTestClock& m_Clock;
    std::mutex m_Lock;
    uint32_t m_LastTicks = 1000;
    double m_Carry = 0;
};

} // namespace kvtest
