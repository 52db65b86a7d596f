// A device of the new-generation driver ("/dev/KvBb2<N>"): the device list and the
// information records, description items and sub-device blocks, exclusive access, LEDs,
// events, a register-batch executor over registers and bus devices, receive-stream rings
// in the caller's memory, and VPD by keyword and raw.
//
// Requests are ioctls of type 0xDD whose size field says nothing; each area's command
// byte and fields tell how long the request and its reply are, as the driver reads them.
#pragma once

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Xp/Wire/Bb2Requests.h"
#include "sim/SimBb2Desc.h"
#include "sim/SimNode.h"

namespace KvSim {

class SimHost;

/// One entry of the driver's device list.
struct SimBb2ListEntry
{
    int16_t m_TypeNumber = 0;
    uint8_t m_SubType = 0;
    int16_t m_SubDevice = 0;
    int16_t m_Word3 = 0;
    uint8_t m_Word4 = 0;
    int16_t m_Word5 = 0;
    int64_t m_BlockSize = 0;
};

struct SimBb2DeviceConfig
{
    std::array<int32_t, 4> m_driverVersion{2, 4, 1, 118};

    // The device-information reply.
    uint8_t m_category = 1;
    int64_t m_serial = 2178000001;
    int16_t m_typeNumber = 2178;
    uint8_t m_subType = 0;
    int16_t m_revision = 3;
    bool m_nameFlag = false;  ///< the name overlays the firmware words from byte 15
    std::string m_name;
    int16_t m_firmwareVariant = 0;
    int16_t m_firmwareVersion = 4;
    int16_t m_idA = 0x2178;
    int16_t m_idB = 0x1DA0;
    uint8_t m_usbAddress = 7;
    uint8_t m_usbInfoCode = 2;

    // The temperature reply.
    std::array<int32_t, 3> m_temperatureValues{70, 80, 90};
    bool m_temperatureFlag = true;
    int32_t m_temperature = 41;
    uint8_t m_temperatureState = 1;
    std::string m_sensorName = "FPGA";

    // The RW section of the VPD memory: raw writes outside it need the write guard
    // unlocked. By default it spans the whole memory.
    int32_t m_vpdRwStart = 0;
    int32_t m_vpdRwSize = 512;
};

/// A device on the I2C-like bus of the register batches.
struct SimBb2BusDevice
{
    Bytes m_readData;           ///< served from the start on every read
    std::vector<Bytes> m_writes;
    uint8_t m_status = 0;       ///< driver status byte of every transfer
};

struct SimBb2Stream
{
    uint8_t* m_buffer = nullptr;  ///< the caller's ring, written while running
    int32_t m_size = 0;
    int32_t m_writeOffset = 0;
    int32_t m_readOffset = 0;
    int32_t m_statusWord = 0;
    int64_t m_rate = 0;
    bool m_running = false;
};

/// Register fields of firmware blocks. With a model set, a masked read or write of a
/// batch names a block-type position in its address word and a field position in its mask
/// word, and the model answers it; called with the device's lock held.
class SimBb2FieldModel
{
public:
    virtual ~SimBb2FieldModel() = default;
    virtual uint32_t ReadField(int blockType, int field) = 0;
    virtual void WriteField(int blockType, int field, uint32_t value) = 0;
};

class SimBb2Device : public SimNode
{
public:
    static constexpr const char* NodePrefix = KvWire::Bb2NodePrefix;
    static std::string NodePath(int index) { return NodePrefix + std::to_string(index); }
    static SimBb2Device& AddTo(SimHost& host, int index, SimBb2DeviceConfig config = {});

    static constexpr uint32_t DeviceCode = KvWire::Bb2DeviceArea;
    static constexpr uint32_t DriverCode = KvWire::Bb2DriverArea;
    static constexpr uint32_t BrpCode = KvWire::Bb2BrpArea;
    static constexpr uint32_t StreamCode = KvWire::Bb2StreamArea;
    static constexpr uint32_t VpdCode = KvWire::Bb2VpdArea;

    explicit SimBb2Device(SimBb2DeviceConfig config = {});

