// A classic card of the card driver ("/dev/Kva<N>"): versions, the four device-information
// layouts, the register window, properties, IO configuration, VPD, an I2C bus with its lock
// and small devices, claims across open files, events, a DMA engine, IP channel records, the
// SPI flash and scripted replies for the other groups. "/dev/Kva9xx<N>" answers only the
// version request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/SimCdmac.h"
#include "sim/SimKvaEncoder.h"
#include "sim/SimNode.h"

namespace KvSim {

class SimHost;
class SimFrameMemory;
class SimKvaRfSerial;

struct SimKvaCardConfig
{
    std::optional<std::array<int32_t, 4>> m_driverVersion = std::array<int32_t, 4>{4, 20, 1, 77};
    std::optional<std::array<int32_t, 4>> m_nwDriverVersion{};
    /// The newest device-information layout the driver answers: 64 (current), 65 (the
    /// older 64-byte one), 48 or 40.
    int m_infoLayout = 64;
    /// The 64-byte record as the current request answers it.
    std::array<uint8_t, 64> m_info{};
    uint32_t m_windowSize = 0x10000;
    /// The driver maps the window itself: the first map reply has state 0.
    bool m_premapped = false;
    size_t m_cardMemory = 1 << 20;  ///< bytes of card memory for chunk transfers
    size_t m_flashSize = 1 << 16;
};

/// A small I2C device: 256 byte registers behind a register pointer that the first written
/// byte sets; reads go on from the pointer.
struct SimI2cDevice
{
    std::array<uint8_t, 256> m_regs{};
    std::vector<std::vector<uint8_t>> m_writes;  ///< every write, as sent
};

class SimKvaCard : public SimNode
{
public:
    static constexpr const char* NodePrefix = "/dev/Kva";
    static std::string NodePath(int index) { return NodePrefix + std::to_string(index); }
    static SimKvaCard& AddTo(SimHost& host, int index, SimKvaCardConfig config = {});

    explicit SimKvaCard(SimKvaCardConfig config = {});
    ~SimKvaCard() override;

    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;
    int OnOpen(SimFile& file) override;
    void OnClose(SimFile& file) override;

    SimKvaCardConfig& Config() { return m_config; }
    /// The device-information record field at a byte offset.
    void SetInfo32(size_t offset, int32_t value);

    /// The model's view of the register window.
    uint32_t& Reg(uint32_t offset) { return *reinterpret_cast<uint32_t*>(m_window + offset); }
    uint8_t* Window() const { return m_window; }
    /// Descriptors that hold a mapping of the window.
    size_t Mappings() const { return m_mappings.size(); }

