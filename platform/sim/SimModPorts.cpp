#include "sim/SimModPorts.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Xp/Wire/FbCommands.h"
#include "sim/SimAd9163.h"
#include "sim/SimCdmac.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimFbCall.h"
#include "sim/SimFifoBlocks.h"
#include "sim/SimIqMod5807.h"
#include "sim/SimIqSink.h"
#include "sim/SimKvaCard.h"
#include "sim/SimKvaRfSerial.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSerialMasters.h"
#include "sim/SimUsbDevice.h"

namespace KvSim {

namespace {

using namespace KvWire::FbCmd;

// The standards a described modulator port transmits: the host modulates them all.
constexpr const char* kModPortCaps[] = {
    "CAP_MOD",      "CAP_OUTPUT",    "CAP_TX_ATSC",  "CAP_TX_ATSC3", "CAP_TX_DVBC2", "CAP_TX_DVBS",
    "CAP_TX_DVBS2", "CAP_TX_DVBT",   "CAP_TX_DVBT2", "CAP_TX_ISDBT", "CAP_TX_QAMA",  "CAP_TX_QAMB",
    "CAP_TX_QAMC",  "CAP_TX_DTMB",   "CAP_TX_DAB",   "CAP_TX_IQ",    "CAP_TX_ISDBS", "CAP_TX_ISDBS3",
    "CAP_TX_CMMB",  "CAP_TX_DRM",    "CAP_TX_MH",    "CAP_S2APSK",   "CAP_TX_DVBS2X", "CAP_CM",
};

// What a card of a description keeps for the life of the process: its ports' models,
// logs and sinks (the card itself is never destroyed in a preloaded program).
struct KeptPort
{
    std::unique_ptr<SimAd9163> m_chip;
    std::vector<SimIqModCall> m_log;
    std::unique_ptr<SimIqSink> m_sink;
};

KeptPort& KeepPort()
{
    static std::mutex mutex;
    static std::vector<std::unique_ptr<KeptPort>> kept;
    std::lock_guard lock(mutex);
    kept.push_back(std::make_unique<KeptPort>());
    return *kept.back();
}

// The keys every modulator port line takes; false with a message for a bad one.
struct ModPortKeys
{
    std::string m_iq;  ///< the I/Q file, empty: none
};

bool ReadModPortKeys(SimPortBuild& build, ModPortKeys* keys, std::string* error)
{
    SimKeyReader reader(build.m_options);
    reader.Find("kind");
    if (const std::string* iq = reader.Find("iq")) {
        if (iq->empty()) {
            *error = SimBadValue("iq", *iq);
            return false;
        }
        keys->m_iq = *iq;
    }
    return reader.Done(error);
}

// The 5807 at its maximum level attenuates by this much (attenuators and digital gain of
// the uncalibrated level setting): the file leaves it out.
constexpr double kIqMod5807BackoffDb = 7.36;

// Follows the 5807's level blocks: 0.5 dB attenuator steps and the 16.16 digital gain.
struct Level5807
{
    int m_steps = 0;
    double m_gainDb = 0;
    double Db() const { return m_steps * 0.5 - m_gainDb - kIqMod5807BackoffDb; }
};

// The GAIN_CTRL word of the 5062 sub-type 2 for a level below the maximum (the library's
// linear law in 0.1 dB, four codes a step).
double Level5062Db(const uint8_t* bytes)
{
    const int word = bytes[0] | bytes[1] << 8;
    return -((word / 4.0 - 825.3415104) / 2.80371) / 10.0;
}

bool BuildIqModPort(SimPortBuild& build, SimPcieCard& card, bool is5807, const ModPortKeys& keys, std::string* error)
{
    if (build.m_port != 0) {
        *error = "the modulator of a " + std::to_string(build.m_card.m_type) + " is port 1";
        return false;
    }
    KeptPort& kept = KeepPort();
    SimIqMod5807Port port;
    if (is5807) {
        kept.m_chip = std::make_unique<SimAd9163>();
        port = SimAddIqMod5807(card, 0, *kept.m_chip, kept.m_log);
    } else {
        port = SimAddIqMod5062(card, 0, kept.m_log);
    }
    for (const char* cap : kModPortCaps)
        card.SetProperty(cap, 0, 1);
    card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
    card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});

