/*
 * Builds simulated ASI and SDI ports from key=value options and joins them with cables. Each port
 * builder checks its options before it changes the card, then sets capabilities, IO configuration,
 * blocks and file callbacks, and finally records the port in one process-wide list.
 * BuildAsiSdiCable looks both ends up in that list, so the ports have to be built before the
 * cable, and then chooses the joining function by card family. Data crosses between ports through
 * callbacks that share objects such as KvaWire and AsiLinkEnd.
 */
#include "sim/SimAsiSdiPorts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "Caps/IoConfigTable.h"
#include "VidStd/MxFramePropsSdi.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimFileStream.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimAsiLink.h"
#include "sim/SimAsiRx.h"
#include "sim/SimCdmac.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSymbolPacking.h"
#include "sim/SimSdiRx.h"
#include "sim/SimSdiTx.h"
#include "Proxy/Core/KvProxyType.h"

namespace KvSim {

namespace {

// The IOSTD values that carry SDI, lowest rate first, and their IO-configuration rows.
struct SdiRate
{
    const char* m_ioStd;
    int m_row;
};
// The index is the rate class: SDI 0, HDSDI 1, 3GSDI 2, 6GSDI 3, 12GSDI 4. Standards and links are
// compared by it, and the link= choices sd, hd and 3g are indexes 0 to 2, so a new rate must keep
// the order from low to high.
constexpr SdiRate kSdiRates[] = {{"SDI", 47}, {"HDSDI", 40}, {"3GSDI", 32}, {"6GSDI", 33}, {"12GSDI", 31}};
constexpr int kFirstVidStd = 50, kLastVidStd = 89;
constexpr uint32_t kSymbols16 = 2;  // the frame files' 16-bit little-endian words

int RateClass(const std::string& ioStd)
{
    for (size_t i = 0; i < std::size(kSdiRates); ++i)
        if (ioStd == kSdiRates[i].m_ioStd)
            return int(i);
    return -1;
}

// What a port of this file is, for the cable lines that name it.
struct PortInfo
{
    // Weak, so that the list does not keep a card alive; Remember drops the entries of cards that
    // are gone.
    std::weak_ptr<SimNode> m_node;
    int m_port = 0;
    bool m_sdi = false;
    bool m_output = false;
    int m_vidStd = -1;
    std::string m_ioStd;
    bool m_hasFile = false;
};

std::mutex& PortsMutex()
{
    // Constructed at first use, which avoids any dependence on the order in which static objects
    // of different files are initialized.
    static std::mutex mutex;
    return mutex;
}

std::vector<PortInfo>& Ports()
{
    // Remember and Find hold PortsMutex for as long as they use this reference; new users have to
    // do the same.
    static std::vector<PortInfo> ports;
    return ports;
}

bool SameNode(const std::weak_ptr<SimNode>& a, const std::shared_ptr<SimNode>& b)
{
    // Compares ownership, not addresses, so a pointer need not be locked first, and an expired
    // entry cannot match a new card that happens to reuse the old address.
    return !a.owner_before(b) && !b.owner_before(a);
}

void Remember(const PortInfo& info)
{
    std::lock_guard lock(PortsMutex());
    auto& ports = Ports();
    // Removes the earlier entry of the same port as well, so a port built again has one entry, the
    // latest.
    std::erase_if(ports, [&](const PortInfo& p) {
        return p.m_node.expired() || (SameNode(p.m_node, info.m_node.lock()) && p.m_port == info.m_port);
    });
    ports.push_back(info);
}

bool Find(const std::shared_ptr<SimNode>& node, int port, PortInfo* info)
{
    // The entry is copied out while the lock is held, so the caller's copy stays valid if the list
    // changes. When nothing matches, *info is left as it was.
    std::lock_guard lock(PortsMutex());
    for (const PortInfo& p : Ports())
        if (SameNode(p.m_node, node) && p.m_port == port) {
            *info = p;
            return true;
        }
    return false;
}

std::string Upper(std::string text)
{
    // The cast matters: toupper is undefined for negative values, which a plain char can hold.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The keys every ASI and SDI port reads: its direction, and a file.
struct CommonKeys
{
    bool m_output = false;
    std::string m_file;
    bool m_loop = false;
};

bool ReadCommon(SimKeyReader& keys, const char* fileKey, CommonKeys* common, std::string* error)
{
    keys.Find("kind");
    // Choice yields an index into its list, so out is 1. A value still at -1 means that the key
    // was absent, which is an error of its own.
    int dir = -1;
    if (!keys.Choice("dir", {"in", "out"}, &dir, error))
        return false;
    if (dir < 0) {
        *error = "dir=in or dir=out is needed";
        return false;
    }
    common->m_output = dir == 1;
    keys.Text(fileKey, &common->m_file);
    if (!keys.Bool("loop", &common->m_loop, error))
        return false;
    if (keys.Has("loop") && (common->m_output || common->m_file.empty())) {
        *error = std::string("loop= is for an input that reads ") + fileKey + "=";
        return false;
    }
    return true;
}

// The standard of an SDI port line: std= and link=, checked against each other and the
// fastest link the card's SDI ports have (top, a rate class).
struct SdiKeys
{
    int m_vidStd = -1;
    std::string m_ioStd;
    std::string m_name;
    int m_link = -1;  ///< the fastest rate class the port takes
};

bool ReadSdiStandard(SimKeyReader& keys, const SimOptions& options, int top, const char* topWhy, SdiKeys* sdi,
                     std::string* error)
{
    // This default stands when std= is absent. SimSdiStandard ignores case, so 625i50 and 625I50
    // are the same.
    std::string text = "625I50";
    keys.Text("std", &text);
    if (!keys.Choice("link", {"sd", "hd", "3g"}, &sdi->m_link, error))
        return false;
    if (!SimSdiStandard(text, &sdi->m_vidStd, &sdi->m_ioStd, &sdi->m_name)) {
        *error = SimBadValue("std", text) + " (a video standard such as 625i50, 1080i50, 1080p50)";
        return false;
    }
    // With top 2 the classes 0 to 2 pass, and a 6G or 12G standard is refused with the reason the
    // caller supplies.
    if (RateClass(sdi->m_ioStd) > top) {
        *error = "std=" + text + ": " + topWhy;
        return false;
    }
    // m_link is 0 or more only if link= was given, so the at() in the message finds its key.
    if (sdi->m_link >= 0 && sdi->m_link < RateClass(sdi->m_ioStd)) {
        *error = "std=" + text + " needs a faster link than link=" + options.at("link");
        return false;
    }
    // Raises the link to what the standard needs. An HD standard without link= gives max(-1, 1) =
    // 1; with link=3g it stays 2, and the port also advertises the 3G standards.
    sdi->m_link = std::max(sdi->m_link, RateClass(sdi->m_ioStd));
    return true;
}

// The SDI rates up to the port's link, with the standards each implies.
template <class Card>
void SetSdiCaps(Card& card, int port, int link)
{
    // Lower rates are included: link 1 sets CAP_SDI and CAP_HDSDI, and the capability of each
    // standard that is a member of either row.
    for (int r = 0; r <= link; ++r) {
        card.SetProperty(std::string("CAP_") + kSdiRates[r].m_ioStd, port, 1);
        for (int code = kFirstVidStd; code <= kLastVidStd; ++code)
            if (Kvapi::IoConfigRow(kSdiRates[r].m_row).m_Members.Has(code))
                card.SetProperty(std::string("CAP_") + Kvapi::IoConfigName(code), port, 1);
    }
}

std::shared_ptr<SimKvaCard> KvaNode(const SimDescribedCard& card)
{
    // Gives null for a node of another type. The port builders use the result unchecked, so they
    // must only be called for a card of this family.
    return std::dynamic_pointer_cast<SimKvaCard>(card.m_node);
}

// The register blocks of a classic port, inside the card's default window and clear of
// the modulator, demodulator and encoder blocks.
constexpr uint32_t KvaBlockBase(int port) { return 0x1000u + uint32_t(port) * 0x180u; }
// With 0x180 bytes for each port from 0x1000 on, 32 ports end at 0x4000. Half of this number is
// also the limit of the search over port pairs in BuildKvaSdiPort.
constexpr int kKvaMaxAsiSdiPorts = 32;

void SetKvaDirection(SimKvaCard& card, int port, bool output)
{
    card.SetProperty(output ? "CAP_OUTPUT" : "CAP_INPUT", port, 1);
    card.SetIoConfig(port, "IODIR", output ? "OUTPUT" : "INPUT", output ? "OUTPUT" : "INPUT");
    card.SetIoConfig(port, "GENREF", "FALSE");
    card.SetIoConfig(port, "FAILSAFE", "FALSE");
    // The classic transmit block has no rate register the library drives (its HAL answers
    // the rate words "not supported"): the output's rate comes from outside.
    if (output)
        card.SetIoConfig(port, "TSRATESEL", "EXTTSRATE");
    // The DMA registers lie 0x100 into the port's block: port index 2 has its base at 0x1300 and
    // its DMA registers at 0x1400.
    const uint32_t base = KvaBlockBase(port);
    card.SetProperty(output ? "REGISTERS_TX" : "REGISTERS_RX", port, base);
    card.SetProperty("REGISTERS_DMA", port, base + 0x100);
}

} // namespace

bool SimSdiStandard(const std::string& text, int* vidStd, std::string* ioStd, std::string* name)
{
    const std::string wanted = Upper(text);
    for (int code = kFirstVidStd; code <= kLastVidStd; ++code) {
        if (wanted != Kvapi::IoConfigName(code))
            continue;
        // Rates are tried from the lowest up, so a standard listed in several rows takes the
        // slowest one. The three results are written only on a match.
        for (const SdiRate& rate : kSdiRates)
            if (Kvapi::IoConfigRow(rate.m_row).m_Members.Has(code)) {
                *vidStd = code;
                *ioStd = rate.m_ioStd;
                *name = wanted;
                return true;
            }
    }
    return false;
}

size_t SimSdiFileFrameBytes(int vidStd)
{
    const Kvapi::MxFramePropsSdi props(Kvapi::KvVideoStandard{vidStd, 0});
    // Two bytes for each symbol, matching the 16-bit words of the frame files. An invalid standard
    // gives 0.
    return props.IsValid() ? size_t(props.GetNumSymsPerFrame()) * 2 : 0;
}

bool BuildKvaAsiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    CommonKeys common;
    // Stays 0 when rate= is absent; as the key's lowest value is 1, 0 can stand for not given.
    long long rate = 0;
    if (!ReadCommon(keys, "ts", &common, error) || !keys.Int("rate", 1, 270000000, &rate, error) ||
        !keys.Done(error))
        return false;
    if (rate != 0 && (common.m_output || common.m_file.empty())) {
        *error = "rate= is for an input that reads ts=";
        return false;
    }
    // m_port counts from 0, while the messages count from 1.
    if (build.m_port >= kKvaMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 1 to " + std::to_string(kKvaMaxAsiSdiPorts);
        return false;
    }
    const auto card = KvaNode(build.m_card);
    const int port = build.m_port;
    for (const char* cap : {"CAP_ASI", "CAP_TS", "CAP_TRPMODE"})
        card->SetProperty(cap, port, 1);
    card->SetIoConfig(port, "IOSTD", "ASI");
    // The FIFO word is plain memory here: reads take every byte by DMA, as cards that read
    // up to the last byte do.
    card->SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
    SetKvaDirection(*card, port, common.m_output);
    if (common.m_output) {
        if (!common.m_file.empty()) {
            // The callback shares ownership of the sink, so the file object lives for as long as
            // the card keeps the callback.
            auto sink = std::make_shared<SimFileSink>(common.m_file);
            card->SetTxSink(port, [sink](uint64_t, uint8_t* bytes, size_t count) { sink->Write(bytes, count); });
        } else {
            card->SetTxSink(port, {});  // sent into the void
        }
    } else if (!common.m_file.empty()) {
        auto source = std::make_shared<SimFileSource>(common.m_file, common.m_loop);
        card->SetPortSignal(port, "ASI");
        // Division by 8 turns bits into bytes per second: rate=38000000 feeds 4750000. Without
        // rate= a 0 is passed.
        card->SetRxFeed(port, [source](uint8_t* bytes, size_t count) { return source->Read(bytes, count); },
                        uint64_t(rate) / 8);
    }
    // An input without a file has been given no signal or feed so far. The last field lets a cable
    // tell it from one whose signal already comes from a file.
    Remember({build.m_card.m_node, port, false, common.m_output, -1, "ASI", !common.m_file.empty()});
    return true;
}

bool BuildKvaSdiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    CommonKeys common;
    SdiKeys sdi;
    // 0 stands for not given: a new frame memory then gets 8 frames, and an existing one is
    // accepted whatever its size.
    long long frames = 0;
    long long pace = 1;
    if (!ReadCommon(keys, "file", &common, error) ||
        !ReadSdiStandard(keys, build.m_options, 2,
                         "a classic card carries 2160-line pictures on four 3G links (std=1080p50 on each port of "
                         "a quad link)",
                         &sdi, error) ||
        !keys.Int("frames", 2, 64, &frames, error) || !keys.Int("pace", 1, 1000, &pace, error) || !keys.Done(error))
        return false;
    const int vidStd = sdi.m_vidStd;
    const std::string& ioStd = sdi.m_ioStd;
    const std::string& stdName = sdi.m_name;
    const std::string& stdText = build.m_options.count("std") != 0 ? build.m_options.at("std") : stdName;
    if (build.m_port >= kKvaMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 1 to " + std::to_string(kKvaMaxAsiSdiPorts);
        return false;
    }
    const auto card = KvaNode(build.m_card);
    // Port indexes 0 and 1 are pair 0, 2 and 3 pair 1. The remainder, port % 2, later picks the
    // side of the shared memory.
    const int port = build.m_port, pair = port / 2;
    // Both ports of a pair share one frame memory of one standard.
    SimFrameMemory* memory = card->FrameMemory(pair);
    // The second port of a pair has to agree with what the first one set up. These comparisons
    // come before any change to the card, so a refused port leaves it as it was.
    if (memory != nullptr && memory->Props().GetVidStd().m_VidStd != vidStd) {
        *error = "ports " + std::to_string(2 * pair + 1) + " and " + std::to_string(2 * pair + 2) +
                 " share one frame memory: std=" + stdText + " differs from the other port's";
        return false;
    }
    if (memory != nullptr && frames != 0 && memory->NumFrames() != frames) {
        *error = "ports " + std::to_string(2 * pair + 1) + " and " + std::to_string(2 * pair + 2) +
                 " share one frame memory: frames=" + std::to_string(frames) + " differs from the other port's";
        return false;
    }
    // The first port of the pair creates the memory and fixes its pace. For the second, pace is
    // compared only if its key was given, since the default of 1 would otherwise clash with a pair
    // that runs at another pace.
    if (memory == nullptr) {
        memory = &card->AddFrameMemory(pair, vidStd, frames != 0 ? int(frames) : 8);
        memory->m_clockScale = double(pace);
        memory->SetPaced(true);
        // One clock for the card: the pairs of one frame rate tick together (the four
        // links of a quad link).
        for (int other = 0; other < kKvaMaxAsiSdiPorts / 2; ++other) {
            // The pair itself is skipped, and the first match is enough. Rates are compared as
            // numerator and denominator, so 30000/1001 and 30/1 do not share a clock; the pace has
            // to be equal too.
            SimFrameMemory* clock = other != pair ? card->FrameMemory(other) : nullptr;
            if (clock != nullptr && clock->Props().GetFrameRateNum() == memory->Props().GetFrameRateNum() &&
                clock->Props().GetFrameRateDen() == memory->Props().GetFrameRateDen() &&
                clock->m_clockScale == memory->m_clockScale) {
                memory->RunOnClockOf(*clock);
                break;
            }
        }
    } else if (build.m_options.count("pace") != 0 && memory->m_clockScale != double(pace)) {
        *error = "ports " + std::to_string(2 * pair + 1) + " and " + std::to_string(2 * pair + 2) +
                 " share one frame clock: pace=" + std::to_string(pace) + " differs from the other port's";
        return false;
    }
    SetSdiCaps(*card, port, sdi.m_link);
    for (const char* cap : {"CAP_MATRIX", "CAP_MATRIX2"})
        card->SetProperty(cap, port, 1);
    card->SetIoConfig(port, "IOSTD", ioStd, stdName);
    card->SetIoConfig(port, "IODOWNSCALE", "FALSE");
    // Frame transfers take buffers and sizes of whole 32-bit words ("DMA_MEM_ALIGNMENT" in bits).
    card->SetProperty("DMA_MEM_ALIGNMENT", port, 32);
    SetKvaDirection(*card, port, common.m_output);
    // The frame times are on the card's 54 MHz clock.
    card->SetProperty("REF_CLK_FREQ", -1, 54000000);
    const size_t frameBytes = SimSdiFileFrameBytes(vidStd);
    // Combined with the old value, so that a later port without a file does not switch off what an
    // earlier port needed.
    card->m_ticksFrames = card->m_ticksFrames || !common.m_file.empty();
    if (!common.m_file.empty() && common.m_output) {
        auto sink = std::make_shared<SimFileSink>(common.m_file);
        // One frame's bytes kept between frames: a frame time has no room for allocating.
        auto bytes = std::make_shared<std::vector<uint8_t>>(frameBytes);
        // The buffer is sized from the standard at two bytes a symbol, so the frame handed in must
        // not have more symbols than that standard. It is reused by each call, which means that
        // calls for one side must not overlap.
        memory->RecordSide(port % 2, [sink, bytes](SimFrameSymbols frame) {
            SimSymbolPacker packer(kSymbols16, bytes->data());
            packer.PutFrom10(frame.Bytes(), 0, frame.size());
            // Whole frames in the file while the program runs.
            sink->Write(bytes->data(), bytes->size());
            sink->Flush();
        });
    } else if (!common.m_file.empty()) {
        auto source = std::make_shared<SimFileSource>(common.m_file, common.m_loop);
        auto bytes = std::make_shared<std::vector<uint8_t>>(frameBytes);
        memory->FeedSide(port % 2, [source, bytes](SimFrameSymbols frame) {
            if (source->Read(bytes->data(), bytes->size()) != bytes->size())
                return false;  // a partial frame at the end of the file is not sent
            SimStore10FromHost(frame.Bytes(), 0, bytes->data(), 0, frame.size(), kSymbols16);
            return true;
        });
        // Only an input that reads a file is given a signal here; without one, this function
        // leaves the input without.
        card->SetPortSignal(port, ioStd, stdName);
    }
    Remember({build.m_card.m_node, port, true, common.m_output, vidStd, ioStd, !common.m_file.empty()});
    return true;
}

