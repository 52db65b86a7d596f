/*
 * Builds the receiver ports of a described card: it reads the port's options, marks the chosen
 * standards as capabilities and connects an I/Q feed to the port's data path. The three kinds of
 * port share the option readers and differ in where the samples enter: a classic card's receive
 * source, a PCIe card's DMA channel or a firmware thread that fills a stream. The feed gets the
 * tuned frequency from a tuning reader, and the sample rate from the converter registers, the
 * tuning or the stream. The builders check the options and the card's class before they change the
 * card, and finally ask for the demodulation service.
 */
#include "sim/SimReceiverPorts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "Channel/Demod/DemodInpChannel.h"
#include "Device/Hal/RfCalTable.h"
#include "sim/SimBb2Device.h"
#include "sim/SimCdmac.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimIqDemodRx.h"
#include "sim/SimKvaCard.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdrRxFirmware.h"
#include "sim/SimTuning.h"

namespace KvSim {

namespace {

// Ties a name of the standard= key to the capability it switches on. The capability is stored
// without "CAP_", which the builders of classic and PCIe ports put in front; the new-generation
// builder uses it bare as a trait name.
struct StandardName
{
    const char* m_key;
    const char* m_capability;
};

const StandardName kStandardNames[] = {
    {"dvbt", "RX_DVBT"},   {"dvbt2", "RX_DVBT2"}, {"dvbs", "RX_DVBS"},   {"dvbs2", "RX_DVBS2"},
    {"dvbc", "RX_QAMA"},   {"j83b", "RX_QAMB"},   {"j83c", "RX_QAMC"},   {"atsc", "RX_ATSC"},
    {"atsc3", "RX_ATSC3"}, {"isdbt", "RX_ISDBT"}, {"dvbc2", "RX_DVBC2"}, {"dab", "RX_DAB"},
    {"iq", "RX_IQ"},
};

// What the software demodulator of each port kind takes: a classic card's front end has no
// DVB-S2 set-up; the 5923 demodulates DVB-S only.
const std::vector<std::string> kClassicStandards = {"dvbt", "dvbt2", "dvbs",  "dvbc",  "j83b", "j83c",
                                                    "atsc", "atsc3", "isdbt", "dvbc2", "dab",  "iq"};
const std::vector<std::string> kAllStandards = {"dvbt", "dvbt2", "dvbs",  "dvbs2", "dvbc", "j83b", "j83c",
                                                "atsc", "atsc3", "isdbt", "dvbc2", "dab",  "iq"};
const std::vector<std::string> k5923Standards = {"dvbs", "iq"};
// The card type that BuildPcieIqPort limits to k5923Standards.
constexpr int kSatelliteIqType = 5923;

// The demodulation service names a port by the card's serial number and a 1-based port;
// port 2 of a 5248 is the service's first.
int ServicePort(const SimDescribedCard& card, int port)
{
    return card.m_type == 5248 && port == 2 ? 1 : port + 1;
}

std::shared_ptr<SimTuningReader> TuningOf(const SimPortBuild& build)
{
    // A card without a serial number is looked up under 0. Port 0 gives service port 1, but on a
    // 5248 port 2 gives service port 1.
    return std::make_shared<SimTuningReader>(build.m_card.m_serial.value_or(0), ServicePort(build.m_card, build.m_port));
}

// The classic converter's output rate: its ratio word (half of rate x 2^32 / 20 MHz) while
// it runs, the block clock while it is off.
double ClassicConverterRate(uint32_t control, uint32_t ratio)
{
    constexpr double kBlockClock = Kvapi::DemodInpChannel::kBlockClockHz;
    // A ratio of 0 counts as off as well, so the feed is not asked for samples at a rate of 0.
    if ((control & 1) == 0 || ratio == 0)
        return kBlockClock;
    // A ratio word of 0x40000000 is a quarter of 2^32, and doubled it gives half the block clock,
    // 10 MHz.
    return double(ratio) * 2 * kBlockClock / 4294967296.0;
}

// A flat RF calibration: the port's level statistic needs one in the VPD.
std::vector<uint8_t> FlatRfCalibration()
{
    Kvapi::RfCalTable cal;
    cal.m_FreqStart = 50;
    cal.m_FreqStep = 100;
    cal.SetRowCount(1);
    cal.SetPointCount(9);
    cal.SetRowKey(0, 0);
    return cal.Serialize();
}

// Lets the receiver builder add a trait only where the description lacks it, so that traits given
// on the card line win over its defaults.
bool TraitNamed(const SimBb2Desc& desc, int ns, const std::string& name)
{
    return std::any_of(desc.m_Traits.begin(), desc.m_Traits.end(),
                       [&](const Kvapi::KvBb2TraitValue& t) { return t.m_Namespace == ns && t.m_Name == name; });
}

// The standards and the file of a port line, then no other key.
bool ReadReceiverKeys(SimKeyReader& keys, const std::vector<std::string>& allowed, const std::string& byDefault,
                      std::vector<std::string>* capabilities, std::optional<SimIqFile>* file, std::string* error)
{
    // The kind was already used to choose the builder. It is looked up here so that Done does not
    // refuse it as an unknown key.
    keys.Find("kind");
    // Done has to come last, since it refuses the keys that nothing has asked for. The chain stops
    // at the first failure, so the error text is that of the first bad key.
    return SimReadStandards(keys, allowed, byDefault, capabilities, error) && SimReadIqFileKeys(keys, file, error) &&
           keys.Done(error);
}

// The receive firmware of an SDR port played from a file: it starts with the first field
// the library writes (a process that only loads the simulator starts nothing), produces at
// the stream's rate and holds a burst back while the host's ring has no room for it, so a
// slow reader loses none of the file.
class FileFedSdrRx final : public SimSdrRxFirmware
{
public:
    FileFedSdrRx(SimBb2Device& node, const SimBb2Desc& desc, const SimSdrRxPort& port,
                 std::shared_ptr<SimIqFeed> feed, std::shared_ptr<SimTuningReader> tuning)
        : SimSdrRxFirmware(node, desc, port), m_node(node), m_stream(port.m_stream), m_feed(std::move(feed)),
          m_tuning(std::move(tuning))
    {
        // The source runs on the firmware thread, which does not exist until the first WriteField,
        // so the members it uses are complete by then.
        SetSource([this] { return NextPair(); });
    }
    // The thread uses the feed, the tuning and the block, which are destroyed before the base
    // class is. It must have ended before that, so the stop cannot be left to the base destructor.
    ~FileFedSdrRx() override { StopThread(); }

