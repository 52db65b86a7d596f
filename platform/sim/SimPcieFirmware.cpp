/*
 * Builds the firmware contents of a simulated card and attaches the blocks that expose them. One
 * path renders a release as XML text and loads it, zero-terminated, into a new SPI flash. The
 * other fills 4096-byte blocks with a partition directory and a boot table, reverses the bits of
 * each byte and loads them into a flash that was added before. Each new block is both added to the
 * card and announced as an application-function instance, and the two steps must use the same id.
 */
#include "sim/SimPcieFirmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/SimPcieCard.h"
#include "sim/SimScriptedBlock.h"
#include "sim/SimSpiFlash.h"

namespace KvSim {

namespace {

constexpr uint32_t kFlashFbId = 0x6F0;
constexpr int64_t kSpimfTypeCode = 24;
constexpr int64_t kMbcRebootTypeCode = 64;
constexpr uint32_t kBlock = 4096;

// Copies the word in the host's byte order, at any alignment. The caller must keep at + 4 within
// the block, as there is no bounds check here.
void PutWord(std::vector<uint8_t>* block, size_t at, uint32_t value)
{
    std::memcpy(block->data() + at, &value, sizeof value);
}

} // namespace

std::string SimReleaseDocument(const SimRelease& r)
{
    std::string text = "<?xml version=\"1.0\"?>\n<FpgaInfo mnem=\"" + r.m_mnemonic + "\" kind=\"" +
                       r.m_kind + "\">\n  <Version version=\"" + std::to_string(r.m_version) +
                       "\" build_date=\"" + r.m_buildDate + "\"/>\n  <Variants>\n";
    for (const SimReleaseVariant& v : r.m_variants) {
        char address[16];
        // The longest result, "0x" and eight digits with the terminator, takes 11 of the 16 bytes.
        std::snprintf(address, sizeof address, "0x%x", v.m_address);
        text += "    <Variant mnem=\"" + v.m_mnemonic + "\" version=\"" +
                std::to_string(v.m_version) + "\" build_date=\"" + v.m_buildDate + "\">\n" +
                "      <Name desc=\"" + v.m_name + "\"/>\n";
        if (!v.m_description.empty())
            text += "      <Description>" + v.m_description + "</Description>\n";
        text += std::string("      <Image address=\"") + address + "\" size=\"" +
                std::to_string(v.m_size) + "\" compressed=\"false\" md5_hash=\"" + v.m_md5 + "\"/>\n" +
                "      <BootCode data=\"" + v.m_bootCode + "\"/>\n    </Variant>\n";
    }
    return text + "  </Variants>\n</FpgaInfo>\n";
}

SimSpiFlash& SimAddFirmwareFlash(SimPcieCard& card, uint32_t size, const std::string& document)
{
    // The cast is valid because the block passed in was created as this very type.
    auto& flash = static_cast<SimSpiFlash&>(card.AddBlock(
        std::make_unique<SimSpiFlash>(SimSpiFlash::Kind::Flash, kFlashFbId, -1, size)));
    card.AddAfInstance("AF_SPIMF", -1, "FPGA_FIRMWARE",
                       {{"BC_SPIMF_FW", "SPIMF", kSpimfTypeCode, kFlashFbId}});
    if (!document.empty()) {
        std::vector<uint8_t> bytes(document.begin(), document.end());
        // The document function returns the text without a terminator, so it is appended here.
        bytes.push_back(0);
        flash.Load(SimReleaseAddress, bytes);
    }
    return flash;
}

std::vector<uint8_t> SimPartitionDirectory(const std::vector<SimPartition>& partitions)
{
    std::vector<uint8_t> block(kBlock, 0);
    PutWord(&block, 0, 0x57713427);
    PutWord(&block, 8, uint32_t(partitions.size()));
    // Entry n starts at byte 32 * n because the header fills the first 32 bytes. The bound admits
    // 127 entries, the last ending exactly at 4096.
    for (size_t n = 1; n <= partitions.size() && 32 * n + 32 <= kBlock; n++) {
        const SimPartition& p = partitions[n - 1];
        // Longer names are cut to 16 bytes; shorter ones are padded by the zeros already in the
        // block.
        std::memcpy(block.data() + 32 * n, p.m_name.data(), std::min<size_t>(p.m_name.size(), 16));
        PutWord(&block, 32 * n + 16, p.m_address);
        PutWord(&block, 32 * n + 24, p.m_size);
    }
    return block;
}

std::vector<uint8_t> SimBootTable(const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                                  uint32_t offset)
{
    std::vector<uint8_t> block(kBlock, 0);
    PutWord(&block, 0, 0x57789609);
    PutWord(&block, 16, offset);
    PutWord(&block, 20, uint32_t(entries.size()));
    // With the default offset of 64, pairs start at 64, 72 and so on, and 504 of them fit.
    for (size_t i = 0; i < entries.size() && offset + 8 * i + 8 <= kBlock; i++) {
        PutWord(&block, offset + 8 * i, entries[i].first);
        PutWord(&block, offset + 8 * i + 4, entries[i].second);
    }
    return block;
}

// Mirrors each byte in place, so 0x57 becomes 0xEA; a second call restores the data.
void SimReverseBits(std::vector<uint8_t>* bytes)
{
    for (uint8_t& b : *bytes) {
        uint8_t r = 0;
        for (int bit = 0; bit < 8; bit++)
            r = uint8_t(r | (((b >> bit) & 1) << (7 - bit)));
        b = r;
    }
}

SimScriptedBlock& SimAddMultiBoot(SimPcieCard& card, SimSpiFlash& flash, uint32_t directory,
                                  const std::vector<SimPartition>& partitions,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& bootEntries)
{
    std::vector<uint8_t> dir = SimPartitionDirectory(partitions);
    SimReverseBits(&dir);
    flash.Load(directory, dir);
    for (const SimPartition& p : partitions) {
        // Other partitions are only listed in the directory; their contents are not written.
        if (p.m_name != "CPB0")
            continue;
        std::vector<uint8_t> table = SimBootTable(bootEntries);
        SimReverseBits(&table);
        flash.Load(p.m_address, table);
    }
    auto& block = static_cast<SimScriptedBlock&>(card.AddBlock(std::make_unique<SimScriptedBlock>(
        Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::MBCREBOOT), SimMbcRebootFbId, -1)));
    // The reply is 16 bytes with the directory address in the first four and zeros after it.
    std::vector<uint8_t> reply(16, 0);
    std::memcpy(reply.data(), &directory, sizeof directory);
    block.SetReply(KvWire::FbCmd::MBCREBOOT::GetImageDirectory, reply);
    card.AddAfInstance("AF_MBCREBOOT_AF", -1, "",
                       {{"DF_MBCREBOOT_0", "MBCREBOOT", kMbcRebootTypeCode, SimMbcRebootFbId}});
    return block;
}

} // namespace KvSim
