// The card HAL's HDMI requests.
#include <cstring>

#include "HdmiStatusRecord.h"
#include "Device/Kva/KvaHal.h"
#include "Xp/Wire/KvaRequests.h"

namespace Kvapi {

using namespace KvWire;

namespace {

namespace HdmiCmd {
// Packs HDMI requests into small word arrays, sends them through GroupRequest for the card's own
// port under these command numbers, and unpacks the replies. Getters write to the caller only
// after the request succeeds, except that HdmiGetStatus empties its format list beforehand.
// HdmiGetStatus also calls HdmiGetItem once for each bit set in the mask it receives, so one
// status call can lead to many requests. The numbers and the array layouts must match what the
// receiver of the requests expects.
enum : uint32_t { Status = 1, Item = 2, Value3 = 3, Flag4 = 4, Flag5 = 5, Flag6 = 6, Flag7 = 7,
                  Pair8 = 8, Pair9 = 9, Triple10 = 10, Triple11 = 11, Reset = 12,
                  ReadBlock = 13, WriteBlock = 14 };
}

// Bytes moved by each block read or write. No length is passed, so callers' buffers must hold at
// least this many.
constexpr int kBlock = 128;

} // namespace

KVAPI_RESULT KvaHal::HdmiGetStatus(HdmiStatusRecord* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Cleared before the request, so a failed call leaves an empty list while the other fields
    // keep their old contents.
    status->m_Formats.clear();
    int32_t w[34] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaHdmi, HdmiCmd::Status, m_OwnPort, nullptr, 0, w, sizeof w);
        r != KVAPI_OK)
        return r;
    // Reply word for each flag. Word 7 is taken out of sequence and stored last: m_Flags[7] comes
    // from word 8 and m_Flags[14] from word 7.
    static constexpr int flagWords[15] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 7};
    for (int i = 0; i < 15; ++i)
        status->m_Flags[i] = w[flagWords[i]] != 0;
    status->m_VidStd = VidStdFromDriver(w[15]);
    status->m_LinkCode = MapLinkCode(w[16]);
    status->m_VidStd2 = VidStdFromDriver(w[17]);
    status->m_LinkCode2 = MapLinkCode(w[18]);
    status->m_Code = MapHdmiCode(w[19]);
    status->m_Code2 = MapHdmiCode(w[20]);
    status->m_Value = w[22];
    // Two bytes are split from one word: 0x1234 gives 0x34 here and 0x12 in m_SecondByte.
    status->m_LowByte = w[24] & 0xFF;
    status->m_SecondByte = (w[24] >> 8) & 0xFF;
    for (int i = 0; i < 5; ++i)
        status->m_Values[i] = w[25 + i];
    // Each half passes through uint32_t before widening. Without that, a low word of -1 would
    // sign-extend and set all 64 bits instead of the lower 32.
    const uint64_t mask = uint64_t(uint32_t(w[30])) | (uint64_t(uint32_t(w[31])) << 32);
    for (int bit = 0; bit < 64; ++bit) {
        int vidStd = 0, link = 0;
        // The bit test comes first, so clear bits cost no request: mask 5 asks for items 0 and 2
        // only. An item whose request fails is left out, and the status call still succeeds.
        if ((mask >> bit) & 1 && HdmiGetItem(bit, &vidStd, &link) == KVAPI_OK)
            status->m_Formats.emplace_back(vidStd, link);
    }
    status->m_LastValue = w[23];
    return KVAPI_OK;
}

