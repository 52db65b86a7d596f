// A driver handle that records each request exactly as the access layer hands it over
// (code, request bytes, reply room) and answers with scripted reply bytes.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Xp/Driver/IXpDriver.h"

// Captures what a caller sends through the driver interface, so a test can compare the exact bytes
// without a device. A test queues replies and picks a result code, runs the calling code on the
// driver, then checks the stored requests, for which the little-endian builder can supply the
// expected bytes. Requests and replies pass through IoCtl alone; the other operations give fixed
// answers and record nothing.
struct RecordedRequest
{
    uint32_t m_code;
    std::vector<uint8_t> m_in;
    uint32_t m_replyRoom;  ///< 0 without a reply buffer
};

class RecordingDriver : public Kvapi::IXpDriver
{
public:
    std::vector<RecordedRequest> m_requests;
    // Used up front to back, one per successful request that has a reply buffer; with none left
    // the call still succeeds and writes nothing.
    std::deque<std::vector<uint8_t>> m_replies;  ///< copied to the start of each reply room
    // Answers each IoCtl until the test changes it; a failure leaves the queued replies in place.
    KVAPI_RESULT m_result = KVAPI_OK;

    KVAPI_RESULT Open(const char*) override { return KVAPI_OK; }
    KVAPI_RESULT OpenByIndex(int, bool, int, int, std::string*) override { return KVAPI_OK; }
    KVAPI_RESULT OpenAlternate() override { return KVAPI_E_NOT_SUPPORTED; }
    void Close() override {}
    KVAPI_RESULT GetName(std::string& name) override
    {
        name = "recording";
        return KVAPI_OK;
    }
    KVAPI_RESULT IoCtl(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t* outSize,
                       int32_t*) override
    {
        const auto* bytes = static_cast<const uint8_t*>(in);
        // Stored ahead of the result check, so failed requests are recorded too.
        m_requests.push_back({code, std::vector<uint8_t>(bytes, bytes + inSize),
                              out != nullptr && outSize != nullptr ? *outSize : 0});
        if (m_result != KVAPI_OK)
            return m_result;
        if (out != nullptr && !m_replies.empty()) {
            const std::vector<uint8_t>& reply = m_replies.front();
            // The shorter length wins: 8 reply bytes in a room of 4 lose their last 4, while 4 in
            // a room of 8 leave the rest untouched.
            std::memcpy(out, reply.data(), std::min<size_t>(reply.size(), *outSize));
            m_replies.pop_front();
        }
        return KVAPI_OK;
    }
    KVAPI_RESULT StartAsyncIoCtl(Kvapi::IXpAsyncIoCtl*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT CancelAsyncIoCtl(Kvapi::IXpAsyncIoCtl*) override { return KVAPI_OK; }
    KVAPI_RESULT WaitAsyncIoCtl(Kvapi::IXpAsyncIoCtl*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WaitAsyncIoCtls(const std::vector<Kvapi::IXpAsyncIoCtl*>&, int*) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT Mmap(uint32_t, void**, uint64_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Munmap(uint32_t, void*) override { return KVAPI_E_NOT_SUPPORTED; }
    Kvapi::IXpDriver* Clone(bool) override { return nullptr; }
    KVAPI_RESULT Read(void*, uint32_t, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Write(const void*, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
};

/// Little-endian request bytes written field by field.
struct Le
{
    std::vector<uint8_t> m_bytes;
    Le& U8(uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    // Low byte first: N(0x1234, 2) appends 34 12. At most 8 bytes, since a 64-bit value cannot be
    // shifted further.
    Le& N(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            m_bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Le& I16(int16_t v) { return N(uint16_t(v), 2); }
    Le& I32(int32_t v) { return N(uint32_t(v), 4); }
    Le& I64(int64_t v) { return N(uint64_t(v), 8); }
    // Appends the characters alone, with no length or terminator.
    Le& Str(const std::string& s)
    {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    Le& Raw(const std::vector<uint8_t>& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    operator std::vector<uint8_t>() const { return m_bytes; }
};