    // The burst FIFO runs (mode 2) only while the port sends: until then the card's FIFO
    // and the ring hold what the host queued.
    SimBurstFifo* burst = port.m_burstFifo;
    port.m_cdmac->SetTxGate([burst](size_t count) { return burst->Mode() == 2 ? count : 0; });
    port.m_cdmac->SetDrainOnClear(true);
    if (keys.m_iq.empty()) {
        port.m_cdmac->SetTxSink(nullptr);
        return true;
    }
    // The 5807 reads its blocks in the widths of its packing set; the 5062 takes pairs.
    kept.m_sink = std::make_unique<SimIqSink>(keys.m_iq, is5807 ? std::vector<int>{8, 10, 11} : std::vector<int>{});
    SimIqSink* sink = kept.m_sink.get();
    port.m_cdmac->SetTxSink([sink](uint64_t, uint8_t* bytes, size_t count) { sink->Take(bytes, count); });

    // The output stage as the library sets it: inversion and mute in the gain block; the
    // 5807's level in its attenuators and digital gain, the 5062's in its gain control.
    auto level = std::make_shared<Level5807>();
    const auto change = [sink](auto edit) {
        SimIqStage s = sink->Stage();
        edit(s);
        sink->SetStage(s);
    };
    port.Block("IQMISC").SetObserver([change, level, is5807](const SimFbCall& call) {
        const auto byte = [&](uint32_t at) { return call.Get<uint32_t>(at) & 0xFF; };
        // The 5807 clears the flag to mirror the spectrum, the 5062 sets it.
        if (call.m_command == IQMISC::SetOutputFlag && call.HasRequest(20))
            change([&](SimIqStage& s) { s.m_inverted = (byte(16) != 0) != is5807; });
        else if (call.m_command == IQMISC::SetTestTone && call.HasRequest(24))
            change([&](SimIqStage& s) { s.m_muted = byte(16) != 0 && byte(20) != 0; });
        else if (call.m_command == IQMISC::SetGain && call.HasRequest(20) && is5807) {
            const auto word = call.Get<int32_t>(16);
            level->m_gainDb = word > 0 ? 20 * std::log10(word / 65536.0) : -200.0;
            change([&](SimIqStage& s) { s.m_levelDb = level->Db(); });
        }
    });
    if (is5807) {
        port.Block("ATTNCTRL").SetObserver([change, level](const SimFbCall& call) {
            if (call.m_command != ATTNCTRL_5807::SetAttenuators || !call.HasRequest(20))
                return;
            level->m_steps = call.m_request[16] + call.m_request[17] + call.m_request[18];
            change([&](SimIqStage& s) { s.m_levelDb = level->Db(); });
        });
    } else {
        auto* spi = dynamic_cast<SimSpiEcho*>(&port.Block("GAIN_CTRL").Inner());
        port.Block("GAIN_CTRL").SetObserver([change, spi](const SimFbCall&) {
            if (spi != nullptr && !spi->Frames().empty() && spi->Frames().back().size() == 2)
                change([&](SimIqStage& s) { s.m_levelDb = Level5062Db(spi->Frames().back().data()); });
        });
    }
    if (is5807)
        port.Block("IQUNPCK").SetObserver([sink](const SimFbCall& call) {
            if (call.m_command == IQUNPCK::SetPackMode && call.HasRequest(20))
                sink->SetPacked(call.Get<int32_t>(16) != 0);
        });
    return true;
}

// The transmit block of a classic card's modulator port, behind its RF block.
constexpr uint32_t KvaTxBlockOffset(int port)
{
    return SimKvaCard::ModBlockOffset(port) + 0x300u;
}

