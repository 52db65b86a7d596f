/*
 * Drives a port's DMA controller: a host ring is registered for one direction, then both sides
 * exchange ring offsets until it is released. For receive, the host polls GetWriteOffset and
 * reports its progress with SetReadOffset; for transmit, it polls GetReadOffset and reports with
 * SetWriteOffset. The methods keep no ring state of their own, so the caller must track direction,
 * size and its own offset.
 */
#include "Proxy/Dma/KvProxyCDMAC.h"

namespace Kvapi {

// Only the address and size are sent; no data is copied and a null buffer is not rejected here.
// The direction sits at +16, the size at +20 and the 8-byte address at +24, which fills the
// 32-byte request.
KVAPI_RESULT KvProxyCDMAC::RegisterBuffer(void* buffer, int size, int direction)
{
    if (direction != DirectionRx && direction != DirectionTx)
        return KVAPI_E_INVALID_ARG;
    if (size < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::RegisterBuffer, 32);
    request.Put<int32_t>(16, direction);
    request.Put<int32_t>(20, size);
    // The whole address: a 64-bit host has buffers above 4 GiB.
    request.Put<uint64_t>(24, uint64_t(reinterpret_cast<uintptr_t>(buffer)));
    // The driver's one-word answer needs a buffer, but its content is not passed on to the caller.
    uint8_t reply[4];
    return Send(IoctlCode, request, reply, sizeof reply);
}

KVAPI_RESULT KvProxyCDMAC::ClearFlags()
{
    return Command(IoctlCode, Cmd::ClearFlags);
}

KVAPI_RESULT KvProxyCDMAC::ReleaseBuffer()
{
    return Command(IoctlCode, Cmd::ReleaseBuffer);
}

KVAPI_RESULT KvProxyCDMAC::GetStatus(int32_t* fifoLoad, int32_t* word1)
{
    if (fifoLoad == nullptr || word1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *fifoLoad = KvFbGet<int32_t>(reply, 0);
    *word1 = KvFbGet<int32_t>(reply, 4);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCDMAC::GetCounters(KvDmaCounters* counters)
{
    if (counters == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[32];
    if (auto r = Query(IoctlCode, Cmd::GetCounters, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Each counter takes 8 bytes, so the last one, i = 3, covers bytes 24 to 31 of the 32-byte
    // reply.
    for (uint32_t i = 0; i < 4; ++i)
        counters->m_value[i] = KvFbGet<uint64_t>(reply, 8 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCDMAC::GetProperties(int* flags, int32_t* pageMultiple, int32_t* reserveBits,
                                         int32_t* fifoSize)
{
    if (flags == nullptr || pageMultiple == nullptr || reserveBits == nullptr || fifoSize == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flags = KvFbFlags01(KvFbGet<uint32_t>(reply, 0));
    *pageMultiple = KvFbGet<int32_t>(reply, 4);
    *reserveBits = KvFbGet<int32_t>(reply, 8);
    *fifoSize = KvFbGet<int32_t>(reply, 12);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCDMAC::GetWriteOffset(uint32_t* offset)
{
    return QueryWord(IoctlCode, Cmd::GetWriteOffset, offset);
}

KVAPI_RESULT KvProxyCDMAC::GetParams7(int* state, uint32_t* w1, uint32_t* w2)
{
    if (state == nullptr || w1 == nullptr || w2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[12];
    if (auto r = Query(IoctlCode, Cmd::GetParams7, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Decoded into a local first, so a rejected state word returns before any of the three outputs
    // is written. For the other words, a raw w1 of 1 becomes 2, and a raw w2 of 13 is masked to 5.
    int s = 0;
    if (auto r = KvFbDecodeOneOf(KvFbGet<uint32_t>(reply, 0), {0, 2, 3}, &s); r != KVAPI_OK)
        return r;
    *state = s;
    *w1 = KvFbSwapBits01(KvFbGet<uint32_t>(reply, 4));
    *w2 = KvFbGet<uint32_t>(reply, 8) & 7u;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCDMAC::GetReadOffset(uint32_t* offset)
{
    return QueryWord(IoctlCode, Cmd::GetReadOffset, offset);
}

KVAPI_RESULT KvProxyCDMAC::ClearFifo()
{
    return Command(IoctlCode, Cmd::ClearFifo);
}

KVAPI_RESULT KvProxyCDMAC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

// The offset is sent as its 32-bit pattern without a range check against the ring size, which this
// class does not know; the same holds for SetWriteOffset.
KVAPI_RESULT KvProxyCDMAC::SetReadOffset(int32_t offset)
{
    return SetWords(IoctlCode, Cmd::SetReadOffset, {uint32_t(offset)});
}

KVAPI_RESULT KvProxyCDMAC::SetDmaMode(int mode)
{
    return SetRange(IoctlCode, Cmd::SetDmaMode, 0, 2, mode);
}

KVAPI_RESULT KvProxyCDMAC::SetWriteOffset(int32_t offset)
{
    return SetWords(IoctlCode, Cmd::SetWriteOffset, {uint32_t(offset)});
}

KVAPI_RESULT KvProxyCDMAC::Command14()
{
    return Command(IoctlCode, Cmd::Command14);
}

} // namespace Kvapi
