/*
 * Puts an L3InpChannel_Hal behind the L3RxPath interface, so that callers need not know the
 * channel class. The adapter passes each call straight on and returns the channel's answer
 * unchanged, holding no state but the channel itself. The factory creates the channel first and
 * then moves it into the adapter.
 */
#include "Channel/Base/L3RxPath.h"

#include <utility>

#include "Channel/L3/L3InpChannel.h"

namespace Kvapi {

namespace {

class L3RxPathOverHal final : public L3RxPath
{
public:
    explicit L3RxPathOverHal(std::unique_ptr<L3InpChannel_Hal> channel) : m_L3(std::move(channel)) {}

    bool IsActive() const override { return m_L3->IsActive(); }
    KVAPI_RESULT ClearFlags(int flags) override { return m_L3->ClearFlags(flags); }
    KVAPI_RESULT GetFifoLoad(int* load) override { return m_L3->GetFifoLoad(load); }
    KVAPI_RESULT GetFlags(int* flags, int* latched) override { return m_L3->GetFlags(flags, latched); }
    KVAPI_RESULT GetMaxFifoSize(int* size) override { return m_L3->GetMaxFifoSize(size); }
    KVAPI_RESULT GetRxControl(int* control) override { return m_L3->GetRxControl(control); }
    KVAPI_RESULT GetRxMode(int* mode) override { return m_L3->GetRxMode(mode); }
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override { return m_L3->Read(buffer, bytes); }
    KVAPI_RESULT Reset(int mode) override { return m_L3->Reset(mode); }
    KVAPI_RESULT SetRxControl(int value) override { return m_L3->SetRxControl(value); }
    KVAPI_RESULT SetRxMode(int mode) override { return m_L3->SetRxMode(mode); }

private:
    // Sole owner of the channel, which is destroyed with the adapter.
    std::unique_ptr<L3InpChannel_Hal> m_L3;
};

} // namespace

std::unique_ptr<L3RxPath> CreateL3RxPathHal(IKvHal* hal, const KvCaps& caps, int typeNumber,
                                            int firmwareVersion, KVAPI_RESULT* result)
{
    std::unique_ptr<L3InpChannel_Hal> channel =
        L3InpChannel_Hal::Create(hal, caps, typeNumber, firmwareVersion, result);
    // No adapter is built around a null channel, because its methods use m_L3 without testing it.
    if (channel == nullptr)
        return nullptr;
    return std::make_unique<L3RxPathOverHal>(std::move(channel));
}

} // namespace Kvapi
