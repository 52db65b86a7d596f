#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A folder of its own under the test temp folder, removed with its files: several
// runs of the tests may share the machine.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        std::string pattern = testing::TempDir() + "dab_peer_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern + "/";
    }
    ~ScratchDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// Runs program with args in dir, its output and errors to log, until done() holds (asked
// every 100 ms) or ms pass, then stops it.
template <class Done>
void RunUntil(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
              const std::string& log, int ms, Done done)
{
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << program;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (done() || std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string& dir = scratch.path;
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

// welle-cli receives the modulator's mode I output from a raw I/Q file: it names the
// ensemble and the service, dumps the FIBs that were sent and reports the TII code.
TEST(DabPeer, WelleCliReceivesTheModulatorOutput)
{
#ifndef KV_WELLE_CLI
    GTEST_SKIP() << "welle-cli is not installed (scripts/install-deps.sh installs it)";
#else
    Ensemble e;
    e.mode = 1;
    e.service = 0xC0DE;
    e.subs = {{5, 0, 0x22, 48, 2}};
    // unsigned 8-bit I/Q around 128, welle-cli's default file format
    std::vector<uint8_t> iq;
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 32.0f;
    p.h.opaque = &iq;
    p.h.write_cb = [](void* opaque, const void* data, int length, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(opaque);
        const auto* x = static_cast<const float*>(data);
        for (int i = 0; i < length / 4; ++i)
            v->push_back(static_cast<uint8_t>(std::clamp(std::lround(x[i]) + 128, 0L, 255L)));
    };
    p.tii_enabled = 1;
    p.tii_comb = 5;
    p.tii_pattern = 17;
    ModHandle mod(sigmd_mod_open(&dab_modulator, &p));
    ASSERT_TRUE(mod);
    for (int f = 0; f < 400; ++f) {
        auto eti = e.Next();
        sigmd_mod_write(mod.get(), 0, eti.data(), static_cast<int>(eti.size()));
    }
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string& dir = scratch.path;
    const std::string file = dir + "signal.iq", log = dir + "welle.log";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(iq.data()), static_cast<std::streamsize>(iq.size()));
    }
    // welle-cli plays the file at the signal's pace and starts it again at its end: it
    // stops once everything looked for is in, or after 25 s.
    RunUntil(KV_WELLE_CLI, {"-f", file, "-D"}, dir, log, 25000, [&] {
        const std::string t = ReadFile(log);
        for (const char* want : {"Kvapi Test Mux", "Kvapi Sine Radio", "\"comb\":5,", "\"pattern\":17}"})
            if (t.find(want) == std::string::npos)
                return false;
        return ReadFile(dir + "dump.fic").size() >= 32u * 12;
    });
    const std::string text = ReadFile(log);
    SCOPED_TRACE(text.substr(0, 4000));
    EXPECT_NE(text.find("Kvapi Test Mux"), std::string::npos);
    EXPECT_NE(text.find("Kvapi Sine Radio"), std::string::npos);
    EXPECT_NE(text.find("\"comb\":5,"), std::string::npos);
    EXPECT_NE(text.find("\"pattern\":17}"), std::string::npos);
    const std::string fic = ReadFile(dir + "dump.fic");
    ASSERT_GE(fic.size(), 32u * 12);
    // every dumped FIB is one that was sent
    size_t matched = 0;
    for (size_t at = 0; at + 32 <= fic.size(); at += 32) {
        bool sent = false;
        for (const auto& f : e.fics)
            for (size_t i = 0; i + 32 <= f.size() && !sent; i += 32)
                sent = std::equal(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + 32),
                                  reinterpret_cast<const uint8_t*>(fic.data() + at));
        matched += sent;
    }
    EXPECT_EQ(matched, fic.size() / 32);
    std::system(("rm -rf " + dir).c_str());
#endif
}
