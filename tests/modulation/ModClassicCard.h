// A classic modulator card on the simulator for the channel tests and benchmarks: the card
// HAL with the output-stage operations that the card family has no register bits for kept
// and logged as text (everything else goes to the simulated card), a port description per
// generator design, and a public channel over a device object the test made.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kva/KvaHal.h"
#include "KvDevice.h"
#include "KvOutpChannel.h"
#include "Modulation/ModOutpChannel.h"
#include "Modulation/ModPars.h"
#include "Xp/Driver/IXpDriver.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

namespace kvtest {

/// What the output stage was told, in order, and the state its getters read back.
struct ModClassicStage
{
    // Guards all the fields below. It is not recursive, so code that holds it must leave its scope
    // before it calls Note, Take or Has, or the thread deadlocks on itself.
    std::mutex lock;
    std::vector<std::string> calls;
    uint8_t rfSwitch = 0;
    int attn[3] = {};
    // These are plain pointers that own nothing. CreateChannelHal adds an entry once the child is
    // fully set up, and the child's destructor removes it, so an entry is valid just as long as
    // its HAL lives.
    std::vector<Kvapi::IKvHal*> channelHals;  ///< the live channel HALs, oldest first
    void Note(std::string s)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(s));
    }
    // Empties the log while copying it out, so two calls in a row split the history: the second
    // returns only what was noted after the first.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(calls, {});
    }
    // Compares whole entries and leaves the log as it is. "Attn3 6 35 12" is found by that exact
    // text, not by "Attn3".
    bool Has(const std::string& s)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(calls.begin(), calls.end(), s) != calls.end();
    }
};