namespace {

bool CableAcross(SimCableBuild& build, const PortInfo& out, std::string* error);

std::string PortName(const SimDescribedCard& card, int port)
{
    return card.m_name + ":" + std::to_string(port + 1);
}

// The checks every cable of ASI or SDI ports makes.
bool CheckCable(const SimCableBuild& b, PortInfo* out, PortInfo* in, std::string* error)
{
    const std::string from = PortName(b.m_from, b.m_fromPort), to = PortName(b.m_to, b.m_toPort);
    // No key is read before Done, because a cable has no options of its own.
    if (!SimKeyReader(b.m_options).Done(error))
        return false;
    // The second lookup is skipped when the first fails, so the message looks up the output end
    // again to name the port that is missing.
    if (!Find(b.m_from.m_node, b.m_fromPort, out) || !Find(b.m_to.m_node, b.m_toPort, in)) {
        *error = "a cable of " + from + " and " + to + " joins ASI or SDI ports; " +
                 (Find(b.m_from.m_node, b.m_fromPort, out) ? to : from) + " is none";
        return false;
    }
    if (!out->m_output || in->m_output) {
        *error = "a cable runs from an output to an input: " + from + " is " +
                 (out->m_output ? "an output" : "an input") + ", " + to + " " +
                 (in->m_output ? "an output" : "an input");
        return false;
    }
    if (out->m_sdi != in->m_sdi) {
        *error = "a cable joins ports of one kind: " + from + " is " + (out->m_sdi ? "SDI" : "ASI") + ", " + to +
                 " " + (in->m_sdi ? "SDI" : "ASI");
        return false;
    }
    // ASI ports store -1 as their standard, so the comparison is made for SDI only. Both kinds are
    // known to be equal by now.
    if (out->m_sdi && out->m_vidStd != in->m_vidStd) {
        *error = "a cable joins ports of one video standard: " + from + " carries " +
                 Kvapi::IoConfigName(out->m_vidStd) + ", " + to + " " + Kvapi::IoConfigName(in->m_vidStd);
        return false;
    }
    if (in->m_hasFile) {
        *error = to + " reads its signal from a file; a cable cannot feed it too";
        return false;
    }
    return true;
}

// The bytes an output sends to a classic input on another card, until the input takes them.
struct KvaWire
{
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;

