/*
 * Simulates a card's I2C and SPI masters by decoding driver requests against small device models.
 * Each Command picks its argument layout by command number, checks the request and reply sizes,
 * applies the written bytes, and only then reads, so a combined write and read sees its own write.
 * Replies carry a byte count followed by the data. The I2C side keeps one read pointer per page
 * between calls; the SPI side keeps a queue of bytes not yet read back. The two functions at the
 * end put such blocks on a card.
 */
#include "sim/SimSerialMasters.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Xp/Wire/DriverStatus.h"
#include "sim/SimNwBlock.h"
#include "sim/SimPcieCard.h"

namespace KvSim {

namespace {

// The driver's type codes of the two blocks.
constexpr int64_t kI2cmTypeCode = 8;
constexpr int64_t kSpimTypeCode = 22;
constexpr uint32_t kHeader = 16;

} // namespace

SimI2cMaster::SimI2cMaster(uint32_t fbId, int32_t port) : SimFunctionBlock(Code, fbId, port)
{
    const std::vector<uint8_t> memory = SimModuleMemory();
    std::copy(memory.begin(), memory.end(), m_eeprom.begin());
}

// Delivers the smallest of the requested length, the rest of the page and the read limit. With the
// pointer at 250, a request for 10 returns 6 and leaves the pointer at 256; later reads return 0
// until a write sets it again. The pointer moves by what was delivered, so a read cut short by the
// limit can be continued.
uint32_t SimI2cMaster::ReadPage(int page, uint8_t* out, uint32_t length)
{
    uint32_t& pointer = m_pointer[size_t(page)];
    uint32_t n = std::min<uint32_t>(length, 256 - std::min<uint32_t>(pointer, 256));
    if (m_maxRead >= 0)
        n = std::min<uint32_t>(n, uint32_t(m_maxRead));
    std::copy_n(m_eeprom.data() + 256 * page + pointer, n, out);
    pointer += n;
    return n;
}

int32_t SimI2cMaster::Command(SimFbCall& call)
{
    const int32_t address = call.Get<int32_t>(kHeader);
    // Recorded before the address is checked, so transfers that no device answers are listed too.
    m_addresses.push_back(address);
    const int page = address == 0x50 ? 0 : address == 0x51 ? 1 : -1;
    if (page < 0)
        return KvWire::DRV_E_NOT_FOUND;  // no device answers
    uint32_t readLength = 0;
    uint32_t writeLength = 0;
    uint32_t data = 0;
    switch (call.m_command) {
    case KvWire::FbCmd::I2CM::Read:
        readLength = call.Get<uint32_t>(kHeader + 4);
        break;
    case KvWire::FbCmd::I2CM::Write:
        writeLength = call.Get<uint32_t>(kHeader + 4);
        data = kHeader + 8;
        break;
    case KvWire::FbCmd::I2CM::WriteRead:
        readLength = call.Get<uint32_t>(kHeader + 4);
        writeLength = call.Get<uint32_t>(kHeader + 8);
        data = kHeader + 12;
        break;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
    if (!call.HasRequest(data + writeLength) || (readLength > 0 && !call.HasReply(4 + readLength)))
        return KvWire::DRV_E_INVALID_ARG;
    // Only the first written byte counts, as the new read pointer; further bytes do not change the
    // memory.
    if (writeLength >= 1)
        m_pointer[size_t(page)] = call.m_request[data];
    if (call.m_command == KvWire::FbCmd::I2CM::Write)
        return KvWire::DRV_OK;
    std::vector<uint8_t> bytes(readLength);
    const uint32_t n = ReadPage(page, bytes.data(), readLength);
    call.Put<uint32_t>(0, n);
    call.PutBytes(4, bytes.data(), n);
    return KvWire::DRV_OK;
}

int32_t SimSpiEcho::Command(SimFbCall& call)
{
    uint32_t readLength = 0;
    uint32_t writeLength = 0;
    uint32_t data = 0;
    switch (call.m_command) {
    case KvWire::FbCmd::SPIM::Read:
        readLength = call.Get<uint32_t>(kHeader);
        break;
    case KvWire::FbCmd::SPIM::Write:
        writeLength = call.Get<uint32_t>(kHeader);
        data = kHeader + 4;
        break;
    case KvWire::FbCmd::SPIM::WriteRead:
        readLength = call.Get<uint32_t>(kHeader);
        writeLength = call.Get<uint32_t>(kHeader + 4);
        data = kHeader + 8;
        break;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
    if (!call.HasRequest(data + writeLength) || (readLength > 0 && !call.HasReply(4 + readLength)))
        return KvWire::DRV_E_INVALID_ARG;
    m_written.insert(m_written.end(), call.m_request + data, call.m_request + data + writeLength);
    if (writeLength > 0)
        m_frames.emplace_back(call.m_request + data, call.m_request + data + writeLength);
    // Queued before the read below, so a combined transfer can get its own bytes back, but older
    // ones come first. With 3 bytes waiting, writing 2 and reading 4 returns the 3 old bytes and
    // the first new one; 1 stays queued.
    m_echo.insert(m_echo.end(), call.m_request + data, call.m_request + data + writeLength);
    if (call.m_command == KvWire::FbCmd::SPIM::Write)
        return KvWire::DRV_OK;
    const uint32_t n = std::min<uint32_t>(readLength, uint32_t(m_echo.size()));
    call.Put<uint32_t>(0, n);
    call.PutBytes(4, m_echo.data(), n);
    m_echo.erase(m_echo.begin(), m_echo.begin() + n);
    return KvWire::DRV_OK;
}

SimI2cMaster& SimAddI2cMaster(SimPcieCard& card, int port, const std::string& instance,
                              uint32_t fbId)
{
    auto& block = static_cast<SimI2cMaster&>(
        card.AddBlock(std::make_unique<SimI2cMaster>(fbId, port)));
    // The same id goes into the block and its instance entry, so id 3 is listed as BC_I2CM_3.
    card.AddAfInstance("AF_I2CM", port, instance,
                       {{"BC_I2CM_" + std::to_string(fbId), "", kI2cmTypeCode, fbId}});
    return block;
}

SimSpiEcho& SimAddSpiEcho(SimPcieCard& card, int port, uint32_t fbId)
{
    auto& block = static_cast<SimSpiEcho&>(card.AddBlock(std::make_unique<SimSpiEcho>(fbId, port)));
    card.AddAfInstance("AF_SPIM", port, "",
                       {{"BC_SPIM_" + std::to_string(fbId), "", kSpimTypeCode, fbId}});
    return block;
}

} // namespace KvSim
