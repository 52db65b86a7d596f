/*
 * Puts the transmit blocks of an I/Q modulator port on a simulated card, for two board types. Each
 * model is wrapped in a SimIqModBlock, so a command meets the log first, then the failures set by
 * Fail, then the model and last the observer. The builder numbers the blocks in the order they are
 * made and returns declarations, which the SimAdd functions group into application functions. The
 * card takes over the blocks, while the returned port struct keeps plain pointers to them.
 */
#include "sim/SimIqMod5807.h"

#include <utility>

#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSerialMasters.h"
#include "sim/SimStateBlock.h"

namespace KvSim {

namespace {

using Kvapi::KvProxyType;
using namespace KvWire::FbCmd;

constexpr uint32_t kIqModSimHeader = 16;
// A port of a long-running program stops logging here rather than growing without end.
constexpr size_t kIqModSimLogLimit = size_t(1) << 20;

// What the transmit blocks keep: each setter reads back through its getter.
const std::vector<SimBlockModel>& IqModSimModels()
{
    // Most pairs match by name, but two do not: the test tone reads back through GetFlags, and the
    // pack mode through GetParam1.
    static const std::vector<SimBlockModel> models = {
        {KvProxyType::IQFIR,
         {{.m_set = IQFIR::SetOperationalMode, .m_get = IQFIR::GetOperationalMode},
          {.m_set = IQFIR::SetCoefficients, .m_get = IQFIR::GetCoefficients}}},
        {KvProxyType::IQJESD, {{.m_set = IQJESD::SetOperationalMode, .m_get = IQJESD::GetOperationalMode}}},
        {KvProxyType::IQMISC,
         {{.m_set = IQMISC::SetTestTone, .m_get = IQMISC::GetFlags},
          {.m_set = IQMISC::SetOperationalMode, .m_get = IQMISC::GetOperationalMode},
          {.m_set = IQMISC::SetOutputFlag, .m_get = IQMISC::GetOutputFlag},
          {.m_set = IQMISC::SetOutputMode, .m_get = IQMISC::GetOutputMode}}},
        {KvProxyType::IQNOISE, {{.m_set = IQNOISE::SetOperationalMode, .m_get = IQNOISE::GetOperationalMode}}},
        {KvProxyType::DATACDC, {{.m_set = DATACDC::SetOperationalMode, .m_get = DATACDC::GetOperationalMode}}},
        {KvProxyType::IQUNPCK,
         {{.m_set = IQUNPCK::SetOperationalMode, .m_get = IQUNPCK::GetOperationalMode},
          {.m_set = IQUNPCK::SetPackMode, .m_get = IQUNPCK::GetParam1}}},
        {KvProxyType::IQUP,
         {{.m_set = IQUP::SetOperationalMode, .m_get = IQUP::GetOperationalMode},
          {.m_set = IQUP::SetConfig, .m_get = IQUP::GetConfig}}},
        {KvProxyType::IQSYNC, {{.m_set = IQSYNC::SetOperationalMode, .m_get = IQSYNC::GetOperationalMode}}},
    };
    return models;
}

// The table above wins; a type it lacks, such as AD9789ITF or ATTNCTRL_5807, comes from
// SimFindBlockModel. The result is dereferenced at once, so a type passed here must be known to
// one of the two.
const SimBlockModel& IqModSimModel(KvProxyType type)
{
    for (const SimBlockModel& m : IqModSimModels())
        if (m.m_type == type)
            return m;
    return *SimFindBlockModel(type);
}

} // namespace

std::string SimIqModCall::Text() const
{
    std::string s = m_block + " " + std::to_string(m_command);
    for (const int32_t a : m_args)
        s += " " + std::to_string(a);
    return s;
}

// The base class is initialised before m_inner, so it can still read code, id and port from inner
// before the move empties it. The log is held by reference and shared by the port's wrappers.
SimIqModBlock::SimIqModBlock(std::unique_ptr<SimFunctionBlock> inner, std::string name,
                             std::vector<SimIqModCall>& log)
    : SimFunctionBlock(inner->Code(), inner->FbId(), inner->Port())
    , m_inner(std::move(inner))
    , m_name(std::move(name))
    , m_log(log)
{
}

// A second call for the same command replaces the first, and a count of 0 switches the failure
// off.
void SimIqModBlock::Fail(int32_t command, int32_t status, int times)
{
    m_failures[command] = {status, times};
}

int32_t SimIqModBlock::Command(SimFbCall& call)
{
    // Logging comes before the failure check, so refused commands are recorded too. Once the log
    // is full, commands are still answered, just not recorded.
    if (m_log.size() < kIqModSimLogLimit) {
        SimIqModCall entry{m_name, call.m_command, {}};
        // Only whole words after the header count: a 26-byte request gives the words at 16 and 20,
        // and its last two bytes are left out.
        for (uint32_t at = kIqModSimHeader; at + 4 <= call.m_requestSize; at += 4)
            entry.m_args.push_back(call.Get<int32_t>(at));
        m_log.push_back(std::move(entry));
    }
    const auto it = m_failures.find(call.m_command);
    // A failing command returns before the model sees it, so the model's state stays as it was.
    // With a count of 2, two calls fail and the third goes through; a negative count is not
    // decremented and so never runs out.
    if (it != m_failures.end() && it->second.m_times != 0) {
        const int32_t status = it->second.m_status;
        if (it->second.m_times > 0)
            --it->second.m_times;
        return status;
    }
    const int32_t result = m_inner->Command(call);
    // The observer runs after the model, so it sees the call as the model left it.
    if (result == KvWire::DRV_OK && m_observer)
        m_observer(call);
    return result;
}

// Throws std::out_of_range for a name the port lacks, and std::bad_cast for a block whose inner
// model is not a SimStateBlock, such as "CDMAC".
SimStateBlock& SimIqMod5807Port::State(const std::string& name) const
{
    return dynamic_cast<SimStateBlock&>(Block(name).Inner());
}

namespace {

// Wraps blocks for a port, puts them on the card and gives their declarations.
struct SimIqModBuilder
{
    SimPcieCard& m_card;
    int m_port;
    std::vector<SimIqModCall>& m_log;
    SimIqMod5807Port& m_out;
    // The FB id the next block gets; each block made takes one.
    uint32_t m_next;

