// The I/Q modulator of the USB-3 modulator (type 742): its block controls on the port's
// HAL and the transmit ring shared with the USB driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Device/Hal/IModControl.h"
#include "Device/Kvu/Kvu7xxFx3.h"
#include "Device/Kvu/Usb3ModBlocks.h"

namespace Kvapi {

class IKvHal;

class Kvu742ModControl : public IModControl
{
public:
    static constexpr int VariantLow = '_';
    static constexpr int VariantHigh = '^';
    static constexpr int MaxFifoBytes = 0x1000000;
    static constexpr int MinFifoBytes = 0x200000;
    /// Ring header: read and write positions, data offset, ring size, block count and size.
    static constexpr uint32_t HeaderBytes = 24;

    explicit Kvu742ModControl(IKvHal* hal);
    ~Kvu742ModControl() override;
    Kvu742ModControl(const Kvu742ModControl&) = delete;
    Kvu742ModControl& operator=(const Kvu742ModControl&) = delete;

    /// Claims the device through the bridge's in-use flag and puts the modulator idle.
    KVAPI_RESULT Init(int variant);
    KVAPI_RESULT Detach();
    KVAPI_RESULT ReinitDac(int variant);
    KVAPI_RESULT GetMode(int* mode) const;
    KVAPI_RESULT SetMode(int mode);
    KVAPI_RESULT SelectMode(int mode, const KvFraction& sampleRate);
    int GetModeParam() const { return m_Mode == 2 ? 56 : 8; }
    bool HasRollOff() const { return m_Mode == 0 || m_Mode == 2 || m_Mode == 3; }
    bool IsMode2Or3() const { return m_Mode == 2 || m_Mode == 3; }
    bool HasRollOffFor(bool flag) const { return !(m_Variant != VariantHigh && flag); }

    /// The ring as the driver sees it (null while idle).
    const uint8_t* Ring() const { return m_Ring; }

    using IModControl::Init;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetTransferSize(int& bytes) override;
    KVAPI_RESULT GetFirCoefs(IndexedValue* items, int count) override;
    KVAPI_RESULT GetIqPacking(int& code) override;
    KVAPI_RESULT GetUnpackTable(int* values, int count) override;
    KVAPI_RESULT GetIqMute(bool& first, bool& second) override;
    KVAPI_RESULT GetRfFrequency(double& hz) override;
    KVAPI_RESULT GetSampleRate(KvFraction& rate) override;
    KVAPI_RESULT GetNoise(int& on, double& level) override;
    KVAPI_RESULT GetOutputFlag(bool& flag) override;
    KVAPI_RESULT GetTable(int port, int key, const char* name, KvTableEntry*& table, int& capacity,
                          int& count) override;
    KVAPI_RESULT GetTxControl(int& state) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFifoSize(int& bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetFlags(int& status, int& latched) override;
    KVAPI_RESULT SetFirCoefs(const IndexedValue* items, int count) override;
    KVAPI_RESULT SetIqPacking(int code) override;
    KVAPI_RESULT SetUnpackTable(const IndexedValue* items, int count) override;
    KVAPI_RESULT SetIqMute(bool first, bool second) override;
    /// Attenuates by how far level plus offset stays below maxLevel.
    KVAPI_RESULT SetOutputLevel(double maxLevel, double level, double offset,
                                double freqMhz) override;
    KVAPI_RESULT SetRfFrequency(double hz) override;
    KVAPI_RESULT SetTestMode(int group, int mode) override;
    KVAPI_RESULT SetSampleRate(const KvFraction* rate) override;
    KVAPI_RESULT SetNoise(int mode, double level, double offset) override;
    KVAPI_RESULT SetOutputFlag(bool flag) override;
    KVAPI_RESULT SetTxControl(int state, int reserved) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT Reserved44() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT Write(const uint8_t* data, int length, int* written) override;

private:
    struct RingFree
    {
        void operator()(uint8_t* p) const;
    };

    KVAPI_RESULT DacClock(uint64_t* hz);
    /// Whether the rate needs mode 2 on the high variant.
    bool NeedsMode2(const KvFraction& rate) const;
    void DropCoefCopies();
    void FreeRing();
    uint32_t HeaderWord(int index) const;
    void SetHeaderWord(int index, uint32_t value);

    std::unique_ptr<Dat31R5Atten> m_Attenuator;
    std::unique_ptr<Usb3BoardControl> m_Board;
    std::unique_ptr<ChannelFilter> m_Filter;
    std::unique_ptr<IqScaler> m_IqScaler;
    std::unique_ptr<IqUnpacker> m_Unpacker;
    std::unique_ptr<MemLessFifo> m_Fifo;
    std::unique_ptr<NoiseGenerator> m_Noise;
    std::unique_ptr<Hmc839RfPllControl> m_Pll;
    std::unique_ptr<Max5868Control> m_Dac;
    std::unique_ptr<TestPatternControl> m_Pattern;
    std::unique_ptr<VsrcControl> m_Vsrc;
    std::unique_ptr<Kvu7xxFx3> m_Bridge;
    IKvHal* m_Hal;  // not owned
    // The words last handed to each table, to skip writing the same again.
    std::optional<std::vector<int32_t>> m_FilterCopy;
    std::optional<std::vector<int32_t>> m_UnpackerCopy;
    int m_Mode = -1;
    int m_Variant = -1;
    int m_TxControl = KVAPI_TXCTRL_IDLE;
    int m_FifoSize = MaxFifoBytes;
    int m_LatchedFlags = 0;
    std::unique_ptr<uint8_t, RingFree> m_RingOwner;
    uint8_t* m_Ring = nullptr;
};

} // namespace Kvapi
