// What arrives on an SDI, HDMI or matrix input, without opening a channel: a thin handle
// over the port's status back end. Classic devices only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class AvInputStatus;
class KvDevice;

/// Ten words in the back end's order; GetStatus presets them to -1, 0, -1, -1, 0, 0, 0, -1,
/// 0, -1.
struct KvAvInputStatusRecord
{
    int32_t m_Values[10] = {};
};

/// The audio metadata one ANC stream of an SDI input carries. Values a segment did not
/// reach are -1; flags are held as 0 or 1 (0 when not reached).
struct KvAudioMetadata
{
    /// -1 for the stream of all channels, else the first channel of the pair (0, 2 ... 14).
    int32_t m_FirstChannel = -1;
    struct Part1
    {
        bool m_Present = false;
        int32_t m_Values[3] = {};  // configuration index, then two fields
        uint8_t m_Word1[4] = {};   // in stream order; 0xFF bytes when not reached
        uint8_t m_Word2[4] = {};
        std::vector<uint8_t> m_List;  // the entries the payload reaches
        bool operator==(const Part1&) const = default;
    } m_Part1;
    struct Part2
    {
        bool m_Present = false;
        int32_t m_Values[3] = {};
        bool operator==(const Part2&) const = default;
    } m_Part2;
    struct Part3
    {
        bool m_Present = false;
        std::array<int32_t, 39> m_Values{};
        bool operator==(const Part3&) const = default;
    } m_Part3;
    struct Part4
    {
        bool m_Present = false;
        std::array<int32_t, 13> m_Values{};
        bool operator==(const Part4&) const = default;
    } m_Part4;
    bool operator==(const KvAudioMetadata&) const = default;
};

class KvAvInputStatus
{
public:
    KvAvInputStatus();
    /// Detaches; should calls stay in flight, it waits for them in bounded steps first.
    virtual ~KvAvInputStatus();
    KvAvInputStatus(const KvAvInputStatus&) = delete;
    KvAvInputStatus& operator=(const KvAvInputStatus&) = delete;

    /// Port 1-based; it must be an input (or internal input) with MATRIX2, SDIRX or HDMI.
    KVAPI_RESULT Attach(KvDevice* device, int port);
    /// KVAPI_E_TIMEOUT when calls between EnterUse and LeaveUse stay for about 100 ms.
    KVAPI_RESULT Detach();
    /// The detected video standard: {standard, link standard, link type, link number,
    /// ST 352 payload, two words, then a copy of the first three}.
    KVAPI_RESULT GetStatus(KvAvInputStatusRecord& record);
    /// The port's AV list.
    KVAPI_RESULT GetDetailStatus(std::vector<int32_t>& values);
    /// The audio metadata of the ANC capture, one record per stream that parses.
    KVAPI_RESULT GetStatusRecords(std::vector<KvAudioMetadata>& records);
    /// Bracket calls shared across threads; the operations do not enter by themselves.
    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

private:
    HwFunctionDescriptor m_Function{};
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<AvInputStatus> m_Impl;
};

} // namespace Kvapi