// What a 5394 port reports beyond the 5062's: its own DAC, sample packing and rate ranges,
// three attenuators and no level DAC.
constexpr std::pair<const char*, int64_t> k5394Properties[] = {
    {"MOD_HW_SAMP_PACKING", 5394},         {"MOD_HW_RFPLL", 5394},
    {"MOD_HW_SYM_SAMP_GEN", 5394},         {"MOD_LEVEL_NUM_ATTN", 3},
    {"MOD_HW_HAS_AD9789", 0},              {"MOD_LEVEL_HAS_VGA", 0},
    {"MOD_SAMPRATE_HW_ABSMIN", 10000000},  {"MOD_SAMPRATE_HW_MIN", 10000000},
    {"MOD_SAMPRATE_HW_ABSMAX", 200000000}, {"MOD_SAMPRATE_HW_MAX", 200000000},
    {"MOD_SAMPRATE_SRC_ABSMIN", 1000000},  {"MOD_SAMPRATE_SRC_MIN", 1000000},
    {"MOD_SAMPRATE_SRC_ABSMAX", 400000000}, {"MOD_SAMPRATE_SRC_MAX", 400000000},
};

// The 742's modulator: its own DAC and sample packing, one attenuator.
constexpr std::pair<const char*, int64_t> k742Properties[] = {
    {"MOD_LEVEL_MAX", -150},               {"MOD_LEVEL_RANGE", 310},
    {"MOD_LEVEL_RANGE_DIGITAL", 310},      {"MOD_LEVEL_STEP_SIZE", 1},
    {"MOD_FREQ_ABSMAX", 1000},             {"MOD_FREQ_ABSMIN", 47},
    {"MOD_FREQ_MAX", 862},                 {"MOD_FREQ_MIN", 50},
    {"MOD_SAMPRATE_HW_ABSMAX", 60000000},  {"MOD_SAMPRATE_HW_ABSMIN", 1000000},
    {"MOD_SAMPRATE_HW_MAX", 60000000},     {"MOD_SAMPRATE_HW_MIN", 1000000},
    {"MOD_SAMPRATE_SRC_ABSMAX", 60000000}, {"MOD_SAMPRATE_SRC_ABSMIN", 1000000},
    {"MOD_SAMPRATE_SRC_MAX", 60000000},    {"MOD_SAMPRATE_SRC_MIN", 1000000},
    {"MOD_HW_RFPLL", 742},                 {"MOD_HW_SYM_SAMP_GEN", 742},
    {"MOD_LEVEL_NUM_ATTN", 1},             {"MOD_HW_SAMP_PACKING", 742},
    {"MOD_HW_HAS_AD9789", 0},              {"MOD_HW_HAS_SEL_INTPOL", 0},
    {"MOD_HW_HAS_PROG_INTPOL", 0},         {"MOD_HW_HAS_SYMIQ_MAPPING", 0},
    {"MOD_LEVEL_HAS_VGA", 0},
};

} // namespace

void SimAddKvaModPort(SimKvaCard& card, int type, int port)
{
    card.AddModulatorPort(port);
    // The 5062's DAC is programmed through its RF block's burst interface, which the
    // library waits on.
    if (type == 5062)
        card.AddRfSerial(port);
    if (type == 5394)
        for (const auto& [name, value] : k5394Properties)
            card.SetProperty(name, port, value);
    for (const char* cap : kModPortCaps)
        card.SetProperty(cap, port, 1);
    card.SetProperty("REGISTERS_TX", port, KvaTxBlockOffset(port));
    card.SetIoConfig(port, "IODIR", "OUTPUT");
    card.SetIoConfig(port, "IOSTD", "MOD");
    card.SetIoConfig(port, "TSRATESEL", "INTTSRATE");
    card.SetTxSink(port, nullptr);
    card.SetTxDrainAtOnce(port);
}

