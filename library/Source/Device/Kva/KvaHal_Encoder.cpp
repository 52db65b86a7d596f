// The on-board encoder requests of the card driver.
#include <cstring>
#include <memory>
#include <new>

#include "Device/Kva/KvaHal.h"
#include "VidStd/VidStdDriverCodes.h"
#include "Xp/Wire/KvaRequests.h"

namespace Kvapi {

// Sends one message to the encoder and fetches the answer in the same request. *replyLength works
// both ways: it holds the room in reply on entry and the number of bytes received on success. On
// each error return reply and *replyLength stay as they were.
KVAPI_RESULT KvaHal::EncMessage(const uint8_t* request, int requestLength, uint8_t* reply, int* replyLength,
                                int timeoutMs)
{
    // A null request is accepted as long as its length is 0.
    if (replyLength == nullptr || requestLength < 0 || (request == nullptr && requestLength > 0))
        return KVAPI_E_INVALID_ARG;
    // A null reply is accepted when the room is 0; the caller then learns nothing but success or
    // failure.
    if (*replyLength < 0 || (reply == nullptr && *replyLength > 0))
        return KVAPI_E_DEV_DRIVER;
    const uint32_t room = uint32_t(*replyLength);
    // The limit holds for request and reply separately, and a size equal to it still passes.
    // Checking here bounds both buffer sizes computed next.
    if (uint32_t(requestLength) > KvWire::KvaMaxEncMessage || room > KvWire::KvaMaxEncMessage)
        return KVAPI_E_BUF_TOO_LARGE;
    const size_t inSize = sizeof(KvWire::KvaEncMessageHead) + size_t(requestLength);
    const size_t outSize = sizeof(KvWire::KvaEncMessageReply) + room;
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[inSize]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[outSize]);
    if (in == nullptr || out == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // A negative timeout is sent as 0, since a plain cast would turn -1 into 4294967295.
    const KvWire::KvaEncMessageHead head{KvWire::KvaEncCmd::Message, m_OwnPort, uint32_t(timeoutMs < 0 ? 0 : timeoutMs),
                                         uint32_t(requestLength), room};
    std::memcpy(in.get(), &head, sizeof head);
    if (requestLength > 0)
        std::memcpy(in.get() + sizeof head, request, size_t(requestLength));
    // With a cleared buffer, a request that succeeds without writing an answer reads as length 0
    // and not as leftover heap bytes.
    std::memset(out.get(), 0, outSize);
    if (const KVAPI_RESULT r = Request(KvWire::KvaEncoder, in.get(), uint32_t(inSize), out.get(), uint32_t(outSize));
        r != KVAPI_OK)
        return r;
    KvWire::KvaEncMessageReply answer{};
    std::memcpy(&answer, out.get(), sizeof answer);
    // The driver's length is outside input: more than the room is a driver fault.
    if (answer.m_length > room)
        return KVAPI_E_DEV_DRIVER;
    // When room is 0 the check above leaves 0 as the one possible length, so a null reply never
    // reaches memcpy.
    if (answer.m_length > 0)
        std::memcpy(reply, out.get() + sizeof answer, answer.m_length);
    *replyLength = int(answer.m_length);
    return KVAPI_OK;
}

// Reads the status of the own port's encoder. The values land in a local reply first, so the four
// outputs change together on success or not at all.
KVAPI_RESULT KvaHal::GetEncStatus(int* state, int* status1, int* status2, int* status3)
{
    if (state == nullptr || status1 == nullptr || status2 == nullptr || status3 == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvWire::KvaEncStatusReply reply{};
    if (const KVAPI_RESULT r =
            GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::Status, m_OwnPort, nullptr, 0, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    *state = reply.m_state;
    *status1 = reply.m_values[0];
    *status2 = reply.m_values[1];
    *status3 = reply.m_values[2];
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::ResetEnc()
{
    return GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::Reset, m_OwnPort, nullptr, 0, nullptr, 0);
}

// Acquires or releases the encoder. The driver's verdict arrives in status, apart from the result
// of the request itself, and ClaimResult turns the two into one result.
KVAPI_RESULT KvaHal::EncAccess(int code, int port)
{
    if (code != int(KvWire::KvaAcquire) && code != int(KvWire::KvaRelease) && code != int(KvWire::KvaAcquirePort))
        return KVAPI_E_NOT_SUPPORTED;
    // The caller's port counts just for KvaAcquirePort; with the other two codes it is ignored and
    // the own port is sent.
    const KvWire::KvaEncAccessRequest request{KvWire::KvaEncCmd::Access, m_OwnPort, uint32_t(code),
                                              code == int(KvWire::KvaAcquirePort) ? port : m_OwnPort};
    int32_t status = 0;
    const KVAPI_RESULT r = Request(KvWire::KvaEncoder, &request, sizeof request, nullptr, 0, &status);
    return ClaimResult(r, status, code == int(KvWire::KvaRelease));
}

KVAPI_RESULT KvaHal::SetEncVidStd(int vidStd)
{
    const int32_t value = VidStdToDriverCode(vidStd);
    return GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::SetVidStd, m_OwnPort, &value, sizeof value, nullptr, 0);
}

KVAPI_RESULT KvaHal::GetEncSourcePort(int* port)
{
    if (port == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t value = -1;
    if (const KVAPI_RESULT r = GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::GetSourcePort, m_OwnPort, nullptr,
                                            0, &value, sizeof value);
        r != KVAPI_OK)
        return r;
    *port = value;
    return KVAPI_OK;
}

// The port goes out unchanged: -1 is not replaced by the own port here, unlike in the pair mode
// methods.
KVAPI_RESULT KvaHal::SetEncSourcePort(int port)
{
    const int32_t value = port;
    return GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::SetSourcePort, m_OwnPort, &value, sizeof value,
                        nullptr, 0);
}

// Reads the audio pair modes of a port, where -1 stands for the own port. The old content of
// *modes is replaced on success and kept on failure.
KVAPI_RESULT KvaHal::GetAudPairModes(int port, std::vector<int>* modes)
{
    if (modes == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int32_t target = port == -1 ? m_OwnPort : port;
    KvWire::KvaEncPairModesReply reply{};
    if (const KVAPI_RESULT r = GroupRequest(KvWire::KvaEncoder, KvWire::KvaEncCmd::GetPairModes, m_OwnPort, &target,
                                            sizeof target, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    // The count comes from the driver and bounds the copy out of the fixed array, so it has to be
    // checked before the assign.
    if (reply.m_count > KvWire::KvaMaxEncPairs)
        return KVAPI_E_DEV_DRIVER;
    modes->assign(reply.m_modes, reply.m_modes + reply.m_count);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetAudPairModes(int port, const std::vector<int>& modes)
{
    if (modes.size() > KvWire::KvaMaxSetEncPairs)
        return KVAPI_E_INVALID_ARG;
    // Value initialization leaves the entries past m_count at 0; the whole structure is sent
    // whatever the count.
    KvWire::KvaEncSetPairModes request{};
    request.m_command = KvWire::KvaEncCmd::SetPairModes;
    request.m_port = m_OwnPort;
    request.m_target = port == -1 ? m_OwnPort : port;
    request.m_count = uint32_t(modes.size());
    // Modes other than 1 and 2 are sent as 0 without an error: {1, 3, 2} goes out as 1, 0, 2.
    for (size_t i = 0; i < modes.size(); ++i)
        request.m_modes[i] = modes[i] == 1 || modes[i] == 2 ? modes[i] : 0;
    return Request(KvWire::KvaEncoder, &request, sizeof request, nullptr, 0);
}

} // namespace Kvapi
