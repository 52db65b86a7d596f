// The card HAL's channel operations: DMA transfers with a programmed tail, resets, status,
// loop-back, flags, the IP channel commands and the DMA engine requests.
#include <cstring>

#include "Common/IpParsFields.h"
#include "Device/Kva/KvaHal.h"
#include "Device/Hal/RegBlock.h"
#include "KvapiIpPars.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// The tail that the programmed read takes when the FIFO does not hold the whole block.
constexpr int kDirectTail = 40;

} // namespace

// --- data path --------------------------------------------------------------------------

KVAPI_RESULT KvaHal::Transfer(uint32_t code, const uint8_t* buffer, int length, int* count,
                              uint32_t kind, int32_t caller)
{
    // Checked before the pointer and alignment tests, so an empty transfer succeeds even with a
    // null buffer and sends no request to the driver.
    if (length == 0) {
        if (count != nullptr)
            *count = 0;
        return KVAPI_OK;
    }
    if (buffer == nullptr || length < 0)
        return KVAPI_E_INVALID_ARG;
    // Both the start address and the length must be multiples of m_DmaAlignment. The two failures
    // have different codes, so a caller can tell a misplaced buffer from a bad size. With an
    // alignment of 8, for example, 1020 bytes are refused with KVAPI_E_INVALID_SIZE while 1024
    // pass.
    if (reinterpret_cast<uintptr_t>(buffer) % m_DmaAlignment != 0)
        return KVAPI_E_INVALID_BUF;
    if (length % m_DmaAlignment != 0)
        return KVAPI_E_INVALID_SIZE;
    // The request is zeroed first, so members not set below reach the driver as zero. The buffer
    // travels as a 64-bit integer, which gives the field the same width whatever the pointer size
    // of the calling process.
    KvaTransfer request{};
    request.m_port = m_OwnPort;
    request.m_buffer = uint64_t(reinterpret_cast<uintptr_t>(buffer));
    request.m_length = uint32_t(length);
    request.m_kind = kind;
    request.m_caller = caller;
    uint32_t reply = 0;
    if (const KVAPI_RESULT r = Request(code, &request, sizeof request, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    // The driver's reply word is not used for the count. Matrix cards take the figure from DMA
    // register 52; on the others a successful request counts as the full length. A failing
    // register read therefore fails the call although the transfer itself has already been made.
    // Passing a null count skips that read.
    if (count != nullptr) {
        uint32_t done = uint32_t(length);
        if (m_Matrix) {
            if (const KVAPI_RESULT r = ReadDmaRegister(52, &done); r != KVAPI_OK)
                return r;
        }
        *count = int(done);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaRead(uint8_t* buffer, int length, int* count)
{
    return Transfer(KvaDmaRead, buffer, length, count);
}

KVAPI_RESULT KvaHal::TxWrite(const uint8_t* buffer, int length, int* count)
{
    return Transfer(KvaTxWrite, buffer, length, count);
}

// Unlike DmaRead, this passes its own kind and caller values and a null count, so Transfer never
// reads the byte count register for it, even on a matrix card.
KVAPI_RESULT KvaHal::FifoDmaRead(uint8_t* buffer, int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The driver moves the whole block or fails; the size stays as asked.
    return Transfer(KvaDmaRead, buffer, *size, nullptr, KvaFifoDmaReadKind, -1);
}

// The write twin of FifoDmaRead: *size is input and is left as it was, and a null size is refused
// before it is dereferenced.
KVAPI_RESULT KvaHal::FifoDmaWrite(const uint8_t* buffer, int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Transfer(KvaTxWrite, buffer, *size, nullptr, KvaFifoDmaWriteKind, -1);
}

// Reads the FIFO one register word at a time, after waiting until it holds the whole block.
// Nothing is taken from the FIFO before that point, so a timeout leaves both the data and the
// buffer untouched. There is no alignment rule here, which is why RxRead can use it for short
// blocks and tails.
KVAPI_RESULT KvaHal::RxReadDirect(uint8_t* buffer, int count)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    int sleep = 1;
    // Polls the load with sleeps of 1, 2, 4, 8, 16, 16... ms. The variable waited adds up the
    // requested sleeps, not measured time, so the real wait can be longer than FifoWaitMs. The
    // load is tested before the limit, so data that arrives during the last sleep is still
    // accepted.
    for (int waited = 0;;) {
        uint32_t load = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::Rx, 24, &load); r != KVAPI_OK)
            return r;
        if (load >= uint32_t(count))
            break;
        if (waited >= FifoWaitMs)
            return KVAPI_E_TIMEOUT;
        XpSleep(unsigned(sleep));
        waited += sleep;
        sleep = sleep < 16 ? sleep * 2 : 16;
    }
    for (int i = 0; i < count; i += 4) {
        uint32_t word = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::Rx, 64, &word); r != KVAPI_OK)
            return r;
        // The last word may carry fewer bytes than it holds: store exactly count bytes.
        const int n = count - i < 4 ? count - i : 4;
        // Bytes come out of the word lowest first: 0x44332211 is stored as 11 22 33 44. With count
        // 6 the second word gives n = 2, so its two low bytes are stored and its upper two are
        // dropped.
        for (int k = 0; k < n; ++k)
            buffer[i + k] = uint8_t(word >> (8 * k));
    }
    return KVAPI_OK;
}