    const SimBb2DeviceConfig& Config() const { return m_config; }
    void SetConfig(SimBb2DeviceConfig config);

    /// Description item n; a missing item reads as empty.
    void SetItem(int item, Bytes bytes);
    /// Every item of a description.
    void SetDescription(const SimBb2Desc& desc);
    /// The description set last (empty after SetItem alone).
    SimBb2Desc Description() const;

    /// An entry of the device list and, when it has one, its information block (the
    /// entry's block size follows the block).
    void AddListEntry(SimBb2ListEntry entry, Bytes block = {});

    /// Not owned; null gives masked operations back to the plain registers.
    void SetFieldModel(SimBb2FieldModel* model);
    /// Bytes a running stream's ring takes before it reaches the reader's offset (one byte
    /// stays free); 0 when the stream is not running.
    size_t StreamRoom(int stream) const;

    void SetRegister(uint32_t address, uint32_t value);
    uint32_t Register(uint32_t address) const;
    void SetBusDevice(int address, SimBb2BusDevice device);
    SimBb2BusDevice BusDevice(int address) const;

    /// Writes into a running stream's ring at its write offset, wrapping; false when the
    /// stream has no ring or is stopped.
    bool StreamWrite(int stream, const Bytes& data);
    /// Writes as much of the data as the ring holds without reaching the reader's offset
    /// (one byte stays free); the count written, 0 when the stream is not running.
    size_t StreamFill(int stream, const uint8_t* data, size_t count);
    SimBb2Stream Stream(int stream) const;
    void SetStreamStatusWord(int stream, int32_t word);

    void SetVpdItem(int section, const std::string& keyword, Bytes data);
    bool GetVpdItem(int section, const std::string& keyword, Bytes* data) const;
    Bytes VpdRaw() const;
    void SetVpdRaw(Bytes raw);
    /// Guard commands and VPD changes in order: "unlock", "lock", "raw <offset>+<length>",
    /// "write <section> <keyword>", "delete <section> <keyword>"; "refused raw ..." for a
    /// raw write the guard stopped.
    std::vector<std::string> VpdLog() const;
    void ClearVpdLog();

    /// LED entries of the last LED request (5 bytes each).
    std::vector<std::array<uint8_t, 5>> Leds() const;
    int32_t LastCommand11() const;
    bool EventsEnabled() const;
    /// Answers the next event wait.
    void PostEvent(int32_t event, uint8_t status = 0);
    /// The holder of a block instance's exclusive access; null when free.
    const SimFile* ExclusiveHolder(int32_t blockInstance) const;

    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;
    void OnClose(SimFile& file) override;

private:
    int32_t Device(const Bytes& request, uint8_t* reply, SimFile& file);
    int32_t Driver(const Bytes& request, uint8_t* reply);
    int32_t Brp(const Bytes& request, uint8_t* reply);
    int32_t StreamCommand(const Bytes& request, uint8_t* reply);
    int32_t Vpd(const Bytes& request, uint8_t* reply);
    int32_t VpdWriteRaw(int32_t offset, const uint8_t* data, size_t length);
    std::map<std::pair<int, std::string>, Bytes>::iterator FindVpd(int sections, const std::string& keyword);

    SimBb2DeviceConfig m_config;
    std::map<int, Bytes> m_items;
    SimBb2Desc m_desc;
    std::vector<std::pair<SimBb2ListEntry, Bytes>> m_list;
    std::map<uint32_t, uint32_t> m_registers;
    SimBb2FieldModel* m_fieldModel = nullptr;
    std::map<int, SimBb2BusDevice> m_bus;
    std::map<int, SimBb2Stream> m_streams;
    std::map<std::pair<int, std::string>, Bytes> m_vpd;
    Bytes m_vpdRaw = Bytes(512, 0xFF);
    bool m_vpdUnlocked = false;
    std::vector<std::string> m_vpdLog;
    std::vector<std::array<uint8_t, 5>> m_leds;
    int32_t m_command11 = -1;
    bool m_eventsEnabled = false;
    std::vector<std::pair<uint8_t, int32_t>> m_events;
    std::map<int32_t, const SimFile*> m_holders;
};

} // namespace KvSim
