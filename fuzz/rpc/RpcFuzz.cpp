// The response readers of the device, debug, manufacturing and channel clients, fed a
// device's answer (HTTP head and body) through the context's transport hooks. The first
// byte picks the operation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvDeviceRpc.h"
#include "Rpc/KvInpChannelRpc.h"
#include "Rpc/KvManufRpc.h"
#include "Rpc/KvOutpChannelRpc.h"
#include "stdsoap2.h"

namespace {

// The five clients live for the whole process, and their gSOAP contexts are hooked once so that no
// call reaches a network. Each input resets the shared data, size and position, then makes one
// client call; the request is dropped and the answer is read from the input bytes. The position is
// common to all the hooks, so a second request within one call goes on where the first stopped
// reading.
const uint8_t* g_fuzzData;
size_t g_fuzzSize;
size_t g_fuzzPos;

SOAP_SOCKET FuzzOpen(struct soap*, const char*, const char*, int)
{
    return 3;  // any valid number: no system call sees it
}
int FuzzSend(struct soap*, const char*, size_t)
{
    // Reports success without keeping the request, so the client goes on to read its answer.
    return SOAP_OK;
}
size_t FuzzRecv(struct soap*, char* buf, size_t len)
{
    // The position never passes the size, which keeps the unsigned subtraction from wrapping. Once
    // all bytes are used the result is 0, which gSOAP takes as the end of the input.
    const size_t n = std::min(len, g_fuzzSize - g_fuzzPos);
    memcpy(buf, g_fuzzData + g_fuzzPos, n);
    g_fuzzPos += n;
    return n;
}
int FuzzClose(struct soap*)
{
    return SOAP_OK;
}
// Replaces the wait of the input channel client, so its retries cost no time.
void FuzzNoSleep(unsigned)
{
}
void FuzzHook(struct soap* s)
{
    s->fopen = FuzzOpen;
    s->fsend = FuzzSend;
    s->frecv = FuzzRecv;
    s->fclose = FuzzClose;
    // With no poll callback, nothing tests the made-up socket number.
    s->fpoll = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static Kvapi::KvDeviceRpc dev;
    static Kvapi::KvDebugRpc dbg;
    static Kvapi::KvManufRpc manuf;
    static Kvapi::KvInpChannelRpc inp;
    static Kvapi::KvOutpChannelRpc outp;
    // The initialiser of a static runs once, so the hooks are set on the first input that gets
    // here and stay in the contexts.
    static bool hooked = [] {
        FuzzHook(inp.SoapContext());
        FuzzHook(outp.SoapContext());
        inp.SetSleep(FuzzNoSleep);
        FuzzHook(dev.SoapContext());
        FuzzHook(dbg.SoapContext());
        FuzzHook(manuf.SoapContext());
        return true;
    }();
    (void)hooked;
    // The selector byte is not part of the answer. A one-byte input leaves size 0, and the first
    // receive reports the end at once.
    g_fuzzData = data + 1;
    g_fuzzSize = size - 1;
    g_fuzzPos = 0;
    KVAPI_RESULT r;
    uint32_t u;
    int a, b;
    char name[16];
    uint8_t buf[64];
    Kvapi::KveDeviceInfo info;
    int64_t freq;
    double d;
    Kvapi::KvTransmitter tx[4];
    Kvapi::KvConstelPoint pts[4];
    Kvapi::KvStatistic stats[3];
    // The types are set before the call, one of each kind, so that one statistics answer is read
    // as a bool, a double and an integer.
    stats[0].m_ValueType = Kvapi::KvStatistic::kBool;
    stats[1].m_ValueType = Kvapi::KvStatistic::kDouble;
    stats[2].m_ValueType = Kvapi::KvStatistic::kInt;
    Kvapi::IpParsFixed ip;
    switch (data[0] % 24) {
    case 0: dev.Attach(r, u); break;
    case 1: dev.GetDescriptor(r, info); break;
    case 2: dev.GetDisplayName(1, r, name, sizeof name); break;
    case 3: dev.GetIoConfig(1, 1, r, a, b); break;
    case 4: dev.I2CRead(1, 0x50, 16, r, buf); break;
    case 5: a = 0; dev.VpdRead(1, "PN", r, buf, sizeof buf, a); break;
    case 6: dbg.ReadRegister(0, 4, u, u); break;
    case 7: a = 0; dbg.RegisterCmd(0, buf, 16, u, buf, a); break;
    case 8: manuf.Attach(1, r, u); break;
    case 9: a = 0; manuf.VpdRead(1, 2, 0, "PN", r, buf, sizeof buf, a); break;
    case 10: a = 8; manuf.VpdReadRaw(1, 2, 0, 0, r, buf, sizeof buf, a); break;
    case 11: manuf.ExecuteTest(1, 2, 3, 0, r, u); break;
    // After a busy answer the next request reads an empty answer and fails.
    case 12: inp.BlindScan(1, 4, r, a, tx, 1, 0, 10); break;
    case 13: inp.GetConstellationPoints(1, 4, r, pts); break;
    case 14: inp.GetStatistics(1, 3, r, stats); break;
    // a goes in as 3, the number of elements in stats.
    case 15: a = 3; inp.GetSupportedStatistics(1, a, r, stats); break;
    // The same buffer holds the message sent and the reply, with a going in as a reply length of
    // 8.
    case 16: a = 8; inp.LnbSendDiseqcMsg(1, buf, 3, r, buf, a); break;
    case 17: inp.GetIpPars(1, r, ip); break;
    // The outputs share two variables, since only the reading of the answer matters here.
    case 18: inp.GetStatus(1, r, a, b, a, b, a, b); break;
    case 19: inp.GetStatisticsD(1, 1, true, r, d); break;
    case 20: inp.GetTunerFrequency(1, r, freq); break;
    case 21: outp.GetIpPars(1, r, ip); break;
    case 22: outp.GetTxMode(1, r, a, b); break;
    default: outp.GetConnectionParams(1, r, a, b, a); break;
    }
    return 0;
}
