// The response readers of the device, debug and manufacturing clients, fed a device's
// answer (HTTP head and body) through the context's transport hooks. The first byte picks
// the operation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvDeviceRpc.h"
#include "Rpc/KvManufRpc.h"
#include "stdsoap2.h"

namespace {

const uint8_t* g_fuzzData;
size_t g_fuzzSize;
size_t g_fuzzPos;

SOAP_SOCKET FuzzOpen(struct soap*, const char*, const char*, int)
{
    return 3;  // any valid number: no system call sees it
}
int FuzzSend(struct soap*, const char*, size_t)
{
    return SOAP_OK;
}
size_t FuzzRecv(struct soap*, char* buf, size_t len)
{
    const size_t n = std::min(len, g_fuzzSize - g_fuzzPos);
    memcpy(buf, g_fuzzData + g_fuzzPos, n);
    g_fuzzPos += n;
    return n;
}
int FuzzClose(struct soap*)
{
    return SOAP_OK;
}
void FuzzHook(struct soap* s)
{
    s->fopen = FuzzOpen;
    s->fsend = FuzzSend;
    s->frecv = FuzzRecv;
    s->fclose = FuzzClose;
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
    static bool hooked = [] {
        FuzzHook(dev.SoapContext());
        FuzzHook(dbg.SoapContext());
        FuzzHook(manuf.SoapContext());
        return true;
    }();
    (void)hooked;
    g_fuzzData = data + 1;
    g_fuzzSize = size - 1;
    g_fuzzPos = 0;
    KVAPI_RESULT r;
    uint32_t u;
    int a, b;
    char name[16];
    uint8_t buf[64];
    Kvapi::KveDeviceInfo info;
    switch (data[0] % 12) {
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
    default: manuf.ExecuteTest(1, 2, 3, 0, r, u); break;
    }
    return 0;
}
