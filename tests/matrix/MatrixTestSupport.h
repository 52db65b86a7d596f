// Helpers of the matrix tests: a clock the test moves by hand, standard output read back
// while a thread writes it, and a bounded wait for a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "Matrix/MxClock.h"

namespace Kvapi::Test {

/// Replaces the matrix clock while it lives.
class FakeClock
{
public:
    explicit FakeClock(uint64_t startUs = 1'700'000'000'000'000)
    {
        s_Now.store(startUs);
        MxSetClock(&Read);
    }
    ~FakeClock() { MxSetClock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void Advance(uint64_t us) { s_Now.fetch_add(us); }
    uint64_t Now() const { return s_Now.load(); }

private:
    static uint64_t Read() { return s_Now.load(); }
    static inline std::atomic<uint64_t> s_Now{0};
};

/// True once the condition holds, false after the time-out.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Sends standard output into a pipe while it lives, so that a test can read what another
/// thread writes.
class StdoutReader
{
public:
    StdoutReader();
    ~StdoutReader();
    StdoutReader(const StdoutReader&) = delete;
    StdoutReader& operator=(const StdoutReader&) = delete;

    /// Everything written so far.
    const std::string& Text();
    /// Reads until the text holds `part` or the time-out passes; true when it does.
    bool WaitForText(const std::string& part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int m_Saved = -1;
    int m_Read = -1;
    std::string m_Text;
};

} // namespace Kvapi::Test
