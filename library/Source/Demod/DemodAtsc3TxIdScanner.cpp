/*
 * Works as a small state machine: Start clears the table and requests addresses 0 to 3, OnResult
 * stores what the demodulator reports, and Step, called repeatedly, moves the window on once a
 * report is in. m_ResultsReceived is the handshake between the last two. A lost lock makes Step
 * start the sweep over with an empty table.
 */
#include "Demod/DemodAtsc3TxIdScanner.h"

#include <cstring>
#include <limits>

namespace Kvapi {

void DemodAtsc3TxIdScanner::Request()
{
    if (m_Port.m_SetTxId)
        m_Port.m_SetTxId(m_Demod, m_Threshold, m_First, m_Last, 2, this, &DemodAtsc3TxIdScanner::OnResult);
}

int DemodAtsc3TxIdScanner::Start(sigmd_demod_instance* demod)
{
    m_ScanCount = 0;
    m_ResultsReceived = false;
    m_Levels.assign(kNumAddresses, -std::numeric_limits<float>::infinity());
    m_First = 0;
    m_Last = 3;
    m_Demod = demod;
    Request();
    return 0;
}

int DemodAtsc3TxIdScanner::Stop()
{
    if (m_Demod && m_Port.m_SetTxId)
        m_Port.m_SetTxId(m_Demod, 0.0f, 0, 0, 0, nullptr, nullptr);
    m_Demod = nullptr;
    m_ResultsReceived = false;
    return 0;
}

void DemodAtsc3TxIdScanner::OnResult(void* scanner, const void* entries, int count)
{
    auto* self = static_cast<DemodAtsc3TxIdScanner*>(scanner);
    if (self == nullptr || self->m_ResultsReceived || self->m_Levels.size() != size_t(kNumAddresses))
        return;
    // Addresses the report leaves out then read as minus infinity, not as the level of an earlier
    // sweep.
    for (int a = self->m_First; a <= self->m_Last; ++a)
        self->m_Levels[size_t(a)] = -std::numeric_limits<float>::infinity();
    const auto* e = static_cast<const uint8_t*>(entries);
    for (int i = 0; e != nullptr && i < count; ++i, e += 8) {
        uint16_t address;
        float level;
        std::memcpy(&address, e, 2);
        std::memcpy(&level, e + 4, 4);
        if (address >= self->m_First && address <= self->m_Last)
            self->m_Levels[address] = level;
    }
    self->m_ResultsReceived = true;
}

int DemodAtsc3TxIdScanner::Step()
{
    if (m_Demod == nullptr)
        return 0;
    if (m_Port.m_IsLocked && !m_Port.m_IsLocked(m_Demod)) {
        Start(m_Demod);
        return 0;
    }
    if (!m_ResultsReceived)
        return 0;
    m_ScanCount += m_Last - m_First + 1;
    m_First += 4;
    // The last window is 8188 to 8191; the next start, 8192, wraps to 0 while the table keeps its
    // levels.
    if (m_First > kNumAddresses - 1) {
        m_First = 0;
        m_Last = 3;
    } else {
        m_Last = m_Last + 4 < kNumAddresses - 1 ? m_Last + 4 : kNumAddresses - 1;
    }
    // Cleared before the request, because OnResult drops any report that finds the flag set.
    m_ResultsReceived = false;
    Request();
    return 0;
}

} // namespace Kvapi
