// A device of the USB driver ("/dev/usb/Vorlex/Kvu<N>"), and the older node that answers
// only the version ("/dev/usb/Vorlex/Kvu6xx-<N>"). Requests of type 0xAE are read as one
// record of the code's size, those of type 0xAF behind the size header; every request
// is decoded from the bytes alone.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/SimNode.h"

namespace KvSim {

class SimHost;

struct SimUsbConfig
{
    std::array<int32_t, 4> m_driverVersion{4, 9, 2, 118};
    int32_t m_typeNumber = 685;
    uint16_t m_usbDeviceId = 0x02AD;
    int32_t m_subType = 0;
    uint16_t m_usbVendorId = 0x1A2B;
    int32_t m_usbAddress = 0;
    int32_t m_hwRevision = 0;
    int32_t m_firmwareVersion = 0;
    int32_t m_firmwareVariant = 0;
    int64_t m_serial = 0;
    /// The "PORT_COUNT" property; -1 leaves it out.
    int32_t m_portCount = 1;
    /// The rest of the 40-byte device information (words 8 and 28); the fields above are
    /// put into it.
    std::array<uint8_t, 40> m_deviceInfo{};
};

class SimUsbDevice : public SimNode
{
public:
    static constexpr const char* NodePrefix = "/dev/usb/Vorlex/Kvu";
    static std::string NodePath(int index);
    static SimUsbDevice& AddTo(SimHost& host, int index, SimUsbConfig config = {});

    explicit SimUsbDevice(SimUsbConfig config);
    ~SimUsbDevice() override;

    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;
    void OnClose(SimFile& file) override;

    // The property store, keyed by name and port (-1 for the device).
    void SetProperty(const std::string& name, int port, int64_t value);
    void SetText(const std::string& name, int port, const std::string& text);
    void SetTable(const std::string& name, int port, std::vector<std::array<int32_t, 4>> entries);
    /// Device-level properties of another type number, for requests that name that type.
    void SetTypeProperty(int type, const std::string& name, int64_t value);
    void SetTypeText(int type, const std::string& name, const std::string& text);
    void SetIoConfig(int portIndex, const std::string& group, const std::string& value,
                     const std::string& subValue = "", int64_t extra0 = -1, int64_t extra1 = -1);

    /// The register map; bits of a write-one-to-clear mask are cleared by writing one.
    uint32_t Register(uint32_t address) const;
    void SetRegister(uint32_t address, uint32_t value);
    void SetWriteOneToClear(uint32_t address, uint32_t mask);
    /// Runs after every write that reaches the map (single, masked or from a list).
    std::function<void(uint32_t address, uint32_t value)> m_onWrite;
    /// Every register address written, in order.
    std::vector<std::pair<uint32_t, uint32_t>> m_writes;

    /// I2C devices by 8-bit write address: a write sets the register pointer from its
    /// first byte and stores the rest; a read returns bytes from the pointer.
    std::map<int, std::vector<uint8_t>> m_i2c;
    std::vector<std::vector<uint8_t>> m_i2cWrites;

    std::map<std::pair<int, std::string>, std::vector<uint8_t>> m_vpdItems;  ///< by section, keyword
    std::vector<uint8_t> m_eeprom = std::vector<uint8_t>(512);

    /// Replies of device-to-host vendor requests by request number; host-to-device data.
    std::map<int, std::vector<uint8_t>> m_vendorReplies;
    std::vector<std::vector<uint8_t>> m_vendorWrites;

    /// Bytes each port received from transmit writes; receive reads deliver
    /// SimStreamPattern per port.
    std::map<int, std::vector<uint8_t>> m_transmitted;
    std::map<int, uint64_t> m_receiveOffset;

