// The receive firmware of a new-generation USB port: the function blocks of its SDR receive
// chain in the description, their register fields, the driver functions "IqDemodRxUsb"
// and "IqDemodRx", and a firmware that, while the chain runs, writes packed I/Q bursts (or,
// in test mode, the constant-rate source's incrementing pattern) into the "RxData" stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/SimBb2Desc.h"
#include "sim/SimBb2Device.h"

namespace KvSim {

/// What the port's description leaves out or changes.
struct SimSdrRxPortOptions
{
    std::vector<std::string> m_omitBlocks;  ///< block names not described
    /// "Block/Block.Field" names of fields not described.
    std::vector<std::string> m_omitFields;
    std::string m_fifoName = "IqBurstFifo";
    bool m_driverFunctions = true;  ///< "IqDemodRxUsb" and "IqDemodRx"
};

/// Positions in the description.
struct SimSdrRxPort
{
    int m_port = -1;    ///< the port's block instance
    int m_stream = -1;  ///< its "RxData" stream
    int m_function = -1;
    int m_testFunction = -1;
};

/// A port instance named portName in namespace ns with the blocks, fields and streams of
/// the receive chain. The numbers of the enumerated values differ from their positions.
SimSdrRxPort SimAddSdrRxPort(SimBb2Desc& desc, const std::string& portName, int ns,
                             const SimSdrRxPortOptions& options = {});

/// Installs itself as the device's field model for its lifetime; the description must be
/// the one the device serves.
class SimSdrRxFirmware : public SimBb2FieldModel
{
public:
    /// One I/Q pair of 16-bit samples per call; the packer keeps the top bits.
    using Source = std::function<std::pair<int16_t, int16_t>()>;

    SimSdrRxFirmware(SimBb2Device& node, const SimBb2Desc& desc, const SimSdrRxPort& port);
    ~SimSdrRxFirmware() override;
    SimSdrRxFirmware(const SimSdrRxFirmware&) = delete;
    SimSdrRxFirmware& operator=(const SimSdrRxFirmware&) = delete;

    uint32_t ReadField(int blockType, int field) override;
    void WriteField(int blockType, int field, uint32_t value) override;

    /// Every field access in order: "W Block Field Value" (value by name for enumerated
    /// fields) and "R Block Field".
    std::vector<std::string> Log() const;
    void ClearLog();
    /// A field's value; an enumerated field's by name ("" for a number without one).
    uint32_t Field(const std::string& block, const std::string& field) const;
    std::string FieldName(const std::string& block, const std::string& field) const;
    void SetField(const std::string& block, const std::string& field, uint32_t value);
    /// Sets an enumerated field by the value's name.
    void SetFieldByName(const std::string& block, const std::string& field, const std::string& value);

    void SetSource(Source source);
    /// While the chain runs: up to bursts whole bursts of the packer's width and count, each
    /// written only when the stream has room for all of it; one without room is lost and
    /// raises the burst FIFO's "OverUnderflowCnt". In test mode ("TestModeSelect" at 1 and
    /// "ConstRateSource" running) one burst is the pattern's bytes of one packer burst.
    /// The bursts written.
    int Produce(int bursts);
    /// Bytes written as they are, between bursts.
    size_t InjectGarbage(const std::vector<uint8_t>& bytes);
    /// Decides whether the firmware thread may write its next burst, given the bursts it
    /// wrote or lost so far; a burst held back waits for the next step.
    using Pace = std::function<bool(int bursts)>;
    /// The firmware thread: produces at the stream's rate (bits per second) until stopped,
    /// and, with a pace, no faster than the pace allows. Woken late, it goes on at the
    /// rate instead of writing at once all it missed: its own stall is none of the host's.
    void RunThread(Pace pace = {});
    void StopThread();

private:
    struct FieldKey
    {
        std::string m_block;
        std::string m_field;
        bool operator<(const FieldKey& o) const
        {
            return m_block != o.m_block ? m_block < o.m_block : m_field < o.m_field;
        }
    };
    bool Running(const std::string& block) const;
    uint32_t Number(int field, const std::string& value) const;
    std::vector<uint8_t> NextBurst(bool testMode, int width, int count);

    SimBb2Device& m_node;
    SimBb2Desc m_desc;
    SimSdrRxPort m_port;
    std::string m_fifoName;
    mutable std::mutex m_mutex;
    std::map<FieldKey, uint32_t> m_fields;
    std::vector<std::string> m_log;
    Source m_source;
    uint32_t m_pattern = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace KvSim