    SimFbDecl Add(std::unique_ptr<SimFunctionBlock> inner, const std::string& name, const std::string& fbName,
                  int64_t typeCode)
    {
        auto block = std::make_unique<SimIqModBlock>(std::move(inner), name, m_log);
        // The wrapper's address and id are taken before the move, which leaves block null. The
        // name is the map key, so it must be unique within the port; that is why the two DATACDC
        // blocks are named IQ_DATA_PATH and TIME_STAMP.
        m_out.m_blocks[name] = block.get();
        const uint32_t id = block->FbId();
        m_card.AddBlock(std::move(block));
        return SimFbDecl{"BC_" + name + "_" + std::to_string(m_port), fbName, typeCode, id};
    }
    SimFbDecl State(KvProxyType type, const std::string& name, const std::string& fbName, int64_t typeCode)
    {
        return Add(std::make_unique<SimStateBlock>(IqModSimModel(type), m_next++, m_port), name, fbName, typeCode);
    }
    // The controller, and a burst FIFO that follows its FIFO.
    std::pair<SimFbDecl, SimFbDecl> Dma()
    {
        const uint32_t cdmacId = m_next++;
        // The id is widened before the shift because the result needs more than 32 bits: 0x400
        // becomes 0x400000000.
        auto cdmac = std::make_unique<SimCdmac>(m_card, uint64_t(cdmacId) << 24, cdmacId, m_port);
        auto burst = std::make_unique<SimBurstFifo>(m_next++, m_port);
        m_out.m_cdmac = cdmac.get();
        m_out.m_burstFifo = burst.get();
        // Add moves cdmac away, so the level source captures the plain pointer. The controller
        // must therefore live as long as the burst FIFO can ask for its level.
        SimCdmac* dma = cdmac.get();
        burst->SetLevelSource([dma] { return int32_t(dma->FifoLoad()); });
        return {Add(std::move(cdmac), "CDMAC", "", 4), Add(std::move(burst), "BURSTFIFO", "", 32)};
    }
};

} // namespace

SimIqMod5807Port SimAddIqMod5062(SimPcieCard& card, int port, std::vector<SimIqModCall>& log)
{
    SimIqMod5807Port out;
    SimIqModBuilder b{card, port, log, out, 0x400 + 32 * uint32_t(port)};
    const auto [cdmac, burst] = b.Dma();
    card.AddAfInstance("AF_DMA", port, "", {cdmac, burst});
    // Braced lists are evaluated left to right, so ids follow the written order. On port 1 the DMA
    // pair takes 0x420 and 0x421, and the blocks here 0x422 to 0x426; reordering entries changes
    // their ids.
    card.AddAfInstance("AF_IQMODCHAN", port, "",
                       {b.State(KvProxyType::IQFIR, "IQFIR", "", 56), b.State(KvProxyType::IQMISC, "IQMISC", "", 58),
                        b.State(KvProxyType::AD9789ITF, "AD9789ITF", "", 71),
                        b.Add(std::make_unique<SimSpiEcho>(b.m_next++, port), "RF_DAC", "RF_DAC", 22),
                        b.Add(std::make_unique<SimSpiEcho>(b.m_next++, port), "GAIN_CTRL", "GAIN_CTRL", 22)});
    return out;
}

SimIqMod5807Port SimAddIqMod5807(SimPcieCard& card, int port, SimAd9163& chip,
                                 std::vector<SimIqModCall>& log)
{
    SimIqMod5807Port out;
    // The 15 blocks made below stay within the 32 ids between ports: port 0 uses 0x400 to 0x40E.
    SimIqModBuilder b{card, port, log, out, 0x400 + 32 * uint32_t(port)};
    // The driver's type codes of the blocks follow each name.
    card.AddAfInstance("AF_IQMODCHAN", port, "",
                       {b.State(KvProxyType::IQFIR, "IQFIR", "", 56), b.State(KvProxyType::IQJESD, "IQJESD", "", 61),
                        b.State(KvProxyType::IQMISC, "IQMISC", "", 58), b.State(KvProxyType::IQNOISE, "IQNOISE", "", 57),
                        b.State(KvProxyType::DATACDC, "IQ_DATA_PATH", "IQ_DATA_PATH", 51),
                        b.State(KvProxyType::IQUNPCK, "IQUNPCK", "", 55), b.State(KvProxyType::IQUP, "IQUP", "", 60)});
    card.AddAfInstance("AF_SFNCTRL", port, "",
                       {b.State(KvProxyType::IQSYNC, "IQSYNC", "", 59),
                        b.State(KvProxyType::DATACDC, "TIME_STAMP", "TIME_STAMP", 51)});
    card.AddAfInstance("AF_ATTNCTRL", port, "", {b.State(KvProxyType::ATTNCTRL_5807, "ATTNCTRL", "", 580701)});
    // This block and the SPI master below get the same chip object, so both work on one chip
    // state.
    card.AddAfInstance("AF_IO", port, "", {b.Add(std::make_unique<SimIo5807>(chip, b.m_next++, port), "IO", "", 580702)});
    card.AddAfInstance("AF_SPIM", port, "DAC_CTRL",
                       {b.Add(std::make_unique<SimAd9163Spi>(chip, b.m_next++, port), "SPIM", "", 22)});
    // Ids follow creation, not the order announced: on port 0 the controller is 0x40C, the burst
    // FIFO 0x40D and the DDR FIFO 0x40E, though the DDR FIFO is declared between the other two.
    const auto [cdmac, burst] = b.Dma();
    const SimFbDecl ddr = b.Add(std::make_unique<SimDdrFifo>(b.m_next++, port), "DDRFIFO", "", 52);
    // The FIFO was moved into its wrapper, so its pointer is fetched back from there. The
    // static_cast holds only while "DDRFIFO" wraps a SimDdrFifo.
    out.m_ddrFifo = static_cast<SimDdrFifo*>(&out.Block("DDRFIFO").Inner());
    card.AddAfInstance("AF_DMA", port, "", {cdmac, ddr, burst});
    return out;
}

} // namespace KvSim