    std::map<int, std::pair<uint64_t, uint32_t>> m_dmaBuffers;  ///< by port: address, size
    /// Takes up to maxBytes queued in the port's registered transmit ring into
    /// m_transmitted while the port's transmit control is 3; the bytes taken.
    size_t ConsumeRing(int port, size_t maxBytes);
    /// The port's transmitter: while the port sends (transmit control 3) over a registered
    /// ring, a thread of the device drains the ring into the sink as fast as the library
    /// fills it, as the driver does for a sending device. The thread starts when the port
    /// starts sending and stops when it stops sending (the ring keeps what is queued), when
    /// the file that started it closes, or when the ring is withdrawn, which first sends
    /// what the ring still holds. The sink runs on that thread (or in the withdrawing
    /// request). A port with a transmitter is not for ConsumeRing.
    using TransmitSink = std::function<void(const uint8_t* bytes, size_t count)>;
    void SetTransmitSink(int port, TransmitSink sink);
    /// Whether the port's transmitter thread runs.
    bool Transmitting(int port) const;
    std::vector<std::array<int32_t, 3>> m_resets;                ///< {code nr, port, mode}
    std::vector<std::pair<int32_t, int32_t>> m_txControls;       ///< {port, mode}
    int32_t m_eventMask = 0;
    bool m_eventsRegistered = false;
    int32_t m_driverValue = 0;
    std::map<int, int32_t> m_portStatus;  ///< by port, -1 the device's word
    /// The ring-slot size answer; 0 answers 0x100 + the port.
    int32_t m_ringSlotSize = 0;
    /// Stream-mode requests {port, stream kind}; a sequence of -1 answers as a plain
    /// port value.
    std::vector<std::pair<int32_t, int32_t>> m_streamModes;
    int32_t m_streamSequence = -1;
    /// The stream kind last asked for on the port (0 stopped).
    int32_t StreamKind(int port) const;
    std::map<int, int32_t> m_portVidStd;  ///< driver codes
    int m_clockSwitches = 0;
    int m_triggers = 0;
    int m_driverOptions = 0;

private:
    int AnswerI2c(SimIoctl& call);
    int AnswerVpd(SimIoctl& call);
    int AnswerPort(SimIoctl& call);
    void WriteMasked(uint32_t address, uint32_t mask, uint32_t value);
    /// Starts or stops the port's transmitter after a control or ring change; file: the
    /// one that asked.
    void UpdateTransmitter(int port, const SimFile* file);

    struct Transmitter
    {
        TransmitSink m_sink;
        uint8_t* m_ring = nullptr;  ///< the library's ring while the thread runs
        uint32_t m_size = 0;
        const SimFile* m_owner = nullptr;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        bool m_stop = false;
        std::thread m_thread;
        void Run();
        /// Ends the thread, leaving the ring as it is.
        void Stop();
    };
    std::map<int, std::unique_ptr<Transmitter>> m_transmitters;

    SimUsbConfig m_config;
    std::map<std::pair<std::string, int>, int64_t> m_intProps;
    std::map<std::pair<std::string, int>, std::string> m_textProps;
    std::map<std::pair<std::string, int>, std::vector<std::array<int32_t, 4>>> m_tableProps;
    std::map<std::pair<std::string, int>, int64_t> m_typeIntProps;          ///< by name, type
    std::map<std::pair<std::string, int>, std::string> m_typeTextProps;
    std::map<std::pair<int, std::string>, std::array<std::string, 2>> m_ioValues;
    std::map<std::pair<int, std::string>, std::array<int64_t, 2>> m_ioExtras;
    std::map<uint32_t, uint32_t> m_registers;
    std::map<uint32_t, uint32_t> m_w1c;
    const SimFile* m_i2cOwner = nullptr;
    std::map<int, uint8_t> m_i2cPointer;
    std::map<int32_t, const SimFile*> m_claims;  ///< port claims
    static constexpr int32_t DeviceClaim = -1;   ///< the key of the whole device
};

/// The older node: only the version query, on the bare descriptor.
class SimUsbOldNode : public SimNode
{
public:
    static constexpr const char* NodePrefix = "/dev/usb/Vorlex/Kvu6xx-";
    static SimUsbOldNode& AddTo(SimHost& host, int index, std::array<int32_t, 4> version);

    explicit SimUsbOldNode(std::array<int32_t, 4> version) : m_version(version) {}
    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;

private:
    std::array<int32_t, 4> m_version;
};

} // namespace KvSim