    void Push(const uint8_t* bytes, size_t count)
    {
        // The size is tested before the insert, so a block is kept whole or dropped whole, and the
        // buffer can pass 16 MiB by the length of one block.
        std::lock_guard lock(m_mutex);
        // What the input does not take within a few MiB is lost, as on a cable nobody reads.
        if (m_bytes.size() < (16u << 20))
            m_bytes.insert(m_bytes.end(), bytes, bytes + count);
    }
    size_t Take(uint8_t* bytes, size_t count)
    {
        std::lock_guard lock(m_mutex);
        // Returns fewer bytes than asked for, or 0, when the wire runs dry; the rest of the
        // caller's buffer is left untouched.
        const size_t n = std::min(count, m_bytes.size());
        std::memcpy(bytes, m_bytes.data(), n);
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(n));
        return n;
    }
};

std::shared_ptr<KvaWire> FeedKvaInput(SimKvaCard& card, int port)
{
    // Owned by the input's feed and, through the returned pointer, by the sender's callback.
    // Either card can therefore go first without leaving the other with a dangling wire.
    auto wire = std::make_shared<KvaWire>();
    card.SetPortSignal(port, "ASI");
    card.SetRxFeed(port, [wire](uint8_t* bytes, size_t count) { return wire->Take(bytes, count); }, 0);
    return wire;
}

