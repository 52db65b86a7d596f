// A block that keeps what its setters send and answers its getters with it, so that a
// value set through the library reads back through the library. Which command sets
// which reply is the block type's model; commands outside the model answer as a scripted
// block does.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/FbTypes.h"
#include "sim/SimScriptedBlock.h"

namespace KvSim {

/// The arguments of a setter (after the 16-byte header) land in the reply of a getter.
/// Written with its field names: {.m_set = ..., .m_get = ..., .m_replyOffset = ...}.
struct SimStateLink
{
    int32_t m_set;  ///< the setter's command
    int32_t m_get;  ///< the getter's command
    /// Leading argument bytes of both requests that select one of several values (an
    /// index, a channel); the rest of the setter's arguments is the value.
    uint32_t m_keyBytes = 0;
    /// Where the value goes in the getter's reply: getters that report several setters.
    uint32_t m_replyOffset = 0;
    /// The part of the value this link carries: from this byte of it, this many bytes (0:
    /// the rest). A getter that orders the setter's words otherwise has one link per part.
    uint32_t m_valueOffset = 0;
    uint32_t m_valueBytes = 0;
};

/// What a block type keeps: which setter fills which getter's reply.
struct SimBlockModel
{
    Kvapi::KvProxyType m_type;
    std::vector<SimStateLink> m_links;

    /// The type's ioctl code.
    uint32_t Code() const { return Kvapi::KvProxyTypeCode(m_type); }
};

/// The model of a function-block type; null for a type without one.
const SimBlockModel* SimFindBlockModel(Kvapi::KvProxyType type);
/// The models, by group of command sets.
std::vector<SimBlockModel> SimStreamBlockModels();
std::vector<SimBlockModel> SimBoardBlockModels();

class SimStateBlock : public SimScriptedBlock
{
public:
    SimStateBlock(const SimBlockModel& model, uint32_t fbId, int32_t port);

    int32_t Command(SimFbCall& call) override;

private:
    using Slot = std::pair<int32_t, std::vector<uint8_t>>;  // getter, key bytes

    const SimBlockModel& m_model;
    std::map<Slot, std::vector<uint8_t>> m_state;
};

} // namespace KvSim
