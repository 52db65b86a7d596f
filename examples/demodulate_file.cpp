// Demodulates an I/Q file (interleaved signed 16-bit little-endian I and Q) of one
// standard with libsigmd's receiver for it and writes the transport stream it gives,
// without the null packets and, for ISDB-T, without the multiplexer's information packet.
//   demodulate_file STANDARD IN.iq OUT.ts [SAMPLE_RATE]
// STANDARD: dvbt, dvbs2, j83b, atsc, isdbt, dvbc2, atsc3 (the parameters modulate_to_file
// sets); the sample rate is the standard's own unless given (the single-carrier standards
// run at the rate the modulator chose). ATSC 3.0 carries the TS in ALP packets of type 7.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "atsc3/atsc3_dec.h"
#include "demod/sigmd_dec.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbt/dvbt_dec.h"
#include "isdbt/isdbt_dec.h"
#include "j83b/qamb_dec.h"
#include "vsb/atsc_dec.h"

namespace {

struct Output
{
    std::FILE* file = nullptr;
    std::vector<uint8_t> bytes;  // the receiver's TS, cut into packets
    bool alp = false;
    long packets = 0;

    void Packet(const uint8_t* p)
    {
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0x1FFF || pid == 0x1FF0)
            return;
        std::fwrite(p, 1, 188, file);
        ++packets;
    }
    void Ts(const uint8_t* data, int length)
    {
        bytes.insert(bytes.end(), data, data + length);
        size_t at = 0;
        for (; bytes.size() - at >= 188; at += 188)
            Packet(&bytes[at]);
        bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(at));
    }
    // An ALP packet of type 7: a header byte (type, the number of TS packets, no header
    // deletion) and the packets without their sync byte.
    void Alp(const uint8_t* data, int length)
    {
        if (length < 1 || data[0] >> 5 != 7)
            return;
        int count = data[0] >> 1 & 0x0F;
        if (count == 0)
            count = 16;
        if ((data[0] & 1) != 0 || length != 1 + 187 * count)
            return;
        uint8_t p[188];
        for (int k = 0; k < count; ++k) {
            p[0] = 0x47;
            std::memcpy(p + 1, data + 1 + 187 * k, 187);
            Packet(p);
        }
    }
    static void OnData(void* opaque, int, const uint8_t* data, int length, int, const time_stamp*)
    {
        auto* o = static_cast<Output*>(opaque);
        if (o->alp)
            o->Alp(data, length);
        else
            o->Ts(data, length);
    }
};

// Opens the standard's receiver on its usual parameters.
sigmd_demod_instance* OpenReceiver(const std::string& standard, double rate, Output* out)
{
    union {
        sigmd_demod_params h;
        dvbt_demod_params dvbt;
        dvbs2_demod_params dvbs2;
        qamb_demod_params qamb;
        atsc_demod_params atsc;
        isdbt_demod_params isdbt;
        dvbc2_demod_params dvbc2;
        atsc3_demod_params atsc3;
    } p;
    const sigmd_demod_class* dc = nullptr;
    if (standard == "dvbt")
        dc = dvbt_demodulator;
    else if (standard == "dvbs2")
        dc = dvbs2_demodulator;
    else if (standard == "j83b")
        dc = qamb_demodulator;
    else if (standard == "atsc")
        dc = atsc_demodulator;
    else if (standard == "isdbt")
        dc = isdbt_demodulator;
    else if (standard == "dvbc2")
        dc = dvbc2_demodulator;
    else if (standard == "atsc3")
        dc = atsc3_demodulator;
    if (dc == nullptr)
        return nullptr;
    sigmd_demod_default_params(dc, &p);
    const double own = standard == "isdbt" ? 512e6 / 63 : standard == "atsc3" ? 6912000.0 : 64e6 / 7;
    p.h.sample_rate = float(rate > 0 ? rate : own);
    p.h.sample_format = SIGMD_SAMPLE_CS16;
    p.h.opaque = out;
    p.h.write_cb = Output::OnData;
    if (standard == "dvbs2") {
        p.dvbs2.symbol_rate = 2000000;
    } else if (standard == "j83b") {
        p.qamb.qam_type = 0;
        p.qamb.symbol_rate = 5056941;
    } else if (standard == "atsc") {
        p.atsc.vsb_mode = 0;
    } else if (standard == "isdbt") {
        p.isdbt.bandwidth = 6;
        p.isdbt.segments = 13;
    } else if (standard == "dvbc2") {
        p.dvbc2.rate_track_disable = 1;
    } else if (standard == "atsc3") {
        out->alp = true;
    }
    sigmd_demod_instance* s = sigmd_demod_open(dc, &p);
    if (s == nullptr)
        return nullptr;
    // The one stream of the OFDM standards: PLP 5 of data slice 3 for DVB-C2, PLP 0
    // otherwise.
    if ((standard == "dvbt" || standard == "isdbt" || standard == "atsc3") && !sigmd_demod_plp_open(s, 0, 0, 0))
        return nullptr;
    if (standard == "dvbc2" && !sigmd_demod_plp_open(s, 100, 5, 0))
        return nullptr;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: demodulate_file STANDARD IN.iq OUT.ts [SAMPLE_RATE]\n");
        return 2;
    }
    const std::string standard = argv[1];
    std::FILE* in = std::fopen(argv[2], "rb");
    Output out;
    out.file = std::fopen(argv[3], "wb");
    if (in == nullptr || out.file == nullptr) {
        std::fprintf(stderr, "demodulate_file: cannot read %s or write %s\n", argv[2], argv[3]);
        return 1;
    }
    sigmd_demod_instance* rx = OpenReceiver(standard, argc == 5 ? std::atof(argv[4]) : 0, &out);
    if (rx == nullptr) {
        std::fprintf(stderr, "demodulate_file: no receiver for %s\n", standard.c_str());
        return 1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
        sigmd_demod_write(rx, buffer.data(), int(n / 4 * 4));
    sigmd_demod_close(rx);
    std::fclose(in);
    std::printf("%ld packets\n", out.packets);
    return std::fclose(out.file) == 0 && out.packets > 0 ? 0 : 1;
}