bool BuildKvaModPort(SimPortBuild& build, std::string* error)
{
    ModPortKeys keys;
    if (!ReadModPortKeys(build, &keys, error))
        return false;
    auto* card = dynamic_cast<SimKvaCard*>(build.m_card.m_node.get());
    const int type = build.m_card.m_type;
    if (card == nullptr || (type != 5062 && type != 5394)) {
        *error = "a kva card of type " + std::to_string(type) + " has no modulator (5062, 5394)";
        return false;
    }
    if (build.m_port >= 16) {
        *error = "a classic card's modulator ports are 0 to 15";
        return false;
    }
    SimAddKvaModPort(*card, type, build.m_port);
    if (!keys.m_iq.empty()) {
        // The classic cards take 16-bit pairs; their level and inversion are set through
        // operations that reach no register of theirs, so the samples go out as sent.
        KeptPort& kept = KeepPort();
        kept.m_sink = std::make_unique<SimIqSink>(keys.m_iq, std::vector<int>{});
        SimIqSink* sink = kept.m_sink.get();
        card->SetTxSink(build.m_port, [sink](uint64_t, uint8_t* bytes, size_t count) { sink->Take(bytes, count); });
    }
    return true;
}

bool BuildPcieModPort(SimPortBuild& build, std::string* error)
{
    ModPortKeys keys;
    if (!ReadModPortKeys(build, &keys, error))
        return false;
    auto* card = dynamic_cast<SimPcieCard*>(build.m_card.m_node.get());
    const int type = build.m_card.m_type;
    const int subType = card != nullptr ? card->Config().m_subType : -1;
    if (card == nullptr || !(type == 5807 || (type == 5062 && subType == 2))) {
        *error = "a pcie card of type " + std::to_string(type) + " has no modulator (5807, or 5062 subtype=2)";
        return false;
    }
    return BuildIqModPort(build, *card, type == 5807, keys, error);
}

} // namespace KvSim

namespace KvSim {

bool BuildUsbModPort(SimPortBuild& build, std::string* error)
{
    ModPortKeys keys;
    if (!ReadModPortKeys(build, &keys, error))
        return false;
    auto* dev = dynamic_cast<SimUsbDevice*>(build.m_card.m_node.get());
    if (dev == nullptr || build.m_card.m_type != 742 || build.m_port != 0) {
        *error = "the usb modulator is port 1 of a 742";
        return false;
    }
    // The 742's map as its modulator control finds it at the start: the in-use flag
    // (cleared by writing one), PLL lock, filter ready and the board type.
    dev->SetWriteOneToClear(0x1000024, 1);
    dev->SetRegister(0x1000024, 1);
    dev->SetRegister(0x418, 1);
    dev->SetRegister(0x334, 1);
    dev->SetRegister(4, 742);
    for (const char* cap : kModPortCaps)
        dev->SetProperty(cap, 0, 1);
    for (const auto& [name, value] : k742Properties)
        dev->SetProperty(name, 0, value);
    dev->SetIoConfig(0, "IODIR", "OUTPUT", "");
    dev->SetIoConfig(0, "IOSTD", "MOD", "");
    dev->SetIoConfig(0, "TSRATESEL", "INTTSRATE", "");
    dev->SetIoConfig(0, "PWRMODE", "MODHQ", "");
    if (keys.m_iq.empty())
        return true;
    // The 742 always takes packed blocks, of 16, 12 or 10 bits as its mode allows; its
    // level and inversion are set in blocks the file does not follow, so the samples go
    // out as sent.
    KeptPort& kept = KeepPort();
    kept.m_sink = std::make_unique<SimIqSink>(keys.m_iq, std::vector<int>{1, 3, 5});
    kept.m_sink->SetPacked(true);
    SimIqSink* sink = kept.m_sink.get();
    dev->SetTransmitSink(0, [sink](const uint8_t* bytes, size_t count) { sink->Take(bytes, count); });
    return true;
}

} // namespace KvSim
