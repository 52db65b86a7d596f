// Converts the record stream of a packet-stream demodulator interface: records of a 13-byte
// header (marker 'H', type, arrival time, flag, length - 1) and up to 256 payload bytes.
// The converter finds the record boundaries (again after a loss), measures the bit rate
// and writes per receive mode transport packets of 188 or 204 bytes (padded, with a
// trailer), raw payloads, or complete GSE packets behind a 16-byte "GSEP" header, each
// optionally behind a 4- or 8-byte time stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Base/BitrateMeas.h"
#include "Channel/Base/IConverterOutput.h"
#include "Channel/L3/GseReassembly.h"
#include "KvapiResult.h"

namespace Kvapi {

class PsFmtConverter
{
public:
    static constexpr int kHeaderSize = 13;
    static constexpr int kMaxRecord = 268;
    static constexpr int kUnit = 200;
    static constexpr int kGseHeaderSize = 16;

    /// The output is not owned.
    explicit PsFmtConverter(IConverterOutput* output);
    virtual ~PsFmtConverter() = default;
    PsFmtConverter(const PsFmtConverter&) = delete;
    PsFmtConverter& operator=(const PsFmtConverter&) = delete;

    KVAPI_RESULT SetRxMode(int mode);
    /// Converts the records of a piece of the stream; `consumed` tells how much of it was
    /// used (the rest is offered again with the next piece).
    void ProcessBuffer(const uint8_t* data, int length, int* consumed);
    /// The buffer a wrapping chunk is copied into, and the chunk to read: three units in
    /// sync, at least one whole record while searching.
    uint8_t* GetReadChunk(int* bytes);
    KVAPI_RESULT GetFlags(int* status, int* latched) const;
    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT GetTsRateBps(const SecNsTime& now, int* rate) const;
    bool IsSearching() const { return m_Searching != 0; }
    /// Back to searching with the flags cleared, for a start of reception.
    void Restart();

    static bool IsRecordHeader(const uint8_t* p);
    /// The first position whose header and its successor's are valid, looking only at the
    /// bytes given.
    static bool FindSync(const uint8_t* data, int length, int* offset);

private:
    /// Length of the record (0: invalid header, searching again).
    int ProcessRecord(const uint8_t* record);
    static void OnGsePacket(void* self, const std::vector<uint8_t>& packet);

    int32_t m_RxMode = 0;
    uint8_t m_Overflow = 0, m_LatchedOverflow = 0;
    uint8_t m_SyncError = 0, m_LatchedSyncError = 0;
    uint8_t m_Searching = 1;
    int32_t m_Unit = kUnit;
    std::unique_ptr<uint8_t[]> m_CopyBuffer;
    BitrateMeas m_Meas{10000000000, 250};
    IConverterOutput* m_Output;
    uint16_t m_Counter = 0;
    GseReassembler m_Gse;
};

} // namespace Kvapi
