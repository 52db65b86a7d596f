#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "DabTestUtil.h"
#include "dab/dab_dec.h"

using namespace dab_test;

namespace {

struct EtiOut {
    std::vector<uint8_t> bytes;
};

void OnEti(void* opaque, int, const uint8_t* data, int length, int, const time_stamp*)
{
    auto* o = static_cast<EtiOut*>(opaque);
    o->bytes.insert(o->bytes.end(), data, data + length);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// dablin plays the demodulator's ETI output: it names the ensemble and the service
// that were sent and decodes the MP2 service to PCM without complaint.
TEST(DabPeer, DablinDecodesTheEnsembleOutput)
{
#ifndef KV_DABLIN
    GTEST_SKIP() << "dablin is not installed (scripts/install-deps.sh installs it)";
#else
    Ensemble e;
    e.mode = 1;
    e.service = 0xC0DE;
    e.subs = {{5, 0, 0x22, 48, 2}, {9, 96, 0x12, 24, 0}};  // MP2 at 128 kbit/s EEP 3-A, data UEP 3
    EtiOut out;
    dab_demod_params p;
    sigmd_demod_default_params(dab_demodulator, &p);
    p.h.opaque = &out;
    p.h.write_cb = OnEti;
    sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close> demod(sigmd_demod_open(dab_demodulator, &p));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(dab_demod_ensemble_open(demod.get(), 1));
    Collected sig;
    dab_mod_params mp = FloatParams(&sig);
    ModHandle mod(sigmd_mod_open(&dab_modulator, &mp));
    ASSERT_TRUE(mod);
    for (int f = 0; f < 120; ++f) {
        auto eti = e.Next();
        sigmd_mod_write(mod.get(), 0, eti.data(), static_cast<int>(eti.size()));
        for (auto& s : sig.symbols)
            sigmd_demod_write(demod.get(), s.data(), static_cast<int>(s.size() * 8));
        sig.symbols.clear();
    }
    ASSERT_GE(out.bytes.size(), 6144u * 60);
    const std::string dir = testing::TempDir();
    const std::string eti = dir + "dab_peer.eti", pcm = dir + "dab_peer.pcm", log = dir + "dab_peer.log";
    {
        std::ofstream f(eti, std::ios::binary);
        f.write(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
    }
    const std::string cmd = std::string("timeout 20 ") + KV_DABLIN + " -p -s 0xc0de " + eti + " > " + pcm + " 2> " + log;
    std::system(cmd.c_str());
    const std::string text = ReadFile(log);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("Kvapi Test Mux"), std::string::npos);
    EXPECT_NE(text.find("Kvapi Sine Radio"), std::string::npos);
    // 1152 samples a frame for most of the frames sent, 16-bit stereo PCM
    EXPECT_GT(ReadFile(pcm).size(), 30u * 1152 * 4);
    for (const char* bad : {"error", "Error", "CRC", "invalid", "Invalid"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad;
    std::remove(eti.c_str());
    std::remove(pcm.c_str());
    std::remove(log.c_str());
#endif
}