// Fetches one item by index and converts both reply words with the same mappings HdmiGetStatus
// uses.
KVAPI_RESULT KvaHal::HdmiGetItem(int index, int* value, int* kind)
{
    const uint32_t args[1] = {uint32_t(index)};
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaHdmi, HdmiCmd::Item, m_OwnPort, args, sizeof args, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    // Either output may be null when the caller wants just the other one.
    if (value != nullptr)
        *value = VidStdFromDriver(int(reply[0]));
    if (kind != nullptr)
        *kind = MapLinkCode(int(reply[1]));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::HdmiSetValue3(int value)
{
    return GroupRequest(KvaHdmi, HdmiCmd::Value3, m_OwnPort, &value, 4, nullptr, 0);
}

// Generates a setter that sends 0 or 1 as a 32-bit word. The widened copy matters because four
// bytes are read from its address, while the parameter has only one.
#define KVA_HDMI_FLAG(Name, Command)                                                           \
    KVAPI_RESULT KvaHal::Name(uint8_t on)                                                      \
    {                                                                                          \
        const uint32_t flag = on != 0 ? 1 : 0;                                                 \
        return GroupRequest(KvaHdmi, Command, m_OwnPort, &flag, 4, nullptr, 0);                \
    }

KVA_HDMI_FLAG(HdmiSetFlag4, HdmiCmd::Flag4)
KVA_HDMI_FLAG(HdmiSetFlag5, HdmiCmd::Flag5)
KVA_HDMI_FLAG(HdmiSetFlag6, HdmiCmd::Flag6)
KVA_HDMI_FLAG(HdmiSetFlag7, HdmiCmd::Flag7)

#undef KVA_HDMI_FLAG

KVAPI_RESULT KvaHal::HdmiSetPair8(int a, int b)
{
    const int32_t args[2] = {a, b};
    return GroupRequest(KvaHdmi, HdmiCmd::Pair8, m_OwnPort, args, sizeof args, nullptr, 0);
}

// Both values arrive in one request; a null pointer skips that value.
KVAPI_RESULT KvaHal::HdmiGetPair9(int* a, int* b)
{
    int32_t reply[2] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaHdmi, HdmiCmd::Pair9, m_OwnPort, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (a != nullptr)
        *a = reply[0];
    if (b != nullptr)
        *b = reply[1];
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::HdmiSetTriple10(int a, int b, int c)
{
    const int32_t args[3] = {a, b, c};
    return GroupRequest(KvaHdmi, HdmiCmd::Triple10, m_OwnPort, args, sizeof args, nullptr, 0);
}

// Works like HdmiGetPair9 with three words, and each pointer may be null on its own.
KVAPI_RESULT KvaHal::HdmiGetTriple11(int* a, int* b, int* c)
{
    int32_t reply[3] = {};
    if (const KVAPI_RESULT r =
            GroupRequest(KvaHdmi, HdmiCmd::Triple11, m_OwnPort, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (a != nullptr)
        *a = reply[0];
    if (b != nullptr)
        *b = reply[1];
    if (c != nullptr)
        *c = reply[2];
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::HdmiReset()
{
    // The reset request carries four zero words, 16 bytes, as its arguments.
    const uint32_t zeros[4] = {};
    return GroupRequest(KvaHdmi, HdmiCmd::Reset, m_OwnPort, zeros, sizeof zeros, nullptr, 0);
}

KVAPI_RESULT KvaHal::HdmiReadBlock(int block, uint8_t* data)
{
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    const uint32_t args[1] = {uint32_t(block)};
    // Left uninitialised because it is copied out only after a successful request, which also
    // keeps the caller's buffer unchanged on failure.
    uint8_t reply[kBlock];
    if (const KVAPI_RESULT r =
            GroupRequest(KvaHdmi, HdmiCmd::ReadBlock, m_OwnPort, args, sizeof args, reply, kBlock);
        r != KVAPI_OK)
        return r;
    std::memcpy(data, reply, kBlock);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::HdmiWriteBlock(int block, const uint8_t* data, int mode)
{
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One buffer of 136 bytes: the block number at byte 0, the mode at byte 4 and the data from
    // byte 8.
    uint8_t args[8 + kBlock];
    const int32_t words[2] = {block, mode};
    std::memcpy(args, words, sizeof words);
    std::memcpy(args + 8, data, kBlock);
    return GroupRequest(KvaHdmi, HdmiCmd::WriteBlock, m_OwnPort, args, sizeof args, nullptr, 0);
}

} // namespace Kvapi