    void WriteField(int blockType, int field, uint32_t value) override
    {
        // The base stores the field first, so the thread started below already finds it.
        SimSdrRxFirmware::WriteField(blockType, field, value);
        // The exchange lets one caller through, even when two first writes arrive together, so the
        // thread is started once.
        if (!m_started.exchange(true))
            RunThread([this](int) { return RoomForBurst(); });
    }

private:
    static constexpr size_t kBlock = 4096;

    // On the firmware thread, outside the firmware's lock.
    bool RoomForBurst()
    {
        const uint32_t width = Field("IqPacker", "Control.SampleSize");
        const uint32_t count = Field("IqPacker", "Control.NumIqSamples");
        // The packer is not set up yet. Holding the burst back also keeps the division below from
        // a zero width.
        if (width == 0)
            return false;
        m_rate = double(m_node.Stream(m_stream).m_rate) / (2.0 * width);
        // Count pairs of 2 x width bits are width x count / 4 bytes: 1000 pairs of 16-bit samples
        // need 4000 bytes, and 16 more are kept on top.
        return m_node.StreamRoom(m_stream) >= 16 + size_t(width) * count / 4;
    }
    // Under the firmware's lock, one pair per call.
    std::pair<int16_t, int16_t> NextPair()
    {
        // Fetches 4096 pairs at a time, with the frequency and rate of that moment. A new tuning
        // therefore shows only after the pairs already in the block have been used up.
        if (m_at == kBlock) {
            m_feed->Pairs({m_tuning->Current().m_frequency, m_rate.load()}, m_block.data(), kBlock);
            m_at = 0;
        }
        const size_t k = m_at++;
        return {m_block[2 * k], m_block[2 * k + 1]};
    }

