// A PCIe card of the new driver ("/dev/KvPcie<N>"): driver versions, the device
// information, the property store with the application functions it announces, IO
// configuration, VPD, time of day, events, register debug access and exclusive access.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimFbNode.h"

namespace KvSim {

class SimAccuFifo;
class SimBurstFifo;
class SimCdmac;
class SimHost;
class SimStateBlock;
struct SimCdmacConfig;

struct SimPcieCardConfig
{
    std::array<int32_t, 4> m_driverVersion{3, 3, 4, 369};
    bool m_hasNwDriver = true;
    std::array<int32_t, 4> m_nwDriverVersion{2, 1, 0, 100};
    /// Answers the newer device-information request (an older driver does not know it).
    bool m_newDeviceInfo = true;

    // The device-information reply.
    int32_t m_typeNumber = 5086;
    int32_t m_subType = 1;
    int32_t m_reserved8 = 0;
    uint64_t m_serial = 5086200015ull;
    int32_t m_revision = 2;
    int32_t m_firmwareVersion = 7;
    int32_t m_firmwareVariant = 1;
    int32_t m_newestFirmwareVersion = 7;
    uint32_t m_firmwareStatus = 0;
    uint16_t m_word44 = 0;
    std::array<uint8_t, 4> m_bytes46{};
    uint16_t m_vendorId = 0x1DA0;
    uint16_t m_deviceId = 0x5086;
    uint16_t m_subSystemId = 0;
    uint16_t m_subVendorId = 0;
    int32_t m_pciBus = 3;
    int32_t m_pciSlot = 0;
    std::array<int32_t, 7> m_pcieWords{};  ///< the words after bus and slot; the last only in the newer form

    /// The device-level "PORT_COUNT" property; none when negative.
    int32_t m_portCount = 2;

    std::array<int32_t, 6> m_vpdProperties{1, 2, 3, 4, 5, 512};
    size_t m_vpdRawSize = 512;
};

/// One block of an application-function instance as the property store announces it.
struct SimFbDecl
{
    std::string m_key;       ///< begins with "BC_" or "DF_"
    std::string m_name;      ///< the block's name inside its application function
    int64_t m_typeCode;      ///< the driver's type code
    uint32_t m_fbId;
};

/// The blocks of one DMA path of a port.
struct SimDmaChannel
{
    SimCdmac* m_cdmac;
    SimBurstFifo* m_burstFifo;
};

/// The DMA test path of a port: its DMA path and both constant endpoints.
struct SimDmaTestPath
{
    SimCdmac* m_cdmac;
    SimBurstFifo* m_burstFifo;
    SimStateBlock* m_source;
    SimStateBlock* m_sink;
};

/// The device's DMA accumulator and its optional port switch.
struct SimDmaAccumulator
{
    SimAccuFifo* m_fifo;
    SimStateBlock* m_switch;  ///< null without one
};

struct SimIoConfigEntry
{
    std::string m_value;
    std::string m_subValue;
    int64_t m_parXtra0 = -1;
    int64_t m_parXtra1 = -1;
    int32_t m_ownPort = 0;  ///< as last set
};

struct SimVpdItem
{
    int32_t m_sections = 1;
    std::vector<uint8_t> m_data;
    int32_t m_flags = 0;
};

class SimPcieCard : public SimFbNode
{
public:
    static constexpr const char* NodePrefix = KvWire::FbNodePrefix;
    static std::string NodePath(int index) { return NodePrefix + std::to_string(index); }
    /// Registers a card as node index of the host.
    static SimPcieCard& AddTo(SimHost& host, int index, SimPcieCardConfig config = {});

    explicit SimPcieCard(SimPcieCardConfig config = {});

    const SimPcieCardConfig& Config() const { return m_config; }
    void SetDriverVersion(std::array<int32_t, 4> version);

    void SetProperty(const std::string& name, int port, int64_t value);
    void SetStringProperty(const std::string& name, int port, const std::string& value);
    void SetTableProperty(const std::string& name, int port,
                          const std::vector<std::array<int32_t, 4>>& entries);
    /// Announces one more instance of the application function on the port: its name and
    /// its blocks' keys, names, type codes and ids.
    void AddAfInstance(const std::string& afName, int port, const std::string& instanceName,
                       const std::vector<SimFbDecl>& blocks);

