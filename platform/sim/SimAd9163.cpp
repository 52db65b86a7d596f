/*
 * Simulates a DAC chip as seen through two function blocks. SPI frames reach SpiCommand, which
 * checks them, decodes the address and goes through ReadRegister or WriteRegister, where the
 * self-acting bits are applied to one byte array. IoCommand works on the same object, so its reset
 * command clears the registers the SPI side reads. Ready rules, held bits and armed failures are
 * kept beside the registers and survive Reset. SimAddAd9163 attaches both blocks to a card.
 */
#include "sim/SimAd9163.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Xp/Wire/DriverStatus.h"
#include "sim/SimPcieCard.h"

namespace KvSim {

namespace {

constexpr uint32_t kAd9163SimHeader = 16;
constexpr int kAd9163SimNcoUpdate = 0x0113;
constexpr int kAd9163SimStart = 0x0604;
constexpr int kAd9163SimMeasure = 0x0034;
// The driver's type codes of the two blocks.
constexpr int64_t kAd9163SimSpimType = 22;
constexpr int64_t kAd9163SimIoType = 580702;

} // namespace

SimAd9163::SimAd9163() : m_regs(size_t(kRegisters))
{
    // With zero reads to wait, the first read has count 1, which is above 0, so the bit shows set
    // although the register itself holds 0.
    m_ready[0x0092] = {0x01, 0};
    m_ready[0x0281] = {0x01, 0};
    Reset();
}

void SimAd9163::Reset()
{
    std::fill(m_regs.begin(), m_regs.end(), uint8_t(0));
    m_regs[0x0004] = uint8_t(m_chipId);
    m_regs[0x0005] = uint8_t(m_chipId >> 8);
    m_readCounts.clear();
}

void SimAd9163::SetChipId(uint16_t id)
{
    m_chipId = id;
    m_regs[0x0004] = uint8_t(id);
    m_regs[0x0005] = uint8_t(id >> 8);
}

void SimAd9163::SetReadyAfter(int address, uint8_t mask, int reads)
{
    // Replaces the whole rule of the address, so a second mask displaces the first, and the count
    // starts again.
    m_ready[address] = {mask, reads};
    m_readCounts.erase(address);
}

void SimAd9163::SetMeasurement(uint8_t status, uint16_t p, uint16_t q)
{
    m_measuredStatus = status;
    m_measuredP = p;
    m_measuredQ = q;
}

void SimAd9163::FailTransfer(int n, int32_t status)
{
    m_failAt = n;
    m_failStatus = status;
}

uint8_t SimAd9163::ReadRegister(int address)
{
    uint8_t v = m_regs[size_t(address)];
    if (auto it = m_ready.find(address); it != m_ready.end()) {
        // With m_reads 2, reads 1 and 2 show the mask clear and read 3 shows it set. The stored
        // register is not changed.
        const int count = ++m_readCounts[address];
        const Ready& r = it->second;
        if (r.m_reads < 0 || count <= r.m_reads)
            v = uint8_t(v & ~r.m_mask);
        else
            v = uint8_t(v | r.m_mask);
    }
    // Applied after the ready rule, so a held bit wins over a ready one.
    if (auto it = m_heldClear.find(address); it != m_heldClear.end())
        v = uint8_t(v & ~it->second);
    return v;
}

void SimAd9163::WriteRegister(int address, uint8_t value)
{
    if (address == kAd9163SimStart && (value & 0x01) != 0)
        value = uint8_t(value | 0x02);
    // Bit 1 copies the written bit 0: 0x01 is stored as 0x03 and 0x02 as 0x00, so writing 0 also
    // drops the acknowledge.
    if (address == kAd9163SimNcoUpdate)
        value = uint8_t((value & ~0x02) | (value & 0x01) << 1);
    m_regs[size_t(address)] = value;
    // Has to follow the store, since the low byte of q replaces the byte just written to 0x0034. A
    // q of 0x0ABC gives 0xBC and 0x0A; bits above the twelfth are dropped.
    if (address == kAd9163SimMeasure) {
        m_regs[0x0034] = uint8_t(m_measuredQ);
        m_regs[0x0035] = uint8_t(m_measuredQ >> 8 & 0x0F);
        m_regs[0x0036] = m_measuredStatus;
        m_regs[0x0037] = uint8_t(m_measuredP);
        m_regs[0x0038] = uint8_t(m_measuredP >> 8 & 0x0F);
    }
}

int32_t SimAd9163::SpiCommand(SimFbCall& call)
{
    // Counts each SPI call, even one whose frame would be refused. The failing call changes
    // neither registers nor log, and the counter then rests at 0, which is disarmed.
    if (m_failAt > 0 && --m_failAt == 0)
        return m_failStatus;
    const uint8_t* frame = nullptr;
    uint32_t length = 0;
    uint32_t readLength = 0;
    if (call.m_command == KvWire::FbCmd::SPIM::Write) {
        length = call.Get<uint32_t>(kAd9163SimHeader);
        frame = call.m_request + kAd9163SimHeader + 4;
        if (length != 3 || !call.HasRequest(kAd9163SimHeader + 4 + length) || (frame[0] & 0x80) != 0)
            return KvWire::DRV_E_INVALID_ARG;
        // Bit 7 is known to be clear here, so the address is at most 0x7FFF and fits the register
        // array.
        const int address = frame[0] << 8 | frame[1];
        m_log.push_back({Access::Write, address, frame[2]});
        WriteRegister(address, frame[2]);
        return KvWire::DRV_OK;
    }
    if (call.m_command != KvWire::FbCmd::SPIM::WriteRead)
        return KvWire::DRV_E_NOT_SUPPORTED;
    readLength = call.Get<uint32_t>(kAd9163SimHeader);
    length = call.Get<uint32_t>(kAd9163SimHeader + 4);
    frame = call.m_request + kAd9163SimHeader + 8;
    if (length != 2 || readLength != 1 || !call.HasRequest(kAd9163SimHeader + 8 + length) ||
        !call.HasReply(5) || (frame[0] & 0x80) == 0)
        return KvWire::DRV_E_INVALID_ARG;
    // Bit 7 marks a read and is masked off: 0x86 0x04 gives 0x0604.
    const int address = (frame[0] & 0x7F) << 8 | frame[1];
    // Succeeds with a byte count of 0; the read is neither logged nor counted towards a ready
    // rule.
    if (m_silent.count(address) != 0) {
        call.Put<uint32_t>(0, 0);
        return KvWire::DRV_OK;
    }
    const uint8_t v = ReadRegister(address);
    m_log.push_back({Access::Read, address, v});
    call.Put<uint32_t>(0, 1);
    call.PutBytes(4, &v, 1);
    return KvWire::DRV_OK;
}

int32_t SimAd9163::IoCommand(SimFbCall& call)
{
    const uint8_t argument = uint8_t(call.Get<uint32_t>(kAd9163SimHeader));
    // Logged before the failure lookup, so a failed command still appears in the log, while a
    // failed reset leaves the registers as they were.
    m_log.push_back({Access::Io, call.m_command, argument});
    if (auto it = m_ioFailures.find(call.m_command); it != m_ioFailures.end())
        return it->second;
    if (call.m_command == KvWire::FbCmd::IO_5807::Command0)
        Reset();
    else if (call.m_command == KvWire::FbCmd::IO_5807::SetFlag8)
        m_dacFlag = argument;
    call.ClearReply(call.m_replySize);
    return KvWire::DRV_OK;
}

void SimAddAd9163(SimPcieCard& card, int port, SimAd9163& chip, uint32_t spiFb, uint32_t ioFb)
{
    card.AddBlock(std::make_unique<SimAd9163Spi>(chip, spiFb, port));
    card.AddBlock(std::make_unique<SimIo5807>(chip, ioFb, port));
    card.AddAfInstance("AF_SPIM", port, "DAC_CTRL",
                       {{"BC_SPIM_" + std::to_string(spiFb), "", kAd9163SimSpimType, spiFb}});
    card.AddAfInstance("AF_IO", port, "",
                       {{"BC_IO_5807_" + std::to_string(ioFb), "", kAd9163SimIoType, ioFb}});
}

} // namespace KvSim
