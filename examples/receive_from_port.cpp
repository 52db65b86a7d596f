// Receives a transport stream on a demodulator port: attaches the input channel, sets the
// standard's parameters and tunes, reads the stream into a file while the signal lasts,
// prints lock, MER and (where the standard has one) BER from the receiver's statistics,
// and detaches. Given the stream that was sent, it checks that what came out is that
// stream byte for byte from the first packet received to the end of the signal.
//
//   receive_from_port SERIAL PORT STANDARD FREQUENCY_HZ TS_FILE [SENT_TS_FILE]
//
// PORT counts from 1, as the library's channels do. STANDARD: dvbt, dvbt2, dvbs, dvbs2,
// dvbc, j83b, j83c, atsc or isdbt, with the parameters make_iq_file modulates them with.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KvDemodPars.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvStatistic.h"
#include "KvapiResult.h"

using namespace Kvapi;

namespace {

constexpr int kPacket = 188;

bool Failed(KVAPI_RESULT r, const char* what)
{
    if (r == KVAPI_OK)
        return false;
    std::fprintf(stderr, "receive_from_port: %s: result 0x%x\n", what, unsigned(r));
    return true;
}

// The receiver's parameters of the signals make_iq_file makes.
bool ParsOf(const std::string& standard, KvDemodPars* pars)
{
    const auto qam = [pars](int annex, int symbolRate) {
        if (pars->SetModType(KVAPI_MOD_QAM64) != KVAPI_OK)
            return false;
        KvDemodQamPars* q = pars->GetQamPars();
        q->m_Annex = annex;
        q->m_SymRate = symbolRate;
        return true;
    };
    if (standard == "dvbt") {
        if (pars->SetModType(KVAPI_MOD_DVBT) != KVAPI_OK)
            return false;
        *pars->GetDvbTPars() = {KVAPI_MOD_CR_1_2,      KVAPI_MOD_DVBT_8MHZ,    KVAPI_MOD_DVBT_QAM16,
                                KVAPI_MOD_DVBT_G_1_32, KVAPI_MOD_DVBT_INDEPTH, KVAPI_MOD_DVBT_2K};
        return true;
    }
    if (standard == "dvbt2") {
        if (pars->SetModType(KVAPI_MOD_DVBT2) != KVAPI_OK)
            return false;
        pars->GetDvbT2Pars()->m_Bandwidth = KVAPI_MOD_T2_8MHZ;
        return true;
    }
    if (standard == "dvbs" || standard == "dvbs2") {
        if (standard == "dvbs") {
            if (pars->SetModType(KVAPI_MOD_DVBS) != KVAPI_OK)
                return false;
            pars->GetDvbSPars()->m_SymRate = 2000000;
            return true;
        }
        if (pars->SetModType(KVAPI_MOD_DVBS2_QPSK) != KVAPI_OK)
            return false;
        pars->GetDvbS2Pars()->m_SymRate = 2000000;
        return true;
    }
    if (standard == "dvbc")
        return qam(KVAPI_MOD_J83_A, 5000000);
    if (standard == "j83b")
        return qam(KVAPI_MOD_J83_B, 5056941);
    if (standard == "j83c")
        return qam(KVAPI_MOD_J83_C, 5274000);
    if (standard == "atsc")
        return pars->SetModType(KVAPI_MOD_ATSC) == KVAPI_OK;
    if (standard == "isdbt") {
        if (pars->SetModType(KVAPI_MOD_ISDBT) != KVAPI_OK)
            return false;
        KvDemodIsdbtPars* i = pars->GetIsdbtPars();
        i->m_Bandwidth = KVAPI_MOD_ISDBT_6MHZ;
        i->m_NumSegments = KVAPI_MOD_ISDBT_SEGM_13;
        return true;
    }
    return false;
}

// One look at the receiver while it was locked: its MER and BER, and how much of the
// stream had come out by then.
struct Reading
{
    size_t bytes = 0;
    int merTenths = 0;
    bool hasBer = false;
    double ber = 0;
};

// The statistics of the first stream: PLP 0 where the standard has pipes (DVB-T2), the one
// stream elsewhere.
bool Sample(KvInpChannel& channel, size_t bytes, Reading* reading)
{
    KvStatistic stats[4] = {KvStatistic(KVAPI_STAT_LOCK), KvStatistic(KVAPI_STAT_MER),
                            KvStatistic(KVAPI_STAT_BER_PRE_RS), KvStatistic(KVAPI_STAT_BER_POST_LDPC)};
    for (KvStatistic& s : stats)
        s.m_IdXtra[0] = 0;
    if (channel.GetStatistics(4, stats) != KVAPI_OK)
        return false;
    bool locked = false;
    if (stats[0].GetValue(locked) != KVAPI_OK || !locked || stats[1].GetValue(reading->merTenths) != KVAPI_OK)
        return false;
    reading->bytes = bytes;
    reading->hasBer = stats[2].GetValue(reading->ber) == KVAPI_OK || stats[3].GetValue(reading->ber) == KVAPI_OK;
    return true;
}

// The transport packets of what was read, and where each ends in it. ISDB-T receivers
// deliver 204-byte packets of the transmission's multiplex frame: the packet is their first
// 188 bytes, and neither the null packets that fill the frame's free slots nor the frame's
// information packets (PID 0x1FF0) are part of the stream.
struct Packets
{
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;  ///< in the bytes read
};

Packets PacketsOf(const std::vector<uint8_t>& got, const std::string& standard)
{
    const bool tsp = standard == "isdbt";
    const size_t stride = tsp ? 204 : kPacket;
    Packets out;
    for (size_t at = 0; at + stride <= got.size(); at += stride) {
        const uint8_t* p = &got[at];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (tsp && (pid == 0x1FFF || pid == 0x1FF0))
            continue;
        out.bytes.insert(out.bytes.end(), p, p + kPacket);
        out.ends.push_back(at + stride);
    }
    return out;
}

// Where the received stream meets the sent one: from the first packet read that is one of
// the sent (after `lead` others), `run` packets follow byte for byte from sent packet `first`.
struct Match
{
    size_t lead = 0, first = 0, run = 0;
    bool found = false;
};

Match MatchStreams(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent)
{
    const size_t sentPackets = sent.size() / kPacket, gotPackets = got.size() / kPacket;
    Match m;
    for (; m.lead < gotPackets && !m.found; ++m.lead) {
        const uint8_t* p = &got[m.lead * kPacket];
        const uint32_t n = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        m.found = n < sentPackets && std::memcmp(p, &sent[n * kPacket], kPacket) == 0;
        m.first = n;
    }
    if (!m.found)
        return m;
    --m.lead;
    while (m.lead + m.run < gotPackets && m.first + m.run < sentPackets &&
           std::memcmp(&got[(m.lead + m.run) * kPacket], &sent[(m.first + m.run) * kPacket], kPacket) == 0)
        ++m.run;
    return m;
}

// The stream came out whole: the receiver's lock takes the first packets, every packet from
// there to the end is there byte for byte. (make_iq_file's signal goes on a little after
// the stream, so the last packets leave the decoders.)
bool Whole(const Match& m, size_t sentPackets)
{
    return m.found && m.first + m.run >= sentPackets && m.run * 2 >= sentPackets;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: receive_from_port SERIAL PORT STANDARD FREQUENCY_HZ TS_FILE [SENT_TS_FILE]\n");
        return 2;
    }
    const int64_t serial = std::atoll(argv[1]);
    const int port = std::atoi(argv[2]);
    const std::string standard = argv[3];
    const int64_t frequency = std::atoll(argv[4]);
    KvDemodPars pars;
    if (!ParsOf(standard, &pars)) {
        std::fprintf(stderr, "receive_from_port: standard dvbt, dvbt2, dvbs, dvbs2, dvbc, j83b, j83c, atsc or isdbt\n");
        return 2;
    }
    std::vector<uint8_t> sent;
    if (argc == 7) {
        std::ifstream in(argv[6], std::ios::binary);
        sent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (sent.size() < kPacket) {
            std::fprintf(stderr, "receive_from_port: %s holds no packets\n", argv[6]);
            return 2;
        }
    }
    const size_t sentPackets = sent.size() / kPacket;

