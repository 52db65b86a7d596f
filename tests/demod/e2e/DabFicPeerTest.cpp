// The ensemble that the software demodulator's DAB FIC parser builds from a received
// signal carries the labels that dablin shows for the ETI frames of the same signal.
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../SoftDemodPlayback.h"
#include "../../sigmd/dab/DabTestUtil.h"

using namespace Kvapi;

namespace {

// Keeps a copy of each delivered ETI frame. The lock lets the test poll Count while the
// demodulator is still delivering.
struct EtiSink {
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
    static void Data(void* opaque, const KvStreamSelPars*, const uint8_t* data, int length, int64_t, int64_t)
    {
        auto* s = static_cast<EtiSink*>(opaque);
        std::lock_guard<std::mutex> l(s->m);
        s->frames.emplace_back(data, data + length);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m);
        return frames.size();
    }
};

// What dablin prints (its status lines on stderr) while it plays the first service.
std::string RunDablin(const std::vector<std::vector<uint8_t>>& frames)
{
    // Has to be a writable array, as mkstemp puts the chosen name in place of the X characters.
    char path[] = "/tmp/kvdabficXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    for (const auto& f : frames)
        if (write(fd, f.data(), f.size()) != ssize_t(f.size()))
            break;
    close(fd);
    // The order of the redirections matters: stderr goes to the pipe first, then stdout is
    // dropped. The other way round both would end in /dev/null. The timeout bounds the run if
    // dablin does not end by itself.
    const std::string cmd = std::string("timeout 30 dablin -1 -p ") + path + " 2>&1 >/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    // pclose has waited for the command by now, so the file exists for as long as dablin may read
    // it.
    std::filesystem::remove(path);
    // Without its colours and window titles.
    return std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m|\x1b\\][^\x07]*\x07"), "");
}

