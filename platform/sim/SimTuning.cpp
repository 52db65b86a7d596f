/*
 * Hands a tuner setting from one process to another through a small text file of two decimal
 * numbers. The writer publishes by rename, and the reader parses the file and keeps the result for
 * a period. Both build the path with the same function, so directory, serial and port must agree.
 */
#include "sim/SimTuning.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace KvSim {

std::string SimTuningPath(const std::string& pipeDir, uint64_t serial, int servicePort)
{
    std::string dir = pipeDir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "kvsim-tuner-" + std::to_string(serial) + "-" + std::to_string(servicePort);
}

bool SimPublishTuning(const std::string& pipeDir, uint64_t serial, int servicePort, const SimTuning& tuning)
{
    const std::string path = SimTuningPath(pipeDir, serial, servicePort);
    const std::string temporary = path + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool written = std::fprintf(file, "%" PRId64 " %" PRId64 "\n", tuning.m_frequency, tuning.m_sampleRate) > 0;
    // fclose flushes the buffer, so a write error may show up only here; the published file then
    // stays as it was.
    if (std::fclose(file) != 0 || !written) {
        std::remove(temporary.c_str());
        return false;
    }
    // A reader sees the old file or the new one, never half of one.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

SimTuningReader::SimTuningReader(uint64_t serial, int servicePort, std::chrono::milliseconds period)
    : m_serial(serial), m_port(servicePort), m_period(period)
{
}

SimTuning SimTuningReader::Current()
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next)
        return m_last;
    // Moved on before the file is opened, so a missing file also waits a full period.
    m_next = now + m_period;
    // The directory is looked up until it is set; after that the path stays fixed.
    if (m_path.empty()) {
        const char* dir = std::getenv("KVAPI_PIPES_PATH");
        if (dir == nullptr || dir[0] == '\0')
            return m_last;
        m_path = SimTuningPath(dir, m_serial, m_port);
    }
    SimTuning read;
    std::FILE* file = std::fopen(m_path.c_str(), "r");
    if (file == nullptr) {
        m_last = read;
        return m_last;
    }
    int64_t frequency = 0, rate = 0;
    if (std::fscanf(file, "%" SCNd64 " %" SCNd64, &frequency, &rate) == 2 && frequency >= 0 && rate >= 0) {
        read.m_frequency = frequency;
        read.m_sampleRate = rate;
    }
    std::fclose(file);
    m_last = read;
    return m_last;
}

} // namespace KvSim