    KvDevice device;
    if (Failed(device.AttachToSerial(serial), "attach to the device"))
        return 1;
    KvInpChannel channel;
    if (Failed(channel.Attach(&device, port, true), "attach the input channel") ||
        Failed(channel.SetDemodControl(&pars), "set the demodulation parameters") ||
        Failed(channel.SetTunerFrequency(frequency, -1), "tune"))
        return 1;
    // The receivers take J.83 annex B with its spectrum inverted unless told.
    if (standard == "j83b" && Failed(channel.SetSpectralInversion(true), "spectral inversion"))
        return 1;
    if (Failed(channel.SetRxControl(KVAPI_RXCTRL_RCV), "receive"))
        return 1;

    // Read while the signal lasts: until the whole sent stream is in, or nothing came for a
    // while after the first bytes.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastData = start, lastSample = start;
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(64 * kPacket);
    std::vector<Reading> readings;
    bool ok = true;
    for (;;) {
        const auto now = Clock::now();
        // Nothing at all for a long while: no signal this receiver can lock to.
        if ((got.empty() && now - start > std::chrono::seconds(30)) || now - start > std::chrono::seconds(120) ||
            (!got.empty() && now - lastData > std::chrono::seconds(10)))
            break;
        if (now - lastSample > std::chrono::milliseconds(100)) {
            Reading r;
            if (Sample(channel, got.size(), &r))
                readings.push_back(r);
            lastSample = now;
            // The sent stream is in and over: what comes now is the receiver on the noise.
            if (!sent.empty()) {
                const Packets packets = PacketsOf(got, standard);
                const Match m = MatchStreams(packets.bytes, sent);
                if (Whole(m, sentPackets) &&
                    (m.lead + m.run < packets.ends.size() || now - lastData > std::chrono::milliseconds(300)))
                    break;
            }
        }
        int load = 0;
        if (Failed(channel.GetFifoLoad(load), "FIFO load")) {
            ok = false;
            break;
        }
        const int bytes = std::min(load - load % kPacket, int(buffer.size()));
        if (bytes <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (Failed(channel.Read(buffer.data(), bytes), "read")) {
            ok = false;
            break;
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + bytes);
        lastData = Clock::now();
    }
    ok = !Failed(channel.SetRxControl(KVAPI_RXCTRL_IDLE), "stop receiving") && ok;
    ok = !Failed(channel.Detach(0), "detach") && ok;
    device.Detach();

    std::FILE* out = std::fopen(argv[5], "wb");
    if (out == nullptr || std::fwrite(got.data(), 1, got.size(), out) != got.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "receive_from_port: cannot write %s\n", argv[5]);
        return 1;
    }
    std::printf("%s: %zu bytes read\n", standard.c_str(), got.size());
    // The part of the stream read that is the sent one: all of it without a sent stream.
    size_t from = 0, to = got.size();
    if (!sent.empty()) {
        const Packets packets = PacketsOf(got, standard);
        const Match m = MatchStreams(packets.bytes, sent);
        const size_t gotPackets = packets.ends.size();
        if (!m.found) {
            std::printf("TS: none of the %zu packets read is one of the %zu sent\n", gotPackets, sentPackets);
            return 1;
        }
        ok = Whole(m, sentPackets) && ok;
        std::printf("TS: sent packets %zu to %zu of %zu came out byte for byte%s (%zu read, %zu before, %zu after)\n",
                    m.first, m.first + m.run - 1, sentPackets, Whole(m, sentPackets) ? "" : ", NOT the whole stream",
                    gotPackets, m.lead, gotPackets - m.lead - m.run);
        from = m.lead == 0 ? 0 : packets.ends[m.lead - 1];
        to = packets.ends[m.lead + m.run - 1];
    }
    // Once the signal is gone the receiver may hold its lock on the noise for a while, and
    // near the end of the stream it already measures the noise behind it: the figures are
    // those of the look nearest the middle of that part.
    const Reading* middle = nullptr;
    const auto distance = [&](const Reading& r) { return std::abs(double(r.bytes) - double(from + to) / 2); };
    for (const Reading& r : readings)
        if (r.bytes >= from && r.bytes <= to && (middle == nullptr || distance(r) < distance(*middle)))
            middle = &r;
    if (middle == nullptr) {
        std::printf("lock: no\n");
        return 1;
    }
    std::printf("lock: yes\nMER: %.1f dB\n", middle->merTenths / 10.0);
    if (middle->hasBer)
        std::printf("BER: %.2e\n", middle->ber);
    return ok ? 0 : 1;
}
