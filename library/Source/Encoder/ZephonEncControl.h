// The encoder control of the encoder cards 5029 and 5643: the firmware's memory through
// messages, its directory of structures, the configuration mailbox and doorbell, the
// command channel for the modes, statistics from the status areas and the audio routing
// through the card's audio selector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Device/Hal/FwbRegisterBlock.h"
#include "Encoder/EncControl.h"
#include "Encoder/ZephonStructure.h"

namespace Kvapi {

class ZephonAudioSelector
{
public:
    virtual ~ZephonAudioSelector() = default;
    void Init(IKvHal* hal, int portIndex) { m_Block.Init(hal, portIndex); }
    KVAPI_RESULT ReadFields(std::vector<int32_t>& fields) { return m_Block.ReadFields(fields); }
    KVAPI_RESULT WriteFields(const std::vector<int32_t>& fields) { return m_Block.WriteFields(fields); }

private:
    FwbRegisterBlock m_Block;
};

class ZephonEncControl : public EncControl
{
public:
    static constexpr uint32_t kMagic = 0x1234;
    static constexpr uint32_t kHeaderBytes = 36;
    static constexpr uint32_t kDirPointer = 12;
    static constexpr uint32_t kDirBytes = 10868;
    static constexpr uint32_t kDoorbell = 0xBE080204;
    static constexpr uint32_t kMaxImage = 1024;
    static constexpr uint32_t kPiece = 128;
    static constexpr uint32_t kErrorTextBytes = 1024;

    explicit ZephonEncControl(int portIndex);
    ~ZephonEncControl() override;

    KVAPI_RESULT GetVersionString(int item, std::string& text) override;
    KVAPI_RESULT GetDescriptionString(int item, std::string& text) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT ApplyEncArgs(EncArgs& args) override;
    KVAPI_RESULT ReadReadyState(bool* ready, int* status1, int* status2, int* status3) override;
    KVAPI_RESULT ReadFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate) override;
    KVAPI_RESULT LoadConfiguration() override;
    int GetBootTimeout() override { return 15000; }
    KVAPI_RESULT ResetEncoder() override;
    KVAPI_RESULT SetMode(int mode) override;
    KVAPI_RESULT PollReady(bool* ready) override;
    KVAPI_RESULT Shutdown() override;
    KVAPI_RESULT CheckEncPars(const KvEncPars& pars) override;
    KVAPI_RESULT VerifyConfiguration() override;

    KVAPI_RESULT ReadMemory(uint32_t address, uint8_t* buffer, uint32_t size);
    KVAPI_RESULT WriteMemory(uint32_t address, const uint8_t* data, uint32_t size);
    KVAPI_RESULT ReadWord(uint32_t address, uint32_t& value);
    KVAPI_RESULT ReadConfig(ZephonStructure& structure);
    KVAPI_RESULT ReadStatus(ZephonStructure& structure);
    KVAPI_RESULT WriteStructure(const ZephonStructure& structure);
    KVAPI_RESULT ReadErrorText(std::vector<std::string>& lines);

    /// "Mmm dd yyyy" from 16 bytes that need not end in a zero: year x 65536 + month x 256 +
    /// day, 0 when the text does not scan.
    static int32_t DateCode(const uint8_t* text16);

    ZephonConfig& Config() { return m_Config; }
    const std::vector<std::string>& LastErrorText() const { return m_LastErrorText; }

protected:
    /// The port's HAL as this control uses it: tests may put a double in its place.
    virtual IKvaHal* EncHal() const { return KvaHal(); }

private:
    ZephonConfig m_Config;
    ZephonAudioSelector m_AudioSelector;
    std::vector<int32_t> m_Routing = std::vector<int32_t>(8, 0);
    std::vector<int32_t> m_PairModes = std::vector<int32_t>(8, 1);
    int32_t m_SourcePort = 0;
    int32_t m_VidStd = -1;
    int32_t m_FwMajor = -1, m_FwMinor = -1, m_FwBuild = -1, m_FwDate = -1;
    uint32_t m_MailboxAddr = 0;
    uint32_t m_ErrorTextAddr = 0;
    int m_EncMode = 0;
    ZephonStructure m_Channel;
    ZephonStructure m_Hardware;
    std::vector<std::string> m_LastErrorText;
};

} // namespace Kvapi