// Two classic ports.
bool CableKva(SimCableBuild& build, const PortInfo& out, std::string* error)
{
    const auto from = KvaNode(build.m_from), to = KvaNode(build.m_to);
    // Within one card the card itself joins the ports, ASI and SDI alike. Only the way to another
    // card depends on the kind.
    if (from == to) {
        from->Cable(build.m_fromPort, build.m_toPort);
        return true;
    }
    if (out.m_sdi) {
        *error = "an SDI cable joins two ports of one card (its frame memories run on one clock)";
        return false;
    }
    // Another card's input: what the output sends becomes the input's feed.
    auto wire = FeedKvaInput(*to, build.m_toPort);
    from->SetTxSink(build.m_fromPort, [wire](uint64_t, uint8_t* bytes, size_t count) { wire->Push(bytes, count); });
    return true;
}

std::shared_ptr<SimPcieCard> PcieNode(const SimDescribedCard& card)
{
    return std::dynamic_pointer_cast<SimPcieCard>(card.m_node);
}

// The function blocks of a port's ASI and SDI transmitter or receiver: above the DMA
// controllers (0x100 + 16 port), so that the card drops them first.
constexpr uint32_t PcieBlockBase(int port) { return 0x2000u + 0x40u * uint32_t(port); }
// Each port has 0x40 block IDs, so port index 1 starts at 0x2040. ASI transmitters use offsets 1
// to 3 and SDI ones 16 to 18; the ASI receiver is at 8 and the SDI receivers at 24 and 25. The
// cable functions find blocks by these offsets, so a change must be made in both places.
constexpr int kPcieMaxAsiSdiPorts = 32;
// The moment of link symbol 0 in nanoseconds: record time stamps start at second 1700000000.
constexpr uint64_t kAsiTimeBaseNs = 1700000000ull * 1000000000ull;

