// Small function-block models and proxies that the tests put on the simulated card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "sim/SimFunctionBlock.h"
#include "support/FbCodes.h"

/// A DMA controller that keeps its operational mode (command 10) and answers its
/// counters (command 4).
class TestCdmacBlock : public KvSim::SimFunctionBlock
{
public:
    static constexpr uint32_t Code = kvtest::FbCode::CDMAC;
    TestCdmacBlock(uint32_t fbId, int32_t port) : SimFunctionBlock(Code, fbId, port) {}

    // Holds the mode from the last accepted command and is public, so a test can read what reached
    // the block.
    int32_t m_mode = 0;

    int32_t Command(KvSim::SimFbCall& call) override
    {
        switch (call.m_command) {
        case KvWire::FbCmd::CDMAC::GetCounters:
            // The room is checked before anything is written: four 64-bit counters take 32 bytes.
            if (!call.HasReply(32))
                return KvWire::DRV_E_BUF_TOO_SMALL;
            // Gives 1000 to 1003 at offsets 0, 8, 16 and 24; the values differ so that a swapped
            // counter shows.
            for (uint32_t i = 0; i < 4; ++i)
                call.Put<uint64_t>(8 * i, 1000 + i);
            return KvWire::DRV_OK;
        case KvWire::FbCmd::CDMAC::SetOperationalMode:
            // The mode is the 4 bytes at offset 16, so a request must reach 20 bytes before it can
            // be read.
            if (!call.HasRequest(20))
                return KvWire::DRV_E_INVALID_ARG;
            m_mode = call.Get<int32_t>(16);
            return KvWire::DRV_OK;
        default:
            return KvWire::DRV_E_NOT_SUPPORTED;
        }
    }
};

// The calling side of TestCdmacBlock. Both repeat the same offsets and sizes by hand, so a change
// to one needs the same change in the other.
class TestCdmacProxy : public Kvapi::KvProxyBase<Kvapi::KvProxyType::CDMAC>
{
public:
    using KvProxyBase::KvProxyBase;

    KVAPI_RESULT SetOperationalMode(int32_t mode)
    {
        Kvapi::KvFbRequest request = Request(KvWire::FbCmd::CDMAC::SetOperationalMode, 20);
        request.Put<int32_t>(16, mode);
        return Send(TestCdmacBlock::Code, request);
    }
    KVAPI_RESULT GetCounters(uint64_t counters[4])
    {
        Kvapi::KvFbRequest request = Request(KvWire::FbCmd::CDMAC::GetCounters, Kvapi::KvFbRequest::HeaderSize);
        uint8_t reply[32];
        // On failure the caller's counters keep their old values.
        if (auto r = Send(TestCdmacBlock::Code, request, reply, sizeof reply); r != KVAPI_OK)
            return r;
        for (int i = 0; i < 4; ++i)
            counters[i] = Kvapi::KvFbGet<uint64_t>(reply, 8 * i);
        return KVAPI_OK;
    }
};