// Handles code points up to 0xFFFF, in one to three bytes. U+20AC gives 0xE0 | 2, 0x80 | 2 and
// 0x80 | 0x2C, that is E2 82 AC.
std::string Utf8(const std::wstring& w)
{
    std::string s;
    for (wchar_t wc : w) {
        const auto c = uint32_t(wc);
        if (c < 0x80) {
            s.push_back(char(c));
        } else if (c < 0x800) {
            s.push_back(char(0xC0 | c >> 6));
            s.push_back(char(0x80 | (c & 0x3F)));
        } else {
            s.push_back(char(0xE0 | c >> 12));
            s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// FIG 1 of the extension (0 ensemble, 1 programme service) with a label of 16 bytes in
// the character set given.
std::vector<uint8_t> Fig1(int ext, int id, int charset, const std::string& label)
{
    // 0x35 is type 1 in the upper three bits and length 21 in the lower five: one byte of
    // character set and extension, two of identifier, 16 of label and two of flags.
    std::vector<uint8_t> f = {0x35, uint8_t(charset << 4 | ext), uint8_t(id >> 8), uint8_t(id)};
    // A shorter label is filled up with spaces, a longer one cut at 16 bytes.
    for (size_t i = 0; i < 16; ++i)
        f.push_back(uint8_t(i < label.size() ? label[i] : ' '));
    // The flag field has one bit for each label character; 0xFF00 picks the first eight for the
    // short label.
    f.push_back(0xFF);
    f.push_back(0x00);
    return f;
}

} // namespace

TEST(DabFicPeerTest, LabelsOfTheParsedEnsembleAreTheOnesDablinShows)
{
    // Mode II, two 64 kbit/s UEP sub-channels of MPEG audio frames of silence, a service in
    // each; the ensemble label in EBU Latin above 0x7F, the service labels in UTF-8 and
    // UTF-16, signalled in turns.
    const std::vector<dab_test::EnsembleSub> subs = {{3, 0, 0x12, 24, 2}, {4, 48, 0x12, 24, 2}};
    const int sids[2] = {0x4321, 0x4322};
    // In EBU Latin 0x82 is é and 0xA9 is the euro sign, which the expected wide string below
    // spells out.
    const std::string ensembleLabel = "Caf\x82 \xA9 Mux";
    // The second label is big-endian UTF-16 and contains zero bytes, so its length of 16 is passed
    // explicitly. The literal is split before e, a and F because these are hex digits and would
    // otherwise join the \x00 escape in front of them.
    const std::string serviceLabels[2] = {"Sender \xC3\x84rger",
                                          std::string("\x03\xA9\x00m\x00""e\x00g\x00""a\x00 \x00""F\x00m", 16)};
    // 15 selects UTF-8 and 6 the two-byte set.
    const int charsets[2] = {15, 6};
    Playback play;
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 9590.0f;
    p.h.opaque = &play.samples;
    p.h.write_cb = PlaybackAppend;
    sigmd_mod_handle* mod = sigmd_mod_open(&dab_modulator, &p);
    ASSERT_NE(mod, nullptr);
    for (int f = 0; f < 160; ++f) {
        // Even frames signal the first service, odd ones the second. A FIB has room for 30 bytes
        // of FIGs and one label takes 22, so two labels do not fit into one. The parser needs
        // frames of both kinds to know both services.
        const int k = f & 1;
        std::vector<uint8_t> fic;
        for (const auto& figs : {std::vector<std::vector<uint8_t>>{dab_test::Fig00(f), dab_test::Fig01(subs)},
                                 std::vector<std::vector<uint8_t>>{Fig1(0, 0x4FFF, 0, ensembleLabel)},
                                 std::vector<std::vector<uint8_t>>{dab_test::Fig02(sids[k], subs[size_t(k)].id),
                                                                   Fig1(1, sids[k], charsets[k], serviceLabels[k])}}) {
            const auto fib = dab_test::Fib(figs);
            fic.insert(fic.end(), fib.begin(), fib.end());
        }
        std::vector<dab_test::SubChannelStream> streams;
        // 24 units of 8 bytes are 192 bytes, which is 64 kbit/s over the 24 ms of a frame.
        for (const auto& sub : subs)
            streams.push_back({sub.id, sub.sad, sub.tpl, sub.stl, dab_test::SilentMp2(size_t(sub.stl) * 8)});
        const auto eti = dab_test::EtiFrame(2, f & 7, fic, streams, f);
        sigmd_mod_write(mod, 0, eti.data(), int(eti.size()));
    }
    sigmd_mod_close(mod);
    play.sampleRate = 2048000;

    // Declared before sd, as is src, so that both outlive the demodulator that holds pointers to
    // them.
    EtiSink sink;
    PlaybackSource src{&play.samples};
    // The source is released only after the stream is open and reception is on, further down.
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &EtiSink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(53);
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 2;
    sel.m_StreamType = 5;  // the ensemble as ETI frames
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;
    // kChunk counts bytes and NumSamples counts samples of four bytes, two 16-bit values each. The
    // division drops an incomplete last chunk, which the loop therefore does not wait for.
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Output may trail the samples taken in, so wait until 300 ms pass without a new frame, or the
    // deadline does.
    size_t seen = 0;
    do {
        seen = sink.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (sink.Count() != seen && std::chrono::steady_clock::now() < end);
    // Taken before reception is switched off, so the check does not depend on what the parser
    // keeps after a stop.
    DabFicParser::EnsembleInfo info;
    sd.FicParser().GetInfo(info);
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    // Guards the iterator begin() + 40 below. Forty frames of 24 ms are just under a second of
    // playing time.
    ASSERT_GE(sink.frames.size(), 40u);
    // The labels come with the first frames; dablin plays in real time.
    const std::string shown =
        RunDablin(std::vector<std::vector<uint8_t>>(sink.frames.begin(), sink.frames.begin() + 40));
    // The matches point into shown, which therefore has to stay alive and unchanged.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("EId 0x([0-9A-F]{4}): ensemble label '([^']*)'"))) << shown;
    EXPECT_EQ(Utf8(info.m_Label), m[2].str());
    EXPECT_EQ(info.m_Label, L"Caf\u00E9 \u20AC Mux");
    // The identifier is a four-bit country and a twelve-bit reference: 4 << 12 | 0xFFF is 0x4FFF.
    EXPECT_EQ((info.m_Country << 12) | info.m_Reference, std::stoi(m[1].str(), nullptr, 16));
    ASSERT_EQ(info.m_Services.size(), 2u);
    const std::wstring wantLabels[2] = {L"Sender \u00C4rger", L"\u03A9mega Fm"};
    for (const auto& service : info.m_Services) {
        const int id = (service.m_Country << 12) | service.m_Reference;
        // An unknown identifier lands on k = 1, and the assertion on the next line then catches
        // it.
        const int k = id == sids[0] ? 0 : 1;
        ASSERT_EQ(id, sids[k]);
        char pattern[96];
        std::snprintf(pattern, sizeof pattern, "SId 0x%04X: programme service label '([^']*)'", id);
        // The service line must be there for both character sets; the pattern also accepts an
        // empty label between the quotes.
        ASSERT_TRUE(std::regex_search(shown, m, std::regex(pattern))) << pattern;
        // dablin shows no label of the UTF-16 set: that one is checked by its text alone.
        if (charsets[k] != 6) {
            EXPECT_EQ(Utf8(service.m_Label), m[1].str()) << "character set " << charsets[k];
        }
        EXPECT_EQ(service.m_Label, wantLabels[k]);
        ASSERT_EQ(service.m_Components.size(), 1u);
        EXPECT_EQ(service.m_Components[0].m_SubChId, subs[size_t(k)].id);
    }
    // Every sub-channel dablin lists, as the parser has it.
    const std::regex subLine("SubChId +([0-9]+): start +([0-9]+) CUs, size +([0-9]+) CUs, PL [^=]*= +([0-9]+) kBit/s");
    int listed = 0;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), subLine); it != std::sregex_iterator(); ++it) {
        const std::smatch& line = *it;
        const int subCh = std::stoi(line[1].str());
        // Checked first because at() throws for a missing key.
        ASSERT_EQ(info.m_SubChannels.count(subCh), 1u) << subCh;
        const auto& parsed = info.m_SubChannels.at(subCh);
        EXPECT_EQ(parsed.m_Start, std::stoi(line[2].str()));
        EXPECT_EQ(parsed.m_Size, std::stoi(line[3].str()));
        EXPECT_EQ(parsed.m_BitRate, std::stoi(line[4].str()));
        ++listed;
    }
    // Without this minimum, a pattern that matches nothing would let the loop pass unnoticed.
    EXPECT_GE(listed, 2);
}
