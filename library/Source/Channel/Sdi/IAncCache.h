// Everything ancillary about one frame: the packets found in it, the packets to add and
// to delete, and up to four groups of audio samples to embed.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/AncCacheToc.h"
#include "KvapiResult.h"

namespace Kvapi {

class AncParser;
class HdChannel;
class HdChannelUsb;
class IXpCritSec;
class MxFramePropsSdi;

struct AncAudioGroup
{
    static constexpr int kMaxSamples = 8192;
    static constexpr int kBufBytes = 32768;

    /// Interleaved per sample frame in channel order.
    std::unique_ptr<uint8_t[]> m_Samples;
    /// All channels together.
    int m_NumSamples = 0;
    int m_Format = 0;  ///< 0 16-bit, 1 24-bit in 3 bytes, 2 32-bit
    int m_ChannelMask = 0;
    uint8_t m_ChanStatus[4][24] = {};
};

class IAncCache
{
public:
    using PacketList = std::vector<AncPacket>;

    explicit IAncCache(const MxFramePropsSdi& props);
    virtual ~IAncCache();
    IAncCache(const IAncCache&) = delete;
    IAncCache& operator=(const IAncCache&) = delete;

    /// 0..3 for the group DIDs 0x2FF, 0x1FD, 0x1FB, 0x2F9; -1 for any other value.
    static int GroupOfDid(int groupDid);

    virtual KVAPI_RESULT AddAudio(int groupDid, int channelMask, const uint8_t* samples,
                                  int samplesPerChannel, int format) = 0;
    virtual KVAPI_RESULT SetAudioChannelStatus(int groupDid, int channelMask,
                                               const uint8_t* block) = 0;
    virtual KVAPI_RESULT AddPacket(const AncPacket& packet, int ancType, int stream) = 0;
    /// Reads and parses the frame's HANC and VANC (once per frame number).
    virtual KVAPI_RESULT Load(HdChannel* channel, AncParser* parser) = 0;
    virtual void DeleteAllPackets() = 0;
    virtual KVAPI_RESULT DeletePacketsOfType(int ancType, int stream) = 0;
    /// ANC flags: 2 HANC, 4 VANC. Mode 1 keeps the packets marked deleted, any other
    /// mode removes them.
    virtual KVAPI_RESULT DeletePackets(int did, int sdid, int ancFlags, int stream,
                                       int firstLine, int lastLine, int mode) = 0;
    /// size in bytes in/out; channelMask in (wanted) / out (found).
    virtual KVAPI_RESULT GetAudio(const AncParser* parser, uint8_t* out, int& size, int format,
                                  int& channelMask, int groupDid) = 0;
    virtual KVAPI_RESULT SetFrame(int64_t frame) = 0;

    void Reset();
    /// Callers lock it around every use; the cache takes no lock itself.
    IXpCritSec& GetLock() { return *m_Lock; }

    AncCacheToc& GetToc() { return m_Toc; }
    const AncCacheToc& GetToc() const { return m_Toc; }
    /// The packets queued under a line key, or null.
    const PacketList* FindQueued(uint32_t lineKey) const;
    const AncAudioGroup& GetGroup(int index) const { return m_Groups[index]; }
    const MxFramePropsSdi& GetProps() const { return m_Props; }
    int64_t GetFrame() const { return m_Frame; }
    /// HD entries lie as two contiguous streams rather than interleaved.
    bool IsContiguousHd() const { return m_ContiguousHd; }

protected:
    /// The samples of a group from the table of contents (HD streams as m_ContiguousHd).
    KVAPI_RESULT DeEmbedAudio(uint8_t* out, int& size, int format, int& channelMask,
                              int groupDid);

    struct LockCloser
    {
        void operator()(IXpCritSec* lock) const;
    };

    int m_HancSymbols = 0;
    int m_VancSymbols = 0;
    /// Only the PCIe cache loads; a reset clears both.
    bool m_HancLoaded = false;
    bool m_VancLoaded = false;
    AncCacheToc m_Toc;
    std::unordered_map<uint32_t, PacketList> m_Queue;
    /// Line numbers (of the key's 12 bits) with a queued packet of any kind: most lines
    /// have none, and this answers them without a lookup.
    std::bitset<4096> m_QueuedLines;
    AncAudioGroup m_Groups[4];
    const MxFramePropsSdi& m_Props;
    int64_t m_Frame = 0;
    std::unique_ptr<IXpCritSec, LockCloser> m_Lock;
    bool m_ContiguousHd = false;
};

/// The cache of a PCIe frame buffer.
class AncCachePcie : public IAncCache
{
public:
    explicit AncCachePcie(const MxFramePropsSdi& props);

