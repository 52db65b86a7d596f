// The software demodulator reading the receive data path of a simulated PCIe card: with
// the IQ inverter block the path inverts, without it the reader does, and the samples
// arrive in whole chunks in order either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Channel/Sdr/IqDemodRxChannel.h"
#include "Demod/SoftDemodulation.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "demod/sigmd_dec.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimIqDemodRx.h"
#include "sim/SimPcieCard.h"
#include "support/TestDevice.h"

using namespace Kvapi;

namespace {

// Bytes the demodulator handed over, appended from its write call while the test polls their
// number, so both sides take the lock.
struct PathRecord {
    std::mutex m;
    std::vector<uint8_t> bytes;
};
// PathWrite finds its record here, so this must point at a live record before samples flow.
PathRecord* g_pathRec = nullptr;

// Hands out the same static instance at each open, so one demodulator at a time can use the class.
// Earlier bytes stay recorded, since the record is not reset here.
sigmd_demod_instance* PathOpen(const sigmd_demod_class* dc, void*)
{
    static sigmd_demod_instance inst;
    inst.dc = dc;
    return &inst;
}
int PathWrite(sigmd_demod_instance*, const void* s, int n)
{
    std::lock_guard<std::mutex> l(g_pathRec->m);
    const auto* b = static_cast<const uint8_t*>(s);
    g_pathRec->bytes.insert(g_pathRec->bytes.end(), b, b + n);
    return n;
}
void PathClose(sigmd_demod_instance*) {}
const sigmd_demod_class kPathClass = {512, nullptr, PathOpen, PathWrite, nullptr, PathClose,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};

// Sample k: I = k, Q = -k (16-bit, wrapping).
uint8_t PathByte(uint64_t offset)
{
    // Four bytes make one sample. Offset 1025 gives k = 256 and falls in I (0x0100); being odd, it
    // takes the high byte, 0x01. Offset 6 gives k = 1 and falls in Q (0xFFFF), low byte 0xFF.
    const uint64_t k = offset / 4;
    const uint16_t v = uint16_t(offset % 4 < 2 ? k : uint64_t(0) - k);
    return uint8_t(offset % 2 == 0 ? v : v >> 8);
}

} // namespace

TEST(SoftDemodRxDataPathTest, SamplesArriveWithInversionInTheBlockOrInSoftware)
{
    for (const bool inverter : {true, false}) {
        SCOPED_TRACE(inverter ? "with the IQ inverter" : "without it");
        PathRecord rec;
        g_pathRec = &rec;
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0);
        KvSim::SimDmaChannel dma = card.AddDmaChannel(0);
        const unsigned blocks = KvSim::SimIqDemodRx::All & ~(inverter ? 0u : unsigned(KvSim::SimIqDemodRx::IqInverter));
        KvSim::SimAddIqDemodRx(card, 0, blocks);
        dma.m_cdmac->SetRxSource([](uint64_t offset, uint8_t* b, size_t n) {
            for (size_t i = 0; i < n; ++i)
                b[i] = PathByte(offset + i);
        });
        // The source stops after three chunks, which is why the test can demand an exact byte
        // count further down.
        dma.m_cdmac->SetStreamLimit(uint64_t(3) * SoftDemodulation::kChunk);
        auto* core = new KvPcieProxyCORE;
        ASSERT_EQ(core->Open(0, true), KVAPI_OK);
        TestDevice* device = new TestDevice(nullptr, core);
        {
            // Declared before the demodulator and in an inner scope: the demodulator goes first,
            // then the path it reads, and both are gone before the device is released.
            IqDemodRxChannel path;
            ASSERT_EQ(path.Open(device, 1, true, 4 * SoftDemodulation::kChunk), KVAPI_OK);
            EXPECT_EQ(path.HasIqInverter(), inverter);
            SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            sd.SetRxDataPath(&path);
            sd.SetDemodClassOverride(&kPathClass);
            ASSERT_EQ(sd.SetSpectralInversion(1), KVAPI_OK);
            bool soft = false;
            ASSERT_EQ(sd.GetSpectralInversion(soft), KVAPI_OK);
            // Inversion was asked for in both runs, but the getter reports only inversion done in
            // software, so it answers false when the block does it.
            EXPECT_EQ(soft, !inverter);
            KvDemodPars pars;
            pars.SetModType(6);
            pars.GetQamPars()->m_Annex = 2;
            pars.GetQamPars()->m_SymRate = 1000000;
            ASSERT_EQ(sd.SetDemodControl(pars, false, 0, 4000000, 1), KVAPI_OK);
            // A stream that never fills up ends the wait after 30 seconds, and the size check
            // below then fails.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            auto size = [&] {
                std::lock_guard<std::mutex> l(rec.m);
                return rec.bytes.size();
            };
            while (size() < size_t(3 * SoftDemodulation::kChunk) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
        }
        {
            std::lock_guard<std::mutex> l(rec.m);
            ASSERT_EQ(rec.bytes.size(), size_t(3 * SoftDemodulation::kChunk));
            for (size_t at = 0; at < rec.bytes.size(); at += 4) {
                int16_t i, q, wantI, wantQ;
                std::memcpy(&i, &rec.bytes[at], 2);
                std::memcpy(&q, &rec.bytes[at + 2], 2);
                const uint8_t raw[4] = {PathByte(at), PathByte(at + 1), PathByte(at + 2), PathByte(at + 3)};
                std::memcpy(&wantI, raw, 2);
                std::memcpy(&wantQ, raw + 2, 2);
                // The simulated inverter block changes no data; the software one negates I.
                if (!inverter)
                    wantI = int16_t(-wantI);
                ASSERT_EQ(i, wantI) << "sample " << at / 4;
                ASSERT_EQ(q, wantQ) << "sample " << at / 4;
            }
        }
        device->Release();
        g_pathRec = nullptr;
    }
}