// A receiver whose packets come from a TS file: a thread of its own (started when the
// receiver first runs) turns the file into packets on the link, at the rate or as fast as
// the controller takes the records.
class SimAsiFileRx : public SimAsiRx
{
public:
    SimAsiFileRx(uint32_t fbId, int32_t port, std::shared_ptr<SimFileSource> source, uint64_t bitsPerSecond,
                 int packetSize)
        : SimAsiRx(fbId, port), m_source(std::move(source)), m_bps(bitsPerSecond), m_packetSize(packetSize)
    {
        // With loop= the file has no end, so records that have been taken must not pile up.
        SetKeepRecords(false);
    }
    ~SimAsiFileRx() override
    {
        // The thread uses this object and its base, both of which are torn down right after this
        // body, so it has to be stopped and joined here. A receiver that never ran has no thread
        // to join.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    int32_t Command(SimFbCall& call) override
    {
        const int32_t r = SimAsiRx::Command(call);
        // Tested after the base has handled the command, so the run command itself starts the
        // thread. When the receiver goes idle the thread stays and waits, remains joinable, and no
        // second one is started.
        if (Running() && !m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
        return r;
    }

private:
    void Run()
    {
        bool was = false;
        std::chrono::steady_clock::time_point since;
        // sent counts the packets due since the last start and paces the sending; symbol counts
        // the packets over the whole life of the thread. A restart thus begins a new schedule
        // while the link time keeps going forward.
        uint64_t sent = 0, symbol = 0;
        // Symbols of one packet on the link: at the rate, or packets back to back behind
        // two commas.
        const double perPacket = m_bps != 0 ? double(SimAsiSymbolRate) * m_packetSize * 8 / double(m_bps)
                                            : double(m_packetSize + 2);
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const bool running = Running();
            if (running && !was) {
                since = std::chrono::steady_clock::now();
                sent = 0;
            }
            was = running;
            if (!running)
                continue;
            uint64_t due = 0;
            if (m_bps != 0) {
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
                due = uint64_t(s * double(m_bps) / (8.0 * m_packetSize));
                // At 38 Mbit/s and 188 bytes, 25265 packets are due after one second. What has
                // been sent is subtracted, and the rest is limited to 20000 a pass, so that a long
                // delay is made up in steps.
                due = due > sent ? std::min<uint64_t>(due - sent, 20000) : 0;
            } else if (Backlog() < (1u << 20)) {
                // Without a rate the backlog does the pacing: while less than 1 MiB waits, a pass
                // adds up to 2000 packets, which is 432000 bytes of records.
                due = 2000;
            }
            std::vector<SimAsiPacket> packets;
            for (uint64_t k = 0; k < due; ++k) {
                SimAsiPacket p;
                p.m_bytes.resize(size_t(m_packetSize));
                if (m_source->Read(p.m_bytes.data(), p.m_bytes.size()) != p.m_bytes.size())
                    break;  // the end of a file read once; a partial packet is not sent
                // Computed from the packet count each time, so rounding does not add up. At 38
                // Mbit/s a 188-byte packet takes about 1068.6 symbols, and packets start at 0,
                // 1068 and 2137.
                p.m_firstSymbol = uint64_t(double(symbol) * perPacket);
                p.m_leadingCommas = 2;
                ++symbol;
                packets.push_back(std::move(p));
            }
            // Adds what was due, not what was read, so that the schedule moves on past the end of
            // the file and no backlog builds up.
            sent += due;
            if (!packets.empty())
                Receive(packets);
        }
    }

    std::shared_ptr<SimFileSource> m_source;
    const uint64_t m_bps;
    const int m_packetSize;
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What a transmitting port's controller hands on: the symbol words, decoded.
struct AsiLinkEnd
{
    std::mutex m_mutex;
    std::unique_ptr<SimAsiTransmitter> m_decoder;
    int m_packetSize = 188;
    uint64_t m_lastOffset = 0;
    // A file or another card's feed: every data byte; a receiver (on a card that may go
    // first): its packets.
    std::shared_ptr<SimFileSink> m_file;
    std::function<void(const uint8_t*, size_t)> m_bytes;
    std::weak_ptr<SimNode> m_rxNode;
    // Belongs to the card behind m_rxNode, so it may be used only while that pointer is locked.
    SimAsiRx* m_rx = nullptr;

    void Take(uint64_t streamOffset, const uint8_t* bytes, size_t count)
    {
        std::vector<SimAsiPacket> packets;
        {
            std::lock_guard lock(m_mutex);
            // A transmitter started again begins a new stream with a new running disparity.
            if (!m_decoder || streamOffset < m_lastOffset)
                m_decoder = std::make_unique<SimAsiTransmitter>(m_file || m_bytes ? 0 : m_packetSize);
            // After 4096 bytes from offset 0 this is 4096; another call with offset 0 is lower and
            // so begins a new decoder.
            m_lastOffset = streamOffset + count;
            m_decoder->Feed(bytes, count);
            packets = m_decoder->TakePackets();
            // Packet size 0 cuts the data every 188 bytes without looking for 0x47, so the bytes
            // pass on even out of step. A chunk that is not yet full waits in the decoder. Writing
            // under the lock keeps the chunks in order.
            if (m_file || m_bytes) {
                for (const SimAsiPacket& p : packets)
                    m_file ? (void)m_file->Write(p.m_bytes.data(), p.m_bytes.size())
                           : m_bytes(p.m_bytes.data(), p.m_bytes.size());
                return;
            }
        }
        // Runs after the lock is released, as Receive takes the receiver's own mutex. Holding the
        // node keeps the card, and with it the receiver, alive during the call; if the card is
        // gone, the packets are dropped.
        if (const auto node = m_rxNode.lock(); node && m_rx != nullptr && !packets.empty())
            m_rx->Receive(packets);
    }
};

void SetPcieCommon(SimPcieCard& card, int port, bool output, const std::string& ioStd, const std::string& sub)
{
    // The transmitters look for their slave ports in every port's direction: a port
    // that says nothing else is disabled.
    const int32_t ports = card.Config().m_portCount;
    for (int p = 0; p < ports; ++p) {
        SimIoConfigEntry entry;
        // Fills in only ports that have no direction yet, so ports built earlier keep theirs. The
        // port being built gets its real direction below.
        if (!card.GetIoConfig(p, "IODIR", &entry))
            card.SetIoConfig(p, "IODIR", {"DISABLED", "", -1});
    }
    card.SetProperty(output ? "CAP_OUTPUT" : "CAP_INPUT", port, 1);
    const std::string dir = output ? "OUTPUT" : "INPUT";
    card.SetIoConfig(port, "IODIR", {dir, dir, -1});
    card.SetIoConfig(port, "IOSTD", {ioStd, sub, -1});
    for (const char* group : {"FAILSAFE", "GENREF", "IODOWNSCALE"})
        card.SetIoConfig(port, group, {"FALSE", "", -1});
}

} // namespace

bool BuildPcieAsiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    CommonKeys common;
    long long rate = 0, packet = 188;
    if (!ReadCommon(keys, "ts", &common, error) || !keys.Int("rate", 1, 214000000, &rate, error) ||
        !keys.Int("packet", 188, 204, &packet, error) || !keys.Done(error))
        return false;
    // rate shows by its 0 that it was not given, but packet has the default 188, so the options
    // are asked for the key instead.
    if ((rate != 0 || build.m_options.count("packet") != 0) && (common.m_output || common.m_file.empty())) {
        *error = std::string(rate != 0 ? "rate=" : "packet=") + " is for an input that reads ts=";
        return false;
    }
    // Int limits the value only to the range 188 to 204, so the sizes in between are refused here.
    // A value other than the default means that the key exists, which the at() relies on.
    if (packet != 188 && packet != 204) {
        *error = SimBadValue("packet", build.m_options.at("packet")) + " (188 or 204)";
        return false;
    }
    if (build.m_port >= kPcieMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 1 to " + std::to_string(kPcieMaxAsiSdiPorts);
        return false;
    }
    const auto card = PcieNode(build.m_card);
    const int port = build.m_port;
    const uint32_t base = PcieBlockBase(port);
    for (const char* cap : {"CAP_ASI", "CAP_TS"})
        card->SetProperty(cap, port, 1);
    SetPcieCommon(*card, port, common.m_output, "ASI", "");
    const SimDmaChannel dma = card->AddDmaChannel(port);
    if (common.m_output) {
        // The IDs given here have to match those in the AF instance below, which lists the same
        // blocks by number.
        card->AddModelBlock(Kvapi::KvProxyType::ASITXG, port, base + 1);
        card->AddModelBlock(Kvapi::KvProxyType::ASITXSER, port, base + 2);
        card->AddModelBlock(Kvapi::KvProxyType::SDITXPHY, port, base + 3);
        card->AddAfInstance("AF_ASISDITX", port, "",
                            {{"BC_ASITXG_1", "", 2, base + 1}, {"BC_ASITXSER_1", "", 3, base + 2},
                             {"DF_SDITXPHY_1", "", 20, base + 3}});
        // Without a file no sink is set here; a cable can add one later.
        if (!common.m_file.empty()) {
            auto end = std::make_shared<AsiLinkEnd>();
            end->m_file = std::make_shared<SimFileSink>(common.m_file);
            dma.m_cdmac->SetTxSink([end](uint64_t offset, uint8_t* bytes, size_t count) { end->Take(offset, bytes, count); });
        }
    } else {
        std::unique_ptr<SimAsiRx> rx;
        if (!common.m_file.empty())
            rx = std::make_unique<SimAsiFileRx>(base + 8, port, std::make_shared<SimFileSource>(common.m_file, common.m_loop),
                                                uint64_t(rate), int(packet));
        else
            rx = std::make_unique<SimAsiRx>(base + 8, port);
        rx->SetKeepRecords(false);
        rx->SetTimeBase(kAsiTimeBaseNs);
        // The card takes ownership and rx is empty afterwards, so the stored block is reached
        // through the returned reference. The cast holds because both branches above create a
        // SimAsiRx or a class derived from it.
        auto& block = static_cast<SimAsiRx&>(card->AddBlock(std::move(rx)));
        card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_ASIRX_1", "", 8, base + 8}});
        block.ConnectDma(*dma.m_cdmac);
    }
    Remember({build.m_card.m_node, port, false, common.m_output, -1, "ASI", !common.m_file.empty()});
    return true;
}