class ModClassicHal : public Kvapi::KvaHal
{
public:
    explicit ModClassicHal(std::shared_ptr<ModClassicStage> stage) : m_Stage(std::move(stage)) {}
    // Only a HAL that CreateChannelHal completed is in the stage's list. The card's own HAL and a
    // child whose Init failed have m_Live false and leave without touching the list.
    ~ModClassicHal() override
    {
        if (!m_Live)
            return;
        std::lock_guard<std::mutex> g(m_Stage->lock);
        auto& v = m_Stage->channelHals;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

    // The child shares this HAL's stage, so calls on all channels land in one log in the order
    // they happen. On any failure the local unique_ptr destroys the child and the caller's pointer
    // keeps its old value.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<Kvapi::IKvHal>* hal, int port, uint8_t flags) override
    {
        auto child = std::make_unique<ModClassicHal>(m_Stage);
        // A HAL without a driver takes the same path as a failed clone: both leave a null pointer
        // and return KVAPI_E_OUT_OF_RESOURCES.
        Kvapi::IXpDriver* clone = m_Driver != nullptr ? m_Driver->Clone(flags != 0) : nullptr;
        if (clone == nullptr)
            return KVAPI_E_OUT_OF_RESOURCES;
        // The child takes the clone before Init runs, so an early return below releases the driver
        // together with the child.
        child->m_Driver.reset(clone);
        if (const KVAPI_RESULT r = child->Init(port, flags); r != KVAPI_OK)
            return r;
        child->m_Live = true;
        {
            std::lock_guard<std::mutex> g(m_Stage->lock);
            // The raw pointer has to be taken before the move below, which leaves child null.
            m_Stage->channelHals.push_back(child.get());
        }
        *hal = std::move(child);
        return KVAPI_OK;
    }
    // int64_t holds every uint32_t value, so a gain word of 2147483648 is logged as a positive
    // number.
    static std::string N(int64_t v) { return std::to_string(v); }
    // Shared tail of the setters: note the text, report success. It locks the stage through Note,
    // so call it with the lock released.
    KVAPI_RESULT Ok(const std::string& s)
    {
        m_Stage->Note(s);
        return KVAPI_OK;
    }
    // Data path and output stage.
    KVAPI_RESULT SetDataFormat(int f) override { return Ok("Format " + N(f)); }
    KVAPI_RESULT SetDataPathExtra(int v) override { return Ok("Extra " + N(v)); }
    KVAPI_RESULT SetOutputStageMode(int m) override { return Ok("Stage " + N(m)); }
    KVAPI_RESULT SetParXtra(int v) override { return Ok("ParXtra " + N(v)); }
    KVAPI_RESULT SetOutputMode(int m) override { return Ok("Mode " + N(m)); }
    KVAPI_RESULT SetOutputSwitch(int a, int b) override { return Ok("Switch " + N(a) + " " + N(b)); }
    KVAPI_RESULT SetSpectrumInversion(int on) override { return Ok("Inv " + N(on)); }
    // Sample clock and RF.
    KVAPI_RESULT SetClockOctave(int d) override { return Ok("Octave " + N(d)); }
    KVAPI_RESULT SetClockWord(uint32_t w) override { return Ok("Word " + N(w)); }
    KVAPI_RESULT SetClockWord2(uint32_t w) override { return Ok("Word2 " + N(w)); }
    KVAPI_RESULT SetNcoWord(uint32_t lo, uint32_t hi) override { return Ok("Nco " + N(lo) + " " + N(hi)); }
    KVAPI_RESULT NcoUpdate(int v) override { return Ok("NcoUpdate " + N(v)); }
    KVAPI_RESULT SetPllAB(int a, int b) override { return Ok("AB " + N(a) + " " + N(b)); }
    KVAPI_RESULT SetPllNR(int a, int b, int r) override { return Ok("NR " + N(a) + " " + N(b) + " " + N(r)); }
    KVAPI_RESULT SetPllFractional(int e, int j, int i) override
    {
        return Ok("Frac " + N(e) + " " + N(j) + " " + N(i));
    }
    // All four lock queries answer 1 at once through Locked, so code that waits for a synthesiser
    // to settle goes on without delay.
    KVAPI_RESULT GetPllLock1(uint8_t* v) override { return Locked(v); }
    KVAPI_RESULT GetPllLock2(uint8_t* v) override { return Locked(v); }
    KVAPI_RESULT GetPllLock3(uint8_t* v) override { return Locked(v); }
    KVAPI_RESULT GetPllLock4(uint8_t* v) override { return Locked(v); }
    // Filters.
    KVAPI_RESULT LoadFilter(int n, const int* coefs, int count) override
    {
        // The entry holds the filter number and then every coefficient, for instance "Filter 0 512
        // -512 256". A count of 0 gives just "Filter 0" and does not read coefs.
        std::string s = "Filter " + N(n);
        for (int k = 0; k < count; ++k)
            s += " " + N(coefs[k]);
        return Ok(s);
    }
    KVAPI_RESULT SelectIntpolFilter(int v) override { return Ok("Intpol " + N(v)); }
    KVAPI_RESULT SetRollOff(int v) override { return Ok("RollOff " + N(v)); }
    // Logs the number of points only; the coefficients are not read, so a test cannot compare them
    // through this entry.
    KVAPI_RESULT LoadShapingFilter(const int*, int points) override { return Ok("Points " + N(points)); }
    // Level and noise.
    KVAPI_RESULT SetNoise(int step, int amplitude) override { return Ok("Noise " + N(step) + " " + N(amplitude)); }
    KVAPI_RESULT SetNoiseType(int m) override { return Ok("NoiseType " + N(m)); }
    KVAPI_RESULT SetDigitalScaleEnable(int on) override { return Ok("Scale " + N(on)); }
    KVAPI_RESULT SetDigitalLevel(int v) override { return Ok("Level " + N(v)); }
    KVAPI_RESULT SetDigitalGain(uint32_t g) override { return Ok("Gain " + N(g)); }
    KVAPI_RESULT SetLevelDac(int v) override { return Ok("Vga " + N(v)); }
    KVAPI_RESULT SetAttenuator(int v) override { return Ok("Attn " + N(v)); }
    KVAPI_RESULT SetTwoStageAttenuator(int a, int b) override { return Ok("Attn2 " + N(a) + " " + N(b)); }
    // Reads back what SetRfOutputSwitch stored last, or 0 before the first call. Reads are not
    // logged.
    KVAPI_RESULT GetRfOutputSwitch(uint8_t* v) override
    {
        std::lock_guard<std::mutex> g(m_Stage->lock);
        *v = m_Stage->rfSwitch;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetRfOutputSwitch(uint8_t v) override
    {
        {
            // The inner block releases the lock before Ok, because Note takes the same mutex. The
            // value is stored first, so whoever sees the log entry can already read the new state.
            std::lock_guard<std::mutex> g(m_Stage->lock);
            m_Stage->rfSwitch = v;
        }
        return Ok("RfSwitch " + N(v));
    }
    KVAPI_RESULT GetAttenuators(int* a, int* b, int* c) override
    {
        // Copies the three values under one lock, so a reader cannot see a mix of two
        // SetAttenuators calls.
        std::lock_guard<std::mutex> g(m_Stage->lock);
        *a = m_Stage->attn[0], *b = m_Stage->attn[1], *c = m_Stage->attn[2];
        return KVAPI_OK;
    }
    KVAPI_RESULT SetAttenuators(int a, int b, int c) override
    {
        {
            // Stores the three values together and unlocks before Ok logs them, as in
            // SetRfOutputSwitch.
            std::lock_guard<std::mutex> g(m_Stage->lock);
            m_Stage->attn[0] = a, m_Stage->attn[1] = b, m_Stage->attn[2] = c;
        }
        return Ok("Attn3 " + N(a) + " " + N(b) + " " + N(c));
    }

private:
    static KVAPI_RESULT Locked(uint8_t* v)
    {
        *v = 1;
        return KVAPI_OK;
    }
    std::shared_ptr<ModClassicStage> m_Stage;
    // Set once the HAL is about to enter channelHals; it tells the destructor whether there is an
    // entry to remove.
    bool m_Live = false;
};

/// A public device over a device object the test made.
class ModClassicDevice : public Kvapi::KvDevice
{
public:
    // The device is put in place first so that RefreshDescriptors runs with it.
    // MakeModClassicDevice calls this only after InitPorts has succeeded.
    void Hold(Kvapi::Device* device)
    {
        m_Device = Kvapi::KvRef<Kvapi::Device>(device);
        RefreshDescriptors();
    }
};

/// The public channel with its implementation in reach.
class ModClassicChannel : public Kvapi::KvOutpChannel
{
public:
    // Gives null when there is no implementation or when it is not a ModOutpChannel, so callers
    // must check before use.
    Kvapi::ModOutpChannel* Mod() { return dynamic_cast<Kvapi::ModOutpChannel*>(m_Impl.get()); }
};

/// A hardware-modulator port of a classic card, as its description file gives it.
struct ModClassicPortDesc
{
    int type;       ///< device type number
    int generator;  ///< "MOD_HW_SYM_SAMP_GEN"
    int rfPll;      ///< "MOD_HW_RFPLL"
    // Written as MOD_LEVEL_NUM_ATTN; the 5394 port gives 3.
    int attenuators;
    // Property names, each written as 1 on port 0. CAP_OUTPUT need not be listed, since
    // DescribeModClassicPort sets it for every port.
    std::vector<const char*> caps;
    // Written after the fixed set of properties, so an entry with one of those names comes later
    // and can replace its value.
    std::vector<std::pair<const char*, int64_t>> properties;  ///< further or changed ones
    // Each table is a name and its rows of four 32-bit words.
    std::vector<std::pair<const char*, std::vector<std::array<int32_t, 4>>>> tables;
};

constexpr uint32_t kModClassicTxBlock = 0x7000;
constexpr int64_t kModClassicRefClock = 54000000;

// Fills in the simulated card before a device is made on it. Properties written with port -1
// belong to the card as a whole, those with port 0 to its single port.
inline void DescribeModClassicPort(KvSim::SimKvaCard& card, const ModClassicPortDesc& d, int64_t serial)
{
    card.SetInfo32(16, d.type);
    // Copies the serial as eight raw bytes in host byte order to offsets 40 to 47, so m_info must
    // be at least 48 bytes long.
    std::memcpy(card.Config().m_info.data() + 40, &serial, 8);
    card.SetProperty("PORT_COUNT", -1, 1);
    card.SetProperty("REF_CLK_FREQ", -1, kModClassicRefClock);
    card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 1);
    card.AddModulatorPort(0);
    card.SetProperty("REGISTERS_TX", 0, kModClassicTxBlock);
    card.SetProperty("CAP_OUTPUT", 0, 1);
    for (const char* c : d.caps)
        card.SetProperty(c, 0, 1);
    // These get a value on every port, even a zero, so a description that leaves them out still
    // yields a definite answer. They are written before d.properties so that those can change
    // them.
    const std::pair<const char*, int64_t> own[] = {
        {"MOD_HW_HAS_AD9789", 0}, {"MOD_HW_SYM_SAMP_GEN", d.generator}, {"MOD_HW_RFPLL", d.rfPll},
        {"MOD_LEVEL_NUM_ATTN", d.attenuators}, {"MOD_LEVEL_HAS_VGA", 0}};
    for (const auto& [name, value] : own)
        card.SetProperty(name, 0, value);
    for (const auto& [name, value] : d.properties)
        card.SetProperty(name, 0, value);
    for (const auto& [name, entries] : d.tables)
        card.SetTableProperty(name, 0, entries);
    card.SetIoConfig(0, "IODIR", "OUTPUT");
    card.SetIoConfig(0, "IOSTD", "MOD");
    card.SetIoConfig(0, "TSRATESEL", "INTTSRATE");
}

/// The 5394's port: the DAC cannot run at QAM symbol rates, so the library shapes and
/// resamples; Mod5394Pars is the same port as the channel's parameters read it.
inline ModClassicPortDesc Mod5394Port()
{
    // The values follow the field order of ModClassicPortDesc: type, generator, rfPll,
    // attenuators. Three equal numbers stand side by side, so a reordering of those fields would
    // compile without complaint. The empty last braces mean no tables.
    return {5394, 5394, 5394, 3, {"CAP_TX_QAMB"},
            {{"MOD_HW_SAMP_PACKING", 5394},
             {"MOD_SAMPRATE_HW_ABSMIN", 10000000}, {"MOD_SAMPRATE_HW_MIN", 10000000},
             {"MOD_SAMPRATE_HW_ABSMAX", 200000000}, {"MOD_SAMPRATE_HW_MAX", 200000000},
             {"MOD_SAMPRATE_SRC_ABSMIN", 1000000}, {"MOD_SAMPRATE_SRC_MIN", 1000000},
             {"MOD_SAMPRATE_SRC_ABSMAX", 400000000}, {"MOD_SAMPRATE_SRC_MAX", 400000000}},
            {}};
}

// Repeats the limits of Mod5394Port by hand: 10 to 200 MHz for the hardware rate and 1 to 400 MHz
// for the source rate. A change to one of the two functions has to be made in the other as well.
inline void Mod5394Pars(Kvapi::ModPars& mp)
{
    mp.m_HwTypeNumber = 5394;
    mp.m_HwIqFormats = 57;
    mp.m_SampRateHwMin = mp.m_SampRateHwAbsMin = 10000000;
    mp.m_SampRateHwMax = mp.m_SampRateHwAbsMax = 200000000;
    mp.m_SampRateSrcAbsMin = mp.m_SampRateSrcMin = 1000000;
    mp.m_SampRateSrcAbsMax = mp.m_SampRateSrcMax = 400000000;
}

/// The card's device object with its HAL over the stage.
inline bool MakeModClassicDevice(ModClassicDevice& kv, const std::shared_ptr<ModClassicStage>& stage)
{
    auto* hal = new ModClassicHal(stage);
    // Until the attach succeeds the HAL belongs to this function, which deletes it on failure.
    // Afterwards it is handed to the KvaDevice.
    if (hal->AttachDevice(0, -1, 0) != KVAPI_OK) {
        delete hal;
        return false;
    }
    auto* device = new Kvapi::KvaDevice(hal);
    if (!KvapiSucceeded(device->InitPorts()))
        return false;
    kv.Hold(device);
    return true;
}

/// One classic card with a hardware-modulator port on its own simulated host, its public
/// device over the recording HAL, and the bytes the card's transmit sink received.
class ModClassicRig
{
public:
    // m_card is a reference into m_host, which works because m_host is declared, and so
    // constructed, before it. The constructor only describes the card; MakeDevice must follow
    // before m_kv can be used.
    ModClassicRig(const ModClassicPortDesc& port, int64_t serial) : m_card(KvSim::SimKvaCard::AddTo(m_host, 0))
    {
        DescribeModClassicPort(m_card, port, serial);
        // The sink keeps a pointer to this rig, so the rig must stay at one address. The lock lets
        // bytes arrive while a test reads the counters.
        m_card.SetTxSink(0, [this](uint64_t, uint8_t* bytes, size_t count) {
            std::lock_guard<std::mutex> g(m_sinkLock);
            m_sent.insert(m_sent.end(), bytes, bytes + count);
        });
    }
    bool MakeDevice() { return MakeModClassicDevice(m_kv, m_stage); }
    // Returns a copy, so the caller can examine it while more bytes arrive. SentCount avoids that
    // copy when only progress matters.
    std::vector<uint8_t> SentBytes()
    {
        std::lock_guard<std::mutex> g(m_sinkLock);
        return m_sent;
    }
    size_t SentCount()
    {
        std::lock_guard<std::mutex> g(m_sinkLock);
        return m_sent.size();
    }

    // Keep this first: m_card refers into it, and members declared later, m_kv among them, are
    // destroyed before it.
    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    // Shared with every HAL of the rig, so a HAL destructor can still reach the list and its lock.
    std::shared_ptr<ModClassicStage> m_stage = std::make_shared<ModClassicStage>();
    ModClassicDevice m_kv;

private:
    std::mutex m_sinkLock;
    std::vector<uint8_t> m_sent;
};

} // namespace kvtest
