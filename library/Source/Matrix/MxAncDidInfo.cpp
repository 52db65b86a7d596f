/*
 * Maps the data identifier of an ancillary packet to its meaning: embedded audio data, audio
 * control, deleted or plain. Fixed DID arrays become per-standard lists of rows, and Find copies a
 * matching row into the calling object. BuildAncDidTable runs Find over all 256 values, so that a
 * packet's DID can then be classified by one index instead of a search. The lists and the shared
 * table are built on first use and kept for the rest of the program.
 */
#include "Matrix/MxAncDidInfo.h"

namespace Kvapi {

namespace {

std::vector<MxAncDidInfoAudioGroup> MakeAncDidGroups(bool hd)
{
    // Position in these arrays sets the group, so reordering them remaps channels: HD 0xE5 at
    // index 2 becomes group 2, channels 8 to 11.
    static const int kSdGroupDids[] = {0xFF, 0xFD, 0xFB, 0xF9};
    static const int kHdGroupDids[] = {0xE7, 0xE6, 0xE5, 0xE4, 0xA7, 0xA6, 0xA5, 0xA4};
    std::vector<MxAncDidInfoAudioGroup> list;
    const int n = hd ? 8 : 4;
    for (int g = 0; g < n; g++)
        list.emplace_back(hd ? kHdGroupDids[g] : kSdGroupDids[g],
                          hd ? MxAncDidInfo::kHdAudio : MxAncDidInfo::kSdAudio, g, 4 * g, 4 * g + 3);
    return list;
}

std::vector<MxAncDidInfoAudioControl> MakeAncDidControls(bool hd)
{
    static const int kSdControlDids[] = {0xEF, 0xEE, 0xED, 0xEC};
    static const int kHdControlDids[] = {0xE3, 0xE2, 0xE1, 0xE0, 0xA3, 0xA2, 0xA1, 0xA0};
    std::vector<MxAncDidInfoAudioControl> list;
    const int n = hd ? 8 : 4;
    for (int g = 0; g < n; g++)
        list.emplace_back(hd ? kHdControlDids[g] : kSdControlDids[g],
                          hd ? MxAncDidInfo::kHdAudioControl : MxAncDidInfo::kSdAudioControl, g,
                          4 * g, 4 * g + 3);
    return list;
}

// Copies the whole row, type and channels included; on a miss self keeps its previous values.
template <class T>
bool FindAncDidRow(T& self, const std::vector<T>& list, int did)
{
    for (const T& row : list)
        if (row.m_Did == did) {
            self = row;
            return true;
        }
    return false;
}

} // namespace

const std::vector<MxAncDidInfoAudioGroup>& MakeAncAudioGroupList(bool hd)
{
    // Both lists are built on the first call, whichever is asked for; returned references stay
    // valid.
    static const std::vector<MxAncDidInfoAudioGroup> sd = MakeAncDidGroups(false);
    static const std::vector<MxAncDidInfoAudioGroup> hdList = MakeAncDidGroups(true);
    return hd ? hdList : sd;
}

const std::vector<MxAncDidInfoAudioControl>& MakeAncAudioControlList(bool hd)
{
    static const std::vector<MxAncDidInfoAudioControl> sd = MakeAncDidControls(false);
    static const std::vector<MxAncDidInfoAudioControl> hdList = MakeAncDidControls(true);
    return hd ? hdList : sd;
}

bool MxAncDidInfoAudioGroup::Find(int did, bool hd)
{
    return FindAncDidRow(*this, MakeAncAudioGroupList(hd), did);
}

bool MxAncDidInfoAudioGroup::Find(int did)
{
    // No DID is in both lists, so the order does not change the result.
    return Find(did, true) || Find(did, false);
}

bool MxAncDidInfoAudioControl::Find(int did, bool hd)
{
    return FindAncDidRow(*this, MakeAncAudioControlList(hd), did);
}

bool MxAncDidInfoAudioControl::Find(int did)
{
    return Find(did, true) || Find(did, false);
}

void BuildAncDidTable(AncDidTable& table)
{
    // Every slot must be filled, because the table's index operator dereferences its entry without
    // a null check.
    for (int n = 0; n < 256; n++) {
        MxAncDidInfoAudioGroup group;
        MxAncDidInfoAudioControl control;
        // 0x80 is in no audio list, so it reaches the last branch and becomes kDeleted.
        if (group.Find(n))
            table.m_Entries[size_t(n)] = std::make_unique<MxAncDidInfoAudioGroup>(group);
        else if (control.Find(n))
            table.m_Entries[size_t(n)] = std::make_unique<MxAncDidInfoAudioControl>(control);
        else
            table.m_Entries[size_t(n)] = std::make_unique<MxAncDidInfo>(
                n, n == 0x80 ? MxAncDidInfo::kDeleted : MxAncDidInfo::kPlain);
    }
}

const AncDidTable& GetAncDidTable()
{
    // Initialisation of a local static runs once even with concurrent first callers. The table
    // holds unique_ptr entries, so it can be moved out of the lambda but not copied.
    static const AncDidTable table = [] {
        AncDidTable t;
        BuildAncDidTable(t);
        return t;
    }();
    return table;
}

} // namespace Kvapi
