// The card HAL's network port, failsafe, loop status, shared DMA buffer and small device
// requests, and the IP receive statistics.
#include <cstring>
#include <memory>
#include <new>

#include "IpRxStatistics.h"
#include "Device/Kva/KvaHal.h"
#include "Xp/Wire/KvaRequests.h"

namespace Kvapi {

using namespace KvWire;

namespace NwCmd = KvaNwCmd;

KVAPI_RESULT KvaHal::GetMacAddress(int port, uint8_t* mac)
{
    if (mac == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[6] = {};
    if (const KVAPI_RESULT r = GroupRequest(KvaNwGroup, NwCmd::Mac, port, nullptr, 0, reply, 6);
        r != KVAPI_OK)
        return r;
    std::memcpy(mac, reply, 6);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetNwSpeed(int port, uint8_t* flag, int* speed)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaNwGroup, NwCmd::GetSpeed, port, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (speed != nullptr)
        *speed = MapNwSpeed(int(reply[0]));
    if (flag != nullptr)
        *flag = reply[1] != 0 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetNwSpeed(int port, uint8_t flag, int speed)
{
    const uint32_t args[2] = {uint32_t(MapNwSpeedIndex(speed)), flag};
    return GroupRequest(KvaNwGroup, NwCmd::SetSpeed, port, args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::GetNwLinkStatus(int port, uint8_t* up)
{
    uint32_t reply = 0;
    if (const KVAPI_RESULT r = GroupRequest(KvaNwGroup, NwCmd::Link, port, nullptr, 0, &reply, 4);
        r != KVAPI_OK)
        return r;
    if (up != nullptr)
        *up = reply != 0 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetNwLinkControl(int port, uint8_t on)
{
    const uint32_t args[2] = {on, 0};
    return GroupRequest(KvaNwGroup, NwCmd::LinkControl, port, args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::ReadPhyRegister(int port, int reg, uint32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    const uint32_t args[1] = {uint32_t(reg)};
    return GroupRequest(KvaNwGroup, NwCmd::PhyRead, port, args, sizeof args, value, 4);
}

KVAPI_RESULT KvaHal::WritePhyRegister(int port, int reg, uint32_t value)
{
    const uint32_t args[2] = {uint32_t(reg), value};
    return GroupRequest(KvaNwGroup, NwCmd::PhyWrite, port, args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::GetNwCounter(int port, int counter, int64_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    const uint32_t args[1] = {uint32_t(MapNwCounter(counter))};
    return GroupRequest(KvaNwGroup, NwCmd::Counter, port, args, sizeof args, value, 8);
}

KVAPI_RESULT KvaHal::SetNwBypass(uint8_t on)
{
    const uint32_t args[1] = {on};
    return GroupRequest(KvaNwGroup, NwCmd::Bypass, m_OwnPort, args, sizeof args, nullptr, 0);
}

// --- failsafe and loop status -----------------------------------------------------------

KVAPI_RESULT KvaHal::SetFailsafeConfigPort(int port, uint8_t enable, int timeout)
{
    const int32_t args[2] = {enable != 0 ? 1 : 0, timeout};
    return GroupRequest(KvaTxGroup, KvaTxCmd::FailsafeConfig, port, args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::SetFailsafeConfig(uint8_t enable, int timeout)
{
    return SetFailsafeConfigPort(m_OwnPort, enable, timeout);
}

KVAPI_RESULT KvaHal::SetFailsafeAlivePort(int port)
{
    return GroupRequest(KvaTxGroup, KvaTxCmd::FailsafeAlive, port, nullptr, 0, nullptr, 0);
}

KVAPI_RESULT KvaHal::SetFailsafeAlive()
{
    return SetFailsafeAlivePort(m_OwnPort);
}

KVAPI_RESULT KvaHal::GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout, uint8_t* alive)
{
    int32_t reply[3] = {};
    if (const KVAPI_RESULT r = GroupRequest(KvaTxGroup, KvaTxCmd::FailsafeInfo, port, nullptr, 0,
                                            reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (enable != nullptr)
        *enable = reply[0] != 0 ? 1 : 0;
    if (timeout != nullptr)
        *timeout = reply[1];
    if (alive != nullptr)
        *alive = reply[2] != 0 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive)
{
    return GetFailsafeInfoPort(m_OwnPort, enable, timeout, alive);
}

KVAPI_RESULT KvaHal::GetRxLoopStatus(int port, uint8_t* a, uint8_t* b)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaRxGroup, KvaRxCmd::LoopStatus, port, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (a != nullptr)
        *a = reply[1] != 0 ? 1 : 0;
    if (b != nullptr)
        *b = reply[0] != 0 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetExtClkFreq(int* hz)
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_ExtClock)
        return GetRxTsRateBps(hz);
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::General, 100, &word); r != KVAPI_OK)
        return r;
    *hz = int(word != 0 ? word + 3 : 0);
    return KVAPI_OK;
}

// --- shared DMA buffers -----------------------------------------------------------------

KVAPI_RESULT KvaHal::DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer)
{
    KvaSharedBufArgs args{};
    args.m_channel = channel;
    args.m_kind = kind == 1 ? 1 : kind == 3 ? 3 : 0;
    args.m_mode = uint32_t(mode);
    args.m_address = uint64_t(reinterpret_cast<uintptr_t>(buffer));
    args.m_size = uint32_t(size);
    return GroupRequest(KvaSharedBuf, 1, m_OwnPort, &args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::DmaBufferRelease(int channel, int kind)
{
    const uint32_t args[4] = {uint32_t(channel), uint32_t(kind == 1 ? 1 : kind == 3 ? 3 : 0), 0, 0};
    return GroupRequest(KvaSharedBuf, 4, m_OwnPort, args, 16, nullptr, 0);
}

KVAPI_RESULT KvaHal::DmaBufferStart(int, int value, int size)
{
    const uint32_t args[6] = {0xFFFFFFFFu, 0, 0, 0, uint32_t(value), uint32_t(size)};
    return GroupRequest(KvaSharedBuf, 2, m_OwnPort, args, sizeof args, nullptr, 0);
}

KVAPI_RESULT KvaHal::DmaBufferStop(int, int value, int size)
{
    const uint32_t args[6] = {0xFFFFFFFFu, 0, 0, 0, uint32_t(value), uint32_t(size)};
    return GroupRequest(KvaSharedBuf, 3, m_OwnPort, args, sizeof args, nullptr, 0);
}

// --- small device requests --------------------------------------------------------------

KVAPI_RESULT KvaHal::RebootDevice(int value)
{
    const int32_t request[2] = {value, 0};
    return Request(KvaDriverOption, request, sizeof request, nullptr, 0);
}

KVAPI_RESULT KvaHal::SetPowerMode(uint8_t mode)
{
    const uint32_t request = mode;
    return Request(KvaPowerMode, &request, sizeof request, nullptr, 0);
}

KVAPI_RESULT KvaHal::SetRfParams(int p0, int p1, int p2, int p3, int p4, int p5)
{
    const int32_t request[8] = {0, m_OwnPort, p0, p1, p2, p3, p4, p5};
    return Request(KvaRfParams, request, sizeof request, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpTxWrite(const uint8_t* data, int length)
{
    const KvaIpTxWriteHead head{{KvaIpTxCmd::Write, m_OwnPort}, uint32_t(length)};
    return RequestWithData(KvaIpTx, &head, sizeof head, data, length);
}

KVAPI_RESULT KvaHal::IpRxSetBuffer(int channel, int v0, int v1, int v2, int v3, int v4)
{
    const uint32_t words[5] = {uint32_t(v0), uint32_t(v1), uint32_t(v2), uint32_t(v3), uint32_t(v4)};
    return IpCommand(KvaIpRx, KvaIpRxCmd::SetBuffer, channel, words, 5, nullptr, 0);
}

// --- IP receive statistics --------------------------------------------------------------

namespace {

uint32_t U32(const uint8_t* r, int at)
{
    uint32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}

uint64_t U64(const uint8_t* r, int at)
{
    uint64_t v;
    std::memcpy(&v, r + at, 8);
    return v;
}

int64_t I64(const uint8_t* r, int at)
{
    int64_t v;
    std::memcpy(&v, r + at, 8);
    return v;
}

double Ratio(const uint8_t* r, int numerator, int denominator)
{
    const uint32_t n = U32(r, numerator);
    const uint32_t d = U32(r, denominator);
    if (d == 0)
        return n != 0 ? 1.0 : 0.0;
    return double(n) / double(d);
}

} // namespace

KVAPI_RESULT KvaHal::IpRxGetStatistics(int channel, IpRxStatistics* statistics)
{
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t r[208] = {};
    if (const KVAPI_RESULT result =
            IpCommand(KvaIpRx, KvaIpRxCmd::Statistics, channel, nullptr, 0, r, sizeof r);
        result != KVAPI_OK)
        return result;
    IpRxStatistics s;
    const int counters[7] = {0, 4, 8, 16, 20, 24, 28};
    for (int i = 0; i < 7; ++i)
        s.m_Counters[i] = int32_t(U32(r, counters[i]));
    s.m_Ratios1[0] = Ratio(r, 56, 48);
    s.m_Ratios1[1] = Ratio(r, 60, 52);
    s.m_Ratios1[2] = Ratio(r, 36, 32);
    s.m_TimesUs1[0] = double(U64(r, 80)) / 54;
    s.m_TimesUs1[1] = double(U64(r, 88)) / 54;
    s.m_TimesMs1[0] = double(I64(r, 176)) / 54000;
    s.m_TimesMs1[1] = double(I64(r, 184)) / 54000;
    for (int i = 0; i < 4; ++i)
        s.m_TimesMs2[i] = double(U64(r, 112 + 8 * i)) / 54000;
    s.m_Ratios2[0] = Ratio(r, 72, 64);
    s.m_Ratios2[1] = Ratio(r, 76, 68);
    s.m_Ratios2[2] = Ratio(r, 44, 40);
    s.m_TimesUs2[0] = double(U64(r, 96)) / 54;
    s.m_TimesUs2[1] = double(U64(r, 104)) / 54;
    s.m_TimesMs3[0] = double(I64(r, 192)) / 54000;
    s.m_TimesMs3[1] = double(I64(r, 200)) / 54000;
    for (int i = 0; i < 4; ++i)
        s.m_TimesMs4[i] = double(U64(r, 144 + 8 * i)) / 54000;
    *statistics = s;
    return KVAPI_OK;
}

} // namespace Kvapi
