// The on-board encoder behind one port of a classic encoder card: sparse big-endian encoder
// memory with the firmware's directory, structures, configuration mailbox, error text and
// doorbell; the encoder state with its boot; and the port settings the driver keeps
// (video standard, source port, audio pair modes). SimKvaCard answers the encoder requests
// (KvaEncoder) of a port that has one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KvSim {

/// One directory entry: an id of up to three letters, its instances and the size word
/// (low half configuration bytes, high half status bytes). Each image is an instance's
/// configuration as big-endian bytes (header words included); a missing or short one is
/// completed with zeros.
struct SimEncStructure
{
    std::string m_id;
    uint32_t m_instances = 1;
    uint32_t m_sizeWord = 0;
    std::vector<std::vector<uint8_t>> m_images;
    /// Instances beyond this many get no memory (the entry still counts them).
    uint32_t m_placed = 0xFFFFFFFF;
};

struct SimEncoderConfig
{
    std::vector<SimEncStructure> m_structures;
    uint32_t m_fwMajor = 10, m_fwMinor = 3, m_fwBuild = 7;
    /// The 16 date bytes, as many as given (no zero byte added beyond them).
    std::string m_date = "Feb 13 2017";
    bool m_withMailbox = true;  ///< a "CFG" entry
    bool m_withErrorText = true;  ///< an "ERR" entry
};

class SimKvaEncoder
{
public:
    static constexpr uint32_t kDirAddress = 0x1000;
    static constexpr uint32_t kDirSize = 10868;
    static constexpr uint32_t kMailbox = 0x80000;
    static constexpr uint32_t kErrorEntry = 0x90000;
    static constexpr uint32_t kDoorbell = 0xBE080204;
    static constexpr uint32_t kFirstStructure = 0x10000;

    explicit SimKvaEncoder(SimEncoderConfig config);

    /// One message request: the reply to send (its length may be a fault's).
    std::vector<uint8_t> Message(const uint8_t* request, size_t length);

    // Encoder memory, big-endian words.
    uint32_t ReadWord(uint32_t address) const;
    void WriteWord(uint32_t address, uint32_t value);
    void Read(uint32_t address, uint8_t* out, size_t n) const;
    void Write(uint32_t address, const uint8_t* data, size_t n);
    /// Address of a structure instance; 0 when it has none.
    uint32_t StructureAddress(const std::string& id, uint32_t index) const;
    /// The status area of an instance, as big-endian words from its first.
    void SetStatusWord(const std::string& id, uint32_t index, uint32_t wordIndex, uint32_t value);
    /// The configuration word of an instance at a byte offset.
    uint32_t ConfigWord(const std::string& id, uint32_t index, uint32_t offset) const;

    /// The encoder state as the status request reports it: booting (0) for the first
    /// m_bootPolls requests after power-up or reset, then ready (5); or the state forced.
    int StatusState();
    void Reset();

    // Faults and scripted answers.
    int m_bootPolls = 2;
    int m_forcedState = -1;  ///< 2 no power, 3 fan failure, 0 an endless boot; -1 none
    int32_t m_values[3] = {11, 22, 33};
    bool m_failWrites = false;  ///< the doorbell flags every structure write as failed
    int m_failAfterWrites = -1;  ///< when not negative: writes that succeed before all fail
    std::string m_failId;  ///< writes of the structures with this id fail
    std::string m_errorText = "structure refused";
    bool m_noAck = false;  ///< the doorbell leaves the command word as written
    int m_ackAfterReads = 0;  ///< reads of the command word before the acknowledgement shows
    int m_replyDelta = 0;  ///< added to every reply's length

    // What happened.
    struct Applied
    {
        std::string m_id;
        uint32_t m_index;
        std::vector<uint8_t> m_image;
    };
    std::vector<Applied> m_applied;  ///< structures the doorbell copied, in order
    /// COMMAND of every command-channel structure written.
    std::vector<uint32_t> m_commands;
    int m_resets = 0;
    int m_statusReads = 0;
    int32_t m_vidStd = -1;  ///< driver code
    int32_t m_sourcePort = 0;
    std::map<int32_t, std::vector<int32_t>> m_pairModes;  ///< by port
    int m_messages = 0;
    std::vector<uint32_t> m_reads;  ///< the address of every read message

    mutable std::recursive_mutex m_mutex;

private:
    void Doorbell();

    SimEncoderConfig m_config;
    std::map<uint32_t, std::vector<uint8_t>> m_pages;
    struct Placed
    {
        std::string m_id;
        uint32_t m_index;
        uint32_t m_address;
        uint32_t m_configBytes;
    };
    std::vector<Placed> m_placed;
    int m_pendingReads = 0;
    bool m_pendingAck = false;
    uint32_t m_pendingWord = 0;
};

} // namespace KvSim
