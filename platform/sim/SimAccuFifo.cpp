/*
 * Simulates a sample accumulator driven by driver commands. Samples sit in one queue, filled
 * directly by Push or, when a source is set, on demand by Ready. There is no thread of its own:
 * the arm command notes the time, and later queries work out from the clock how many samples are
 * due. Every public method takes m_mutex, so tests may change settings while commands arrive.
 */
#include "sim/SimAccuFifo.h"

#include <algorithm>

#include "Xp/Wire/DriverStatus.h"

namespace KvSim {

namespace {

using AccuCmd = KvWire::FbCmd::ACCUFIFO::Command;

} // namespace

void SimAccuFifo::Push(const std::vector<int32_t>& samples)
{
    std::lock_guard lock(m_mutex);
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
}

void SimAccuFifo::SetSource(Source source)
{
    std::lock_guard lock(m_mutex);
    m_source = std::move(source);
}

void SimAccuFifo::SetPacing(bool on)
{
    std::lock_guard lock(m_mutex);
    m_pacing = on;
}

int32_t SimAccuFifo::Period() const
{
    std::lock_guard lock(m_mutex);
    return m_period;
}

int32_t SimAccuFifo::SamplesPerRead() const
{
    std::lock_guard lock(m_mutex);
    return m_perRead;
}

int SimAccuFifo::Arms() const
{
    std::lock_guard lock(m_mutex);
    return m_arms;
}

// Expects the caller to hold m_mutex, which is not recursive. Without a source, or before the
// first arm, just the queue counts.
size_t SimAccuFifo::Ready()
{
    if (!m_source || m_arms == 0)
        return m_samples.size();
    int32_t due = m_perRead;
    if (m_pacing) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - m_armedAt).count();
        // Whole periods since the arm, capped at the window size: 3500 ns at a period of 1000
        // gives 3. The minimum is taken in 64 bits, so a long idle time cannot overflow the cast.
        due = int32_t(std::min<int64_t>(m_perRead, elapsed / std::max<int32_t>(m_period, 1)));
    }
    // Asks only for the difference: with 3 due and 1 made, the source is asked for 2. It also
    // skips the call when a longer period set mid-window lowers the due count below what was made.
    if (due > m_made) {
        // A load switched on since the last samples shows in the next ones.
        const std::vector<int32_t> made = m_source(due - m_made, m_period);
        m_samples.insert(m_samples.end(), made.begin(), made.end());
        m_made = due;
    }
    return m_samples.size();
}

int32_t SimAccuFifo::Command(SimFbCall& call)
{
    std::lock_guard lock(m_mutex);
    switch (call.m_command) {
    case AccuCmd::GetParam0:
    case AccuCmd::GetParam1:
    case AccuCmd::GetParam3:
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, call.m_command == AccuCmd::GetParam0   ? m_period
                             : call.m_command == AccuCmd::GetParam1 ? m_maxSamples
                                                                    : m_perRead);
        return KvWire::DRV_OK;
    case AccuCmd::GetParams2:
        if (!call.HasReply(8))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        if (m_pacing && m_source && m_arms > 0) {
            // The window's samples exist once its periods have passed: the caller waits in
            // the driver rather than spinning (at most one window, under 100 ms).
            const auto due = m_armedAt + std::chrono::nanoseconds(int64_t(m_perRead) * m_period);
            // Here only the answer time is set and no count is written. Without a place for that
            // time, the count so far is reported immediately.
            if (std::chrono::steady_clock::now() < due && call.m_answerAt != nullptr) {
                *call.m_answerAt = due;
                return KvWire::DRV_OK;
            }
        }
        call.Put<int32_t>(0, int32_t(Ready()));
        call.Put<int32_t>(4, 0);
        return KvWire::DRV_OK;
    case AccuCmd::GetValues: {
        const int32_t wanted = call.Get<int32_t>(16);
        if (wanted < 0 || !call.HasReply(4 + 4 * uint32_t(wanted)))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        const size_t ready = Ready();
        // More waiting than asked for: the count alone tells the caller.
        call.Put<uint32_t>(0, uint32_t(ready));
        // Nothing is removed in this case: with 5 ready and 3 wanted, the reply says 5 and all 5
        // stay queued for a larger read.
        if (ready > size_t(wanted))
            return KvWire::DRV_OK;
        for (size_t i = 0; i < ready; ++i)
            call.Put<int32_t>(uint32_t(4 + 4 * i), m_samples[i]);
        // Here ready is the whole queue, so a successful read empties it, and the samples are not
        // delivered twice.
        m_samples.erase(m_samples.begin(), m_samples.begin() + std::ptrdiff_t(ready));
        return KvWire::DRV_OK;
    }
    case AccuCmd::Command5:
        ++m_arms;
        // Without a source the queue is left alone, so samples pushed before the arm can still be
        // read after it.
        if (m_source) {
            // A new window: what was not read is gone.
            m_samples.clear();
            m_made = 0;
            m_armedAt = std::chrono::steady_clock::now();
        }
        return KvWire::DRV_OK;
    case AccuCmd::SetParam6:
    case AccuCmd::SetParam7: {
        const int32_t value = call.Get<int32_t>(16);
        // Zero and negative values are refused because the period serves as a divisor and the
        // window size as a cap in Ready.
        if (value <= 0)
            return KvWire::DRV_E_INVALID_ARG;
        (call.m_command == AccuCmd::SetParam6 ? m_period : m_perRead) = value;
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
