// What the demodulation service last set a receiver port's tuner to. The service runs in
// the runner's process and the card models in the program's, so the service writes it to
// a small file per port in the pipe directory both share (KVAPI_PIPES_PATH) and the
// models read it from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace KvSim {

struct SimTuning
{
    int64_t m_frequency = 0;   ///< Hz; 0 before the first tuning
    int64_t m_sampleRate = 0;  ///< the I/Q sample rate the service set up (Hz); 0: not known
    bool operator==(const SimTuning&) const = default;
};

/// The file of a port as the service names it: serial number, 1-based port number.
std::string SimTuningPath(const std::string& pipeDir, uint64_t serial, int servicePort);

/// Replaces the port's file in one step; false when it cannot be written.
bool SimPublishTuning(const std::string& pipeDir, uint64_t serial, int servicePort, const SimTuning& tuning);

/// Reads a port's file from the pipe directory of KVAPI_PIPES_PATH, at most once per
/// period; a missing or bad file is no tuning (frequency 0).
class SimTuningReader
{
public:
    SimTuningReader(uint64_t serial, int servicePort,
                    std::chrono::milliseconds period = std::chrono::milliseconds(10));

    SimTuning Current();

private:
    uint64_t m_serial;
    int m_port;
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::string m_path;
    std::chrono::steady_clock::time_point m_next{};
    SimTuning m_last;
};

} // namespace KvSim
