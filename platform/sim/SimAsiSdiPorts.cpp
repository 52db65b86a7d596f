#include "sim/SimAsiSdiPorts.h"

#include <algorithm>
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

namespace KvSim {

namespace {

// The IOSTD values that carry SDI, lowest rate first, and their IO-configuration rows.
struct SdiRate
{
    const char* m_ioStd;
    int m_row;
};
constexpr SdiRate kSdiRates[] = {{"SDI", 47}, {"HDSDI", 40}, {"3GSDI", 32}, {"6GSDI", 33}, {"12GSDI", 31}};
constexpr int kFirstVidStd = 50, kLastVidStd = 89;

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
    static std::mutex mutex;
    return mutex;
}

std::vector<PortInfo>& Ports()
{
    static std::vector<PortInfo> ports;
    return ports;
}

bool SameNode(const std::weak_ptr<SimNode>& a, const std::shared_ptr<SimNode>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

void Remember(const PortInfo& info)
{
    std::lock_guard lock(PortsMutex());
    auto& ports = Ports();
    std::erase_if(ports, [&](const PortInfo& p) {
        return p.m_node.expired() || (SameNode(p.m_node, info.m_node.lock()) && p.m_port == info.m_port);
    });
    ports.push_back(info);
}

bool Find(const std::shared_ptr<SimNode>& node, int port, PortInfo* info)
{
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

std::shared_ptr<SimKvaCard> KvaNode(const SimDescribedCard& card)
{
    return std::dynamic_pointer_cast<SimKvaCard>(card.m_node);
}

// The register blocks of a classic port, inside the card's default window and clear of
// the modulator, demodulator and encoder blocks.
constexpr uint32_t KvaBlockBase(int port) { return 0x1000u + uint32_t(port) * 0x180u; }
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
    return props.IsValid() ? size_t(props.GetNumSymsPerFrame()) * 2 : 0;
}

bool BuildKvaAsiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    CommonKeys common;
    long long rate = 0;
    if (!ReadCommon(keys, "ts", &common, error) || !keys.Int("rate", 1, 270000000, &rate, error) ||
        !keys.Done(error))
        return false;
    if (rate != 0 && (common.m_output || common.m_file.empty())) {
        *error = "rate= is for an input that reads ts=";
        return false;
    }
    if (build.m_port >= kKvaMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 0 to " + std::to_string(kKvaMaxAsiSdiPorts - 1);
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
            auto sink = std::make_shared<SimFileSink>(common.m_file);
            card->SetTxSink(port, [sink](uint64_t, uint8_t* bytes, size_t count) { sink->Write(bytes, count); });
        } else {
            card->SetTxSink(port, {});  // sent into the void
        }
    } else if (!common.m_file.empty()) {
        auto source = std::make_shared<SimFileSource>(common.m_file, common.m_loop);
        card->SetPortSignal(port, "ASI");
        card->SetRxFeed(port, [source](uint8_t* bytes, size_t count) { return source->Read(bytes, count); },
                        uint64_t(rate) / 8);
    }
    Remember({build.m_card.m_node, port, false, common.m_output, -1, "ASI", !common.m_file.empty()});
    return true;
}