    KVAPI_RESULT AddAudio(int groupDid, int channelMask, const uint8_t* samples,
                          int samplesPerChannel, int format) override;
    KVAPI_RESULT SetAudioChannelStatus(int groupDid, int channelMask,
                                       const uint8_t* block) override;
    KVAPI_RESULT AddPacket(const AncPacket& packet, int ancType, int stream) override;
    KVAPI_RESULT Load(HdChannel* channel, AncParser* parser) override;
    void DeleteAllPackets() override;
    KVAPI_RESULT DeletePacketsOfType(int ancType, int stream) override;
    KVAPI_RESULT DeletePackets(int did, int sdid, int ancFlags, int stream, int firstLine,
                               int lastLine, int mode) override;
    KVAPI_RESULT GetAudio(const AncParser* parser, uint8_t* out, int& size, int format,
                          int& channelMask, int groupDid) override;
    KVAPI_RESULT SetFrame(int64_t frame) override;

    bool IsHancLoaded() const { return m_HancLoaded; }
    bool IsVancLoaded() const { return m_VancLoaded; }
    const uint16_t* GetHancBuffer() const { return m_Hanc.get(); }
    int GetHancSymbols() const { return m_HancSymbols; }
    int GetVancSymbols() const { return m_VancSymbols; }

    /// The largest area size a channel may report.
    static constexpr int kMaxAreaBytes = 16 * 1024 * 1024;

private:
    struct AncFree
    {
        void operator()(uint16_t* p) const;
    };
    using AncBuffer = std::unique_ptr<uint16_t, AncFree>;

    KVAPI_RESULT LoadHanc(HdChannel& channel, AncParser& parser);
    KVAPI_RESULT LoadVanc(HdChannel& channel, AncParser& parser);
    /// A new block when the capacity is smaller; the old content is dropped.
    static KVAPI_RESULT Grow(AncBuffer& buffer, int& capacity, int bytes);
    AncBuffer m_Hanc;
    int m_HancCapacity = 0;
    AncBuffer m_Vanc;
    int m_VancCapacity = 0;
};

/// Holds nothing: builders over it write timing references and fill only.
/// The cache of a USB HD channel's frame slot: the channel fills the slot's arrays and the
/// table of contents; the cache only reads them.
class AncCacheUsb : public IAncCache
{
public:
    AncCacheUsb(const MxFramePropsSdi& props, const HdChannelUsb* channel);

    /// Empties the cache onto the slot's arrays (the frame number stays).
    void AttachArrays(const uint16_t* hanc, int hancSymbols, const uint16_t* vanc,
                      int vancSymbols);
    const uint16_t* GetHancArray() const { return m_HancArray; }
    const uint16_t* GetVancArray() const { return m_VancArray; }

    KVAPI_RESULT AddAudio(int, int, const uint8_t*, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT SetAudioChannelStatus(int, int, const uint8_t*) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT AddPacket(const AncPacket&, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Load(HdChannel* channel, AncParser* parser) override;
    void DeleteAllPackets() override {}
    KVAPI_RESULT DeletePacketsOfType(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DeletePackets(int, int, int, int, int, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT GetAudio(const AncParser* parser, uint8_t* out, int& size, int format,
                          int& channelMask, int groupDid) override;
    KVAPI_RESULT SetFrame(int64_t frame) override;

private:
    const HdChannelUsb* m_Channel;
    const uint16_t* m_HancArray = nullptr;
    const uint16_t* m_VancArray = nullptr;
};

class AncCacheEmpty : public IAncCache
{
public:
    explicit AncCacheEmpty(const MxFramePropsSdi& props) : IAncCache(props) {}

    KVAPI_RESULT AddAudio(int, int, const uint8_t*, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT SetAudioChannelStatus(int, int, const uint8_t*) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT AddPacket(const AncPacket&, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Load(HdChannel*, AncParser*) override { return KVAPI_E_NOT_SUPPORTED; }
    void DeleteAllPackets() override {}
    KVAPI_RESULT DeletePacketsOfType(int, int) override { return KVAPI_OK; }
    KVAPI_RESULT DeletePackets(int, int, int, int, int, int, int) override { return KVAPI_OK; }
    KVAPI_RESULT GetAudio(const AncParser*, uint8_t*, int&, int, int&, int) override
    {
        return KVAPI_OK;
    }
    KVAPI_RESULT SetFrame(int64_t) override { return KVAPI_OK; }
};

} // namespace Kvapi