    /// A DMA path on the port: a DMA controller and a burst FIFO that reports the
    /// controller's FIFO load, announced as one more unnamed "AF_DMA" instance of the port
    /// (keys "BC_CDMAC_<port>" and "BC_BURSTFIFO_<port>", FB ids 0x100 + 16 x port + 1
    /// and + 2).
    SimDmaChannel AddDmaChannel(int port, const SimCdmacConfig& config);
    SimDmaChannel AddDmaChannel(int port);
    /// The same path announced as an unnamed instance of another application function
    /// (for example "AF_VORLEXSTPROBE", the stream probe and inject).
    SimDmaChannel AddDmaChannel(int port, const SimCdmacConfig& config, const std::string& afName);
    /// A DMA path with a constant source and sink in the same "AF_DMA" instance (keys
    /// "BC_CONSTSOURCE_<port>", "BC_CONSTSINK_<port>", FB ids + 3 and + 4). The port
    /// announces DMATESTMODE, INPUT, OUTPUT and the line rate (a capability name such as
    /// "3GSDI", none when empty) and starts in the direction given. burstSize 0: the path
    /// has no burst FIFO.
    SimDmaTestPath AddDmaTestPath(int port, bool input, const std::string& lineRate = "3GSDI",
                                  int32_t burstSize = 64 * 1024);
    /// The device-level "AF_DMAPERFACCU": the accumulator FIFO and, optionally, the switch
    /// "DMA_ACCU_SWITCH" (FB ids 0x80 and 0x81).
    SimDmaAccumulator AddDmaAccumulator(bool withSwitch, int32_t maxSamples = 8192);
    /// The ordinal among the DMA test paths of the port the accumulator watches: the
    /// switch's last input position, 0 without a switch.
    int32_t WatchedDmaPath() const;
    /// The throughput model: the card sustains this many bit/s of DMA, shared by the
    /// running paths, each taking its test rate; the accumulator reports per period the
    /// bytes the watched path moved.
    void SetDmaBudget(uint64_t bitsPerSecond);
    /// The test rates (bit/s) of the paths whose endpoint runs, by port.
    std::map<int, uint64_t> RunningDmaLoads() const;
    /// A block of the type that keeps the values set through it (see SimStateBlock);
    /// std::invalid_argument for a type without a model.
    SimStateBlock& AddModelBlock(Kvapi::KvProxyType type, int port, uint32_t fbId);

    void SetIoConfig(int portIndex, const std::string& group, SimIoConfigEntry entry);
    bool GetIoConfig(int portIndex, const std::string& group, SimIoConfigEntry* entry) const;

    void SetVpdItem(const std::string& keyword, SimVpdItem item);
    bool GetVpdItem(const std::string& keyword, SimVpdItem* item) const;
    std::vector<uint8_t> VpdRaw() const;
    /// Replaces the raw VPD memory (its size included).
    void SetVpdRaw(std::vector<uint8_t> raw);
    /// {sections, flags} of the last erase.
    std::pair<int32_t, int32_t> LastVpdErase() const;

    void SetTimeOfDay(uint32_t seconds, uint32_t nanoseconds, int32_t third);
    void SetTodAdjustment(uint32_t value);
    uint32_t TodAdjustment() const;
    /// The values of the last SetTime and AdjustTime.
    uint64_t LastSetTime() const;
    uint64_t LastAdjustTime() const;

    void SetRegister(uint32_t address, uint32_t value);
    uint32_t Register(uint32_t address) const;
    int32_t LastPortCommand() const;

    /// The 104-byte device-information reply in the older or the newer form.
    std::array<uint8_t, KvWire::FbDeviceInfoSize> DeviceInfoImage(bool newerForm) const;

protected:
    bool KnowsDeviceCode(uint32_t code) const override;
    int32_t DeviceCommand(SimFbCall& call) override;

private:
    /// Announces the blocks as members first, first + 1, ... of the instance.
    void DeclareBlocks(const std::string& instance, int port, size_t first,
                       const std::vector<SimFbDecl>& blocks);
    int32_t Version(SimFbCall& call, const std::array<int32_t, 4>& version);
    int32_t DeviceInfo(SimFbCall& call, bool newerForm);
    int32_t Debug(SimFbCall& call);
    int32_t IoConfig(SimFbCall& call);
    int32_t Props(SimFbCall& call);
    int32_t Tod(SimFbCall& call);
    int32_t Vpd(SimFbCall& call);

    using Key = std::pair<std::string, int>;
    SimPcieCardConfig m_config;
    std::map<Key, int64_t> m_intProps;
    std::map<Key, std::string> m_stringProps;
    std::map<Key, std::vector<std::array<int32_t, 4>>> m_tableProps;
    std::map<std::pair<int, std::string>, SimIoConfigEntry> m_ioConfig;
    std::map<std::string, SimVpdItem> m_vpdItems;
    std::vector<uint8_t> m_vpdRaw;
    std::pair<int32_t, int32_t> m_vpdErase{0, 0};
    uint32_t m_todSeconds = 0;
    uint32_t m_todNanoseconds = 0;
    int32_t m_todThird = 0;
    uint32_t m_todAdjustment = 0;
    int32_t m_todConfig[2] = {};
    uint64_t m_lastSetTime = 0;
    uint64_t m_lastAdjustTime = 0;
    std::map<uint32_t, uint32_t> m_registers;
    std::map<int, SimDmaTestPath> m_dmaTestPaths;
    SimDmaAccumulator m_accumulator{nullptr, nullptr};
    int32_t m_lastPortCommand = 0;
};

} // namespace KvSim
