// ISDB-T multiplexer: turns one transport stream into the broadcast TS of 204-byte
// packets the ISDB-T modulators take, laid out per multiplex frame as the OFDM frame
// carries it: layer slots at each layer's pace, null packets, one IIP per frame,
// regenerated PCR packets and every PCR re-stamped to its output position.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "KvapiResult.h"
#include "Modulation/IsdbtPcrInfo.h"
#include "Modulation/ModPars.h"

namespace Kvapi {

/// Called for every output packet; the bytes are valid during the call only.
using IsdbtMuxOutputFn = void (*)(void* context, const uint8_t* packet, int length);

class IsdbtMux
{
public:
    static constexpr int kOutPacketSize = 204;
    static constexpr uint32_t kStatusOverflow = 0x20;
    static constexpr uint32_t kStatusSyncError = 0x04;

    IsdbtMux();
    virtual ~IsdbtMux();
    IsdbtMux(const IsdbtMux&) = delete;
    IsdbtMux& operator=(const IsdbtMux&) = delete;

    /// Prepares for the ISDB-T parameters of `pars` (type 12); may be called again.
    KVAPI_RESULT Init(const ModPars* pars, IsdbtMuxOutputFn callback, void* context);
    /// Feeds TS bytes; output packets go to the callback from inside the call.
    KVAPI_RESULT Write(const uint8_t* data, int length);
    /// ORs 0x20 (overflow) and 0x04 (sync error) into both words.
    KVAPI_RESULT GetStatus(uint32_t& status, uint32_t& latched) const;
    KVAPI_RESULT ClearFlags(uint32_t flags);
    /// Every output packet is also written here, after the callback (null: none); the
    /// caller owns the stream.
    void SetDumpStream(std::FILE* stream) { m_Dump.store(stream); }

    /// Bytes held in the frame buffer, and of a partly received packet (negative: trailer
    /// bytes of a 204-byte packet still to skip); the owner reserves room for them.
    int HeldBytes() const { return m_Held; }
    int PartialBytes() const { return m_Partial; }
    /// Output packets per multiplex frame (0 before a successful Init).
    int PacketsPerFrame() const { return m_Ready ? m_FrameInfo[2] : 0; }
    double PcrTicksPerPacket() const { return m_PcrTicksPerPacket; }

private:
    struct LayerSlotState
    {
        int readIndex = 0;
        int count = 0;
        int capacity = 0;
        int accumulator = 0;
        int mask = 0;
        int layer = 0;
        int available = 0;
        int emitted = 0;
    };

    void ProcessFrame();
    void Tick(LayerSlotState* states);
    void EmitLayerSlot(LayerSlotState& s);
    void OutputPacket(const uint8_t* source, int index, int layer);
    void BuildTmcc(uint8_t* out, bool signal13) const;
    /// Index of the next packet of the layer from `from` on, or -1.
    int FindLayerPacket(int from, int mask) const;

    ModPars m_Pars;
    void* m_Context = nullptr;
    IsdbtMuxOutputFn m_Callback = nullptr;
    bool m_Ready = false;
    bool m_Overflow = false;
    bool m_OverflowLatched = false;
    bool m_SyncError = false;
    bool m_SyncErrorLatched = false;
    uint8_t m_NullPacket[188] = {};
    int32_t m_FrameInfo[8] = {};
    std::unique_ptr<uint8_t[]> m_FrameBuf;
    int32_t m_Held = 0;
    int32_t m_Partial = 0;
    int32_t m_FrameBufSize = 0;
    int32_t m_Stride = 188;
    uint8_t m_Iip[188] = {};
    double m_PcrTicksPerPacket = 0.0;
    uint8_t m_LayerMap[8192] = {};
    int32_t m_SymbolLength = 0;
    int32_t m_CarriersPerSegment = 0;
    int32_t m_SubFrames = 0;
    int32_t m_SymbolsPerSubFrame = 0;
    int32_t m_LayerSegments[3] = {};
    int32_t m_LayerBytesPerSymbol[3] = {};
    bool m_IipDue = false;
    int32_t m_Time = 0;
    int32_t m_NextLayer = 0;
    bool m_SlotPending = false;
    int32_t m_PendingLayer = 0;
    int32_t m_LayerCredit[3] = {};
    int32_t m_TspCounter = 0;
    std::atomic<std::FILE*> m_Dump{nullptr};  ///< set from any thread
    int32_t m_FrameCounter = 0;
    std::unique_ptr<IsdbtPcrInfo> m_PcrInfo;
    int32_t m_CarryIndex[3] = {};
    int32_t m_CarryPending[3] = {};
    uint8_t m_Carry[3][188] = {};
    uint8_t m_Out[kOutPacketSize] = {};
};

} // namespace Kvapi