// Chooses between one DMA for the whole block and a shorter DMA followed by a tail read word by
// word. The choice rests on how much the FIFO holds at the moment of the call; the tail part then
// waits for its bytes in RxReadDirect.
KVAPI_RESULT KvaHal::RxRead(uint8_t* buffer, int length, int* count)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    uint32_t load = 0;
    // With m_ReadToLastByte set the load would not influence the choice, so the register read is
    // saved.
    if (!m_ReadToLastByte) {
        if (const KVAPI_RESULT r = ReadWord(Block::Rx, 24, &load); r != KVAPI_OK)
            return r;
    }
    // The whole block goes by DMA when the FIFO holds at least kDirectTail bytes more than asked.
    // For length 1024 the limit is 1024 + 40 - 1 = 1063, so a load of 1064 takes this path and
    // 1063 does not. The sum is made in 64 bits so that a length near the int maximum cannot
    // overflow.
    if (m_ReadToLastByte || uint64_t(load) > uint64_t(length) + kDirectTail - 1)
        return DmaRead(buffer, length, count);
    if (length <= kDirectTail) {
        // Too short for a DMA part: the whole block comes through the FIFO word.
        if (const KVAPI_RESULT r = RxReadDirect(buffer, length); r != KVAPI_OK)
            return r;
        if (count != nullptr)
            *count = length;
        return KVAPI_OK;
    }
    // For length 1024 this moves 984 bytes by DMA and the last 40 through RxReadDirect. Transfer
    // checks the shortened length, so length - kDirectTail must itself be a multiple of
    // m_DmaAlignment. The DMA must come first because both parts drain the same FIFO in order.
    if (const KVAPI_RESULT r = DmaRead(buffer, length - kDirectTail, count); r != KVAPI_OK)
        return r;
    // If the tail fails, the first part is already in the buffer and count holds the DMA part
    // alone, because kDirectTail is added after the tail has succeeded.
    if (const KVAPI_RESULT r = RxReadDirect(buffer + length - kDirectTail, kDirectTail);
        r != KVAPI_OK)
        return r;
    if (count != nullptr)
        *count += kDirectTail;
    return KVAPI_OK;
}

// Picks the reset bit by card type and firmware version. The order of the tests matters: the first
// two branches ignore kind, the third narrows it for one type, and the last two are the general
// rule, where kind 0 uses bit 22 and kind 1 bit 23 of Rx register 4. In the branches that look at
// kind, other values write nothing and still return KVAPI_OK.
KVAPI_RESULT KvaHal::RxReset(int kind)
{
    const int type = m_TypeNumber;
    const int fw = m_FirmwareVersion;
    auto setBit = [this](Block block, int offset, int bit) {
        WriteField(block, offset, 1u << bit, bit, 1);
    };
    if (type == 957 || type == 5657) {
        setBit(Block::Rx, 4, 23);
    } else if ((type == 995 || type == 943) && fw <= 3) {
        // On these cards with firmware up to 3, the reset is bit 2 of register 0 in the General
        // block, not a bit in the Rx block. From firmware 4 on they fall through to the general
        // rule below.
        setBit(Block::General, 0, 2);
    } else if (type == 968 && fw <= 0) {
        if (kind == 0)
            setBit(Block::General, 0, 2);
        else if (kind == 1)
            setBit(Block::Rx, 4, 23);
    } else if (kind == 0) {
        setBit(Block::Rx, 4, 22);
    } else if (kind == 1) {
        setBit(Block::Rx, 4, 23);
    }
    return KVAPI_OK;
}