    /// Integer properties by name and port (-1 the device); a "CAP_" name answers 0 unless
    /// set, any other unset name is not found.
    void SetProperty(const std::string& name, int port, int64_t value);
    void RemoveProperty(const std::string& name, int port);
    void SetStringProperty(const std::string& name, int port, const std::string& value);
    /// Entries of a table property, by name and sub-device index; a type number other than
    /// -1 answers only requests that name it.
    void SetTableProperty(const std::string& name, int subDevice,
                          std::vector<std::array<int32_t, 4>> entries, int typeNumber = -1);
    /// Makes a port (zero-based) a modulator port: capabilities "CAP_OUTPUT" and "CAP_MOD",
    /// IODIR "OUTPUT", the port's "MOD_" properties as a 5062 answers them, and its MOD and RF blocks ("REGISTERS_MOD",
    /// "REGISTERS_RF") at ModBlockOffset and RfBlockOffset of the window. The blocks are
    /// plain memory: a test HAL supplies the bits hardware would set (ready, error flags).
    void AddModulatorPort(int port);
    static constexpr uint32_t ModBlockOffset(int port) { return 0x8000u + uint32_t(port) * 0x400u; }
    static constexpr uint32_t RfBlockOffset(int port) { return ModBlockOffset(port) + 0x200u; }
    /// Runs the serial interfaces of a modulator port's RF block as the card does
    /// (SimKvaRfSerial.h): commands complete and report ready without a test HAL. For
    /// ports whose library side waits on them (the 5062's DAC).
    SimKvaRfSerial& AddRfSerial(int port);
    /// Null when the port has none.
    SimKvaRfSerial* RfSerial(int port);
    /// Makes a port (zero-based) an I/Q demodulator input: capabilities "CAP_INPUT",
    /// "CAP_DEMOD", "CAP_RX_DVBT" and "CAP_RX_IQ", input direction and the DEMOD
    /// receive standard, 47..862 MHz ("MOD_FREQ_"), the front-end blocks ADC, IQD, RPM, SRC
    /// and RXLED and the RX and DMA blocks at DemodBlockOffset, and LPF tables for 6, 7 and
    /// 8 MHz and the further bandwidths (Hz) given (the tables are the card's: every
    /// demodulator port has the filters any of them was given). The blocks are plain
    /// memory. The receive DMA: while the port receives (RX word 4 bit 5) its FIFO is kept
    /// at kDemodFifoLevel bytes of I/Q words from the port's receive source (SetRxSource),
    /// RX word 24 the load, refreshed on every receive request and DMA read; DMA reads take
    /// from the FIFO.
    void AddDemodPort(int port, const std::vector<int32_t>& filterBandwidths = {});
    static constexpr uint32_t DemodBlockOffset(int port) { return 0xC000u + uint32_t(port) * 0x800u; }
    static constexpr size_t kDemodFifoLevel = 1u << 20;
    /// A device-level or port property, if set.
    std::optional<int64_t> FindProperty(const std::string& name, int port) const;
    /// Another node of the same card: property requests whose key names its sub-device
    /// index are answered from that node's properties, as the card's first node does for
    /// every sub-device. A sub-device without a node answers as a node with none set.
    void LinkSubDevice(int index, std::weak_ptr<SimKvaCard> node);
    /// The name, key words and port of every property request, in order.
    struct PropertyQuery
    {
        std::string m_name;
        int32_t m_typeNumber;
        int32_t m_subDevice;
        int32_t m_port;
    };
    std::vector<PropertyQuery> m_propertyQueries;

    void SetIoConfig(int portIndex, const std::string& group, const std::string& value,
                     const std::string& subValue = "");
    std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> m_ioConfig;
    /// First 64-bit parameter of an item; -1 when not set.
    void SetIoConfigParam(int portIndex, const std::string& group, int64_t param0);
    std::map<std::pair<int, std::string>, int64_t> m_ioConfigParam;
    struct IoConfigWrite
    {
        int m_port;
        std::string m_group;
        uint8_t m_ownPort;
    };
    std::vector<IoConfigWrite> m_ioConfigWrites;

    /// VPD items by keyword; the raw EEPROM image.
    std::map<std::string, std::vector<uint8_t>> m_vpd;
    std::vector<uint8_t> m_eeprom = std::vector<uint8_t>(512);
    uint32_t m_lastVpdCapacity = 0;
    uint32_t m_lastVpdWriteFlags = 0;

    /// I2C devices by bus address (bit 0 clear).
    std::map<uint32_t, SimI2cDevice> m_i2c;
    /// The file holding the bus lock; null when free.
    const SimFile* I2cLockHolder() const { return m_i2cHolder; }
    int m_i2cTransfersUnlocked = 0;  ///< transfers made while the caller did not hold the lock

    /// Claims by group code and unit (port or flash), across open files.
    const SimFile* ClaimHolder(uint32_t code, int unit) const;
    /// The unit under which the whole device is claimed (KvaPort, KvaPortCmd::DeviceAccess).
    static constexpr int DeviceUnit = -1;

    /// Events: what registration sent last; an event queued on every open file.
    uint32_t m_eventMask = 0;
    bool m_eventsRegistered = false;
    void PostEvent(uint32_t type, uint32_t value, uint32_t extra);