    SimBb2Device& m_node;
    int m_stream;
    std::shared_ptr<SimIqFeed> m_feed;
    std::shared_ptr<SimTuningReader> m_tuning;
    // Atomic because fields are written from the caller's side, not from the firmware thread.
    std::atomic<bool> m_started{false};
    std::atomic<double> m_rate{0};
    std::vector<int16_t> m_block = std::vector<int16_t>(2 * kBlock);
    // Starts at the end of the block, so the first NextPair fetches samples instead of returning
    // the zeros the block was created with.
    size_t m_at = kBlock;
};

// Builds both the SDR and the carrier-ID port. Each refusal comes before SetDescription, so a port
// that fails leaves the device's description as it was.
bool BuildBb2Receiver(SimPortBuild& build, bool carrierId, std::string* error)
{
    SimKeyReader keys(build.m_options);
    std::vector<std::string> capabilities;
    std::optional<SimIqFile> file;
    if (!ReadReceiverKeys(keys, kAllStandards, "iq", &capabilities, &file, error))
        return false;
    const auto device = std::dynamic_pointer_cast<SimBb2Device>(build.m_card.m_node);
    if (!device) {
        *error = "not a new-generation device";
        return false;
    }
    // A working copy: the port and its traits are added to it and reach the device in one step at
    // SetDescription.
    SimBb2Desc desc = device->Description();
    // The receive firmware answers every field of the device: one such port a device.
    for (const Kvapi::KvBb2BlockInstance& block : desc.m_Blocks)
        if (block.m_Name == "IqDemodRxUsb") {
            *error = "the device has an SDR receiver port already (one a device)";
            return false;
        }
    const int ns = build.m_port + 1;  // the description counts ports from 1
    const SimSdrRxPort port = SimAddSdrRxPort(desc, "Port" + std::to_string(ns), ns);
    // The port delivers raw I/Q whatever the standards are, so RX_IQ is added when the list lacks
    // it: standard=dvbt gives RX_DVBT and RX_IQ.
    if (std::find(capabilities.begin(), capabilities.end(), "RX_IQ") == capabilities.end())
        capabilities.push_back("RX_IQ");
    if (carrierId)
        capabilities.push_back("RX_DVBCID");
    for (const std::string& flag : capabilities)
        if (!TraitNamed(desc, ns, flag))
            desc.AddFlagTrait(ns, flag);
    // The traits of the tuner and converter, unless the card line gives them: they decide
    // the tuning plans, and the terrestrial standards of 1.7 to 8 MHz channels follow.
    if (!TraitNamed(desc, ns, "RX_RFFREQ"))
        desc.AddRangeTrait(ns, "RX_RFFREQ", {{47000000, 2150000000}});
    if (!TraitNamed(desc, ns, "RX_BANDWIDTH"))
        desc.AddRangeTrait(ns, "RX_BANDWIDTH",
                           {{1700000, 1700000}, {5000000, 5000000}, {6000000, 6000000}, {7000000, 7000000},
                            {8000000, 8000000}});
    if (!TraitNamed(desc, ns, "RX_SAMPLRATE"))
        desc.AddRangeTrait(ns, "RX_SAMPLRATE", {{1000000, 20000000}});
    device->SetDescription(desc);
    // Without iq= there is no file, and the feed is made from a default SimIqFile.
    auto feed = std::make_shared<SimIqFeed>(file.value_or(SimIqFile{}));
    // The host is handed the firmware to hold, as nothing in this function outlives the call. The
    // firmware keeps a reference to the device, which therefore has to live at least as long.
    build.m_host.Keep(std::make_shared<FileFedSdrRx>(*device, desc, port, std::move(feed), TuningOf(build)));
    build.m_services.m_demodService = true;
    return true;
}

} // namespace

// Leaves *rate alone when it fails. "64000000/7" goes through the fraction branch and gives about
// 9142857.14.
bool SimParseRate(const std::string& text, double* rate)
{
    const size_t slash = text.find('/');
    double value = 0;
    if (slash != std::string::npos) {
        // Both parts have to be at least 1, so the division below never meets a zero.
        long long num = 0, den = 0;
        if (!SimParseInt(text.substr(0, slash), 1, 1000000000000LL, &num) ||
            !SimParseInt(text.substr(slash + 1), 1, 1000000000LL, &den))
            return false;
        value = double(num) / double(den);
    } else {
        // Keeps out what strtod would take but the key does not allow: signs, exponents,
        // hexadecimal, leading blanks, "inf" and "nan".
        if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
            return false;
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        // The characters alone do not make a number: in "1.2.3" strtod stops at the second point,
        // and for "." it reads nothing, so both are refused here.
        if (end == nullptr || *end != '\0')
            return false;
    }
    // Applies to both forms: "1000000000000/1" passes the limits of its parts but is refused here
    // as 1e12. "0" is refused too.
    if (!(value > 0 && value <= 1e9))
        return false;
    *rate = value;
    return true;
}

bool SimReadIqFileKeys(SimKeyReader& keys, std::optional<SimIqFile>* file, std::string* error)
{
    // All four keys are looked up before the branch on iq=, so that a key without its file gets
    // the explanation below and not a report of an unknown key.
    const std::string* path = keys.Find("iq");
    const std::string* rate = keys.Find("rate");
    // -1 means that freq= was not given. The key itself cannot be negative, so freq=0 still counts
    // as given.
    long long frequency = -1;
    bool loop = false;
    if (!keys.Int("freq", 0, 100000000000LL, &frequency, error) || !keys.Bool("loop", &loop, error))
        return false;
    if (path == nullptr) {
        for (const char* key : {"rate", "freq", "loop"})
            if (keys.Has(key)) {
                *error = std::string(key) + "= belongs to a file: give iq=<file> as well";
                return false;
            }
        // Having no file is a success; the caller sees it from the empty optional.
        file->reset();
        return true;
    }
    if (path->empty()) {
        *error = "iq= names no file";
        return false;
    }
    // Filled apart and copied out at the end, so a refused rate does not leave half a file in the
    // result.
    SimIqFile f;
    f.m_path = *path;
    if (rate == nullptr || frequency < 0) {
        *error = "iq= needs the file's sample rate (rate=<Hz>) and centre frequency (freq=<Hz>)";
        return false;
    }
    if (!SimParseRate(*rate, &f.m_rate)) {
        *error = SimBadValue("rate", *rate) + " (Hz above 0, up to 1 GHz: 9142857.14 or 64000000/7)";
        return false;
    }
    f.m_frequency = frequency;
    f.m_loop = loop;
    *file = f;
    return true;
}

bool SimReadStandards(SimKeyReader& keys, const std::vector<std::string>& allowed, const std::string& byDefault,
                      std::vector<std::string>* capabilities, std::string* error)
{
    const std::string* given = keys.Find("standard");
    // The default replaces a missing key only; a key that is there with an empty value is taken as
    // it stands.
    const std::string text = given != nullptr ? *given : byDefault;
    std::string names;
    for (const std::string& a : allowed)
        names += (names.empty() ? "" : ", ") + a;
    // Emptied first, so earlier contents do not count as duplicates. After a failure it may hold
    // the names accepted before the bad one.
    capabilities->clear();
    for (const std::string& name : SimSplit(text, ',')) {
        // A name has to be in the table and also in the port kind's own list: "dvbs2" is in the
        // table, but a classic card's port refuses it.
        const auto known = std::find_if(std::begin(kStandardNames), std::end(kStandardNames),
                                        [&](const StandardName& s) { return name == s.m_key; });
        if (known == std::end(kStandardNames) || std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            *error = "standard " + (name.empty() ? std::string("\"\"") : name) + ": the port takes " + names;
            return false;
        }
        if (std::find(capabilities->begin(), capabilities->end(), known->m_capability) != capabilities->end()) {
            *error = "standard " + name + " is given twice";
            return false;
        }
        capabilities->push_back(known->m_capability);
    }
    return true;
}

// Checks the options, the card's class and the room in its register window first, and only then
// adds the port, so a refusal leaves the card untouched.
bool BuildKvaDemodPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    std::vector<std::string> capabilities;
    std::optional<SimIqFile> file;
    std::vector<int> filters;
    // Has to be read before ReadReceiverKeys, whose final check would otherwise refuse filters= as
    // unknown.
    if (const std::string* text = keys.Find("filters"); text != nullptr && !SimParseIntList(*text, 1000000, 20000000, &filters)) {
        *error = SimBadValue("filters", *text) + " (bandwidths of 1000000 to 20000000 Hz, each once)";
        return false;
    }
    if (!ReadReceiverKeys(keys, kClassicStandards, "dvbt,iq", &capabilities, &file, error))
        return false;
    const auto card = std::dynamic_pointer_cast<SimKvaCard>(build.m_card.m_node);
    if (!card) {
        *error = "not a classic card";
        return false;
    }
    const int port = build.m_port;
    // The demodulator's blocks lie in the card's register window, one block set a port.
    if (SimKvaCard::DemodBlockOffset(port) + 0x800u > card->Config().m_windowSize) {
        *error = "the card's register window holds demodulator blocks for ports 1 to " +
                 std::to_string((card->Config().m_windowSize - SimKvaCard::DemodBlockOffset(0)) / 0x800u);
        return false;
    }
    card->AddDemodPort(port, std::vector<int32_t>(filters.begin(), filters.end()));
    // Clears the capability of every standard in the table before setting the chosen ones, so
    // nothing the card had on this port survives. With standard=dvbt the port ends with
    // CAP_RX_DVBT at 1 and CAP_RX_IQ at 0.
    for (const StandardName& s : kStandardNames)
        card->SetProperty(std::string("CAP_") + s.m_capability, port, 0);
    for (const std::string& c : capabilities)
        card->SetProperty("CAP_" + c, port, 1);
    // The demodulator's reads take its whole converter FIFO.
    card->SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
    // A calibration that the card already carries is kept.
    if (card->m_vpd.count("P1_RFCAL_V1") == 0)
        card->m_vpd["P1_RFCAL_V1"] = FlatRfCalibration();
    // The offset of the converter's control register; its ratio word is 16 bytes further on.
    // Without the property the offset is 0.
    const uint32_t src = uint32_t(card->FindProperty("REGISTERS_SRC", port).value_or(0));
    auto feed = std::make_shared<SimIqFeed>(file.value_or(SimIqFile{}));
    auto tuning = TuningOf(build);
    // The card keeps its source: a pointer back to it, not a share of it.
    SimKvaCard* converter = card.get();
    // The registers and the tuning are read again at each fill, so a new ratio or frequency
    // applies from the next one. The feed and the tuning reader are shared with the lambda and
    // live as long as it does.
    card->SetRxSource(port, [feed, tuning, converter, src](uint64_t, uint8_t* bytes, size_t count) {
        const double rate = ClassicConverterRate(converter->Reg(src), converter->Reg(src + 16));
        feed->Words({tuning->Current().m_frequency, rate}, bytes, count);
    });
    build.m_services.m_demodService = true;
    return true;
}

