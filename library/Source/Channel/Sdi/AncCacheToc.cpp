/*
 * Indexes ANC packets by line and by DID so that lookups need no scan. AddEntry copies an entry
 * into one array and files pointers to it in the indexes. The Find methods return those lists by
 * reference, so a later AddEntry or Clear can change what a caller holds.
 */
#include "Channel/Sdi/AncCacheToc.h"

#include "Channel/Sdi/AncWords.h"

namespace Kvapi {

// Sized in full up front: the indexes point into this storage, so growing it later could leave
// them dangling.
AncCacheToc::AncCacheToc() : m_Entries(kCapacity)
{
}

uint32_t AncCacheToc::DidKey(int did, int sdid, int stream)
{
    // With bit 7 set in the DID, the second word is a block number, not an SDID, so it must not
    // split the key. DID 0x61 with SDID 0x01 gives 0x06101FFF before the stream bits.
    const uint32_t sd = (did & 0x80) ? 0u : (static_cast<uint32_t>(sdid) & 0xFFu);
    return 0xFFFu | (sd << 12) | ((static_cast<uint32_t>(did) & 0xFFu) << 20)
           | (StreamCode(stream) << 28);
}

KVAPI_RESULT AncCacheToc::AddEntry(const AncTocEntry& entry)
{
    if (m_Count >= kCapacity)
        return KVAPI_E_INTERNAL;
    AncTocEntry* e = &m_Entries[static_cast<size_t>(m_Count++)];
    *e = entry;
    m_Lines[LineKey(e->m_Line, e->m_Type, e->m_Stream)].push_back(e);
    if (e->m_Type == kAncTypeHanc)
        m_HancDid[DidKey(e->m_Did, e->m_Sdid, e->m_Stream)].push_back(e);
    else if (e->m_Type == kAncTypeVanc)
        m_VancDid[DidKey(e->m_Did, e->m_Sdid, e->m_Stream)].push_back(e);
    return KVAPI_OK;
}

const AncCacheToc::EntryList& AncCacheToc::Lookup(const Index& index, uint32_t key)
{
    // Shared result for a miss, which avoids inserting a key during a lookup.
    static const EntryList kNoAncEntries;
    auto it = index.find(key);
    return it == index.end() ? kNoAncEntries : it->second;
}

const AncCacheToc::EntryList& AncCacheToc::FindLine(int line, int type, int stream) const
{
    return Lookup(m_Lines, LineKey(line, type, stream));
}

const AncCacheToc::EntryList& AncCacheToc::FindDid(int did, int sdid, int type,
                                                    int stream) const
{
    // Any type other than HANC searches the VANC index.
    return Lookup(type == kAncTypeHanc ? m_HancDid : m_VancDid, DidKey(did, sdid, stream));
}

void AncCacheToc::Clear()
{
    // The lists keep their keys and room: the next frame has much the same packets.
    // Frames of ever new keys would grow the indexes without bound.
    for (Index* index : {&m_HancDid, &m_VancDid, &m_Lines}) {
        if (index->size() > static_cast<size_t>(kCapacity)) {
            index->clear();
            continue;
        }
        for (auto& [key, list] : *index)
            list.clear();
    }
    m_Count = 0;
}

} // namespace Kvapi