// Here kind is tested before the card type, so a value other than 0 or 1 writes nothing on any
// card. This differs from RxReset, where some types reset whatever the kind.
KVAPI_RESULT KvaHal::TxReset(int kind)
{
    const int type = m_TypeNumber;
    const int fw = m_FirmwareVersion;
    auto setBit = [this](Block block, int offset, int bit) {
        WriteField(block, offset, 1u << bit, bit, 1);
    };
    const bool oldFirmware = (type == 947 && fw <= 2) || (type == 918 && fw <= 4);
    if (kind != 0 && kind != 1)
        return KVAPI_OK;
    // Types 947 and 918 use the General block bit for kind 1 at any firmware, and for kind 0 as
    // well while the firmware is old. A 947 with firmware 3 therefore resets through Tx bit 22 for
    // kind 0 but through General bit 2 for kind 1.
    if (oldFirmware || ((type == 947 || type == 918) && kind == 1))
        setBit(Block::General, 0, 2);
    else
        setBit(Block::Tx, 4, kind == 0 ? 22 : 23);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetRxStatusEx(int* packetSize, int* secondSize, int* clock)
{
    if (packetSize == nullptr || secondSize == nullptr || clock == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Both registers are read before any output is written, so a failed read leaves the caller's
    // three values unchanged. The packet size needs both words: two low bits from register 8 and
    // bit 24 from register 4.
    uint32_t word8 = 0, word4 = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::Rx, 8, &word8); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadWord(Block::Rx, 4, &word4); r != KVAPI_OK)
        return r;
    *packetSize = MapPacketSize(3, int(word8 & 3), int((word4 >> 24) & 1));
    *clock = int((word8 >> 14) & 1);
    // Type 943 alone reports a second size, in bits 2 and 3 of register 8. The value 3 becomes -1,
    // the same answer the other types get, so callers need one test for "no second size".
    if (m_TypeNumber == 943) {
        const int second = int((word8 >> 2) & 3);
        *secondSize = second == 3 ? -1 : second;
    } else {
        *secondSize = -1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::RxLoopbackWrite(const uint8_t* data, int length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    // Bit 8 of Rx register 28 must already be set, otherwise the data is refused. This check comes
    // before the word mode check, so a card with loop-back switched off answers
    // KVAPI_E_NO_LOOPBACK even if it has no usable word mode.
    uint32_t loop = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Rx, 28, 1u << 8, 8, &loop); r != KVAPI_OK)
        return r;
    if (loop == 0)
        return KVAPI_E_NO_LOOPBACK;
    if (m_RxLoopbackWordMode == -1)
        return KVAPI_E_NOT_SUPPORTED;
    // The number of data bytes packed into one register write: four in word mode 1, else two when
    // m_IfAdc is set and one when it is not. The length must be a multiple of it, so no write is
    // padded.
    const int unit = m_RxLoopbackWordMode == 1 ? 4 : (m_IfAdc ? 2 : 1);
    if (length % unit != 0)
        return KVAPI_E_INVALID_SIZE;
    for (int i = 0; i < length; i += unit) {
        uint32_t word = 0;
        // The first byte goes into the lowest bits: with a unit of 2, the bytes 11 22 (hex) are
        // written as 0x2211. When a write fails, the units before it have already gone to the
        // card.
        for (int k = 0; k < unit; ++k)
            word |= uint32_t(data[i + k]) << (8 * k);
        if (const KVAPI_RESULT r = WriteWord(Block::Rx, 32, word); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Exactly 1 switches the loop on; any other value, 2 included, switches it off.
KVAPI_RESULT KvaHal::SetTxLoopback(uint8_t on)
{
    return WriteField(Block::Tx, 28, 1u << 8, 8, on == 1 ? 1 : 0);
}

// --- flags ------------------------------------------------------------------------------

// Status and latched flags of a port or of an IP channel, kept to the bits the library knows.
KVAPI_RESULT KvaHal::FlagPair(uint32_t code, uint32_t command, const int* channel, bool tx,
                              int* flags, int* latched)
{
    // Serves ports and IP channels with one reply layout: the current flags, then the latched
    // ones. For a port, channel is null and the payload size is 0, so the placeholder id is not
    // sent; for an IP channel the payload is its 4-byte number. The tx argument selects the flag
    // map and must match the group named by code.
    uint32_t reply[2] = {};
    const uint32_t id = channel != nullptr ? uint32_t(*channel) : 0;
    if (const KVAPI_RESULT r = GroupRequest(code, command, m_OwnPort, &id, channel != nullptr ? 4 : 0,
                                            reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (flags != nullptr)
        *flags = tx ? MapTxFlags(int(reply[0])) : MapRxFlags(int(reply[0]));
    if (latched != nullptr)
        *latched = tx ? MapTxFlags(int(reply[1])) : MapRxFlags(int(reply[1]));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetRxFlags(int* flags, int* latched)
{
    return FlagPair(KvaRxGroup, KvaRxCmd::GetFlags, nullptr, false, flags, latched);
}

// The flags are translated by MapRxFlagsOut on the way to the driver, the opposite direction to
// the MapRxFlags call in FlagPair. Flags obtained from GetRxFlags can thus be handed back here in
// the library's own bits.
KVAPI_RESULT KvaHal::RxClearFlags(int flags)
{
    const uint32_t f = uint32_t(MapRxFlagsOut(flags));
    return GroupRequest(KvaRxGroup, KvaRxCmd::ClearFlags, m_OwnPort, &f, 4, nullptr, 0);
}

KVAPI_RESULT KvaHal::GetTxFlags(int* flags, int* latched)
{
    return FlagPair(KvaTxGroup, KvaTxCmd::GetFlags, nullptr, true, flags, latched);
}

KVAPI_RESULT KvaHal::TxClearFlags(int flags)
{
    const uint32_t f = uint32_t(MapTxFlagsOut(flags));
    return GroupRequest(KvaTxGroup, KvaTxCmd::ClearFlags, m_OwnPort, &f, 4, nullptr, 0);
}

KVAPI_RESULT KvaHal::GetRxTsRateBps(int* bps)
{
    uint32_t rate = 0;
    if (const KVAPI_RESULT r =
            GroupRequest(KvaRxGroup, KvaRxCmd::TsRate, m_OwnPort, nullptr, 0, &rate, sizeof rate);
        r != KVAPI_OK)
        return r;
    if (bps != nullptr)
        *bps = int(rate);
    return KVAPI_OK;
}

// --- IP channels ------------------------------------------------------------------------

KVAPI_RESULT KvaHal::IpCommand(uint32_t code, uint32_t command, int channel,
                               const uint32_t* words, int wordCount, void* reply,
                               uint32_t replySize)
{
    // The payload is the channel number followed by the command's words, and its size covers just
    // the words in use: 4 bytes for a command without words, 8 for one word. The array has room
    // for seven words. With wordCount 0 the words pointer is not read and may be null.
    KvaIpCommandArgs args{};
    args.m_channel = channel;
    for (int i = 0; i < wordCount && i < 7; ++i)
        args.m_words[i] = words[i];
    return GroupRequest(code, command, m_OwnPort, &args, uint32_t(4 * (1 + wordCount)), reply,
                        replySize);
}

namespace {

// The value is taken by reference: it is read after the call that fills it.
KVAPI_RESULT AttachReply(KVAPI_RESULT r, const int32_t& id, int* channel)
{
    // C++ does not fix the order in which the callers' arguments are evaluated. Taken by value, id
    // could be copied while still 0, before GroupRequest has filled it; the reference defers the
    // read to this line. On failure the caller's channel number stays unchanged.
    if (r == KVAPI_OK && channel != nullptr)
        *channel = id;
    return r;
}

} // namespace

KVAPI_RESULT KvaHal::IpTxAttach(int* channel)
{
    int32_t id = 0;
    return AttachReply(GroupRequest(KvaIpTx, KvaIpTxCmd::Attach, m_OwnPort, nullptr, 0, &id, 4),
                       id, channel);
}

KVAPI_RESULT KvaHal::IpRxAttach(int* channel)
{
    int32_t id = 0;
    return AttachReply(GroupRequest(KvaIpRx, KvaIpRxCmd::Attach, m_OwnPort, nullptr, 0, &id, 4),
                       id, channel);
}

KVAPI_RESULT KvaHal::IpTxDetach(int channel)
{
    return IpCommand(KvaIpTx, KvaIpTxCmd::Detach, channel, nullptr, 0, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpRxDetach(int channel)
{
    return IpCommand(KvaIpRx, KvaIpRxCmd::Detach, channel, nullptr, 0, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpTxReset(int channel)
{
    return IpCommand(KvaIpTx, KvaIpTxCmd::Reset, channel, nullptr, 0, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpRxReset(int channel)
{
    return IpCommand(KvaIpRx, KvaIpRxCmd::Reset, channel, nullptr, 0, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpTxGetFlags(int channel, int* flags, int* latched)
{
    // Passing the channel's address is what makes FlagPair add the channel number to the request;
    // a null pointer there means the port's own flags.
    return FlagPair(KvaIpTx, KvaIpTxCmd::GetFlags, &channel, true, flags, latched);
}

KVAPI_RESULT KvaHal::IpRxGetFlags(int channel, int* flags, int* latched)
{
    return FlagPair(KvaIpRx, KvaIpRxCmd::GetFlags, &channel, false, flags, latched);
}

KVAPI_RESULT KvaHal::IpTxClearFlags(int channel, int flags)
{
    const uint32_t f = uint32_t(MapTxFlagsOut(flags));
    return IpCommand(KvaIpTx, KvaIpTxCmd::ClearFlags, channel, &f, 1, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpRxClearFlags(int channel, int flags)
{
    const uint32_t f = uint32_t(MapRxFlagsOut(flags));
    return IpCommand(KvaIpRx, KvaIpRxCmd::ClearFlags, channel, &f, 1, nullptr, 0);
}

// The library's control value is turned into the driver's code first. A negative code means there
// is no match, and the call ends before anything is sent.
KVAPI_RESULT KvaHal::IpTxSetTxControl(int channel, int control)
{
    const int code = MapTxControl(control);
    if (code < 0)
        return KVAPI_E_INTERNAL;
    const uint32_t c = uint32_t(code);
    return IpCommand(KvaIpTx, KvaIpTxCmd::TxControl, channel, &c, 1, nullptr, 0);
}

// Builds the request by byte offset with memcpy, since several fields, such as the address at 54
// and the MAC at 70, are not on 4-byte boundaries. The mode at offset 28 is sent in any case; for
// modes other than 1 the stream fields stay zero from the initialisation.
KVAPI_RESULT KvaHal::IpTxSetIpPars(int channel, const IpPars& pars, const uint8_t* srcMac,
                                   const uint8_t* dstMac)
{
    // Only a redundant pair (mode 1) tells the driver the second stream's addressing.
    uint8_t request[96] = {};
    const KvaHead head{KvaIpTxCmd::SetIpPars, m_OwnPort};
    std::memcpy(request, &head, sizeof head);
    std::memcpy(request + 8, &channel, 4);
    const int32_t mode = MapIdentity(pars.m_Pars[KVAPI_IPPAR_MODE]);
    std::memcpy(request + 28, &mode, 4);
    if (pars.m_Pars[KVAPI_IPPAR_MODE] == 1) {
        const int32_t words[2] = {pars.m_Pars[KVAPI_IPPAR_VLANID2],
                                  pars.m_Pars[KVAPI_IPPAR_VLANPRIORITY2]};
        std::memcpy(request + 12, words, 8);
        std::memcpy(request + 20, &pars.m_Port2, 2);
        // An empty filter list is replaced by a zero entry, so the source port and address are
        // sent as zeros. Otherwise the first filter supplies both and later entries are not used.
        // The named local keeps the reference valid until the address is copied at offset 76.
        const SrcFltEntry none{};
        const SrcFltEntry& second = pars.m_SrcFlt2.empty() ? none : pars.m_SrcFlt2.front();
        std::memcpy(request + 22, &second.m_Port, 2);
        std::memcpy(request + 24, &pars.m_Port, 2);
        const int32_t common[4] = {MapFecLayout(pars.Flags()),
                                   MapTriState(pars.m_Pars[KVAPI_IPPAR_PROTOCOL]),
                                   MapFecKind(pars.m_Pars[KVAPI_IPPAR_FECMODE]), 0};
        // Copies three words, offsets 32 to 43, so the fourth array element is not sent from here
        // and bytes 44 to 47 keep their initial zero.
        std::memcpy(request + 32, common, 12);
        if (dstMac != nullptr)
            std::memcpy(request + 48, dstMac, 6);
        std::memcpy(request + 54, pars.m_Ip2, 16);
        if (srcMac != nullptr)
            std::memcpy(request + 70, srcMac, 6);
        std::memcpy(request + 76, second.m_Ip, 16);
    }
    return Request(KvaIpTx, request, sizeof request, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpRxSetRxControl(int channel, int control)
{
    const int code = MapRxControl(control);
    if (code < 0)
        return KVAPI_E_INTERNAL;
    const uint32_t c = uint32_t(code);
    return IpCommand(KvaIpRx, KvaIpRxCmd::RxControl, channel, &c, 1, nullptr, 0);
}

// Translates the library's mode word into the driver's code. Bits 8 to 12 decide first: if they
// are nonzero they must be 0x1100, and the low five bits are then not looked at. If they are zero,
// the low five bits select the code and bit 17 must be clear.
KVAPI_RESULT KvaHal::IpRxSetRxMode(int channel, int mode)
{
    const uint32_t m = uint32_t(mode);
    const uint32_t high = m & 0x1F00;
    const bool bit17 = (m & (1u << 17)) != 0;
    uint32_t code = 0;
    if (high != 0) {
        if (high != 0x1100)
            return KVAPI_E_NOT_SUPPORTED;
        code = bit17 ? 0x1000 : 0;
    } else {
        if (bit17)
            return KVAPI_E_NOT_SUPPORTED;
        // The driver's codes are not a plain offset from the mode: 17 to 20 give 0 to 3, but 23
        // gives 5 and 25 gives 7. Values between and outside these are refused.
        switch (m & 0x1F) {
        case 17: code = 0; break;
        case 18: code = 1; break;
        case 19: code = 2; break;
        case 20: code = 3; break;
        case 23: code = 5; break;
        case 25: code = 7; break;
        default: return KVAPI_E_NOT_SUPPORTED;
        }
    }
    // The codes above are at most 7 or exactly 0x1000, so adding 8 and 16 sets free bits. Mode
    // 0x01000013 has 19 in its low bits and bit 24 set, which gives 2 + 8 = 10.
    if (m & (1u << 24))
        code += 8;
    if (m & (1u << 25))
        code += 16;
    return IpCommand(KvaIpRx, KvaIpRxCmd::RxMode, channel, &code, 1, nullptr, 0);
}

KVAPI_RESULT KvaHal::IpRxGetStatus(int channel, int* packetSize, int* value)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r =
            IpCommand(KvaIpRx, KvaIpRxCmd::Status, channel, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    // The IP channel's size code comes as a whole reply word and the last MapPacketSize argument
    // is fixed at 0, whereas GetRxStatusEx fills that argument from a register bit.
    if (packetSize != nullptr)
        *packetSize = MapPacketSize(3, int(reply[0]), 0);
    if (value != nullptr)
        *value = int(reply[1]);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::IpRxGetTsRate(int channel, int* rate)
{
    uint32_t reply = 0;
    if (const KVAPI_RESULT r =
            IpCommand(KvaIpRx, KvaIpRxCmd::TsRate, channel, nullptr, 0, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (rate != nullptr)
        *rate = int(reply);
    return KVAPI_OK;
}

// Sends one filter list in pieces of at most KvaFilterChunk entries, with m_first giving each
// piece's place in the list. A list one entry longer than a chunk goes as a full piece at 0 and a
// piece of one entry at KvaFilterChunk. An empty list sends nothing and succeeds. A failure stops
// the loop, with the earlier pieces already sent.
KVAPI_RESULT KvaHal::SendFilters(int channel, int port, const IpPars& pars, bool second, bool last)
{
    const std::vector<SrcFltEntry>& list = second ? pars.m_SrcFlt2 : pars.m_SrcFlt;
    for (size_t first = 0; first < list.size(); first += KvaFilterChunk) {
        const size_t n = list.size() - first < KvaFilterChunk ? list.size() - first : KvaFilterChunk;
        KvaSrcFilterChunk chunk{};
        chunk.m_head = {KvaIpRxCmd::SrcFilter, port};
        chunk.m_channel = channel;
        chunk.m_count = uint32_t(n);
        chunk.m_first = uint32_t(first);
        // The end mark needs both conditions: this piece reaches the end of its list, and the
        // caller says that no further list follows.
        chunk.m_last = (last && first + n == list.size()) ? 1 : 0;
        for (size_t i = 0; i < n; ++i) {
            chunk.m_ports[i] = list[first + i].m_Port;
            std::memcpy(chunk.m_addresses[i], list[first + i].m_Ip, 16);
        }
        uint8_t reply[208];
        if (const KVAPI_RESULT r = Request(KvaIpRx, &chunk, sizeof chunk, reply, sizeof reply);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Fills five values in the caller's structure and leaves the rest as it was, so this is an update
// and not a complete IpPars. When the request fails nothing is changed.
KVAPI_RESULT KvaHal::IpRxGetIpPars(int channel, IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // What the engine detected: protocol, FEC matrix, packets per datagram, video standard.
    KvaIpRxParsReply reply{};
    if (const KVAPI_RESULT r =
            IpCommand(KvaIpRx, KvaIpRxCmd::GetIpPars, channel, nullptr, 0, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    IpParsField::Word(*pars, KVAPI_IPPAR_PROTOCOL) = MapTwoState(int(reply.m_protocol));
    IpParsField::Word(*pars, KVAPI_IPPAR_FECNUMROWS) = int32_t(reply.m_fecRows);
    IpParsField::Word(*pars, KVAPI_IPPAR_FECNUMCOLS) = int32_t(reply.m_fecColumns);
    IpParsField::Word(*pars, KVAPI_IPPAR_NUMTPPERIP) = int32_t(reply.m_tpPerIp);
    IpParsField::Extra(*pars, KVAPI_IPPROFILE_VIDEOSTANDARD) = VidStdFromDriver(int(reply.m_vidStd));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::IpRxSetIpPars(int channel, const IpPars& pars)
{
    // The receive parameters: the streams' addresses, ports and VLAN words, the common
    // words in the driver's codes and the filter counts.
    KvaIpRxParsRequest request{};
    request.m_head = {KvaIpRxCmd::SetIpPars, m_OwnPort};
    request.m_channel = channel;
    std::memcpy(request.m_ip, pars.m_Ip, 16);
    request.m_port = pars.m_Port;
    request.m_vlan = pars.m_StreamPars[KVAPI_IPSTREAM_VLANID];
    std::memcpy(request.m_ip2, pars.m_Ip2, 16);
    request.m_port2 = pars.m_Port2;
    request.m_vlan2 = IpParsField::Word(pars, KVAPI_IPPAR_VLANID2);
    request.m_mode = MapIdentity(IpParsField::Word(pars, KVAPI_IPPAR_MODE));
    request.m_fecLayout = MapFecLayout(pars.Flags());
    request.m_protocol = MapTriState(IpParsField::Word(pars, KVAPI_IPPAR_PROTOCOL));
    request.m_fecKind = MapFecKind(IpParsField::Word(pars, KVAPI_IPPAR_FECMODE));
    // The counts are sent ahead of the entries themselves, which follow in the SendFilters calls
    // below.
    request.m_filterCounts[0] = uint16_t(pars.m_SrcFlt.size());
    request.m_filterCounts[1] = uint16_t(pars.m_SrcFlt2.size());
    request.m_vidStd = VidStdToDriver(IpParsField::Extra(pars, KVAPI_IPPROFILE_VIDEOSTANDARD));
    request.m_profile = IpParsField::Extra(pars, KVAPI_IPPROFILE_PROFILE);
    request.m_maxBitrate = IpParsField::Extra(pars, KVAPI_IPPROFILE_MAXBITRATE);
    uint8_t reply[208];
    if (const KVAPI_RESULT r = Request(KvaIpRx, &request, sizeof request, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    // The first list carries the end mark only if the second is empty, because an empty list sends
    // no piece that could carry it. With 3 and 2 entries the mark is on the second list's final
    // piece; with 3 and 0 it is on the first list's. With both empty no filter request is made,
    // and the zero counts above are what the driver gets.
    if (const KVAPI_RESULT r = SendFilters(channel, m_OwnPort, pars, false, pars.m_SrcFlt2.empty());
        r != KVAPI_OK)
        return r;
    return SendFilters(channel, m_OwnPort + 1, pars, true, true);
}

// --- DMA engine -------------------------------------------------------------------------

KVAPI_RESULT KvaHal::ConvertDmaDescriptor(const DmaTransferDesc& desc, void* driverDesc44)
{
    // Translates the library's transfer description into the driver's codes. The result is built
    // in a local and copied at the end, so a refused description leaves the destination untouched.
    // The destination must have room for a whole KvaDmaDesc.
    KvaDmaDesc d{};
    d.m_word0 = desc.m_Word0;
    d.m_word2 = desc.m_Word2;
    d.m_word3 = desc.m_Word3;
    static constexpr uint32_t types[] = {0, 1, 2, 4, 7, 3, 5};
    // Guards the table lookup that follows. The table is not in numeric order: type 3 becomes 4,
    // type 4 becomes 7, type 5 becomes 3 and type 6 becomes 5.
    if (desc.m_Type < 0 || desc.m_Type > 6)
        return KVAPI_E_INTERNAL;
    d.m_type = types[desc.m_Type];
    // Types 5 and 6 use neither unit, mode, order, kind nor word 9. These are not checked for
    // them, and the driver's fields stay zero.
    if (desc.m_Type < 5) {
        switch (desc.m_Unit) {
        case 32: d.m_unitCode = 0; break;
        case 64: d.m_unitCode = 1; break;
        case 128: d.m_unitCode = 2; break;
        case 256: d.m_unitCode = 3; break;
        default: return KVAPI_E_INTERNAL;
        }
        if (desc.m_Mode < 0 || desc.m_Mode > 4 || desc.m_Order < 1 || desc.m_Order > 3 ||
            desc.m_Kind < 0 || desc.m_Kind > 4)
            return KVAPI_E_INTERNAL;
        // Mode 4 has no mode code of its own: it is sent as the flag with mode 0, while modes 0 to
        // 3 go unchanged with the flag clear.
        d.m_flag = desc.m_Mode == 4 ? 1 : 0;
        d.m_mode = desc.m_Mode == 4 ? 0 : uint32_t(desc.m_Mode);
        d.m_orderCode = uint8_t(desc.m_Order - 1);
        static constexpr uint32_t kinds[] = {0, 2, 1, 6, 5};
        d.m_kind = kinds[desc.m_Kind];
        d.m_word9 = desc.m_Word9;
    }
    std::memcpy(driverDesc44, &d, sizeof d);
    return KVAPI_OK;
}

// Shared by the chunk read and write. *length is the wanted size on entry and the moved size on
// success; on failure it keeps the wanted size. KVAPI_E_INVALID_BUF refers here to the offset on
// the card, not to a host address. A length of 0 still sends one request.
KVAPI_RESULT KvaHal::ChunkTransfer(uint32_t command, uint64_t cardOffset, int* length,
                                   const DmaTransferDesc& desc)
{
    if (length == nullptr || *length < 0)
        return KVAPI_E_INVALID_ARG;
    if (cardOffset % m_DmaAlignment != 0)
        return KVAPI_E_INVALID_BUF;
    if (*length % m_DmaAlignment != 0)
        return KVAPI_E_INVALID_SIZE;
    const bool read = command == KvaDmaCmd::ReadChunk;
    // Builds a fresh request for each attempt, so the second one differs from the first only in
    // offset and length. An invalid description is refused here before any driver call is made.
    auto send = [&](uint64_t offset, uint32_t asked, uint32_t* done) {
        KvaDmaChunkRequest request{};
        request.m_head = {command, m_OwnPort};
        if (const KVAPI_RESULT r = ConvertDmaDescriptor(desc, &request.m_desc); r != KVAPI_OK)
            return r;
        request.m_extra = desc.m_Word10;
        request.m_cardOffset = offset;
        request.m_length = asked;
        return Request(KvaDma, &request, sizeof request, done, 4);
    };
    const uint32_t asked = uint32_t(*length);
    uint32_t done = 0;
    if (const KVAPI_RESULT r = send(cardOffset, asked, &done); r != KVAPI_OK)
        return r;
    // A driver that claims more than it was asked is not believed, in either direction.
    if (done > asked)
        return KVAPI_E_DEV_DRIVER;
    // One follow-up is made for a short transfer, for type 5 when reading and type 6 when writing.
    // If 4096 bytes were asked and 1024 done, it asks for 3072 at cardOffset + 1024. If that too
    // is short, say 1024, the call succeeds with *length = 2048, so callers must look at the
    // returned length.
    const bool again = read ? (desc.m_Type == 5 && done < asked) : (desc.m_Type == 6 && done != asked);
    if (again) {
        uint32_t rest = 0;
        if (const KVAPI_RESULT r = send(cardOffset + done, asked - done, &rest); r != KVAPI_OK)
            return r;
        if (rest > asked - done)
            return KVAPI_E_DEV_DRIVER;
        done += rest;
    }
    *length = int(done);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaReadChunk(uint64_t cardOffset, int* length, const DmaTransferDesc& desc)
{
    return ChunkTransfer(KvaDmaCmd::ReadChunk, cardOffset, length, desc);
}

KVAPI_RESULT KvaHal::DmaWriteChunk(uint64_t cardOffset, int* length, const DmaTransferDesc& desc)
{
    return ChunkTransfer(KvaDmaCmd::WriteChunk, cardOffset, length, desc);
}

// The reply lands in a local buffer, so out changes only on success. The port comes from the
// caller here and in DmaQueryEx, while the other DMA requests use m_OwnPort.
KVAPI_RESULT KvaHal::DmaQuery(int port, uint8_t out[8], int value)
{
    const int32_t args[4] = {-1, -1, value, 0};
    uint8_t reply[8] = {};
    if (const KVAPI_RESULT r = DmaRequest(KvaDmaCmd::Query, port, args, sizeof args, reply, 8);
        r != KVAPI_OK)
        return r;
    if (out != nullptr)
        std::memcpy(out, reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaQueryEx(int port, uint64_t* a, int value, uint64_t* b, uint64_t* c,
                                uint64_t* d, uint32_t* e)
{
    // Unlike the other outputs, d may not be null: its 8 bytes are also the first part of the
    // request. On success it is overwritten with the fourth value of the reply, so a caller that
    // repeats the query must reload it if it wants the same input.
    if (d == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t args[16] = {};
    std::memcpy(args, d, 8);
    std::memcpy(args + 8, &value, 4);
    uint8_t reply[40] = {};
    if (const KVAPI_RESULT r = DmaRequest(KvaDmaCmd::QueryEx, port, args, sizeof args, reply, 40);
        r != KVAPI_OK)
        return r;
    // The reply holds four 64-bit values at offsets 0, 8, 16 and 24, then a 32-bit one at 32. Null
    // outputs are skipped.
    uint64_t* outs[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (outs[i] != nullptr)
            std::memcpy(outs[i], reply + 8 * i, 8);
    if (e != nullptr)
        std::memcpy(e, reply + 32, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaStop()
{
    // The DMA requests that bring back no data pass their result through RegResult; those with a
    // reply return the request's code as it is.
    return RegResult(DmaRequest(KvaDmaCmd::Stop, m_OwnPort, nullptr, 0, nullptr, 0));
}

KVAPI_RESULT KvaHal::DmaGetFrameCounter(uint8_t out[8])
{
    uint8_t reply[8] = {};
    if (const KVAPI_RESULT r = DmaRequest(KvaDmaCmd::FrameCounter, m_OwnPort, nullptr, 0, reply, 8);
        r != KVAPI_OK)
        return r;
    if (out != nullptr)
        std::memcpy(out, reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaSetValueE(int value)
{
    return RegResult(DmaRequest(KvaDmaCmd::SetValueE, m_OwnPort, &value, 4, nullptr, 0));
}

namespace {

KVAPI_RESULT ReplyInt(KVAPI_RESULT r, const int32_t& v, int* out)
{
    // Same rule as AttachReply: v is a reference because the callers write the request that fills
    // it in the same argument list.
    if (r == KVAPI_OK && out != nullptr)
        *out = v;
    return r;
}

} // namespace

KVAPI_RESULT KvaHal::GetFrmBufFifoLoad(int* load)
{
    int32_t v = 0;
    return ReplyInt(DmaRequest(KvaDmaCmd::FifoLoad, m_OwnPort, nullptr, 0, &v, 4), v, load);
}

KVAPI_RESULT KvaHal::GetDmaValueB(int* value)
{
    int32_t v = 0;
    return ReplyInt(DmaRequest(KvaDmaCmd::ValueB, m_OwnPort, nullptr, 0, &v, 4), v, value);
}

KVAPI_RESULT KvaHal::GetFrmBufMaxFifoSize(int* size)
{
    int32_t v = 0;
    return ReplyInt(DmaRequest(KvaDmaCmd::MaxFifoSize, m_OwnPort, nullptr, 0, &v, 4), v, size);
}

KVAPI_RESULT KvaHal::SetFrmBufFifoSize(int size)
{
    return RegResult(DmaRequest(KvaDmaCmd::SetFifoSize, m_OwnPort, &size, 4, nullptr, 0));
}

KVAPI_RESULT KvaHal::SetFrmBufRxControl(int control)
{
    // Only stop (0) and run (1) have a driver code; the IP controls reject the rest too.
    if (control != 0 && control != 1)
        return KVAPI_E_INTERNAL;
    const uint32_t code = uint32_t(control);
    return RegResult(DmaRequest(KvaDmaCmd::Control, m_OwnPort, &code, 4, nullptr, 0));
}

KVAPI_RESULT KvaHal::SetFrmBufTxControl(int control)
{
    // Uses the same driver command as SetFrmBufRxControl but the transmit map, so the accepted
    // values are those of IpTxSetTxControl.
    const int code = MapTxControl(control);
    if (code < 0)
        return KVAPI_E_INTERNAL;
    const uint32_t c = uint32_t(code);
    return RegResult(DmaRequest(KvaDmaCmd::Control, m_OwnPort, &c, 4, nullptr, 0));
}

KVAPI_RESULT KvaHal::DmaGetStatus(int* vidStd, int* value)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r = DmaRequest(KvaDmaCmd::Status, m_OwnPort, nullptr, 0, reply, 8);
        r != KVAPI_OK)
        return r;
    if (vidStd != nullptr)
        *vidStd = VidStdFromDriver(int(reply[0]));
    if (value != nullptr)
        *value = int(reply[1]);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaPrepare(const DmaTransferDesc& desc, int* value)
{
    // The zeroed buffer goes to the driver at its full 48 bytes, so anything beyond the converted
    // descriptor is zero.
    uint8_t args[48] = {};
    if (const KVAPI_RESULT r = ConvertDmaDescriptor(desc, args); r != KVAPI_OK)
        return r;
    int32_t v = 0;
    return ReplyInt(DmaRequest(KvaDmaCmd::Prepare, m_OwnPort, args, sizeof args, &v, 4), v, value);
}

KVAPI_RESULT KvaHal::DmaSetValue64(uint64_t value)
{
    return RegResult(DmaRequest(KvaDmaCmd::SetValue64, m_OwnPort, &value, 8, nullptr, 0));
}

KVAPI_RESULT KvaHal::DmaGetPairs(int a, int b, uint8_t out1[8], uint8_t out2[8])
{
    const int32_t args[2] = {a, b};
    uint8_t reply[16] = {};
    if (const KVAPI_RESULT r = DmaRequest(KvaDmaCmd::Pairs, m_OwnPort, args, sizeof args, reply, 16);
        r != KVAPI_OK)
        return r;
    if (out1 != nullptr)
        std::memcpy(out1, reply, 8);
    if (out2 != nullptr)
        std::memcpy(out2, reply + 8, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::DmaConfigure(uint64_t value, uint8_t flagA, uint8_t flagB, int valueC,
                                  int valueD, int valueE, uint8_t flagF)
{
    uint8_t args[24] = {};
    std::memcpy(args, &value, 8);
    // flagA is inverted: bit 0 is set when it is zero, while flagB and flagF set bits 1 and 2 when
    // nonzero. All three at zero give 1; flagA = 1, flagB = 0, flagF = 1 give 4.
    const uint32_t flags = (flagA == 0 ? 1u : 0u) | (flagB != 0 ? 2u : 0u) | (flagF != 0 ? 4u : 0u);
    // The order on the wire is valueD, valueE, valueC, not that of the parameters. With the 8-byte
    // value and the flags they fill the 24 bytes exactly.
    const int32_t words[3] = {valueD, valueE, valueC};
    std::memcpy(args + 8, &flags, 4);
    std::memcpy(args + 12, words, sizeof words);
    return RegResult(DmaRequest(KvaDmaCmd::Configure, m_OwnPort, args, sizeof args, nullptr, 0));
}

KVAPI_RESULT KvaHal::GetDmaByteCount(uint32_t* count)
{
    // Reads the same register that Transfer uses for its count on matrix cards, but on any card
    // type.
    return count == nullptr ? KVAPI_E_INVALID_ARG : ReadDmaRegister(52, count);
}

// Sets a two-bit sync code in the transmit registers of several ports. It works in three passes,
// finding offsets, reading words and writing them, so a failed lookup or read changes no port. A
// failed write leaves the ports before it already switched. An empty port list succeeds without
// touching the card.
KVAPI_RESULT KvaHal::SetTxSyncMode(const std::vector<int>& ports, int mode)
{
    uint32_t code = 0;
    // Mode 3 is sent as 3, not 2, so the code cannot be computed as mode - 1.
    switch (mode) {
    case 1: code = 0; break;
    case 2: code = 1; break;
    case 3: code = 3; break;
    default: return KVAPI_E_INTERNAL;
    }
    std::vector<int32_t> offsets(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        KvHalPropKey key;
        key.m_Port = ports[i];
        int64_t v = 0;
        if (const KVAPI_RESULT r = GetPropertyValue("REGISTERS_TX", key, 8, &v); r != KVAPI_OK)
            return r;
        // The low 16 bits of the property are the port's register offset, which is applied within
        // the General block and not the Tx block.
        offsets[i] = int32_t(v & 0xFFFF);
    }
    // Compute every word first, then write them back to back.
    std::vector<uint32_t> words(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        if (const KVAPI_RESULT r = ReadWord(Block::General, offsets[i] + 4, &words[i]); r != KVAPI_OK)
            return r;
        // Replaces bits 5 and 6 and keeps the rest of the register: 0xFF with code 1 becomes 0x9F,
        // then 0xBF.
        words[i] = (words[i] & ~(3u << 5)) | (code << 5);
    }
    for (size_t i = 0; i < ports.size(); ++i)
        if (const KVAPI_RESULT r = WriteWord(Block::General, offsets[i] + 4, words[i]); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

} // namespace Kvapi