    /// The DMA engine: a port's receive source (default SimStreamPattern) and transmit
    /// sink (default: kept in m_sent).
    void SetRxSource(int port, SimPortData source);
    void SetTxSink(int port, SimPortData sink);
    std::map<int, std::vector<uint8_t>> m_sent;
    std::vector<uint8_t> m_cardMemory;

    /// Signals and the loop-back cable. A port carries a signal of one IO standard (value
    /// and sub-value names as the IO configuration gives them, an empty sub-value for any);
    /// an input sees it only while its own "IOSTD" configuration matches: then its link
    /// status (RX word 8) reports the packet or line code (bits 0-1), clock (14), lock
    /// (15) and rate (16). A cable wires an output's transmit DMA to an input, which then
    /// carries the output's configured standard: what the output writes waits in its FIFO
    /// (TX word 24) until it sends (TX word 4 bits 5-6 = 3), then lands in the input's FIFO
    /// (RX word 24) if the input receives (RX word 4 bit 5) and sees the signal, and is
    /// lost otherwise. The input's DMA read takes from that FIFO and fails with a time-out
    /// when it holds fewer bytes than asked. Blocks are found through the ports'
    /// "REGISTERS_RX" and "REGISTERS_TX" properties.
    void SetPortSignal(int port, const std::string& ioStd, const std::string& subValue = "");
    void Cable(int outPort, int inPort);
    /// A signal from a source of the port's own (a file, another card's output): while the
    /// port receives (RX word 4 bit 5) and sees its signal (SetPortSignal), a thread of the
    /// card tops its receive FIFO up from the source, as the link delivers it:
    /// bytesPerSecond of the host's steady clock from the moment the port starts
    /// receiving, or (0) up to kFeedLevel bytes whenever the reader has taken some. RX
    /// word 24 shows the load and DMA reads take from the FIFO. The source gives up to the
    /// bytes asked for and returns how many it gave (0: nothing now). The thread starts at
    /// the card's first open (or here, on a card already open).
    using SimFeed = std::function<size_t(uint8_t* bytes, size_t count)>;
    void SetRxFeed(int port, SimFeed source, uint64_t bytesPerSecond);
    static constexpr size_t kFeedLevel = 1u << 20;
    /// The same thread ticks the frame memories (their files take and give frames in time).
    bool m_ticksFrames = false;
    /// Bytes waiting in a port's receive FIFO.
    size_t RxFifoLoad(int port) const;
    /// The transmit FIFO of a port that is not cabled, once it has a drain rate: transmit
    /// writes fill it (no limit), TX word 24 is its load; while the port sends (TX word 4
    /// bits 5-6 = 3) every AdvanceClock drains `bytes` per `ticks` of the card's reference
    /// clock into the port's sink, exactly (the remainder carries over). An advance that owes
    /// more than the FIFO holds takes what there is and flags an underflow: bit 1 (2) of the
    /// transmit flags, current until an advance finds enough or the port stops sending,
    /// latched until the transmit flag clear names it. Idle and hold keep the FIFO's bytes.
    void SetTxDrainRate(int port, uint64_t bytes, uint64_t ticks);
    /// The transmit FIFO of a port that takes what it is sent as fast as it comes while it
    /// sends: transmit writes fill it (TX word 24), and each transmit write or transmit
    /// flag request finds the port sending (TX word 4 bits 5-6 = 3) drains it into the
    /// sink; hold keeps it. Closing a file sends out what the FIFO holds, so a port that a
    /// program detaches from loses nothing it had taken in.
    void SetTxDrainAtOnce(int port);
    /// Moves the reference clock (general words 12 and 24) on and drains the transmit FIFOs.
    void AdvanceClock(uint64_t ticks);
    size_t TxFifoLoad(int port) const;
    /// The ASI FIFO size the driver was last given for a port (0: none yet).
    uint32_t AsiFifoSize(int port) const;

