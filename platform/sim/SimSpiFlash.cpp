/*
 * Models a flash or a PROM as one byte vector that driver requests read, program and, for the
 * flash, erase. Command first serves any planned failure, then the commands both kinds share, and
 * then passes the address at request byte 16 to the handlers. Each handler checks the whole range
 * before it touches the memory, so a refused request changes nothing.
 */
#include "sim/SimSpiFlash.h"

#include <algorithm>

namespace KvSim {

namespace {

using FlashCmd = KvWire::FbCmd::SPIMF::Command;
using PromCmd = KvWire::FbCmd::SPIPROM::Command;

constexpr uint32_t kFlashCode = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::SPIMF);
constexpr uint32_t kPromCode = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::SPIPROM);

} // namespace

// The kind fixes the type code for the block's lifetime. Both kinds start filled with 0xFF, the
// value Erase leaves.
SimSpiFlash::SimSpiFlash(Kind kind, uint32_t fbId, int32_t port, uint32_t size)
    : SimFunctionBlock(kind == Kind::Flash ? kFlashCode : kPromCode, fbId, port)
    , m_kind(kind)
    , m_memory(size, 0xFF)
{
}

int32_t SimSpiFlash::Command(SimFbCall& call)
{
    // The two command sets differ in their numbers only; the flash has an erase.
    const bool flash = m_kind == Kind::Flash;
    const int32_t read = flash ? int32_t(FlashCmd::Read) : int32_t(PromCmd::Read);
    const int32_t write = flash ? int32_t(FlashCmd::Write) : int32_t(PromCmd::Write);
    // The switch below uses the flash's numbers as case labels for both kinds, which holds only
    // while these are equal.
    static_assert(int32_t(FlashCmd::SetWriteProtect) == PromCmd::SetWriteProtect &&
                  int32_t(FlashCmd::GetProperties) == PromCmd::GetProperties);
    // A planned failure is used up by the first matching request and returned before any state
    // changes; the next one runs normally.
    if (const auto it = m_failures.find(call.m_command); it != m_failures.end()) {
        const int32_t status = it->second;
        m_failures.erase(it);
        return status;
    }
    switch (call.m_command) {
    case FlashCmd::SetWriteProtect:
        // The header's fourth word is the inverse of the protection flag.
        m_protected = (call.m_reserved & 0xFF) == 0;
        return KvWire::DRV_OK;
    case FlashCmd::GetProperties:
        // Word 3 is the size of the memory; the others are not modelled.
        call.ClearReply(call.m_replySize);
        if (call.HasReply(16))
            call.Put<uint32_t>(12, m_reportedSize ? m_reportedSize : uint32_t(m_memory.size()));
        return KvWire::DRV_OK;
    default:
        break;
    }
    if (flash && call.m_command == FlashCmd::Erase)
        return Erase(call);
    if (call.m_command == read)
        return Read(call, call.Get<uint32_t>(16));
    if (call.m_command == write)
        return Write(call, call.Get<uint32_t>(16));
    return KvWire::DRV_E_NOT_SUPPORTED;
}

void SimSpiFlash::Load(uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (InRange(address, uint32_t(bytes.size())))
        std::copy(bytes.begin(), bytes.end(), m_memory.begin() + address);
}

int32_t SimSpiFlash::Read(SimFbCall& call, uint32_t at)
{
    if (!call.HasRequest(24))
        return KvWire::DRV_E_INVALID_ARG;
    const uint32_t capacity = call.Get<uint32_t>(20);
    // The four-byte check comes first because the unsigned subtraction would wrap on a smaller
    // reply. A start equal to the memory size is allowed and reads 0 bytes.
    if (!call.HasReply(4) || capacity > call.m_replySize - 4 || at > m_memory.size())
        return KvWire::DRV_E_INVALID_ARG;
    // In a 4096-byte memory, reading 64 bytes at 4080 gives 16; the rest of the reply stays
    // cleared.
    const uint32_t m = std::min<uint32_t>(capacity, uint32_t(m_memory.size()) - at);
    call.ClearReply(call.m_replySize);
    call.Put<uint32_t>(0, m);
    call.PutBytes(4, m_memory.data() + at, m);
    return KvWire::DRV_OK;
}

int32_t SimSpiFlash::Write(SimFbCall& call, uint32_t at)
{
    if (!call.HasRequest(24))
        return KvWire::DRV_E_INVALID_ARG;
    const uint32_t length = call.Get<uint32_t>(20);
    if (call.m_requestSize - 24 < length || !InRange(at, length))
        return KvWire::DRV_E_INVALID_ARG;
    const uint8_t* data = call.m_request + 24;
    // Tested after the range checks, so a malformed request still fails while writes are ignored.
    if (m_ignoreWrites)
        return KvWire::DRV_OK;
    // On the flash, writing 0x3C over 0xF0 leaves 0x30, so new content needs an erase first.
    for (uint32_t i = 0; i < length; i++) {
        // Programming a flash can only turn ones into zeros.
        m_memory[at + i] = m_kind == Kind::Flash ? uint8_t(m_memory[at + i] & data[i]) : data[i];
    }
    return KvWire::DRV_OK;
}

int32_t SimSpiFlash::Erase(SimFbCall& call)
{
    if (!call.HasRequest(24))
        return KvWire::DRV_E_INVALID_ARG;
    const uint32_t start = call.Get<uint32_t>(16);
    const uint32_t length = call.Get<uint32_t>(20);
    if (!InRange(start, length))
        return KvWire::DRV_E_INVALID_ARG;
    std::fill_n(m_memory.begin() + start, length, uint8_t(0xFF));
    return KvWire::DRV_OK;
}

} // namespace KvSim
