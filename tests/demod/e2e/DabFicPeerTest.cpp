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
    char path[] = "/tmp/kvdabficXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    for (const auto& f : frames)
        if (write(fd, f.data(), f.size()) != ssize_t(f.size()))
            break;
    close(fd);
    const std::string cmd = std::string("timeout 30 dablin -1 -p ") + path + " 2>&1 >/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(path);
    // Without its colours and window titles.
    return std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m|\x1b\\][^\x07]*\x07"), "");
}

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s.push_back(c < 0x80 ? char(c) : '?');
    return s;
}

} // namespace

TEST(DabFicPeerTest, LabelsOfTheParsedEnsembleAreTheOnesDablinShows)
{
    dab_test::Ensemble e;
    e.mode = 2;
    e.subs = {{3, 0, 0x12, 24, 2}};  // UEP 64 kbit/s carrying MPEG audio frames of silence
    e.service = 0x4321;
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
        const auto eti = e.Next();
        sigmd_mod_write(mod, 0, eti.data(), int(eti.size()));
    }
    sigmd_mod_close(mod);
    play.sampleRate = 2048000;

    EtiSink sink;
    PlaybackSource src{&play.samples};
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
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t seen = 0;
    do {
        seen = sink.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (sink.Count() != seen && std::chrono::steady_clock::now() < end);
    DabFicParser::EnsembleInfo info;
    sd.FicParser().GetInfo(info);
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    ASSERT_GE(sink.frames.size(), 40u);
    // The labels come with the first frames; dablin plays in real time.
    const std::string shown =
        RunDablin(std::vector<std::vector<uint8_t>>(sink.frames.begin(), sink.frames.begin() + 40));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("EId 0x([0-9A-F]{4}): ensemble label '([^']*)'"))) << shown;
    EXPECT_EQ(Narrow(info.m_Label), m[2].str());
    EXPECT_EQ((info.m_Country << 12) | info.m_Reference, std::stoi(m[1].str(), nullptr, 16));
    ASSERT_EQ(info.m_Services.size(), 1u);
    const auto& service = info.m_Services[0];
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("SId 0x([0-9A-F]{4}): programme service label '([^']*)'")));
    EXPECT_EQ(Narrow(service.m_Label), m[2].str());
    EXPECT_EQ((service.m_Country << 12) | service.m_Reference, std::stoi(m[1].str(), nullptr, 16));
    ASSERT_TRUE(std::regex_search(
        shown, m, std::regex("SubChId +([0-9]+): start +([0-9]+) CUs, size +([0-9]+) CUs, PL [^=]*= +([0-9]+) kBit/s")));
    const int subCh = std::stoi(m[1].str());
    ASSERT_EQ(info.m_SubChannels.count(subCh), 1u);
    const auto& sub = info.m_SubChannels.at(subCh);
    EXPECT_EQ(sub.m_Start, std::stoi(m[2].str()));
    EXPECT_EQ(sub.m_Size, std::stoi(m[3].str()));
    EXPECT_EQ(sub.m_BitRate, std::stoi(m[4].str()));
    ASSERT_EQ(service.m_Components.size(), 1u);
    EXPECT_EQ(service.m_Components[0].m_SubChId, subCh);
}
