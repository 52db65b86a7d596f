// Finds and reads a carrier ID on a receiver port: the carrier-ID receiver attaches to the
// port, tunes and scans the band for carrier-ID signals, starts a demodulator on the first
// it finds and prints the identifier of the first frame that checks, then detaches. Given
// the identifier that was sent, it checks that this is what came out.
//
//   carrier_id SERIAL PORT FREQUENCY_HZ [ID_WORD0 ID_WORD1]
//
// PORT counts from 1. The words are hexadecimal (make_iq_file's cid: 4B560001 00C0FFEE).
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "KvCidEvents.h"
#include "KvCidReceiver.h"
#include "KvDevice.h"
#include "KvapiResult.h"

using namespace Kvapi;

namespace {

bool Failed(KVAPI_RESULT r, const char* what)
{
    if (r == KVAPI_OK)
        return false;
    std::fprintf(stderr, "carrier_id: %s: result 0x%x\n", what, unsigned(r));
    return true;
}

// Waits for an event the predicate takes (it sees every event); false at the time limit.
template <class Take>
bool WaitFor(KvCidEventQueue& events, std::chrono::seconds limit, Take take)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        while (!events.Empty()) {
            const std::shared_ptr<KvCidEvent> e = events.Front();
            events.Pop();
            if (e != nullptr && take(*e))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: carrier_id SERIAL PORT FREQUENCY_HZ [ID_WORD0 ID_WORD1]\n");
        return 2;
    }
    const int64_t serial = std::atoll(argv[1]);
    const int port = std::atoi(argv[2]);
    const int64_t frequency = std::atoll(argv[3]);
    const bool check = argc == 6;
    const uint32_t want0 = check ? uint32_t(std::strtoul(argv[4], nullptr, 16)) : 0;
    const uint32_t want1 = check ? uint32_t(std::strtoul(argv[5], nullptr, 16)) : 0;

    KvDevice device;
    if (Failed(device.AttachToSerial(serial), "attach to the device"))
        return 1;
    KvCidReceiver receiver;
    if (Failed(receiver.Attach(&device, port, true), "attach the carrier-ID receiver") ||
        Failed(receiver.StartAcquisition(frequency), "start the scan"))
        return 1;
    KvCidEventQueue& events = *receiver.Events();

    // The scan reports each signal it finds, then that it finished.
    int id = -1;
    double offset = 0;
    const bool scanned = WaitFor(events, std::chrono::seconds(120), [&](const KvCidEvent& e) {
        if (e.m_Type == KvCidEvent::AcqNewSignal && id < 0) {
            const auto& found = static_cast<const KvCidAcqNewSignal&>(e);
            id = found.m_SignalId;
            offset = found.m_Frequency;
        }
        return e.m_Type == KvCidEvent::AcqStateUpdate && static_cast<const KvCidAcqStateUpdate&>(e).m_State == 2;
    });
    if (!scanned || id < 0) {
        std::printf("carrier ID: none found\n");
        receiver.Detach();
        return 1;
    }
    std::printf("carrier ID: signal %d, %.0f Hz from the tuned frequency\n", id, offset);
    if (Failed(receiver.StartDemod(id), "start the demodulator") || Failed(receiver.StopAcquisition(), "stop the scan"))
        return 1;

    CidFrameFields fields;
    const bool framed = WaitFor(events, std::chrono::seconds(120), [&](const KvCidEvent& e) {
        if (e.m_Type != KvCidEvent::DemodNewFrame)
            return false;
        const auto& frame = static_cast<const KvCidDemodNewFrame&>(e);
        if (frame.m_SignalId != id || !frame.m_Received.m_Ok)
            return false;
        fields = frame.m_Received.m_Fields;
        return true;
    });
    bool ok = framed;
    if (framed)
        std::printf("identifier: %08" PRIX32 " %08" PRIX32 "\n", fields.m_Field0A, fields.m_Field0B);
    else
        std::printf("identifier: no frame checked\n");
    ok = !Failed(receiver.StopDemod(id), "stop the demodulator") && ok;
    ok = !Failed(receiver.Detach(), "detach") && ok;
    device.Detach();
    if (ok && check && (fields.m_Field0A != want0 || fields.m_Field0B != want1)) {
        std::printf("identifier: NOT the one sent (%08" PRIX32 " %08" PRIX32 ")\n", want0, want1);
        ok = false;
    }
    return ok ? 0 : 1;
}
