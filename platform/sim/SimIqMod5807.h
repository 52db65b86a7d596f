// The transmit path of a 5807 I/Q modulator port: the six application functions
// "AF_IQMODCHAN", "AF_SFNCTRL", "AF_ATTNCTRL", "AF_IO", "AF_SPIM" "DAC_CTRL" and "AF_DMA",
// their blocks (state models that read back what was set), the DAC chip behind the SPI
// master, and the DMA path (controller with its transmit sink, DDR FIFO, burst FIFO that
// follows the ring). Every block command is logged in order, and any command can be made
// to fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimAd9163.h"
#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimBurstFifo;
class SimCdmac;
class SimDdrFifo;
class SimPcieCard;
class SimStateBlock;

/// One command a block of the port answered (or refused).
struct SimIqModCall
{
    std::string m_block;
    int32_t m_command;
    std::vector<int32_t> m_args;  ///< the argument words after the header

    /// "<block> <command> <arg> <arg> ...", arguments in decimal.
    std::string Text() const;
};

/// A block of the port: logs each command, then lets the wrapped model answer it unless
/// the test made the command fail.
class SimIqModBlock : public SimFunctionBlock
{
public:
    SimIqModBlock(std::unique_ptr<SimFunctionBlock> inner, std::string name,
                  std::vector<SimIqModCall>& log);

    bool Serves(uint32_t code) const override { return m_inner->Serves(code); }
    bool OwnsId(uint32_t id) const override { return m_inner->OwnsId(id); }
    int32_t Command(SimFbCall& call) override;

    /// The next times commands of that number answer the driver status (-1: every one).
    void Fail(int32_t command, int32_t status, int times = 1);
    /// Told of every command the block answered with success (a port model that follows
    /// what the library set).
    using Observer = std::function<void(const SimFbCall& call)>;
    void SetObserver(Observer observer) { m_observer = std::move(observer); }
    SimFunctionBlock& Inner() { return *m_inner; }
    const std::string& Name() const { return m_name; }

private:
    struct Failure
    {
        int32_t m_status;
        int m_times;
    };
    std::unique_ptr<SimFunctionBlock> m_inner;
    std::string m_name;
    std::vector<SimIqModCall>& m_log;
    std::map<int32_t, Failure> m_failures;
    Observer m_observer;
};

/// The port's blocks by name: "IQFIR", "IQJESD", "IQMISC", "IQNOISE", "IQ_DATA_PATH",
/// "IQUNPCK", "IQUP", "IQSYNC", "TIME_STAMP", "IO", "ATTNCTRL", "SPIM", "CDMAC", "DDRFIFO",
/// "BURSTFIFO".
struct SimIqMod5807Port
{
    std::map<std::string, SimIqModBlock*> m_blocks;
    SimCdmac* m_cdmac = nullptr;
    SimBurstFifo* m_burstFifo = nullptr;
    SimDdrFifo* m_ddrFifo = nullptr;

    SimIqModBlock& Block(const std::string& name) const { return *m_blocks.at(name); }
    /// The model behind a state block (every block but the DMA path's and the DAC's).
    SimStateBlock& State(const std::string& name) const;
};

/// Puts the port's blocks on the card (FB ids from 0x400 + 32 x port). The chip and the
/// log must outlive the card.
SimIqMod5807Port SimAddIqMod5807(SimPcieCard& card, int port, SimAd9163& chip,
                                 std::vector<SimIqModCall>& log);

/// The I/Q modulator port of a 5062 sub-type 2: "AF_DMA" ("CDMAC", "BURSTFIFO") and
/// "AF_IQMODCHAN" ("IQFIR", "IQMISC", "AD9789ITF", and the SPI masters "RF_DAC" and
/// "GAIN_CTRL", each a SimSpiEcho that keeps what was written). Same FB ids as above.
SimIqMod5807Port SimAddIqMod5062(SimPcieCard& card, int port, std::vector<SimIqModCall>& log);

} // namespace KvSim