bool BuildPcieSdiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    keys.Find("kind");
    int dir = -1;
    SdiKeys sdi;
    long long pace = 1;
    if (!keys.Choice("dir", {"in", "out"}, &dir, error) ||
        !ReadSdiStandard(keys, build.m_options, 2, "the memoryless ports here carry up to 3G", &sdi, error) ||
        !keys.Int("pace", 1, 1000, &pace, error))
        return false;
    // Asked before Done, so that these two keys get a message with the reason instead of the one
    // for a leftover key.
    if (keys.Has("file") || keys.Has("frames")) {
        *error = std::string(keys.Has("file") ? "file=" : "frames=") +
                 " is for SDI ports with frame memory (classic cards); a function-block card has none";
        return false;
    }
    if (!keys.Done(error))
        return false;
    if (dir < 0) {
        *error = "dir=in or dir=out is needed";
        return false;
    }
    const bool output = dir == 1;
    // pace is 1 by default, so only the options show whether the key was given; even pace=1 is
    // refused for an input.
    if (!output && build.m_options.count("pace") != 0) {
        *error = "pace= is for an output: its transmitter's clock is the link's";
        return false;
    }
    if (build.m_port >= kPcieMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 1 to " + std::to_string(kPcieMaxAsiSdiPorts);
        return false;
    }
    const auto card = PcieNode(build.m_card);
    const int port = build.m_port;
    const uint32_t base = PcieBlockBase(port);
    SetSdiCaps(*card, port, sdi.m_link);
    card->SetProperty("CAP_MATRIX2", port, 1);
    SetPcieCommon(*card, port, output, sdi.m_ioStd, sdi.m_name);
    if (output) {
        // The transmitter takes frames from the controller's FIFO at the line rate.
        SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        // The transmitter is built with a reference to this controller, and the PHY block with one
        // to the transmitter, which fixes the order of the steps below.
        SimCdmac& cdmac = *card->AddDmaChannel(port, dma).m_cdmac;
        auto& tx = static_cast<SimSdiTx&>(card->AddBlock(std::make_unique<SimSdiTx>(*card, base + 16, port, cdmac)));
        card->AddModelBlock(Kvapi::KvProxyType::SDITXP, port, base + 17);
        card->AddBlock(std::make_unique<SimSdiTxPhy>(tx, base + 18, port));
        card->AddAfInstance("AF_ASISDITX", port, "",
                            {{"BC_SDITXF_1", "", 17, base + 16}, {"BC_SDITXP_1", "", 18, base + 17},
                             {"DF_SDITXPHY_1", "", 20, base + 18}});
        tx.SetClockScale(double(pace));
    } else {
        auto& rx = static_cast<SimSdiRx&>(card->AddBlock(
            std::make_unique<SimSdiRx>(*card, SimSdiRx::Kind::ChSdiRx, base + 24, port, 64u << 20)));
        card->AddBlock(std::make_unique<SimSdiRx>(*card, SimSdiRx::Kind::SdiRx, base + 25, port, 8192));
        card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRX_1", "", 55, base + 24}, {"DF_SDIRX_1", "", 19, base + 25}});
        rx.SetProperties({0, 0, 0, 0, 256});
    }
    Remember({build.m_card.m_node, port, true, output, sdi.m_vidStd, sdi.m_ioStd, false});
    return true;
}

