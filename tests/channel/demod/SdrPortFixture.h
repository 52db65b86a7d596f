// A simulated new-generation SDR receiver port (receive firmware, traits for an RF range,
// two tuner bandwidths and a sample-rate range) and the in-process demodulation service in
// a private pipe directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "DemodServiceStandIn.h"
#include "KvDemodPars.h"
#include "bb2/Bb2DeviceFixture.h"
#include "dvbt/dvbt_mod.h"
#include "mod/sigmd_mod.h"
#include "support/DvbtTestUtil.h"
#include "sim/SimSdrRxFirmware.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros and Clang through __has_feature, which gets its
// own nested #if because a preprocessor without it could not parse the call.
#define KV_SDR_SIGNAL_SLOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SDR_SIGNAL_SLOW 1
#endif
#endif

namespace SdrTest {

using namespace Kvapi;

inline constexpr int kSdrIqRate = 2000000;
// Equals the upper end of the RX_SAMPLRATE trait that SetUp gives the port.
inline constexpr int kSdrFeRate = 20000000;

// I/Q pairs of a repeatable sequence.
struct SdrPairs
{
    // The fixed seed makes two fresh objects yield the same pairs, so a test can regenerate what
    // it fed in.
    uint32_t m_state = 4242;
    std::pair<int16_t, int16_t> operator()()
    {
        // The unsigned product wraps modulo 2^32. Only the upper 16 bits are used, since the low
        // bits of such a generator repeat after short periods.
        m_state = m_state * 1664525u + 1013904223u;
        const uint32_t a = m_state >> 16;
        m_state = m_state * 1664525u + 1013904223u;
        return {int16_t(uint16_t(a)), int16_t(uint16_t(m_state >> 16))};
    }
};

// The defaults fit the port of SdrPortTest: 1700000 is one of its two bandwidths and 2000000 lies
// inside its sample-rate range.
inline KvDemodPars SdrIqPars(int rate = kSdrIqRate, int bandwidth = 1700000)
{
    KvDemodPars pars;
    pars.SetModType(15);
    *pars.GetIqPars() = KvDemodIqPars{bandwidth, 1, rate};
    return pars;
}

inline KvDemodPars SdrDvbtPars()
{
    KvDemodPars pars;
    pars.SetModType(9);
    *pars.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    return pars;
}

class SdrPortTest : public Bb2DeviceTest
{
protected:
    // The order matters: the pipe path is set before the service starts, and the port's traits are
    // complete before the device attaches and the firmware is built on them.
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array,
        // not a pointer to a literal.
        char dir[] = "/tmp/kvsdrrxXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        ASSERT_TRUE(m_service.Start());
        m_service.Update([](auto& rx) { rx.frontEndRate = kSdrFeRate; });
        m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1);
        m_desc.AddFlagTrait(1, "RX_IQ");
        m_desc.AddRangeTrait(1, "RX_RFFREQ", {{40000000, 1000000000}});
        // Each range has equal ends, so it admits one value: 1700000 or 8000000, nothing between.
        m_desc.AddRangeTrait(1, "RX_BANDWIDTH", {{1700000, 1700000}, {8000000, 8000000}});
        m_desc.AddRangeTrait(1, "RX_SAMPLRATE", {{1000000, 20000000}});
        m_device = Attach();
        m_fw = std::make_unique<KvSim::SimSdrRxFirmware>(m_node, m_desc, m_port);
    }
    // Googletest runs this even when an assertion ended SetUp early, so m_fw may still be null
    // here.
    void TearDown() override
    {
        m_fw.reset();
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(m_dir, ec);
    }

    int Requests(int32_t command) const
    {
        int n = 0;
        for (int32_t c : m_service.Commands())
            n += c == command;
        return n;
    }

    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
    KvSim::SimSdrRxPort m_port;
    std::unique_ptr<KvBb2Device> m_device;
    std::unique_ptr<KvSim::SimSdrRxFirmware> m_fw;
};

inline constexpr int32_t kConfigureTuner = 63;

// The opaque pointer must be the byte vector that SdrDvbtSignal stores in mp.h.opaque.
inline void SdrAppend(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    v->insert(v->end(), b, b + length);
}

/// The library modulator's 16-bit I/Q samples of a 2K 8 MHz DVB-T signal carrying that many
/// indexed packets; empty when the modulator does not open.
inline std::vector<uint8_t> SdrDvbtSignal(uint32_t packets)
{
    std::vector<uint8_t> samples;
    dvbt_mod_params mp = dvbt_test::ModParams2k();
    mp.h.output_format = 1;
    mp.h.level = 3000.0f;
    mp.h.multi_output = 1;
    mp.h.opaque = &samples;
    mp.h.write_cb = SdrAppend;
    sigmd_mod_handle* mod = sigmd_mod_open(&dvbt_modulator, &mp);
    if (mod == nullptr)
        return {};
    // Whole blocks of 64 are written, so the count rounds up: 3000 packets take 47 writes and
    // become 3008.
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
    }
    // The modulator holds a pointer to the local vector, so it is closed before the vector is
    // returned.
    sigmd_mod_close(mod);
    return samples;
}

/// The samples as the firmware's source, then silence that pushes the last of them through.
inline KvSim::SimSdrRxFirmware::Source SdrPlay(const std::vector<uint8_t>& samples)
{
    // The samples are captured by reference and must outlive the source; the position belongs to
    // each copy of the lambda.
    return [&samples, at = size_t(0)]() mutable {
        std::pair<int16_t, int16_t> p{0, 0};
        // A pair takes four bytes; an incomplete pair at the end is played as silence.
        if (at + 4 <= samples.size()) {
            std::memcpy(&p.first, &samples[at], 2);
            std::memcpy(&p.second, &samples[at + 2], 2);
        }
        at += 4;
        return p;
    };
}

/// The longest run of consecutive indexed packets, each byte-exact.
inline uint32_t SdrLongestRun(const std::vector<uint8_t>& bytes)
{
    uint32_t best = 0, run = 0, last = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const uint8_t* p = &bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        // Indices 5, 6, 7, 9, 10 give runs 1, 2, 3, 1, 2 and a best of 3. A damaged packet sets
        // the run to 0, so the next exact one starts again at 1.
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    return best;
}

} // namespace SdrTest
