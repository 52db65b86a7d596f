// Sweeps the ATSC 3.0 demodulator's transmitter-ID measurement window over all 8192
// addresses, four at a time, and keeps the last level measured for each address.
#pragma once

#include <cstdint>
#include <vector>

struct sigmd_demod_instance;

namespace Kvapi {

class DemodAtsc3TxIdScanner
{
public:
    static constexpr int kNumAddresses = 8192;

    /// Result callback given to the demodulator: (scanner, entries, count); an entry is
    /// 8 bytes: address (uint16), two unused bytes, level in dB (float).
    using ResultCb = void (*)(void* scanner, const void* entries, int count);
    /// The demodulator operations the sweep uses: the measurement request (threshold,
    /// first and last address, averaging windows, opaque, callback; a null callback
    /// stops it) and the lock state.
    struct Port {
        void (*m_SetTxId)(sigmd_demod_instance* demod, float threshold, int first, int last, int windows,
                          void* opaque, ResultCb cb) = nullptr;
        bool (*m_IsLocked)(sigmd_demod_instance* demod) = nullptr;
    };

    DemodAtsc3TxIdScanner() = default;
    virtual ~DemodAtsc3TxIdScanner() = default;

    /// The operations of the library's ATSC 3.0 demodulator; until they are set the
    /// scanner only keeps its table.
    void SetPort(const Port& port) { m_Port = port; }

    int Start(sigmd_demod_instance* demod);
    int Stop();
    int Step();
    static void OnResult(void* scanner, const void* entries, int count);

    void GetLevels(std::vector<float>& levels) const { levels = m_Levels; }
    void GetScanCount(int64_t& count) const { count = m_ScanCount; }
    int First() const { return m_First; }
    int Last() const { return m_Last; }
    float Threshold() const { return m_Threshold; }

private:
    void Request();

    float m_Threshold = -38.0f;
    int64_t m_ScanCount = 0;
    int32_t m_First = 0;
    int32_t m_Last = 3;
    bool m_ResultsReceived = false;
    std::vector<float> m_Levels;
    sigmd_demod_instance* m_Demod = nullptr;
    Port m_Port;
};

} // namespace Kvapi