namespace {

// A cable between a classic card and a function-block card (ASI only).
bool CableAcross(SimCableBuild& build, const PortInfo& out, std::string* error)
{
    if (out.m_sdi) {
        *error = "an SDI cable joins ports of one family of cards";
        return false;
    }
    if (build.m_from.m_family == "kva") {
        // BuildPcieAsiPort puts the receiver at offset 8. The cast gives null if the block there
        // is of another type.
        auto* rx = dynamic_cast<SimAsiRx*>(PcieNode(build.m_to)->FindBlock(PcieBlockBase(build.m_toPort) + 8));
        if (rx == nullptr) {
            *error = build.m_to.m_name + ":" + std::to_string(build.m_toPort + 1) + " has no ASI receiver";
            return false;
        }
        // The classic output's bytes, cut into packets back to back on the link.
        struct Cut
        {
            std::mutex m_mutex;
            std::vector<uint8_t> m_partial;
            uint64_t m_packets = 0;
        };
        // Shared state, because bytes that do not fill a packet have to wait for the next call.
        auto cut = std::make_shared<Cut>();
        std::weak_ptr<SimNode> rxNode = build.m_to.m_node;
        KvaNode(build.m_from)->SetTxSink(build.m_fromPort, [cut, rx, rxNode](uint64_t, uint8_t* bytes, size_t count) {
            std::vector<SimAsiPacket> packets;
            {
                std::lock_guard lock(cut->m_mutex);
                cut->m_partial.insert(cut->m_partial.end(), bytes, bytes + count);
                size_t at = 0;
                // Cuts by count and does not look for 0x47, so the stream has to begin at a packet
                // boundary. 400 bytes give two packets and leave 24 for the next call.
                for (; at + 188 <= cut->m_partial.size(); at += 188) {
                    SimAsiPacket p;
                    p.m_bytes.assign(cut->m_partial.begin() + std::ptrdiff_t(at),
                                     cut->m_partial.begin() + std::ptrdiff_t(at + 188));
                    // 188 data symbols and the two commas in front make 190 symbols from one
                    // packet to the next.
                    p.m_firstSymbol = cut->m_packets++ * 190;
                    p.m_leadingCommas = 2;
                    packets.push_back(std::move(p));
                }
                cut->m_partial.erase(cut->m_partial.begin(), cut->m_partial.begin() + std::ptrdiff_t(at));
            }
            if (const auto node = rxNode.lock(); node && !packets.empty())
                rx->Receive(packets);
        });
        return true;
    }
    // The controller of port index 2 is looked up at 0x121. Its sink delivers symbol words, which
    // AsiLinkEnd decodes before the classic input gets plain bytes.
    auto* cdmac = dynamic_cast<SimCdmac*>(PcieNode(build.m_from)->FindBlock(0x100 + 16 * uint32_t(build.m_fromPort) + 1));
    if (cdmac == nullptr) {
        *error = build.m_from.m_name + ":" + std::to_string(build.m_fromPort + 1) + " has no ASI transmitter";
        return false;
    }
    auto wire = FeedKvaInput(*KvaNode(build.m_to), build.m_toPort);
    auto end = std::make_shared<AsiLinkEnd>();
    end->m_bytes = [wire](const uint8_t* bytes, size_t count) { wire->Push(bytes, count); };
    cdmac->SetTxSink([end](uint64_t offset, uint8_t* bytes, size_t count) { end->Take(offset, bytes, count); });
    return true;
}

// Two function-block ports.
bool CablePcie(SimCableBuild& build, const PortInfo& out, std::string* error)
{
    const auto from = PcieNode(build.m_from), to = PcieNode(build.m_to);
    if (!out.m_sdi) {
        auto* rx = dynamic_cast<SimAsiRx*>(to->FindBlock(PcieBlockBase(build.m_toPort) + 8));
        auto* cdmac = dynamic_cast<SimCdmac*>(from->FindBlock(0x100 + 16 * uint32_t(build.m_fromPort) + 1));
        if (rx == nullptr || cdmac == nullptr) {
            *error = "the ASI ports of the cable have no transmitter or receiver";
            return false;
        }
        auto end = std::make_shared<AsiLinkEnd>();
        // Neither m_file nor m_bytes is set, so Take cuts packets that start with 0x47 and passes
        // them to the receiver. The weak pointer keeps the cable from holding the receiving card
        // alive.
        end->m_rxNode = build.m_to.m_node;
        end->m_rx = rx;
        cdmac->SetTxSink([end](uint64_t offset, uint8_t* bytes, size_t count) { end->Take(offset, bytes, count); });
        return true;
    }
    if (from != to) {
        *error = "an SDI cable of function-block cards joins two ports of one card";
        return false;
    }
    // Offsets 16 and 24 are where BuildPcieSdiPort puts the transmitter and the first of its two
    // receivers.
    auto* tx = dynamic_cast<SimSdiTx*>(from->FindBlock(PcieBlockBase(build.m_fromPort) + 16));
    auto* rx = dynamic_cast<SimSdiRx*>(to->FindBlock(PcieBlockBase(build.m_toPort) + 24));
    if (tx == nullptr || rx == nullptr) {
        *error = "the SDI ports of the cable have no transmitter or receiver";
        return false;
    }
    tx->Cable(*rx);
    return true;
}

} // namespace

bool BuildAsiSdiCable(SimCableBuild& build, std::string* error)
{
    PortInfo out, in;
    // Has to come first: the joining functions rely on out being an output and on both ends having
    // the same kind and, for SDI, the same standard.
    if (!CheckCable(build, &out, &in, error))
        return false;
    if (build.m_from.m_family != build.m_to.m_family)
        return CableAcross(build, out, error);
    return build.m_from.m_family == "kva" ? CableKva(build, out, error) : CablePcie(build, out, error);
}

} // namespace KvSim
