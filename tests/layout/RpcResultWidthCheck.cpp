// Reads a channel-service answer whose "KvapiResult" is the largest 32-bit value and one
// beyond it, through the toolkit's readers of the build it is compiled for: both read on a
// 64-bit target, the second is a type error where unsigned long has 32 bits. Exit status 0
// when the build behaves as its width says.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Rpc/KvInpChannelRpc.h"
#include "stdsoap2.h"

namespace {

std::string g_widthAnswer;
size_t g_widthPos;

SOAP_SOCKET WidthOpen(struct soap*, const char*, const char*, int)
{
    return 3;  // any valid number: no system call sees it
}
int WidthSend(struct soap*, const char*, size_t)
{
    return SOAP_OK;
}
size_t WidthRecv(struct soap*, char* buf, size_t len)
{
    const size_t n = std::min(len, g_widthAnswer.size() - g_widthPos);
    memcpy(buf, g_widthAnswer.data() + g_widthPos, n);
    g_widthPos += n;
    return n;
}
int WidthClose(struct soap*)
{
    return SOAP_OK;
}

int ReadResult(Kvapi::KvInpChannelRpc& rpc, const char* text, KVAPI_RESULT& result)
{
    const std::string xml =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:i=\"" KV_SOAP_NS_HOST
        "/ws/v1/kvapi/KvInpChannel\"><e:Body><i:ClearFifoResponse><KvapiResult>" +
        std::string(text) + "</KvapiResult></i:ClearFifoResponse></e:Body></e:Envelope>";
    g_widthAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                    std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
    g_widthPos = 0;
    return rpc.ClearFifo(1, result);
}

} // namespace

int main()
{
    Kvapi::KvInpChannelRpc rpc;
    struct soap* s = rpc.SoapContext();
    if (!s) {
        std::printf("result width: no context\n");
        return 1;
    }
    s->fopen = WidthOpen;
    s->fsend = WidthSend;
    s->frecv = WidthRecv;
    s->fclose = WidthClose;
    s->fpoll = nullptr;
    const bool wide = sizeof(unsigned long) == 8;
    KVAPI_RESULT result = 0;
    const int largest = ReadResult(rpc, "4294967295", result);
    if (largest != 0 || result != 0xFFFFFFFFu) {
        std::printf("result width: 4294967295 gave %d, result %u\n", largest, result);
        return 1;
    }
    const int beyond = ReadResult(rpc, "4294967296", result);
    if (wide ? (beyond != 0 || result != 0) : beyond != SOAP_TYPE) {
        std::printf("result width: 4294967296 gave %d on a %u-bit long\n", beyond, unsigned(sizeof(long) * CHAR_BIT));
        return 1;
    }
    std::printf("result width: %u-bit unsigned long reads as it should\n", unsigned(sizeof(long) * CHAR_BIT));
    return 0;
}
