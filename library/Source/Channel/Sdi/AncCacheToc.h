// The table of contents of one frame's ancillary packets, indexed by line and by DID/SDID.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Channel/Sdi/AncWords.h"
#include "KvapiResult.h"

namespace Kvapi {

/// One packet in place in a symbol buffer.
struct AncTocEntry
{
    const uint16_t* m_Buffer = nullptr;
    int32_t m_BufSize = 0;
    /// First ADF word: word index of SD and contiguous buffers, stream word index of an
    /// interleaved HD buffer (symbol 2 x offset, + 1 for stream 2).
    int32_t m_Offset = 0;
    int32_t m_Did = -1;
    int32_t m_Sdid = -1;
    int32_t m_Length = 0;  ///< DC + 7
    int32_t m_Line = 1;
    int32_t m_Stream = 1;  ///< -1 SD, 1 C, 2 Y
    int32_t m_Type = 1;    ///< 2 HANC, 4 VANC
    uint8_t m_Delete = 0;
    uint8_t m_Removed = 0;
};

class AncCacheToc
{
public:
    static constexpr int kCapacity = 16384;
    using EntryList = std::vector<AncTocEntry*>;

    AncCacheToc();
    virtual ~AncCacheToc() = default;
    AncCacheToc(const AncCacheToc&) = delete;
    AncCacheToc& operator=(const AncCacheToc&) = delete;

    /// Stream 1 (C) codes as 2, stream 2 (Y) as 1, everything else 0.
    static uint32_t StreamCode(int stream) { return stream == 1 ? 2u : stream == 2 ? 1u : 0u; }
    static uint32_t LineKey(int line, int type, int stream)
    {
        return (static_cast<uint32_t>(line) & 0xFFFu) | 0x0FF00000u | (StreamCode(stream) << 28)
               | (type == kAncTypeHanc ? 0x80000000u : 0u);
    }
    /// The SDID is left out for a DID with bit 7 set: its second word is a block number.
    static uint32_t DidKey(int did, int sdid, int stream);

    /// KVAPI_E_INTERNAL when full.
    KVAPI_RESULT AddEntry(const AncTocEntry& entry);
    const EntryList& FindLine(int line, int type, int stream) const;
    /// A type other than 2 looks in the VANC index.
    const EntryList& FindDid(int did, int sdid, int type, int stream) const;
    void Clear();

    int GetCount() const { return m_Count; }
    AncTocEntry* GetEntries() { return m_Entries.data(); }
    const AncTocEntry* GetEntries() const { return m_Entries.data(); }

private:
    using Index = std::unordered_map<uint32_t, EntryList>;
    static const EntryList& Lookup(const Index& index, uint32_t key);

    std::vector<AncTocEntry> m_Entries;
    int m_Count = 0;
    Index m_HancDid;
    Index m_VancDid;
    Index m_Lines;
};

} // namespace Kvapi
