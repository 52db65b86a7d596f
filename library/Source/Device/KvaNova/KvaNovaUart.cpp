/*
 * Exchanges text with a serial device on a worker thread, which writes pending attenuator commands
 * and parses bracketed status lines. Callers and worker meet in m_Values, guarded by m_Lock.
 * m_Buffer and m_Fill have no lock, so Feed, which shares the parser, must not overlap a running
 * worker. Attach opens the driver and resets the state before it starts the thread; Detach ends
 * the thread before it closes the driver.
 */
#include "Device/KvaNova/KvaNovaUart.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Proxy/Core/CritSecAutoLock.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// A signed decimal after optional white space, as a 32-bit value; false for no digits or
// a number out of range.
bool ReadNumber(const char*& p, int* value)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    const char* start = p;
    if (*p == '+' || *p == '-')
        p++;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        // Stopping here keeps a long run of digits from overflowing v. One past INT_MAX is let
        // through for -2147483648; without the minus sign the later range check rejects it.
        if (v > int64_t(INT_MAX) + 1)
            return false;
    }
    if (*start == '-')
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *value = int(v);
    return true;
}

// The seven numbers of "[AGC=%d(ADC=%d/%d,ATTN=%d,DAC=%d),Temp=%d(%d)]".
bool ParseStatus(const char* text, int numbers[7])
{
    // Each text must stand right before its number: "[AGC=12(ADC=3/4,ATTN=5,DAC=6),Temp=40(2)"
    // gives 12, 3, 4, 5, 6, 40, 2. What follows the seventh number is not checked.
    static const char* const kBefore[7] = {"[AGC=", "(ADC=", "/", ",ATTN=", ",DAC=", "),Temp=", "("};
    const char* p = text;
    for (int i = 0; i < 7; i++) {
        const size_t n = std::strlen(kBefore[i]);
        if (std::strncmp(p, kBefore[i], n) != 0)
            return false;
        p += n;
        if (!ReadNumber(p, &numbers[i]))
            return false;
    }
    return true;
}

} // namespace

KvaNovaUart::KvaNovaUart()
    : m_Lock(Xp::Instance().CreateCritSec())
{
    m_Lock->Create();
    for (int& v : m_Values)
        v = -1;
}

KvaNovaUart::~KvaNovaUart()
{
    // The worker uses the lock and the driver, so it has to end before either goes away.
    if (m_Attached)
        Detach();
    m_Lock->Close();
    m_Lock.reset();
    if (m_Driver != nullptr) {
        m_Driver->Close();
        m_Driver.reset();
    }
}

