// What the data identifiers of ancillary packets mean to the matrix: the embedded-audio
// DIDs of SD and HD with the group and channels they serve, and one entry per DID value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kvapi {

class MxAncDidInfo
{
public:
    enum Type : int32_t {
        kPlain = 0,
        kDeleted = 1,       ///< DID 0x80
        kAudioGroup = 2,    ///< standard not yet known
        kSdAudio = 3,
        kHdAudio = 4,
        kAudioControl = 5,  ///< standard not yet known
        kSdAudioControl = 6,
        kHdAudioControl = 7,
    };

    MxAncDidInfo() = default;
    MxAncDidInfo(int32_t did, int32_t type) : m_Did(did), m_Type(type) {}
    virtual ~MxAncDidInfo() = default;

    int32_t m_Did = -1;
    int32_t m_Type = kPlain;
};

/// Shared by the audio-data and audio-control rows.
class MxAncDidInfoAudio : public MxAncDidInfo
{
public:
    int32_t m_Group = 0;         ///< 0..7
    int32_t m_FirstChannel = 0;  ///< channels count from 0 across the groups
    int32_t m_LastChannel = 3;

protected:
    MxAncDidInfoAudio(int32_t did, int32_t type, int32_t group, int32_t first, int32_t last)
        : MxAncDidInfo(did, type), m_Group(group), m_FirstChannel(first), m_LastChannel(last)
    {
    }
};

class MxAncDidInfoAudioGroup : public MxAncDidInfoAudio
{
public:
    MxAncDidInfoAudioGroup() : MxAncDidInfoAudio(-1, kAudioGroup, 0, 0, 3) {}
    MxAncDidInfoAudioGroup(int32_t did, int32_t type, int32_t group, int32_t first, int32_t last)
        : MxAncDidInfoAudio(did, type, group, first, last)
    {
    }
    /// The HD list, then the SD list; false leaves the object as it was.
    bool Find(int did);
    bool Find(int did, bool hd);
};

class MxAncDidInfoAudioControl : public MxAncDidInfoAudio
{
public:
    MxAncDidInfoAudioControl() : MxAncDidInfoAudio(-1, kAudioControl, 0, 0, 3) {}
    MxAncDidInfoAudioControl(int32_t did, int32_t type, int32_t group, int32_t first, int32_t last)
        : MxAncDidInfoAudio(did, type, group, first, last)
    {
    }
    bool Find(int did);
    bool Find(int did, bool hd);
};

/// Row n is group n.
const std::vector<MxAncDidInfoAudioGroup>& MakeAncAudioGroupList(bool hd);
const std::vector<MxAncDidInfoAudioControl>& MakeAncAudioControlList(bool hd);

class AncDidTable
{
public:
    /// Indexed by the low eight bits of a DID word.
    const MxAncDidInfo& operator[](int did) const { return *m_Entries[size_t(did & 0xFF)]; }

    std::array<std::unique_ptr<MxAncDidInfo>, 256> m_Entries;
};

void BuildAncDidTable(AncDidTable& table);
/// Built on first use, read-only afterwards.
const AncDidTable& GetAncDidTable();

} // namespace Kvapi
