/*
 * Builds a port's receive IQ group from a bit mask. One table drives it: for each selected row the
 * card makes a state block, the group gets a pointer to it and a declaration is collected. All
 * declarations then go to the card in a single call, after the blocks exist.
 */
#include "sim/SimIqDemodRx.h"

#include <string>
#include <vector>

#include "sim/SimPcieCard.h"
#include "sim/SimStateBlock.h"

namespace KvSim {

namespace {

// The driver's type codes of the blocks.
constexpr int64_t kDatacCode = 63;
constexpr int64_t kIqDownSrcCode = 67;
constexpr int64_t kIqInvCode = 69;
constexpr int64_t kSwitchCode = 25;

// Counts how far the single set bit is from the bottom, starting at 1: DownConverter (1) gives 1,
// RawAdcSelector (8) gives 4.
int Ordinal(SimIqDemodRx::Block block)
{
    int n = 1;
    for (unsigned b = block; b > 1; b >>= 1)
        ++n;
    return n;
}

} // namespace

uint32_t SimIqDemodRx::FbId(int port, Block block)
{
    return 0x300 + 16 * uint32_t(port) + uint32_t(Ordinal(block));
}

SimIqDemodRx SimAddIqDemodRx(SimPcieCard& card, int port, unsigned blocks)
{
    using Kvapi::KvProxyType;
    struct Row {
        SimIqDemodRx::Block block;
        KvProxyType type;
        int64_t code;
        const char* name;
        SimStateBlock* SimIqDemodRx::*member;
    };
    static const Row rows[] = {
        {SimIqDemodRx::DownConverter, KvProxyType::IQDOWNSRC, kIqDownSrcCode, "", &SimIqDemodRx::m_downConverter},
        {SimIqDemodRx::IqCoupler, KvProxyType::DATAC, kDatacCode, "IQ_COUPLER", &SimIqDemodRx::m_iqCoupler},
        {SimIqDemodRx::RawAdcCoupler, KvProxyType::DATAC, kDatacCode, "RAW_ADC_COUPLER",
         &SimIqDemodRx::m_rawAdcCoupler},
        {SimIqDemodRx::RawAdcSelector, KvProxyType::SWITCH, kSwitchCode, "RAW_ADC_SELECT",
         &SimIqDemodRx::m_rawAdcSelector},
        {SimIqDemodRx::IqInverter, KvProxyType::IQINV, kIqInvCode, "", &SimIqDemodRx::m_iqInverter},
    };
    SimIqDemodRx group;
    std::vector<SimFbDecl> decls;
    const std::string suffix = "_" + std::to_string(port);
    for (const Row& r : rows) {
        // A block outside the mask keeps its null pointer in the returned group.
        if ((blocks & r.block) == 0)
            continue;
        const uint32_t id = SimIqDemodRx::FbId(port, r.block);
        group.*r.member = &card.AddModelBlock(r.type, port, id);
        // Rows with an empty name use "IQ" here, and the ordinal keeps them apart: on port 0 they
        // become BC_IQ1_0 and BC_IQ5_0.
        decls.push_back({"BC_" + std::string(r.name[0] ? r.name : "IQ") + std::to_string(Ordinal(r.block)) + suffix,
                         r.name, r.code, id});
    }
    if (!decls.empty())
        card.AddAfInstance("AF_IQDEMODRX", port, "", decls);
    return group;
}

} // namespace KvSim