    /// The memoryless receiver: the buffer a port shares with the driver (shared-buffer
    /// command 1, withdrawn by command 4) takes what MemlessWrite scripts (212-byte records,
    /// say) at the driver's byte count modulo the buffer size; DMA word 52 of the port
    /// ("REGISTERS_DMA") is that count, started at kMemlessCounterStart, modulo 2^32,
    /// running on past the buffer as the hardware's does. False when the port shares no
    /// buffer.
    static constexpr uint32_t kMemlessCounterStart = 1024;
    bool MemlessWrite(int port, const uint8_t* bytes, size_t count);
    /// The size of a port's shared buffer, 0 when none.
    size_t SharedBufferSize(int port) const;

    /// Frame memory of a pair of ports (2 pair and 2 pair + 1, zero-based): the frame-buffer
    /// requests of those ports (SimFrameMemory.h) are answered from it, and its standard
    /// is their detected video standard. Replaces an earlier one of the pair.
    SimFrameMemory& AddFrameMemory(int pair, int vidStd, int numFrames);
    /// Null when the pair has none (or an invalid one).
    SimFrameMemory* FrameMemory(int pair);
    /// Steps a pair's frame counter under the node's lock, waking frame waits.
    void StepFrames(int pair, int64_t frames = 1);

    /// Chunk requests move at most this many bytes each (0: all asked).
    uint32_t m_chunkLimit = 0;
    int m_transfers = 0;

    /// IP channel records by channel id.
    struct IpChannel
    {
        bool m_tx = false;
        int32_t m_port = -1;  ///< the port it was attached on, from 0
        uint32_t m_control = 0xFFFFFFFF;
        uint32_t m_mode = 0xFFFFFFFF;
        uint32_t m_clearedFlags = 0;
        std::vector<std::vector<uint8_t>> m_filterChunks;
        /// The last receive-parameter request (command 16), empty before one.
        std::vector<uint8_t> m_rxPars;
        /// What the receive engine detects of the stream, reported by command 17 with
        /// the video standard of the last parameters; the protocol too unless one is set.
        uint32_t m_protocol = 0xFFFFFFFF;
        uint32_t m_fecRows = 0;
        uint32_t m_fecColumns = 0;
        uint32_t m_tpPerIp = 7;
    };
    std::map<int32_t, IpChannel> m_ipChannels;
    /// Called, under the card's lock, each time an IP channel is attached.
    std::function<void()> m_onIpAttach;
    /// The network block of an IP port (from 0): the network requests of the port answer
    /// its MAC address and a link that is up (a scripted reply of a request wins).
    void SetNwPort(int port, const std::array<uint8_t, 6>& mac);
    /// The id of the first IP receive channel, -1 without one.
    int32_t IpRxChannel() const;
    /// The IP receive engine: a receiving channel (control 1) with a shared ring (shared-
    /// buffer command 1 in mode 0) and its sizes set takes up to count stream bytes at the
    /// ring's write offset, wrapping at the ring end and never reaching the read offset.
    /// Returns the bytes written.
    size_t IpReceive(int32_t channel, const uint8_t* bytes, size_t count);
    /// The ring size a channel's buffer-size request gave, 0 before one.
    uint32_t IpRxRingSize(int32_t channel) const;

    /// IP transmit: the rings channels share (shared-buffer command 1 in mode 0, kind 1, by
    /// channel id; Xp/Wire/IpTxRing.h) and the parameter requests they sent. IpTxRun sets
    /// the reference clock (general words 12 and 24) and sends, from the ring of every
    /// channel whose control is "send", each entry whose time has come (start count, ring
    /// bytes 8-15, written when the channel starts sending, plus the entry's time), filling
    /// the IPv4 and UDP checksums when the descriptor asks the card to.
    struct SentFrame
    {
        int32_t m_channel;
        uint32_t m_time;   ///< the entry's time
        uint64_t m_clock;  ///< the clock it went out at
        std::vector<uint8_t> m_frame;
    };
    std::vector<SentFrame> IpTxRun(uint64_t clock);
    /// Puts the card's read offset of a channel's ring where a test wants it (a faulty
    /// driver may report any value).
    void IpTxSetReadOffset(int32_t channel, uint32_t offset);
    void SetRefClock(uint64_t clock);
    uint64_t RefClock();
    std::map<int32_t, std::vector<uint8_t>> m_ipTxPars;

