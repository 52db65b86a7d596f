// The process-wide utility object of the matrix: its logger, whose thread writes queued
// lines so that no frame thread waits on the console, and small stateless helpers over
// pixel formats, video standards, alignment and CRC-8.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "KvapiResult.h"
#include "KvapiVidStd.h"
#include "Matrix/MxThread2.h"

namespace Kvapi {

class IXpCritSec;
class IXpEvent;

/// The configured matrix log level: every call site passes it, so that as delivered no
/// line passes the level test.
constexpr int kMxLogLevel = 0;

/// The matrix log. Lines are formatted on the caller's thread and queued; the
/// "Mx Log Thread", running while at least one user is registered, writes them to
/// standard output. A line logged while the thread does not run is dropped.
class MxLogger : public MxThread2
{
public:
    /// Longest line, newline and terminator included; longer lines are cut.
    static constexpr int kLineSize = 1024;

    MxLogger();
    ~MxLogger() override;

    /// Formats and queues "<source>(<line>): [<ms> ms] <message>\n" when the configured
    /// level reaches the message level (1 errors .. 4 per-frame trace); the time counts
    /// from the first line that passed the test. Below the level a call costs the test.
    template <class... Args>
    void Log(int configuredLevel, int messageLevel, const char* source, int line,
             const char* format, Args... args)
    {
        if (configuredLevel < messageLevel)
            return;
        if constexpr (sizeof...(Args) == 0)
            LogLine(source, line, "%s", format);
        else
            LogLine(source, line, format, args...);
    }
    /// Formats and queues one line, whatever the level.
    void LogLine(const char* source, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void AddLine(const char* text);

    /// The first user starts the thread, the last one to leave stops it.
    void AddUser();
    void RemoveUser();

    KVAPI_RESULT OnStarting() override;
    KVAPI_RESULT OnStopped() override;
    /// Waits up to 100 ms for lines and writes all that are queued, in order.
    void RunOnce() override;

private:
    std::list<std::string> m_Queue;
    // Lives as long as the logger: any thread may log while the thread starts or stops.
    std::unique_ptr<IXpCritSec> m_QueueLock;
    std::unique_ptr<IXpEvent> m_Event;  // only while the thread runs; set after each line
    int32_t m_Users = 0;
    std::unique_ptr<IXpCritSec> m_UserLock;
    std::once_flag m_TimeBaseOnce;
    int64_t m_TimeBase = 0;  // 0.1 ms units
};

class MxUtility : public MxLogger
{
public:
    using Logger = MxLogger;

    /// The process-wide object, its logger and the helpers; usable from any thread.
    static MxUtility& GetLogger();

    /// Does nothing; runs once before the first read of the matrix clock.
    static void TraceNoOp() {}

    /// Bytes of one line of the pixel format, raised to a multiple of the alignment
    /// unless that is -1 (below 1 it is not applied). The chroma flag selects the half-width
    /// plane of YUV422P_8B and YUV422P_16B. 0 for a code without a line size.
    static int GetLineSize(int pixelFormat, bool chromaPlane, int width, int alignment);
    static int AlignUp(int value, int alignment);
    /// 0 for a code without a defined plane count.
    static int GetNumPlanes(int pixelFormat);
    /// False for a code without a defined planarity.
    static bool IsPlanar(int pixelFormat);
    /// Data-format word of a frame-buffer transfer: 32 8-bit, 64 packed 10-bit, 128 16-bit,
    /// 256 10-bit in network byte order; 0 for any other code.
    static int GetDmaDataFormat(int pixelFormat);
    /// Frame rate x 100 of the standard's code; -1 outside 50..89.
    static int GetFrameRateHundredths(const KvVideoStandard& standard);
    /// CRC-8 of polynomial 0x1D from 0xFF, no final XOR; -1 for no bytes.
    static int Crc8(const uint8_t* bytes, int length);
    /// "KV_FRMSTATUS_OK" .. "KV_FRMSTATUS_INVALID" for 0..9, "???" otherwise.
    static const char* GetFrameStatusName(int status);
};

} // namespace Kvapi