KVAPI_RESULT KvaNovaUart::Attach(const KvaNovaDeviceEntry& entry)
{
    if (m_Attached)
        return KVAPI_E_ATTACHED;
    if (m_Driver == nullptr)
        m_Driver = Xp::Instance().CreateDriver(NodePrefix);
    if (m_Driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    if (const KVAPI_RESULT r = m_Driver->Open(entry.m_Node.c_str()); r != KVAPI_OK)
        return r;
    m_Id = entry.m_Id;
    {
        CritSecAutoLock lock(m_Lock.get());
        for (int& v : m_Values)
            v = -1;
    }
    m_Fill = 0;
    m_Thread = Xp::Instance().CreateThread();
    // Must be cleared before the start, or a worker begun after an earlier detach would leave its
    // loop at once.
    m_Stop = false;
    const KVAPI_RESULT r = m_Thread->Start(&WorkerEntry, this);
    if (r != KVAPI_OK) {
        m_Thread->Release();
        m_Thread.reset();
        m_Driver->Close();
        return r;
    }
    m_Attached = true;
    return r;
}

KVAPI_RESULT KvaNovaUart::Detach()
{
    if (!m_Attached)
        return KVAPI_E_NOT_ATTACHED;
    m_Stop = true;
    m_Thread->Release();
    m_Thread.reset();
    m_Driver->Close();
    m_Attached = false;
    return KVAPI_OK;
}

int KvaNovaUart::Get(Value v) const
{
    CritSecAutoLock lock(m_Lock.get());
    return m_Values[v];
}

void KvaNovaUart::Set(Value v, int value)
{
    CritSecAutoLock lock(m_Lock.get());
    m_Values[v] = value;
}

void KvaNovaUart::WorkerEntry(void* uart)
{
    static_cast<KvaNovaUart*>(uart)->Worker();
}

// Sends at most one command per call. With both requests pending, the frequency goes first and the
// output waits until the hold-off is over.
bool KvaNovaUart::SendPending()
{
    CritSecAutoLock lock(m_Lock.get());
    for (const auto& [sent, requested, format] :
         {std::tuple{FREQ_SENT, FREQ_REQUESTED, "attn_freq %d\r\n"},
          std::tuple{OUTPUT_SENT, OUTPUT_REQUESTED, "attn_output %d\r\n"}}) {
        if (m_Values[requested] == m_Values[sent])
            continue;
        char text[40];
        // The longest text, "attn_output -2147483648" with its line end, takes 25 characters and
        // fits.
        const int n = std::snprintf(text, sizeof text, format, m_Values[requested]);
        m_Driver->Write(text, uint32_t(n));
        m_Values[sent] = m_Values[requested];
        return true;
    }
    return false;
}

void KvaNovaUart::Worker()
{
    int holdOff = 0;
    while (!m_Stop) {
        XpSleep(CycleMs);
        // With a HoldOffCycles of 3, a command in cycle 1 is followed by "g" in cycle 4, and the
        // next command can go out in cycle 5.
        if (holdOff != 0) {
            if (--holdOff == 0)
                m_Driver->Write("g\r\n", 3);
        } else if (SendPending()) {
            holdOff = HoldOffCycles;
        }
        // A silent device must not hold the worker past its cycle, or detach would wait.
        if (m_Driver->WaitReadable(int(CycleMs)) != KVAPI_OK)
            continue;
        int count = -1;
        m_Driver->Read(m_Buffer + m_Fill, uint32_t(BufferSize - m_Fill), &count);
        if (count > 0) {
            m_Fill += count;
            ParseInput();
        }
    }
}

void KvaNovaUart::Feed(const char* bytes, int count)
{
    if (count <= 0)
        return;
    // Bytes beyond the free space are dropped.
    if (count > BufferSize - m_Fill)
        count = BufferSize - m_Fill;
    std::memcpy(m_Buffer + m_Fill, bytes, size_t(count));
    m_Fill += count;
    ParseInput();
}

void KvaNovaUart::ParseInput()
{
    int i = 0;
    // After a parsed line, index 0 holds the old terminator and i is 1, so a single remaining byte
    // means nothing is left to scan.
    while (m_Fill > 1 || (m_Fill == 1 && i == 0)) {
        while (i < m_Fill && m_Buffer[i] != '[')
            i++;
        if (i >= m_Fill)
            break;
        char* close = static_cast<char*>(std::memchr(m_Buffer + i + 1, ']', size_t(m_Fill - i - 1)));
        if (close == nullptr) {
            // A line still arriving: keep it at the front, unless it is too long to be one.
            const int keep = m_Fill - i;
            std::memmove(m_Buffer, m_Buffer + i, size_t(keep));
            m_Fill = keep > MaxPending ? 0 : keep;
            return;
        }
        const int j = int(close - m_Buffer);
        *close = '\0';
        int numbers[7];
        if (ParseStatus(m_Buffer + i, numbers)) {
            // One lock spans the three writes, so a status line is stored as a whole.
            CritSecAutoLock lock(m_Lock.get());
            m_Values[AGC] = numbers[0];
            m_Values[TEMP] = numbers[5];
            m_Values[TEMP_DETAIL] = numbers[6];
        }
        // With m_Fill 10 and the bracket at 7, three bytes move to the front: the terminator and
        // two unread ones.
        std::memmove(m_Buffer, m_Buffer + j, size_t(m_Fill - j));
        m_Fill -= j;
        i = 1;
    }
    if (m_Fill > MaxPending)
        m_Fill = 0;
}

} // namespace Kvapi
