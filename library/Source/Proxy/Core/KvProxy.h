// Base of every function-block proxy: one object per function block, each operation one
// ioctl on the device node of the PCIe driver.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Core/KvFbRequest.h"
#include "Proxy/Core/KvProxyType.h"

namespace Kvapi {

class IXpDriver;

class KvProxy
{
public:
    /// The driver handle is shared with the device's CORE and not owned.
    KvProxy(IXpDriver* driver, KvProxyType type, const std::string& fbName, int32_t portIndex,
            uint32_t fbId);
    /// Frees the name only: an acquired block stays acquired in the driver.
    virtual ~KvProxy() = default;
    KvProxy(const KvProxy&) = default;
    KvProxy& operator=(const KvProxy&) = default;

    virtual KvProxyType GetType() const = 0;

    /// Access codes: 1 acquire, 2 release, 3 check, 4 passed on as is. KVAPI_E_IN_USE when
    /// another holder has the block (acquire and check).
    virtual KVAPI_RESULT ExclusiveAccess(uint32_t accessCode) final;

    IXpDriver* GetDriver() const { return m_driver; }
    const std::string& GetFbName() const { return m_fbName; }
    int32_t GetPortIndex() const { return m_portIndex; }
    uint32_t GetFbId() const { return m_fbId; }

    /// Ioctl code of exclusive access, the same for every type.
    static constexpr uint32_t ExclusiveAccessCode = KvWire::FbExclusiveAccessCode;

protected:
    /// A request addressed to this block.
    KvFbRequest Request(int32_t command, uint32_t size) const;
    /// Sends the request with reply room (or none) and returns the driver's answer;
    /// KVAPI_E_DEV_DRIVER without a driver handle.
    KVAPI_RESULT Send(uint32_t code, KvFbRequest& request, void* reply = nullptr,
                      uint32_t replySize = 0, int32_t* status = nullptr) const;

    // The command conventions shared by every command set. Each sends one request with
    // the given command number; a refused argument or a null output returns
    // KVAPI_E_INVALID_ARG before anything is sent, and outputs are written only when the
    // driver accepted the request and its reply converts.

    /// No arguments, no reply.
    KVAPI_RESULT Command(uint32_t code, int32_t command) const;
    /// 32-bit argument words, no reply.
    KVAPI_RESULT SetWords(uint32_t code, int32_t command, std::initializer_list<uint32_t> words) const;
    /// No arguments; the reply of size bytes lands in reply.
    KVAPI_RESULT Query(uint32_t code, int32_t command, void* reply, uint32_t size) const;
    /// No arguments; a reply of one 32-bit word.
    KVAPI_RESULT QueryWord(uint32_t code, int32_t command, uint32_t* word) const;
    KVAPI_RESULT QueryWord(uint32_t code, int32_t command, int32_t* word) const;
    /// No arguments; a reply of one 64-bit value.
    KVAPI_RESULT QueryU64(uint32_t code, int32_t command, uint64_t* value) const;
    /// One 64-bit argument, no reply.
    KVAPI_RESULT SetU64(uint32_t code, int32_t command, uint64_t value) const;
    /// No arguments; a reply of N 32-bit words.
    template <size_t N>
    KVAPI_RESULT QueryWords(uint32_t code, int32_t command, std::array<int32_t, N>* words) const
    {
        if (words == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint8_t reply[4 * N];
        if (auto r = Query(code, command, reply, sizeof reply); r != KVAPI_OK)
            return r;
        std::memcpy(words->data(), reply, sizeof reply);
        return KVAPI_OK;
    }
    KVAPI_RESULT GetOpMode(uint32_t code, int32_t command, KvOpModes set, int* mode) const;
    KVAPI_RESULT SetOpMode(uint32_t code, int32_t command, KvOpModes set, int mode) const;
    /// A reply word that is 0 or 1 (else KVAPI_E_DEV_DRIVER).
    KVAPI_RESULT GetStrict01(uint32_t code, int32_t command, int* value) const;
    /// A flag(=1) reading of the reply word.
    KVAPI_RESULT GetFlagIsOne(uint32_t code, int32_t command, bool* flag) const;
    /// A reply word that must be one of the values, and an argument that must be.
    KVAPI_RESULT GetOneOf(uint32_t code, int32_t command, std::initializer_list<int> values,
                          int* value) const;
    KVAPI_RESULT SetOneOf(uint32_t code, int32_t command, std::initializer_list<int> values,
                          int value) const;
    /// Enumerated values lo..hi in both directions.
    KVAPI_RESULT GetRange(uint32_t code, int32_t command, int lo, int hi, int* value) const;
    KVAPI_RESULT SetRange(uint32_t code, int32_t command, int lo, int hi, int value) const;

    /// A list read: the count after the header, a reply of one unused word and count
    /// values. The vector is emptied first and holds exactly count values on success.
    template <class T>
    KVAPI_RESULT ReadList(uint32_t code, int32_t command, int count, std::vector<T>* values) const
    {
        static_assert(sizeof(T) == 4);
        if (values == nullptr)
            return KVAPI_E_INVALID_ARG;
        values->clear();
        if (count < 0 || count > KvFbMaxListCount)
            return KVAPI_E_INVALID_ARG;
        const uint32_t replySize = 4 + 4 * uint32_t(count);
        std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
        if (!reply)
            return KVAPI_E_OUT_OF_MEM;
        KvFbRequest request = Request(command, KvFbRequest::HeaderSize + 4);
        request.Put<int32_t>(16, count);
        if (auto r = Send(code, request, reply.get(), replySize); r != KVAPI_OK)
            return r;
        values->resize(size_t(count));
        if (count != 0)
            std::memcpy(values->data(), reply.get() + 4, 4 * size_t(count));
        return KVAPI_OK;
    }
    /// A list write: the count and the values after the header, no reply.
    template <class T>
    KVAPI_RESULT WriteList(uint32_t code, int32_t command, const std::vector<T>& values) const
    {
        static_assert(sizeof(T) == 4);
        if (values.size() > size_t(KvFbMaxListCount))
            return KVAPI_E_INVALID_ARG;
        const uint32_t n = uint32_t(values.size());
        KvFbRequest request = Request(command, KvFbRequest::HeaderSize + 4 + 4 * n);
        if (!request.IsValid())
            return KVAPI_E_OUT_OF_MEM;
        request.Put<uint32_t>(16, n);
        request.PutBytes(20, values.data(), 4 * n);
        return Send(code, request);
    }

    /// Sends a request whose reply is a 32-bit length m followed by up to capacity data
    /// bytes. Once the driver accepted it *length is m, also when m exceeds the capacity
    /// (KVAPI_E_OUTBUF_TOO_SMALL, nothing copied), so the caller can retry with more room.
    KVAPI_RESULT SendForData(uint32_t code, KvFbRequest& request, uint8_t* data, int capacity,
                             int* length) const;

private:
    IXpDriver* m_driver;
    [[maybe_unused]] KvProxyType m_type;  // kept with the block; GetType answers the class's own
    std::string m_fbName;
    int32_t m_portIndex;
    uint32_t m_fbId;
};

/// Sends the exclusive-access request for one block: shared by the proxies and the CORE.
KVAPI_RESULT KvFbExclusiveAccess(IXpDriver* driver, uint32_t fbId, int32_t portIndex,
                                 uint32_t accessCode);

} // namespace Kvapi
