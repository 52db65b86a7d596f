// Turns the 216-byte receive records of new-generation receivers (time of day, 204-byte
// packet area, trailer) into the packet format of a receive mode, keeps the overflow and
// sync-error flags, realigns a broken record stream and measures the stream's rate.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Channel/Base/BitrateMeas.h"
#include "Channel/Base/IConverterOutput.h"

namespace Kvapi {

class TrpFmtConverter
{
public:
    static constexpr int kRecordSize = 216;
    static constexpr int kScratchSize = 4 * kRecordSize;
    /// Offsets in a record.
    static constexpr int kPacketOffset = 8;
    static constexpr int kTrailerOffset = 212;

    /// The sink is not owned and must outlive the converter.
    explicit TrpFmtConverter(IConverterOutput* output);
    virtual ~TrpFmtConverter() = default;
    TrpFmtConverter(const TrpFmtConverter&) = delete;
    TrpFmtConverter& operator=(const TrpFmtConverter&) = delete;

    /// Also asks for a new search of the record alignment.
    KVAPI_RESULT SetRxMode(int mode);
    /// Converts the whole records in `data`; `consumed` is what the caller may discard.
    void Convert(const char* data, int numBytes, int& consumed);
    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT GetFlags(int& flags, int& latched) const;
    /// 0 unless the measurement runs and its current period began up to 100 ms before now.
    KVAPI_RESULT GetTsRateBps(const SecNsTime& now, int& bps) const;

    /// Four records, for callers that collect records wrapping at the end of their ring.
    char* Scratch() { return m_scratch.get(); }
    bool IsOutOfSync() const { return m_outOfSync; }
    int RxMode() const { return m_rxMode; }

    /// The low 32 bits of the 54 MHz tick count of a time, as the time-stamp prefix holds it.
    static uint32_t Ticks54(const SecNsTime& time);

private:
    bool FindSync(const uint8_t* data, int numBytes, int& offset) const;
    void ConvertRecord(const uint8_t* record);
    bool IsTrailerAt(const uint8_t* trailer, bool anyLength) const;

    int m_rxMode = 0;
    bool m_overflow = false;
    bool m_overflowLatched = false;
    bool m_syncError = false;
    bool m_syncErrorLatched = false;
    bool m_outOfSync = false;
    std::unique_ptr<char[]> m_scratch;
    BitrateMeas m_meas;
    IConverterOutput* m_output;
};

} // namespace Kvapi
