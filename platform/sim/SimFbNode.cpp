/*
 * Answers the ioctls of a function-block node in two steps. Decode checks the code and works out
 * where request and reply lie in the caller's buffer; Answer then relies on those bounds, copies
 * the request and passes it to the device level or to a block. Event requests have their own code
 * and layout and go through AnswerEvent. Exclusive access and event subscriptions are kept per
 * open file, and OnClose removes both. Decode reports a positive errno, while Answer returns a
 * driver status negated.
 */
#include "sim/SimFbNode.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Xp/Wire/Headers.h"
#include "Xp/Wire/FbCommands.h"
#include "sim/SimFile.h"

namespace KvSim {

namespace {

using AccessCmd = KvWire::FbCmd::ExclusiveAccess::Command;
using FbEventCmd = KvWire::FbCmd::CORE_EVENT::Command;

constexpr uint32_t kSizeHeader = KvWire::SizeHeaderBytes;
constexpr uint32_t kFbHeader = KvWire::FbHeaderBytes;
// Limits both sizes a caller may claim; it also keeps the header plus the request size from
// overflowing 32 bits.
constexpr uint32_t kMaxRequest = 16u << 20;

// Copies the bytes because a field in the caller's buffer need not be aligned for a direct 32-bit
// read.
uint32_t Read32(const void* at)
{
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Bytes after the header of each event command; the requests of type 0xCC carry no size.
uint32_t EventArgBytes(int32_t command)
{
    switch (command) {
    case FbEventCmd::Subscribe:
        return 4;   // driver mask
    case FbEventCmd::SendEventCommand:
        return 16;  // a, b, c, d
    default:
        return 0;
    }
}

} // namespace

// The node owns the block. A second block with the same FB id replaces and destroys the first,
// which leaves earlier references to it dangling.
SimFunctionBlock& SimFbNode::AddBlock(std::unique_ptr<SimFunctionBlock> block)
{
    std::lock_guard lock(Mutex());
    // Taken before the move, after which the pointer is empty.
    SimFunctionBlock& ref = *block;
    m_blocks[block->FbId()] = std::move(block);
    return ref;
}

SimFunctionBlock* SimFbNode::FindBlock(uint32_t fbId) const
{
    const auto it = m_blocks.find(fbId);
    return it == m_blocks.end() ? nullptr : it->second.get();
}

// An exact FB id wins over OwnsId. Among blocks that claim an id, the one with the lowest FB id
// gets it, as the map is ordered.
SimFunctionBlock* SimFbNode::RouteTo(uint32_t id) const
{
    if (SimFunctionBlock* block = FindBlock(id))
        return block;
    for (const auto& [fbId, block] : m_blocks)
        if (block->OwnsId(id))
            return block.get();
    return nullptr;
}

const SimFile* SimFbNode::Holder(uint32_t fbId, int32_t port) const
{
    const auto it = m_holders.find({fbId, port});
    return it == m_holders.end() ? nullptr : it->second;
}

// True if any block serves the code; whether the addressed block does is checked later in Answer.
// So a code nobody serves ends in ENOTTY, one meant for another block in a driver status.
bool SimFbNode::KnowsCode(uint32_t code) const
{
    if (code == ExclusiveAccessCode || KnowsDeviceCode(code))
        return true;
    for (const auto& [id, block] : m_blocks)
        if (block->Serves(code))
            return true;
    return false;
}

int SimFbNode::Decode(SimIoctl& call)
{
    const uint32_t code = uint32_t(call.m_code);
    if (call.m_arg == nullptr)
        return EFAULT;
    auto* buffer = static_cast<uint8_t*>(call.m_arg);
    if (code == EventCode) {
        // Event requests have no size header, so the function-block header starts at byte 0 and
        // its command is at offset 8.
        const int32_t command = int32_t(Read32(buffer + 8));
        call.m_inAt = buffer;
        // The size follows from the command: 20 bytes for Subscribe, 32 for SendEventCommand and
        // the bare 16 for the others.
        call.m_inSize = kFbHeader + EventArgBytes(command);
        if (command == FbEventCmd::PrepareEventWait) {
            call.m_replyAt = buffer;  // the reply lands over the request
            call.m_replyRoom = EventReplySize;
        }
        return 0;
    }
    if (KvWire::IoctlType(code) != KvWire::FbIoctlType || !KnowsCode(code))
        return ENOTTY;
    // The buffer holds max(8 + input size, reply size) bytes; nothing else bounds it, so a
    // header beyond any request the interface has is refused rather than read.
    const uint32_t inSize = Read32(buffer);
    if (inSize > kMaxRequest || Read32(buffer + 4) > kMaxRequest)
        return EINVAL;
    call.m_inAt = buffer;
    // The stated input size does not include the size header: 100 bytes of input make 108.
    call.m_inSize = kSizeHeader + inSize;
    // The reply starts at the beginning of the buffer, over the size header and the request.
    call.m_replyAt = buffer;
    call.m_replyRoom = Read32(buffer + 4);
    return 0;
}

int SimFbNode::Answer(SimIoctl& call)
{
    const uint32_t code = uint32_t(call.m_code);
    if (code == EventCode)
        return AnswerEvent(call);

    // Cannot wrap, because Decode added the size header to m_inSize. The check after it makes sure
    // the four header fields can be read.
    const uint32_t requestSize = call.m_inSize - kSizeHeader;
    if (requestSize < kFbHeader)
        return -KvWire::DRV_E_INVALID_ARG;
    // The reply may overwrite the request, so models read a private copy.
    std::array<uint8_t, 512> small;
    std::vector<uint8_t> large;
    uint8_t* request = small.data();
    // Requests up to 512 bytes stay on the stack. Either copy lasts only until Answer returns, so
    // a block must not keep the request pointer.
    if (requestSize > small.size()) {
        large.resize(requestSize);
        request = large.data();
    }
    std::memcpy(request, call.m_inAt + kSizeHeader, requestSize);

    // Without reply room the reply pointer is null, which turns the Put calls of SimFbCall into
    // no-ops.
    SimFbCall fb{call.m_file,
                 uint8_t(code & 0xFF),
                 Read32(request),
                 int32_t(Read32(request + 4)),
                 int32_t(Read32(request + 8)),
                 int32_t(Read32(request + 12)),
                 request,
                 requestSize,
                 call.m_replyRoom != 0 ? call.m_replyAt : nullptr,
                 call.m_replyRoom,
                 &call.m_answerAt};

    int32_t status;
    // Tested before the FB id, because exclusive access can also be taken on id 0, which would
    // otherwise go to DeviceCommand.
    if (code == ExclusiveAccessCode) {
        status = ExclusiveAccess(fb);
    } else if (fb.m_fbId == 0) {
        // The order of the checks decides the status: unknown block first, then a code the block
        // does not serve, then a wrong port.
        status = KnowsDeviceCode(code) ? DeviceCommand(fb) : KvWire::DRV_E_NOT_SUPPORTED;
    } else if (SimFunctionBlock* block = RouteTo(fb.m_fbId); block == nullptr) {
        status = KvWire::DRV_E_NOT_FOUND;
    } else if (!block->Serves(code)) {
        status = KvWire::DRV_E_NOT_SUPPORTED;  // a request of another block type
    } else if (block->Port() != fb.m_port) {
        status = KvWire::DRV_E_INVALID_ARG;
    } else {
        status = block->Command(fb);
    }
    return -status;
}

// Access is held per pair of FB id and port. The id must be that of a block itself or 0; ids a
// block merely owns are not found here.
int32_t SimFbNode::ExclusiveAccess(SimFbCall& call)
{
    if (call.m_fbId != 0 && FindBlock(call.m_fbId) == nullptr)
        return KvWire::DRV_E_NOT_FOUND;
    const std::pair<uint32_t, int32_t> key{call.m_fbId, call.m_port};
    const SimFile* holder = Holder(call.m_fbId, call.m_port);
    const bool other = holder != nullptr && holder != &call.m_file;
    switch (call.m_command) {
    case AccessCmd::Acquire:
        if (other)
            return KvWire::DRV_E_IN_USE;
        // Not counted: a file may acquire again, but a single Release frees the block.
        m_holders[key] = &call.m_file;
        return KvWire::DRV_OK;
    case AccessCmd::Release:
        if (other)
            return KvWire::DRV_E_IN_USE;
        // Releasing what nobody holds also succeeds.
        m_holders.erase(key);
        return KvWire::DRV_OK;
    case AccessCmd::Check:
        // A file that holds the access itself gets DRV_OK, the same as when the block is free.
        return other ? KvWire::DRV_E_IN_USE : KvWire::DRV_OK;
    case AccessCmd::PassOn:
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_INVALID_ARG;
    }
}

int SimFbNode::AnswerEvent(SimIoctl& call)
{
    const uint8_t* request = call.m_inAt;
    const int32_t command = int32_t(Read32(request + 8));
    SimFile* file = &call.m_file;
    switch (command) {
    case FbEventCmd::PrepareEventWait: {
        std::vector<uint8_t> event;
        // Never waits: with no event queued the caller gets the timeout status at once.
        if (!file->PopPending(&event))
            return -KvWire::DRV_E_TIMEOUT;  // waited for without being readable
        // Copies a fixed size, so each queued event must hold at least EventReplySize bytes, as
        // those made by PostEvent do.
        std::memcpy(call.m_replyAt, event.data(), EventReplySize);
        return 0;
    }
    case FbEventCmd::Subscribe:
        // A repeated Subscribe replaces the earlier mask instead of adding to it.
        m_subscriptions[file] = int32_t(Read32(request + 16));
        return 0;
    case FbEventCmd::SendEventCommand:
        for (int i = 0; i < 4; ++i)
            m_eventCommand[i] = int32_t(Read32(request + 16 + 4 * i));
        return 0;
    case FbEventCmd::Unsubscribe:
        m_subscriptions.erase(file);
        return 0;
    default:
        return -KvWire::DRV_E_NOT_SUPPORTED;
    }
}

// Takes the node's mutex itself, so it must not be called with that mutex already held unless the
// mutex is recursive.
void SimFbNode::PostEvent(int32_t kind, int32_t a, int32_t b)
{
    std::lock_guard lock(Mutex());
    // Kinds other than 1, 2 and 4 get bit 0 and reach only files with mask -1. Mask 3 lets kinds 1
    // and 2 through but not 4.
    const int32_t bit = kind == 1 ? 1 : kind == 2 ? 2 : kind == 4 ? 4 : 0;
    for (auto& [file, mask] : m_subscriptions) {
        if (mask != -1 && (mask & bit) == 0)
            continue;
        // Each file gets its own event; the bytes after the three fields stay zero.
        std::vector<uint8_t> event(EventReplySize);
        std::memcpy(event.data(), &kind, 4);
        std::memcpy(event.data() + 4, &a, 4);
        std::memcpy(event.data() + 8, &b, 4);
        file->PushPending(std::move(event));
    }
}

// Both maps hold bare file pointers. An entry left behind would keep a block in use for good and
// let PostEvent push to a closed file.
void SimFbNode::OnClose(SimFile& file)
{
    for (auto it = m_holders.begin(); it != m_holders.end();)
        it = it->second == &file ? m_holders.erase(it) : std::next(it);
    m_subscriptions.erase(&file);
}

} // namespace KvSim