    /// Scripted replies for requests without a model: reply bytes and a status.
    void SetReply(uint32_t code, uint32_t command, std::vector<uint8_t> reply, int32_t status = 0);

    std::vector<uint8_t> m_flash;
    bool m_flashProtected = true;

    /// An on-board encoder on a port (zero-based): capability "CAP_AVENC" and its audio
    /// selector block ("REGISTERS_FWB" at FwbBlockOffset); the encoder requests of the port
    /// are answered from it. Replaces an earlier one.
    SimKvaEncoder& AddEncoder(int port, SimEncoderConfig config);
    static constexpr uint32_t FwbBlockOffset(int port) { return 0xA000u + uint32_t(port) * 0x100u; }
    /// Null when the port has none.
    SimKvaEncoder* Encoder(int port);

private:
    struct Script
    {
        std::vector<uint8_t> m_reply;
        int32_t m_status;
    };

    int AnswerBb(SimIoctl& call, uint32_t code, const uint8_t* in, uint8_t* out);
    int AnswerBc(SimIoctl& call, uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
                 uint32_t room);
    int Scripted(uint32_t code, uint32_t command, uint8_t* out, uint32_t room);
    int Property(const uint8_t* in, uint8_t* out, bool text);
    int OwnProperty(const std::string& name, int32_t port, uint8_t* out, bool text);
    int TableProperty(const uint8_t* in, uint8_t* out, uint32_t room);
    int I2c(SimIoctl& call, const uint8_t* in, uint8_t* out);
    int Vpd(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room);
    int Claim(SimIoctl& call, uint32_t code, int unit, uint32_t kind);
    int Transfer(const uint8_t* in, bool read);
    /// A FIFO of bytes: pushed at the back, taken from the front.
    struct ByteFifo
    {
        std::vector<uint8_t> m_bytes;
        size_t m_head = 0;
        size_t Size() const { return m_bytes.size() - m_head; }
        void Push(const uint8_t* data, size_t n);
        void Take(uint8_t* out, size_t n);
    };
    uint32_t* BlockWord(const char* blockProperty, int port, uint32_t offset);
    std::pair<std::string, std::string> SignalAt(int inPort) const;
    bool SeesSignal(int inPort) const;
    /// Moves what the cables carry and refreshes the link status and FIFO loads.
    void Pump();
    int SharedBuffer(const uint8_t* in);
    /// Shared-buffer requests of the IP transmit rings; false for other buffers.
    bool IpTxSharedBuffer(const uint8_t* in);
    void IpTxControl(int32_t channel, uint32_t control);
    struct SharedBuf
    {
        uint8_t* m_buffer = nullptr;
        uint32_t m_size = 0;
        uint64_t m_count = 0;
    };
    int Dma(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room);
    /// The FIFO load, FIFO size and control requests of a port's ASI FIFO.
    int AsiFifoCommand(uint32_t command, int32_t port, const uint8_t* in, uint32_t inSize,
                       uint8_t* out, uint32_t room);
    int Ip(const uint8_t* in, uint8_t* out, bool tx);
    int Flash(SimIoctl& call, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room);
    int EncoderRequest(SimIoctl& call, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room);
    std::map<int, std::unique_ptr<SimKvaEncoder>> m_encoders;
    std::map<int, std::unique_ptr<SimKvaRfSerial>> m_rfSerials;

