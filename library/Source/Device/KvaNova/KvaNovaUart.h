// The serial line of a serial-bridge device and the worker that owns it: settings go out
// as "attn_freq %d\r\n" and "attn_output %d\r\n", each followed five cycles later by
// "g\r\n"; status lines "[AGC=..(ADC=../..,ATTN=..,DAC=..),Temp=..(..)]" come back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvKvaNovaDevice.h"
#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;
class IXpDriver;
class IXpThread;

class KvaNovaUart
{
public:
    static constexpr const char* NodePrefix = "/dev/KvaNova";
    static constexpr unsigned CycleMs = 10;
    static constexpr int HoldOffCycles = 5;
    static constexpr int BufferSize = 2048;
    /// More unconsumed bytes than this are dropped after a parse.
    static constexpr int MaxPending = 100;

    KvaNovaUart();
    ~KvaNovaUart();
    KvaNovaUart(const KvaNovaUart&) = delete;
    KvaNovaUart& operator=(const KvaNovaUart&) = delete;

    KVAPI_RESULT Attach(const KvaNovaDeviceEntry& entry);
    KVAPI_RESULT Detach();
    bool IsAttached() const { return m_Attached; }

    /// Value index: the seven guarded values, in this order.
    enum Value { AGC, TEMP_DETAIL, TEMP, FREQ_SENT, FREQ_REQUESTED, OUTPUT_SENT, OUTPUT_REQUESTED,
                 VALUE_COUNT };
    int Get(Value v) const;
    void Set(Value v, int value);
    int64_t Id() const { return m_Id; }

    /// Appends bytes as if read from the line and parses (for the worker and for tests).
    void Feed(const char* bytes, int count);
    int Pending() const { return m_Fill; }

private:
    static void WorkerEntry(void* uart);
    void Worker();
    void ParseInput();
    /// The command due this cycle, if any, sent under the lock.
    bool SendPending();

    std::atomic<bool> m_Attached{false};
    std::atomic<bool> m_Stop{false};
    int64_t m_Id = -1;
    int m_Values[VALUE_COUNT];
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<IXpDriver> m_Driver;
    std::unique_ptr<IXpThread> m_Thread;
    char m_Buffer[BufferSize + 1];
    int m_Fill = 0;
};

} // namespace Kvapi
