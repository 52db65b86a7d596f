// Modulates a transport stream through the modulator port of a card: attaches to port 1 of
// the first card of the type given, sets one standard's usual parameters, sends the TS
// (and a tail of null packets that pushes its last frames through the modulator and the
// receiver's interleavers) and detaches once everything has gone out. Run it against a host
// whose port writes what it transmits to an I/Q file:
//   scripts/simrun examples/hosts/modulators.host modulate_to_file STANDARD TYPE IN.ts
// STANDARD: dvbt, dvbs2, j83b, atsc, isdbt, dvbc2, atsc3. It prints the TS rate (for
// ATSC 3.0, which the multi-PLP channel modulates on the host from ALP packets, the
// number of ALP packets it sent).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KvDevice.h"
#include "KvModRecords.h"
#include "KvMplpOutpChannel.h"
#include "KvOutpChannel.h"
#include "KvapiResult.h"

using namespace Kvapi;

namespace {

std::vector<uint8_t> ReadFile(const char* path)
{
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path, "rb")) {
        uint8_t buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

bool Check(KVAPI_RESULT r, const char* what)
{
    if (r == KVAPI_OK)
        return true;
    std::fprintf(stderr, "modulate_to_file: %s: %s\n", what, KvapiResultName(r));
    return false;
}

// The usual parameters of each standard, set on an attached channel.
bool SetStandard(KvOutpChannel& ch, const std::string& standard)
{
    if (standard == "dvbt") {
        // 8 MHz, 2K, 64-QAM, rate 2/3, guard 1/4.
        KvDvbTPars p;
        p.m_Bandwidth = KVAPI_MOD_DVBT_8MHZ;
        p.m_Constellation = KVAPI_MOD_DVBT_QAM64;
        p.m_CodeRate = KVAPI_MOD_CR_2_3;
        p.m_GuardInterval = KVAPI_MOD_DVBT_G_1_4;
        p.m_TransmissionMode = KVAPI_MOD_DVBT_2K;
        return Check(ch.SetModControl(p), "DVB-T parameters");
    }
    if (standard == "dvbs2") {
        // 8PSK, rate 2/3, normal frames with pilots, 2 Msymbol/s, roll-off 0.35.
        KvDvbS2ModPars p;
        p.m_Constellation = KVAPI_MOD_DVBS2_8PSK;
        p.m_CodeRate = KVAPI_MOD_CR_2_3;
        p.m_FecFrame = 0;        // normal
        p.m_Pilots = 1;
        p.m_RollOff = KVAPI_MOD_ROLLOFF_35;
        p.m_SymRate = 2000000;
        return Check(ch.SetModControl(p), "DVB-S2 parameters");
    }
    if (standard == "j83b")  // 64-QAM, J.83 annex B
        return Check(ch.SetModControl(KVAPI_MOD_QAM64, KVAPI_MOD_J83_B, 0, -1), "J.83B parameters");
    if (standard == "atsc")  // 8-VSB, 64-tap shaping filter
        return Check(ch.SetModControl(KVAPI_MOD_ATSC, KVAPI_MOD_ATSC_VSB8, 64, -1), "ATSC parameters");
    if (standard == "isdbt") {
        // 6 MHz, mode 1, guard 1/8, one layer of 13 segments, 64-QAM 3/4; the library
        // multiplexes the TS into the broadcast TS with its information packet.
        KvIsdbtPars p;
        p.m_Multiplex = p.m_ParsFilled = true;
        p.m_Mode = 1;
        p.m_Guard = KVAPI_ISDBT_GI_1_8;
        p.m_PartialReception = 0;
        p.m_InfoPacketPid = 0x1FF0;
        p.m_Layers[0] = {};
        p.m_Layers[0].m_NumSegments = 13;
        p.m_Layers[0].m_Modulation = KVAPI_ISDBT_QAM64;
        p.m_Layers[0].m_CodeRate = KVAPI_ISDBT_COD_3_4;
        p.m_Layers[0].m_TimeInterleave = 0;
        p.m_Layers[1].m_NumSegments = p.m_Layers[2].m_NumSegments = 0;
        p.m_PidLayers = {{0x100, 1}};
        p.m_ParXtra0 = (22 << KVAPI_MOD_ISDBT_SUBCH_SHIFT) | KVAPI_MOD_ISDBT_FFT_2048 | KVAPI_MOD_ISDBT_6MHZ |
                       KVAPI_MOD_ISDBT_SEGM_13;
        return Check(ch.SetModControl(p), "ISDB-T parameters");
    }
    if (standard == "dvbc2") {
        // 8 MHz, guard 1/128, one data slice with one PLP: 64-QAM 4/5, 64800-bit frames.
        KvDvbC2Pars p;
        p.m_GuardInterval = KVAPI_DVBC2_GI_1_128;
        p.m_NetworkId = 0x0C02;
        p.m_SystemId = 0x0098;
        p.m_C2Bandwidth = 142;
        p.m_ParB = 1;
        KvDvbC2DSlicePars& slice = p.m_DSlices[0];
        slice.m_Id = 3;
        slice.m_TunePosition = 71;
        slice.m_OffsetLeft = -71;
        slice.m_OffsetRight = 71;
        slice.m_Type = 0;
        slice.m_ConstConf = false;
        KvDvbC2PlpPars plp;
        plp.Init(5);
        plp.m_Ccm = 0;
        plp.m_Hem = false;
        plp.m_FecType = KVAPI_PLP_FEC_64K;
        plp.m_Constellation = KVAPI_DVBC2_QAM64;
        plp.m_CodeRate = KVAPI_DVBC2_COD_4_5;
        slice.m_Plps = {plp};
        return Check(ch.SetModControl(p), "DVB-C2 parameters");
    }
    std::fprintf(stderr, "modulate_to_file: unknown standard %s\n", standard.c_str());
    return false;
}

// The port's output: RF 474 MHz at its maximum level, not muted. Set once the start has
// set the card up: the 742 tunes from a DAC clock that runs only from then on.
bool SetOutput(KvOutpChannel& ch)
{
    int maxLevel = 0;
    return Check(ch.SetRfControl(474000000.0), "RF") && Check(ch.GetModLimit(KVAPI_MODLIMIT_LEVEL_MAX, maxLevel), "level limit") &&
           Check(ch.SetOutputLevel(maxLevel), "level") && Check(ch.SetRfMode(0), "RF mode");
}

// The port starts sending once its FIFO holds enough: until then it answers
// KVAPI_E_INSUF_LOAD. False with a message for any other refusal.
bool TrySend(KvOutpChannel& ch, bool& sending)
{
    if (sending)
        return true;
    const KVAPI_RESULT r = ch.SetTxControl(KVAPI_TXCTRL_SEND);
    sending = r == KVAPI_OK;
    return sending || r == KVAPI_E_INSUF_LOAD || Check(r, "send");
}

bool WaitUntilSending(KvOutpChannel& ch, bool& sending)
{
    for (int k = 0; k < 500; ++k) {
        if (!TrySend(ch, sending))
            return false;
        if (sending)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "modulate_to_file: the port did not start sending\n");
    return false;
}

void AddNullPackets(std::vector<uint8_t>& ts, size_t packets)
{
    const uint8_t null[4] = {0x47, 0x1F, 0xFF, 0x10};
    for (size_t k = 0; k < packets; ++k) {
        ts.insert(ts.end(), null, null + 4);
        ts.insert(ts.end(), 184, 0xFF);
    }
}

// The standards of the output channel: the TS goes to the port with Write.
int ModulateTs(KvDevice& device, const std::string& standard, std::vector<uint8_t> ts)
{
    KvOutpChannel ch;
    if (!Check(ch.Attach(&device, 1), "attach to port 1") || !SetStandard(ch, standard))
        return 1;
    int bps = 0;
    if (!Check(ch.SetTxControl(KVAPI_TXCTRL_HOLD), "hold") || !SetOutput(ch) || !Check(ch.GetTsRateBps(bps), "TS rate"))
        return 1;
    std::printf("TS rate %d bit/s\n", bps);
    std::fflush(stdout);

    // The TS, then half a second of null packets; the writes wait for room.
    AddNullPackets(ts, size_t(bps / 8 / 2 / 188 + 1));
    bool sending = false;
    constexpr size_t kChunk = 188 * 256;
    for (size_t at = 0; at < ts.size(); at += kChunk) {
        const int n = int(std::min(kChunk, ts.size() - at));
        if (!Check(ch.Write(ts.data() + at, n), "write") || !TrySend(ch, sending))
            return 1;
    }
    if (!WaitUntilSending(ch, sending))
        return 1;
    // The modulator takes whole frames: what stays in the FIFO once its load stops falling
    // is the end of the null tail, and everything before it has gone out.
    int last = -1, still = 0;
    for (int k = 0; k < 6000 && still < 50; ++k) {
        int load = 0;
        if (!Check(ch.GetFifoLoad(load), "FIFO load"))
            return 1;
        still = load == last ? still + 1 : 0;
        last = load;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Check(ch.Detach(0), "detach") ? 0 : 1;
}

// ATSC 3.0: the multi-PLP channel modulates on the host and hands the port its samples.
// Its PLP takes ALP packets through the channel's input FIFO; a TS goes in as ALP packets
// of type 7, each up to 16 TS packets behind a header byte (the type, the count, no header
// deletion), without their sync bytes. A packet's duration says when it is due: a short
// one has the modulator take the packets as fast as the PLP carries them.
int ModulateAtsc3(KvDevice& device, std::vector<uint8_t> ts)
{
    KvMplpOutpChannel ch;
    if (!Check(ch.Attach(&device, 1), "attach to port 1"))
        return 1;
    // 6 MHz, 8K FFT, one subframe with PLP 0 (QPSK 9/15, 64800-bit frames) fed by FIFO 0.
    KvAtsc3Pars p;
    p.InitSinglePlp();
    p.m_PlpInputs[0].Init(0, KVAPI_PLPIN_ALP);
    if (!Check(ch.SetModControl(p), "ATSC 3.0 parameters") || !Check(ch.SetTxControl(KVAPI_TXCTRL_HOLD), "hold") ||
        !SetOutput(ch))
        return 1;

    // The TS, then about half a second of null packets (the PLP carries some 5 Mbit/s).
    AddNullPackets(ts, 1700);
    constexpr size_t kPerAlp = 16;
    std::vector<uint8_t> alp;
    bool sending = false;
    long sent = 0;
    for (size_t at = 0; at < ts.size(); at += 188 * kPerAlp, ++sent) {
        const size_t n = std::min(kPerAlp, (ts.size() - at) / 188);
        alp.assign(1, uint8_t(7 << 5 | (n & 15) << 1));
        for (size_t k = 0; k < n; ++k)
            alp.insert(alp.end(), ts.begin() + std::ptrdiff_t(at + 188 * k + 1), ts.begin() + std::ptrdiff_t(at + 188 * (k + 1)));
        if (!Check(ch.WritePacket(0, alp.data(), int(alp.size()), 1, 1000000), "ALP packet") || !TrySend(ch, sending))
            return 1;
    }
    if (!WaitUntilSending(ch, sending))
        return 1;
    std::printf("%ld ALP packets\n", sent);
    std::fflush(stdout);
    // Once the input FIFO is empty the modulator has taken every packet; the frames of the
    // null tail carry the last ones out.
    for (int k = 0, load = 1; k < 6000 && load > 0; ++k) {
        if (!Check(ch.GetFifoLoad(0, load), "input FIFO load"))
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Check(ch.Detach(0), "detach") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: modulate_to_file STANDARD TYPE IN.ts\n");
        return 2;
    }
    const std::string standard = argv[1];
    std::vector<uint8_t> ts = ReadFile(argv[3]);
    if (ts.empty() || ts.size() % 188 != 0) {
        std::fprintf(stderr, "modulate_to_file: %s is not a TS of whole packets\n", argv[3]);
        return 1;
    }
    KvDevice device;
    if (!Check(device.AttachToType(std::atoi(argv[2]), 0), "attach to the card"))
        return 1;
    return standard == "atsc3" ? ModulateAtsc3(device, std::move(ts)) : ModulateTs(device, standard, std::move(ts));
}
