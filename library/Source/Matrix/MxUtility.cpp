/*
 * Queues formatted log lines for a background thread to write, and answers stateless questions
 * about pixel formats, frame rates, checksums and status names. LogLine builds the text on the
 * calling thread, AddLine queues it and sets the event, and RunOnce takes the whole queue and
 * writes it. The queue lock guards the queue and the event's lifetime, while a separate user lock
 * guards the user count that starts and stops the thread.
 */
#include "Matrix/MxUtility.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include "KvMxFramePieceProps.h"
#include "Matrix/MxClock.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Bounds each wait, so that RunOnce returns regularly even when no lines come.
constexpr uint32_t kLogWakeMs = 100;

std::unique_ptr<IXpCritSec> NewCritSec()
{
    std::unique_ptr<IXpCritSec> lock = Xp::Instance().CreateCritSec();
    lock->Create();
    return lock;
}

void DeleteCritSec(std::unique_ptr<IXpCritSec>& lock)
{
    lock->Close();
    lock.reset();
}

// Holds the lock for a scope, so that early returns such as the one in AddLine release it too.
class Locked
{
public:
    explicit Locked(IXpCritSec* lock) : m_Lock(lock) { m_Lock->Lock(); }
    ~Locked() { m_Lock->Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    IXpCritSec* m_Lock;
};

constexpr std::array<uint8_t, 256> MakeCrc8Table()
{
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned crc = i;
        // Shifts out one bit per round and folds in 0x1D when the top bit was set. For i = 1,
        // seven shifts give 0x80 and the eighth gives 0x1D.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x1D) & 0xFF : (crc << 1) & 0xFF;
        table[i] = uint8_t(crc);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();
static_assert(kCrc8Table[1] == 0x1D && kCrc8Table[2] == 0x3A && kCrc8Table[3] == 0x27);

} // namespace

MxLogger::MxLogger()
    : MxThread2("Mx Log Thread")
    , m_QueueLock(NewCritSec())
    , m_UserLock(NewCritSec())
{
}

MxLogger::~MxLogger()
{
    // The thread must stop before the locks go, since RunOnce and OnStopped take the queue lock.
    Stop();
    DeleteCritSec(m_UserLock);
    DeleteCritSec(m_QueueLock);
}

void MxLogger::LogLine(const char* source, int line, const char* format, ...)
{
    const int64_t now = int64_t(MxNowUs() / 100);
    std::call_once(m_TimeBaseOnce, [this, now] { m_TimeBase = now; });

    char text[kLineSize];
    int used = std::snprintf(text, sizeof text, "%s(%d): [%.1lf ms] ", source, line,
                             double(now - m_TimeBase) / 10.0);
    if (used < 0)
        return;
    // Room is kept for the newline: a long line is cut, never written past the buffer.
    used = std::min(used, kLineSize - 2);
    va_list args;
    va_start(args, format);
    // With a 30-character prefix the size is 993, so at most 992 characters and a terminator are
    // written. The return value is the uncut length, hence the clamp below: used ends at 1022 at
    // most, the newline goes there and the terminator at 1023.
    const int message = std::vsnprintf(text + used, size_t(kLineSize - 1 - used), format, args);
    va_end(args);
    if (message < 0)
        return;
    used += std::min(message, kLineSize - 2 - used);
    text[used] = '\n';
    text[used + 1] = '\0';
    AddLine(text);
}

void MxLogger::AddLine(const char* text)
{
    Locked lock(m_QueueLock.get());
    if (m_Event == nullptr)
        return;  // no thread to write it
    m_Queue.emplace_back(text);
    m_Event->Set();
}

void MxLogger::AddUser()
{
    // Held across Start, as in RemoveUser across Stop, so that a start and a stop from these two
    // methods cannot overlap.
    Locked lock(m_UserLock.get());
    if (m_Users++ == 0)
        Start(KvMxThreadSettings{{}, 0, 19});  // normal scheduling at the lowest nice value
}

void MxLogger::RemoveUser()
{
    Locked lock(m_UserLock.get());
    // The test for a positive count makes a surplus call do nothing instead of driving the count
    // below zero.
    if (m_Users > 0 && --m_Users == 0)
        Stop();
}

KVAPI_RESULT MxLogger::OnStarting()
{
    std::unique_ptr<IXpEvent> event = Xp::Instance().CreateEvent();
    if (event == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    event->Create(false);
    // The event is published under the lock AddLine takes; from here on lines are accepted instead
    // of dropped.
    Locked lock(m_QueueLock.get());
    m_Event = std::move(event);
    return KVAPI_OK;
}

KVAPI_RESULT MxLogger::OnStopped()
{
    Locked lock(m_QueueLock.get());
    if (m_Event != nullptr) {
        m_Event->Close();
        m_Event.reset();
    }
    m_Queue.clear();  // never written
    return KVAPI_OK;
}

void MxLogger::RunOnce()
{
    if (m_Event == nullptr || m_Event->WaitTimeout(kLogWakeMs) != KVAPI_OK)
        return;
    std::list<std::string> batch;
    {
        Locked lock(m_QueueLock.get());
        // Splicing moves the whole list without copying, so the lock is held briefly and callers
        // can queue more lines while this batch is written. Lines queued before one wake go out
        // together, and a wake that finds the queue empty writes nothing.
        batch.splice(batch.end(), m_Queue);
    }
    for (const std::string& line : batch)
        Xp::Instance().LogText(line.c_str());
}

MxUtility& MxUtility::GetLogger()
{
    // Built on the first call; the language makes this initialization happen once even with
    // concurrent callers.
    static MxUtility s_Utility;
    return s_Utility;
}

int MxUtility::GetLineSize(int pixelFormat, bool chromaPlane, int width, int alignment)
{
    // Widened so that products such as 20 * w do not overflow; the result must still fit an int
    // when it is narrowed for AlignUp.
    const int64_t w = width;
    int64_t size;
    switch (pixelFormat) {
    case UYVY422_8B:
    case YUYV422_8B: size = 2 * w; break;
    case UYVY422_10B:
    case UYVY422_10B_NBO:
    // 20 bits per pixel, rounded up to whole bytes: width 5 is 100 bits and gives 13 bytes.
    case YUYV422_10B: size = (20 * w + 7) / 8; break;
    case UYVY422_16B:
    case YUYV422_16B: size = 4 * w; break;
    case Y_8B:
    case YUV422P2_8B:
    case YUV420P2_8B: size = w; break;
    case Y_16B:
    case YUV422P2_16B: size = 2 * w; break;
    case YUV422P_8B: size = chromaPlane ? (w + 1) / 2 : w; break;
    // An odd width rounds the chroma samples up before doubling: width 5 gives 3 samples, 6 bytes.
    case YUV422P_16B: size = chromaPlane ? (w + 1) / 2 * 2 : 2 * w; break;
    case BGR_8B: size = 3 * w; break;
    // Three 10-bit samples share a 4-byte word, and a partial word counts whole: width 7 has 14
    // samples, so 5 words and 20 bytes.
    case V210: size = (2 * w + 2) / 3 * 4; break;
    default: size = 0; break;  // BGRX_8B too
    }
    return AlignUp(int(size), alignment);
}

int MxUtility::AlignUp(int value, int alignment)
{
    if (alignment < 1)
        return value;
    // Division rather than masking lets the alignment be other than a power of two: 4800 at 256
    // gives 4864, 10 at 3 gives 12. The value is expected to be non-negative.
    return (value + alignment - 1) / alignment * alignment;
}

int MxUtility::GetNumPlanes(int pixelFormat)
{
    // The range tests here and in IsPlanar rely on the numeric order of the format codes, so
    // renumbering or inserting codes can change both answers.
    if ((pixelFormat >= UYVY422_8B && pixelFormat <= Y_16B) || pixelFormat == BGR_8B
        || pixelFormat == V210)
        return 1;
    if (pixelFormat == YUV422P_8B || pixelFormat == YUV422P_16B)
        return 3;
    if (pixelFormat >= YUV422P2_8B && pixelFormat <= YUV420P2_8B)
        return 2;
    return 0;
}

bool MxUtility::IsPlanar(int pixelFormat)
{
    return pixelFormat >= YUV422P_8B && pixelFormat <= YUV420P2_8B;
}

int MxUtility::GetDmaDataFormat(int pixelFormat)
{
    switch (pixelFormat) {
    case UYVY422_8B:
    case YUYV422_8B:
    case Y_8B: return 32;
    case UYVY422_10B:
    case YUYV422_10B: return 64;
    case UYVY422_16B:
    case YUYV422_16B:
    case Y_16B: return 128;
    case UYVY422_10B_NBO: return 256;
    default: return 0;
    }
}

int MxUtility::GetFrameRateHundredths(const KvVideoStandard& standard)
{
    static constexpr int kRates[] = {
        5000, 5000, 5994, 5994, 6000, 6000,        // 50..55
        5000, 5000, 5994, 5994, 6000, 6000,        // 56..61
        2398, 2400, 2500, 2997, 3000,              // 62..66
        2500, 2997, 3000,                          // 67..69
        2398, 2400, 2500, 2997, 3000,              // 70..74
        2398, 2400, 2500, 2997, 3000,              // 75..79
        2398, 2400, 2500, 2997, 3000, 5000, 5994, 6000,  // 80..87
        2997, 2500,                                // 88, 89
    };
    const int code = standard.m_VidStd;
    if (code < 50 || code > 89)
        return -1;
    // The table must keep one entry per code from 50 to 89 in order: code 64 reads index 14, which
    // is 2500.
    return kRates[code - 50];
}

int MxUtility::Crc8(const uint8_t* bytes, int length)
{
    if (bytes == nullptr || length < 1)
        return -1;
    unsigned crc = 0xFF;
    // Each byte is XORed into the running value, which then indexes the table. The single byte
    // 0xFE gives index 0x01 and the result 0x1D. Results stay within 0..255, so -1 remains
    // distinct.
    for (int i = 0; i < length; i++)
        crc = kCrc8Table[(crc ^ bytes[i]) & 0xFF];
    return int(crc);
}

const char* MxUtility::GetFrameStatusName(int status)
{
    static constexpr const char* kNames[] = {
        "KV_FRMSTATUS_OK",        "KV_FRMSTATUS_SKIPPED",
        "KV_FRMSTATUS_DISABLED",  "KV_FRMSTATUS_DUPLICATE",
        "KV_FRMSTATUS_LATE",      "KV_FRMSTATUS_NO_SIGNAL",
        "KV_FRMSTATUS_WRONG_VIDSTD", "KV_FRMSTATUS_DEV_DISCONNECTED",
        "KV_FRMSTATUS_ERROR_INTERNAL", "KV_FRMSTATUS_INVALID",
    };
    // The bound follows the array's size, and a name's position is its status code, so the order
    // matters.
    if (status < 0 || status >= int(std::size(kNames)))
        return "???";
    return kNames[status];
}

} // namespace Kvapi