    SimKvaCardConfig m_config;
    uint8_t* m_window;
    std::map<int, std::pair<uint64_t, uint32_t>> m_mappings;  // by descriptor
    std::map<std::pair<std::string, int>, int64_t> m_properties;
    std::map<std::pair<std::string, int>, std::string> m_strings;
    std::map<std::tuple<std::string, int, int>, std::vector<std::array<int32_t, 4>>> m_tables;
    std::map<int, std::weak_ptr<SimKvaCard>> m_subDevices;
    const SimFile* m_i2cHolder = nullptr;
    std::map<std::pair<uint32_t, int>, const SimFile*> m_claims;
    std::set<SimFile*> m_files;
    std::map<int, SimPortData> m_sources;
    std::map<int, SimPortData> m_sinks;
    std::map<int, uint64_t> m_rxOffsets;
    std::map<int, std::pair<std::string, std::string>> m_signals;
    struct Feed
    {
        SimFeed m_source;
        uint64_t m_bytesPerSecond = 0;
        bool m_running = false;
        std::chrono::steady_clock::time_point m_since;
        uint64_t m_given = 0;  ///< bytes given since the port started receiving
    };
    std::map<int, Feed> m_feeds;
    /// Tops the fed ports' FIFOs up; the caller holds the node's lock.
    void RunFeeds();
    void FeedThread();
    std::thread m_feedThread;
    std::atomic<bool> m_feedStop{false};
    std::map<int, int> m_cables;  // input port -> output port
    std::set<int> m_demodPorts;
    std::set<int32_t> m_demodFilters;  // further LPF bandwidths of the demodulator ports
    std::map<int, ByteFifo> m_txFifos;
    struct TxDrain
    {
        uint64_t m_bytes = 0;
        uint64_t m_ticks = 1;
        uint64_t m_carry = 0;  ///< owed bytes x m_ticks not yet drained
        bool m_underflow = false;
        bool m_latched = false;
        bool m_atOnce = false;
    };
    std::map<int, TxDrain> m_txDrains;
    void RefreshTxLoad(int port);
    /// n bytes of a port's transmit FIFO into its sink (at most what it holds).
    void SendTxFifo(int port, size_t n);
    /// The at-once ports that send (all of them: also those that do not) drained.
    void DrainAtOnce(int port, bool evenIdle);
    int TxGroup(uint32_t command, int32_t port, const uint8_t* in, uint8_t* out);
    std::map<int, ByteFifo> m_rxFifos;
    std::map<int, SharedBuf> m_sharedBuffers;
    std::map<int, uint32_t> m_fifoSizes;  // ASI FIFO sizes set by the driver request
    std::map<int, std::unique_ptr<SimFrameMemory>> m_frameMemories;  // by port pair
    std::map<int32_t, SharedBuf> m_ipTxRings;  // by IP transmit channel
    struct IpRing
    {
        uint8_t* m_block = nullptr;
        uint32_t m_bytes = 0;
        uint32_t m_ring = 0;
    };
    std::map<int32_t, IpRing> m_ipRings;  // by IP receive channel id
    std::map<int32_t, std::array<uint8_t, 6>> m_nwPorts;  // MAC addresses by port
    int NwGroup(uint32_t command, const uint8_t* in, uint8_t* out, uint32_t room);
    std::map<std::pair<uint32_t, uint32_t>, Script> m_scripts;
    int32_t m_nextChannel = 1;
    std::vector<int32_t> m_modes;
    std::array<uint8_t, 24> m_timing{};
    std::vector<uint8_t> m_message;
};

/// The version-only node of the fallback query ("/dev/Kva9xx<N>").
class SimKvaVersionNode : public SimNode
{
public:
    static constexpr const char* NodePrefix = "/dev/Kva9xx";
    static SimKvaVersionNode& AddTo(SimHost& host, int index, std::array<int32_t, 4> version);

    explicit SimKvaVersionNode(std::array<int32_t, 4> version) : m_version(version) {}
    int Decode(SimIoctl& call) override;
    int Answer(SimIoctl& call) override;

private:
    std::array<int32_t, 4> m_version;
};

} // namespace KvSim
