// A node of the function-block interface: requests of ioctl type 0xCD behind the 8-byte
// size header, each starting with the 16-byte function-block header; the event requests
// of type 0xCC; exclusive access per block. Families derive their device-level answers
// and hold their blocks here.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "Xp/Wire/FbTypes.h"
#include "sim/SimFunctionBlock.h"
#include "sim/SimNode.h"

namespace KvSim {

class SimFbNode : public SimNode
{
public:
    static constexpr uint32_t ExclusiveAccessCode = KvWire::FbExclusiveAccessCode;
    static constexpr uint32_t EventCode = KvWire::FbEventCode;
    static constexpr uint32_t EventReplySize = KvWire::FbEventReplySize;

    /// The block answers the requests addressed to its FB id (not 0).
    SimFunctionBlock& AddBlock(std::unique_ptr<SimFunctionBlock> block);
    SimFunctionBlock* FindBlock(uint32_t fbId) const;

    /// The file that holds a block's exclusive access; null when free.
    const SimFile* Holder(uint32_t fbId, int32_t port) const;

    /// A driver event {kind, a, b} for every file subscribed to its kind.
    void PostEvent(int32_t kind, int32_t a, int32_t b);
    /// The last event command {a, b, c, d}.
    const int32_t* LastEventCommand() const { return m_eventCommand; }

    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;
    void OnClose(SimFile& file) override;

protected:
    /// Whether the node serves this code itself (device-level requests with FB id 0).
    virtual bool KnowsDeviceCode(uint32_t code) const = 0;
    /// One device-level request: a driver status.
    virtual int32_t DeviceCommand(SimFbCall& call) = 0;

private:
    /// The block a request's id addresses: the block with that FB id, or the one that
    /// owns the id.
    SimFunctionBlock* RouteTo(uint32_t id) const;
    int32_t ExclusiveAccess(SimFbCall& call);
    int AnswerEvent(SimIoctl& call);
    bool KnowsCode(uint32_t code) const;

    std::map<uint32_t, std::unique_ptr<SimFunctionBlock>> m_blocks;
    std::map<std::pair<uint32_t, int32_t>, const SimFile*> m_holders;
    std::map<SimFile*, int32_t> m_subscriptions;  // driver event masks
    int32_t m_eventCommand[4] = {};
};

} // namespace KvSim
