// The firmware flash of a PCIe card of the new driver: an "FPGA_FIRMWARE" SPI flash with
// the image, the release document at 0x10000, and for multi-boot cards the bit-reversed
// partition directory and "CPB0" boot table behind a multi-boot reboot block.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KvSim {

class SimPcieCard;
class SimScriptedBlock;
class SimSpiFlash;

struct SimReleaseVariant
{
    std::string m_mnemonic;   ///< ends in "_<digit>", the variant number
    int m_version = 0;
    std::string m_buildDate;  ///< "YYYY-MM-DD HH:MM"
    std::string m_name = "Variant";
    std::string m_description = "";
    uint32_t m_address = 0;
    int m_size = 0;
    std::string m_bootCode = "0x00";
    std::string m_md5 = "";  ///< the image's digest text, as the package states it
};

struct SimRelease
{
    std::string m_mnemonic = "KVA";
    std::string m_kind = "PACKAGE";
    int m_version = 0;
    std::string m_buildDate;
    std::vector<SimReleaseVariant> m_variants;
};

/// The release document of the package, as the flash keeps it (without the terminator).
std::string SimReleaseDocument(const SimRelease& release);

/// Where the document lies in the firmware flash.
inline constexpr uint32_t SimReleaseAddress = 0x10000;
/// The multi-boot block's FB id.
inline constexpr uint32_t SimMbcRebootFbId = 0x6F1;

/// Adds the firmware flash to the card and announces it; with a document, writes it at
/// SimReleaseAddress with its terminator.
SimSpiFlash& SimAddFirmwareFlash(SimPcieCard& card, uint32_t size, const std::string& document);

struct SimPartition
{
    std::string m_name;
    uint32_t m_address;
    uint32_t m_size;
};

/// Writes the partition directory at the address and, when a "CPB0" partition is listed,
/// the boot table (pairs of low and high words) at its start, both bit-reversed; adds the
/// multi-boot reboot block that reports the directory's address.
SimScriptedBlock& SimAddMultiBoot(SimPcieCard& card, SimSpiFlash& flash, uint32_t directory,
                                  const std::vector<SimPartition>& partitions,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& bootEntries);

/// A 4096-byte directory block before bit reversal: magic, count and 32-byte entries.
std::vector<uint8_t> SimPartitionDirectory(const std::vector<SimPartition>& partitions);
/// A 4096-byte boot-table block before bit reversal, the entries at the byte offset.
std::vector<uint8_t> SimBootTable(const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                                  uint32_t offset = 64);
void SimReverseBits(std::vector<uint8_t>* bytes);

} // namespace KvSim