bool BuildKvaSdiPort(SimPortBuild& build, std::string* error)
{
    SimKeyReader keys(build.m_options);
    CommonKeys common;
    std::string stdText = "625I50";
    long long frames = 0;
    long long pace = 1;
    int link = -1;
    if (!ReadCommon(keys, "file", &common, error) || !keys.Text("std", &stdText) ||
        !keys.Int("frames", 2, 64, &frames, error) || !keys.Int("pace", 1, 1000, &pace, error) ||
        !keys.Choice("link", {"sd", "hd", "3g"}, &link, error) || !keys.Done(error))
        return false;
    int vidStd = -1;
    std::string ioStd, stdName;
    if (!SimSdiStandard(stdText, &vidStd, &ioStd, &stdName)) {
        *error = SimBadValue("std", stdText) + " (a video standard such as 625i50, 1080i50, 1080p50)";
        return false;
    }
    if (link >= 0 && link < RateClass(ioStd)) {
        *error = "std=" + stdText + " needs a faster link than link=" + build.m_options.at("link");
        return false;
    }
    if (ioStd == "6GSDI" || ioStd == "12GSDI") {
        *error = "std=" + stdText + ": a classic card carries 2160-line pictures on four 3G links "
                 "(std=1080p50 on each port of a quad link)";
        return false;
    }
    if (build.m_port >= kKvaMaxAsiSdiPorts) {
        *error = "ASI and SDI ports are ports 0 to " + std::to_string(kKvaMaxAsiSdiPorts - 1);
        return false;
    }
    const auto card = KvaNode(build.m_card);
    const int port = build.m_port, pair = port / 2;
    // Both ports of a pair share one frame memory of one standard.
    SimFrameMemory* memory = card->FrameMemory(pair);
    if (memory != nullptr && memory->Props().GetVidStd().m_VidStd != vidStd) {
        *error = "ports " + std::to_string(2 * pair) + " and " + std::to_string(2 * pair + 1) +
                 " share one frame memory: std=" + stdText + " differs from the other port's";
        return false;
    }
    if (memory != nullptr && frames != 0 && memory->NumFrames() != frames) {
        *error = "ports " + std::to_string(2 * pair) + " and " + std::to_string(2 * pair + 1) +
                 " share one frame memory: frames=" + std::to_string(frames) + " differs from the other port's";
        return false;
    }
    if (memory == nullptr) {
        memory = &card->AddFrameMemory(pair, vidStd, frames != 0 ? int(frames) : 8);
        memory->m_clockScale = double(pace);
        memory->SetPaced(true);
        // One clock for the card: the pairs of one frame rate tick together (the four
        // links of a quad link).
        for (int other = 0; other < kKvaMaxAsiSdiPorts / 2; ++other) {
            SimFrameMemory* clock = other != pair ? card->FrameMemory(other) : nullptr;
            if (clock != nullptr && clock->Props().GetFrameRateNum() == memory->Props().GetFrameRateNum() &&
                clock->Props().GetFrameRateDen() == memory->Props().GetFrameRateDen() &&
                clock->m_clockScale == memory->m_clockScale) {
                memory->RunOnClockOf(*clock);
                break;
            }
        }
    } else if (build.m_options.count("pace") != 0 && memory->m_clockScale != double(pace)) {
        *error = "ports " + std::to_string(2 * pair) + " and " + std::to_string(2 * pair + 1) +
                 " share one frame clock: pace=" + std::to_string(pace) + " differs from the other port's";
        return false;
    }
    // The rates up to the standard's, with the standards each implies.
    for (int r = 0; r <= std::max(link, RateClass(ioStd)); ++r) {
        card->SetProperty(std::string("CAP_") + kSdiRates[r].m_ioStd, port, 1);
        for (int code = kFirstVidStd; code <= kLastVidStd; ++code)
            if (Kvapi::IoConfigRow(kSdiRates[r].m_row).m_Members.Has(code))
                card->SetProperty(std::string("CAP_") + Kvapi::IoConfigName(code), port, 1);
    }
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
    card->m_ticksFrames = card->m_ticksFrames || !common.m_file.empty();
    if (!common.m_file.empty() && common.m_output) {
        auto sink = std::make_shared<SimFileSink>(common.m_file);
        memory->RecordSide(port % 2, [sink, frameBytes](SimFrameSymbols frame) {
            std::vector<uint8_t> bytes(frameBytes);
            const std::vector<uint16_t> symbols = frame.Read();
            for (size_t i = 0; i < symbols.size() && 2 * i + 1 < bytes.size(); ++i) {
                bytes[2 * i] = uint8_t(symbols[i]);
                bytes[2 * i + 1] = uint8_t(symbols[i] >> 8);
            }
            // Whole frames in the file while the program runs.
            sink->Write(bytes.data(), bytes.size());
            sink->Flush();
        });
    } else if (!common.m_file.empty()) {
        auto source = std::make_shared<SimFileSource>(common.m_file, common.m_loop);
        memory->FeedSide(port % 2, [source, frameBytes](SimFrameSymbols frame) {
            std::vector<uint8_t> bytes(frameBytes);
            if (source->Read(bytes.data(), bytes.size()) != bytes.size())
                return false;  // a partial frame at the end of the file is not sent
            std::vector<uint16_t> symbols(frameBytes / 2);
            for (size_t i = 0; i < symbols.size(); ++i)
                symbols[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
            frame.Write(0, symbols.data(), symbols.size());
            return true;
        });
        card->SetPortSignal(port, ioStd, stdName);
    }
    Remember({build.m_card.m_node, port, true, common.m_output, vidStd, ioStd, !common.m_file.empty()});
    return true;
}

namespace {

std::string PortName(const SimDescribedCard& card, int port)
{
    return card.m_name + ":" + std::to_string(port);
}

// The checks every cable of ASI or SDI ports makes.
bool CheckCable(const SimCableBuild& b, PortInfo* out, PortInfo* in, std::string* error)
{
    const std::string from = PortName(b.m_from, b.m_fromPort), to = PortName(b.m_to, b.m_toPort);
    if (!SimKeyReader(b.m_options).Done(error))
        return false;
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

} // namespace

bool BuildKvaAsiSdiCable(SimCableBuild& build, std::string* error)
{
    PortInfo out, in;
    if (!CheckCable(build, &out, &in, error))
        return false;
    if (build.m_from.m_family != "kva" || build.m_to.m_family != "kva") {
        *error = "a cable of ASI or SDI ports joins two classic cards here";
        return false;
    }
    const auto from = KvaNode(build.m_from), to = KvaNode(build.m_to);
    if (from == to) {
        from->Cable(build.m_fromPort, build.m_toPort);
        return true;
    }
    if (out.m_sdi) {
        *error = "an SDI cable joins two ports of one card (its frame memories run on one clock)";
        return false;
    }
    // Another card's input: what the output sends becomes the input's feed.
    struct Wire
    {
        std::mutex m_mutex;
        std::vector<uint8_t> m_bytes;
    };
    auto wire = std::make_shared<Wire>();
    from->SetTxSink(build.m_fromPort, [wire](uint64_t, uint8_t* bytes, size_t count) {
        std::lock_guard lock(wire->m_mutex);
        // What the input does not take within a few MiB is lost, as on a cable nobody reads.
        if (wire->m_bytes.size() < (16u << 20))
            wire->m_bytes.insert(wire->m_bytes.end(), bytes, bytes + count);
    });
    to->SetPortSignal(build.m_toPort, "ASI");
    to->SetRxFeed(build.m_toPort,
                  [wire](uint8_t* bytes, size_t count) {
                      std::lock_guard lock(wire->m_mutex);
                      const size_t n = std::min(count, wire->m_bytes.size());
                      std::memcpy(bytes, wire->m_bytes.data(), n);
                      wire->m_bytes.erase(wire->m_bytes.begin(), wire->m_bytes.begin() + std::ptrdiff_t(n));
                      return n;
                  },
                  0);
    return true;
}

bool BuildPcieAsiPort(SimPortBuild&, std::string* error)
{
    *error = "not yet";
    return false;
}

bool BuildPcieSdiPort(SimPortBuild&, std::string* error)
{
    *error = "not yet";
    return false;
}

bool BuildPcieAsiSdiCable(SimCableBuild&, std::string* error)
{
    *error = "not yet";
    return false;
}

} // namespace KvSim
