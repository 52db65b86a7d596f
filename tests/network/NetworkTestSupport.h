// Shared pieces of the streaming tests: a clock the test drives, a loopback address of
// this process, a transport stream whose packets carry their index, and polling waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Network/VdtpClock.h"

namespace Kvapi::Test {

/// Time moves only when the test says so, or by every sleep when asked to.
class ManualClock : public IVdtpClock
{
public:
    explicit ManualClock(bool advanceOnSleep = false) : m_advanceOnSleep(advanceOnSleep) {}
    uint32_t Ticks() override { return m_now.load(); }
    void Sleep(int ms) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(ms);
        }
        if (m_advanceOnSleep)
            m_now += static_cast<uint32_t>(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Advance(int ms) { m_now += static_cast<uint32_t>(ms); }
    void Set(uint32_t now) { m_now = now; }
    int SleepsOf(int ms)
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (int s : m_sleeps)
            n += s == ms;
        return n;
    }

private:
    std::atomic<uint32_t> m_now{1000};
    bool m_advanceOnSleep;
    std::mutex m_mutex;
    std::vector<int> m_sleeps;
};

/// A loopback address of this process, so that test processes run side by side.
inline void ProcessLoopback(uint8_t* ip)
{
    const int pid = getpid();
    ip[0] = 127;  // all of 127/8 is loopback: 22 bits of the process id fit
    ip[1] = static_cast<uint8_t>(64 + ((pid >> 16) & 63));
    ip[2] = static_cast<uint8_t>(pid >> 8);
    ip[3] = static_cast<uint8_t>(pid);
}

/// 188-byte packets, PID 0x100, the packet's index in bytes 4-7, the rest a pattern.
inline std::vector<uint8_t> IndexedTs(int packets)
{
    std::vector<uint8_t> ts(static_cast<size_t>(packets) * 188);
    for (int k = 0; k < packets; ++k) {
        uint8_t* p = &ts[static_cast<size_t>(k) * 188];
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<uint8_t>(0x10 | (k & 0x0F));
        for (int b = 0; b < 4; ++b)
            p[4 + b] = static_cast<uint8_t>(k >> (24 - 8 * b));
        for (int b = 8; b < 188; ++b)
            p[b] = static_cast<uint8_t>(k * 7 + b);
    }
    return ts;
}

/// Polls until the condition holds or the time passes.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace Kvapi::Test