// Unlike the classic builder, this one sets the chosen capabilities without clearing the others
// first.
bool BuildPcieIqPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    // The type decides both the allowed standards and the default: "dvbs,iq" for a 5923 and
    // "dvbt,dvbs,iq" for the rest.
    const bool satellite = build.m_card.m_type == kSatelliteIqType;
    std::vector<std::string> capabilities;
    std::optional<SimIqFile> file;
    if (!ReadReceiverKeys(keys, satellite ? k5923Standards : kAllStandards, satellite ? "dvbs,iq" : "dvbt,dvbs,iq",
                          &capabilities, &file, error))
        return false;
    const auto card = std::dynamic_pointer_cast<SimPcieCard>(build.m_card.m_node);
    if (!card) {
        *error = "not a PCIe card";
        return false;
    }
    const int port = build.m_port;
    SimCdmacConfig config;
    config.m_keepsUp = true;
    // The channel has to exist before the end of this function, where the sample source is
    // attached to its DMA controller.
    const SimDmaChannel dma = card->AddDmaChannel(port, config);
    SimAddIqDemodRx(*card, port);
    for (const char* c : {"CAP_DEMOD", "CAP_INPUT"})
        card->SetProperty(c, port, 1);
    for (const std::string& c : capabilities)
        card->SetProperty("CAP_" + c, port, 1);
    card->SetIoConfig(port, "IODIR", {"INPUT", "INPUT", -1});
    card->SetProperty("PORT_DATATYPE#0", port, 1);  // I/Q samples
    // The service sets up the converter: its tuning names the rate.
    auto feed = std::make_shared<SimIqFeed>(file.value_or(SimIqFile{}));
    auto tuning = TuningOf(build);
    dma.m_cdmac->SetRxSource([feed, tuning](uint64_t, uint8_t* bytes, size_t count) {
        // Read once per fill, so the frequency and the rate belong to the same tuning.
        const SimTuning now = tuning->Current();
        feed->Words({now.m_frequency, double(now.m_sampleRate)}, bytes, count);
    });
    build.m_services.m_demodService = true;
    return true;
}

bool BuildBb2SdrPort(SimPortBuild& build, std::string* error)
{
    return BuildBb2Receiver(build, false, error);
}

// Differs from the SDR port only in the added RX_DVBCID capability.
bool BuildBb2CidPort(SimPortBuild& build, std::string* error)
{
    return BuildBb2Receiver(build, true, error);
}

} // namespace KvSim
