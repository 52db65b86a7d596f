// A classic card HAL for device-object tests: TestHal's register primitives plus a board
// that the device HAL and every channel HAL it opens share. The board answers properties
// per port, table properties, IO configuration, sub-device port maps, port timings, VPD
// items and the GPS block as a test scripts them, and logs the calls a device object makes.
// The other card operations answer KVAPI_E_NOT_SUPPORTED.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/SubDvcPortMapEntry.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "support/TestHal.h"

// Holds both the answers a test scripts and the record of what was asked, for a whole family of
// HALs at once. TestKvaHal keeps it by shared pointer and hands the same pointer to each channel
// HAL it creates, so a call on any of them reads and logs in one place, and a test that keeps the
// pointer can inspect it after the HALs are gone. IO records and port timings that are set go into
// the same maps the getters read, while lookups that find nothing scripted answer
// KVAPI_E_NOT_FOUND. Register RAM and its log are not shared: they stay in each HAL's TestHal
// part.
struct TestBoard
{
    using Key = std::pair<std::string, int>;  ///< name, port

    // The bytes of a write are not kept, only their count.
    struct VpdCall
    {
        char m_Op;  ///< 'r' read, 'w' write, 'd' delete
        int m_Sections;
        std::string m_Keyword;  ///< "(null)" for none
        // For a read this is the buffer size the caller offered, for a write the number of bytes
        // passed, for a delete 0.
        int m_Length;
        // Passed on by writes only; reads and deletes record 0.
        int m_Flags;
        int m_Port;
    };

    // Name and port must both match. There is no fallback from one port to another, so a value set
    // for port 0 does not answer a query for port 1.
    std::map<Key, int64_t> m_Props;
    std::map<Key, std::string> m_StrProps;
    std::map<Key, std::vector<Kvapi::KvTableEntry>> m_Tables;
    // Added to the reported count only. With 2 entries, an extra of 3 and room for 4, the call
    // writes 2, reports 5 and still answers KVAPI_OK.
    int m_TableCountExtra = 0;  ///< a driver that reports more entries than it wrote
    std::map<std::pair<int, int>, Kvapi::IoConfigRecord> m_IoConfig;  ///< 1-based port, group
    std::map<int, std::vector<Kvapi::SubDvcPortMapEntry>> m_SubDvcMaps;
    std::map<int, Kvapi::KvaPortTiming> m_Timings;
    // The one answer to each VpdRead, whatever the sections, keyword or port. VpdWrite and
    // VpdDelete leave it as it is.
    std::vector<uint8_t> m_VpdValue;
    int m_GpsErrors = 0;
    int m_ExtClkHz = 10000000;
    int m_GpsSync = 2;
    int m_GpsPps = 1;
    uint32_t m_GpsCounter = 1234;

    // What the device object asked.
    std::vector<std::string> m_Calls;  ///< every scripted operation by name
    // Integer and table reads both land here in call order. String reads show only in m_Calls.
    std::vector<Key> m_PropReads;
    // Filled by integer reads only, so its indexes stop matching those of m_PropReads once a table
    // has been read.
    std::vector<Kvapi::KvHalPropKey> m_PropKeys;
    // One inner vector for each call, so a test can tell one call with two records from two calls
    // with one.
    std::vector<std::vector<Kvapi::IoConfigRecord>> m_IoSets;
    // The records as the caller passed them, before the answer overwrote them.
    std::vector<std::vector<Kvapi::IoConfigRecord>> m_IoGets;
    // "open" carries the port asked for; the others carry the port of the HAL that was called,
    // which is -1 for a HAL built with the default port.
    std::vector<std::string> m_Channels;  ///< "open 2", "get 2", "set 3", "close 2"
    std::vector<VpdCall> m_Vpd;
    std::vector<std::pair<int, int>> m_Exclusive;
    // Counts device and channel HALs alike. Comparing it with the "close" entries tells detaching
    // from destruction.
    int m_Deleted = 0;  ///< HALs destroyed
    bool m_Logging = true;  ///< false: answer without logging (benchmarks)

    // Replaces an earlier value for the same name and port.
    void SetProp(const std::string& name, int port, int64_t value) { m_Props[{name, port}] = value; }
    // Compares whole strings. Calls logged through Note carry a number, so they are counted as
    // "LedControl 1", not "LedControl".
    int Count(const std::string& call) const
    {
        int n = 0;
        for (const std::string& c : m_Calls)
            n += c == call;
        return n;
    }
};

// Overrides TestHal's GetPropertyValue, so m_Properties, m_PropertyReads and m_PropertyKeys of the
// base play no part here: properties are scripted and checked on the board instead. The register
// primitives, with m_FailAt and m_Missing, are inherited unchanged and act on this object alone.
class TestKvaHal : public TestHal, public Kvapi::IKvaHal
{
public:
    // Without arguments each HAL gets a fresh board of its own. A board passed in must not be
    // null, as the methods and the destructor use it unchecked.
    explicit TestKvaHal(std::shared_ptr<TestBoard> board = std::make_shared<TestBoard>(),
                        int port = -1)
        : m_Board(std::move(board))
        , m_Port(port)
    {
    }
    // The body runs before the members are destroyed, so the board is still alive here even when
    // this HAL is its last owner.
    ~TestKvaHal() override { m_Board->m_Deleted++; }

    // The reference is good only while some owner keeps the board. To look at m_Deleted after the
    // HAL is gone, take SharedBoard first.
    TestBoard& Board() { return *m_Board; }
    std::shared_ptr<TestBoard> SharedBoard() const { return m_Board; }

    // Properties.
    KVAPI_RESULT GetPropertyValue(const char* name, const Kvapi::KvHalPropKey& key, int,
                                  int64_t* value) override
    {
        // The lookup below runs either way, so turning logging off changes no answer.
        if (m_Board->m_Logging) {
            m_Board->m_Calls.push_back("GetPropertyValue");
            m_Board->m_PropReads.push_back({name, key.m_Port});
            m_Board->m_PropKeys.push_back(key);
        }
        // The port comes from the query's key, not from m_Port, so the device HAL can answer for
        // any port. A miss leaves *value untouched.
        const auto it = m_Board->m_Props.find({name, key.m_Port});
        if (it == m_Board->m_Props.end())
            return KVAPI_E_NOT_FOUND;
        *value = it->second;
        return KVAPI_OK;
    }
    // On entry *length is the buffer size, on success the text length without the terminator. For
    // "abc" a size of 4 succeeds and returns 3.
    KVAPI_RESULT GetPropertyStr(const char* name, const Kvapi::KvHalPropKey& key, char* buffer,
                                int* length) override
    {
        m_Board->m_Calls.push_back("GetPropertyStr");
        const auto it = m_Board->m_StrProps.find({name, key.m_Port});
        if (it == m_Board->m_StrProps.end())
            return KVAPI_E_NOT_FOUND;
        // The extra 1 is room for the terminator: "abc" in 3 bytes is refused, with buffer and
        // *length left as they were.
        if (size_t(*length) < it->second.size() + 1)
            return KVAPI_E_BUF_TOO_SMALL;
        std::copy(it->second.begin(), it->second.end(), buffer);
        // std::copy moves the characters only, so the terminator is written separately.
        buffer[it->second.size()] = 0;
        *length = int(it->second.size());
        return KVAPI_OK;
    }
    // A table that does not fit is delivered in part: with 5 entries and a capacity of 3, the
    // first 3 are written, the count says 5 and the answer is KVAPI_E_BUF_TOO_SMALL, so the caller
    // can retry with more room.
    KVAPI_RESULT GetTableProperty(const Kvapi::KvHalPropKey& key, const char* name, int capacity,
                                  Kvapi::KvTableEntry* entries, int* count) override
    {
        if (m_Board->m_Logging) {
            m_Board->m_Calls.push_back("GetTableProperty");
            m_Board->m_PropReads.push_back({name, key.m_Port});
        }
        const auto it = m_Board->m_Tables.find({name, key.m_Port});
        if (it == m_Board->m_Tables.end())
            return KVAPI_E_NOT_FOUND;
        const int n = int(it->second.size());
        // Bounded by both sizes, so neither the caller's array nor the table is overrun.
        for (int i = 0; i < n && i < capacity; i++)
            entries[i] = it->second[size_t(i)];
        *count = n + m_Board->m_TableCountExtra;
        // Compares the real size n, so m_TableCountExtra cannot by itself turn success into this
        // error.
        return n > capacity ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
    }

    // IO configuration.
    KVAPI_RESULT GetIoConfig(Kvapi::IoConfigRecord* records, int count) override
    {
        m_Board->m_Calls.push_back("GetIoConfig");
        // Copied before the loop, because the loop replaces the caller's records in place and the
        // query would be lost.
        m_Board->m_IoGets.emplace_back(records, records + count);
        for (int i = 0; i < count; i++) {
            // Only port and group of the incoming record select the answer; its other contents are
            // ignored.
            const auto it = m_Board->m_IoConfig.find({records[i].m_Port, records[i].m_Group});
            // Stops at the first miss: earlier records are already filled in, this one and the
            // later ones keep what the caller passed.
            if (it == m_Board->m_IoConfig.end())
                return KVAPI_E_NOT_FOUND;
            // Replaces the whole record, port and group included, so a scripted record should
            // carry the same port and group as its map key.
            records[i] = it->second;
        }
        return KVAPI_OK;
    }
    // What is set here is what GetIoConfig later returns, from any HAL on this board.
    KVAPI_RESULT SetIoConfig(const Kvapi::IoConfigRecord* records, int count) override
    {
        m_Board->m_Calls.push_back("SetIoConfig");
        m_Board->m_IoSets.emplace_back(records, records + count);
        // Runs in array order, so if two records name the same port and group the last one stays.
        // m_IoSets still holds both.
        for (int i = 0; i < count; i++)
            m_Board->m_IoConfig[{records[i].m_Port, records[i].m_Group}] = records[i];
        return KVAPI_OK;
    }
    // Selects by sub-device alone; the first argument is ignored.
    KVAPI_RESULT GetSubDvcPortMapEntry(int, int subDevice,
                                       std::vector<Kvapi::SubDvcPortMapEntry>* map) override
    {
        m_Board->m_Calls.push_back("GetSubDvcPortMapEntry");
        const auto it = m_Board->m_SubDvcMaps.find(subDevice);
        if (it == m_Board->m_SubDvcMaps.end())
            return KVAPI_E_NOT_FOUND;
        // Appends rather than replaces, so a caller that passes one vector for several sub-devices
        // collects all their entries, and entries already there stay in front.
        map->insert(map->end(), it->second.begin(), it->second.end());
        return KVAPI_OK;
    }

    // Channel HALs and port timing.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<Kvapi::IKvHal>* hal, int port, uint8_t) override
    {
        // Logs the port asked for, not m_Port. No port is refused, and the new HAL shares this
        // board but starts with zeroed registers and an empty register log.
        m_Board->m_Channels.push_back("open " + std::to_string(port));
        *hal = std::make_unique<TestKvaHal>(m_Board, port);
        return KVAPI_OK;
    }
    // Only leaves a trace: the HAL still answers afterwards, and m_Deleted changes when the object
    // is destroyed, not here.
    KVAPI_RESULT DetachDevice() override
    {
        m_Board->m_Channels.push_back("close " + std::to_string(m_Port));
        return KVAPI_OK;
    }
    // Looks up by this HAL's own port. A timing scripted for port 2 is therefore found through the
    // HAL opened for port 2, not through a device HAL with port -1.
    KVAPI_RESULT GetPortTiming(Kvapi::KvaPortTiming* timing) override
    {
        m_Board->m_Channels.push_back("get " + std::to_string(m_Port));
        const auto it = m_Board->m_Timings.find(m_Port);
        if (it == m_Board->m_Timings.end())
            return KVAPI_E_NOT_FOUND;
        *timing = it->second;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetPortTiming(const Kvapi::KvaPortTiming& timing) override
    {
        m_Board->m_Channels.push_back("set " + std::to_string(m_Port));
        // Kept under the port on the shared board, so it survives this HAL: closing the channel
        // and opening the same port again finds the timing.
        m_Board->m_Timings[m_Port] = timing;
        return KVAPI_OK;
    }
    // Grants each request and tracks no holder. A test checks that acquiring and releasing pair up
    // from the order of m_Exclusive.
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override
    {
        m_Board->m_Calls.push_back("ExclusiveAccess");
        m_Board->m_Exclusive.emplace_back(kind, value);
        return KVAPI_OK;
    }

    // VPD.
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override
    {
        // Must come before *length is overwritten, so that the log holds the size the caller
        // offered.
        Log('r', sections, keyword, *length, 0, port);
        // Copies what fits but reports the full size: an 8-byte value read into 4 bytes copies 4,
        // sets *length to 8 and answers KVAPI_OK. A caller sees the cut by comparing the two
        // sizes, and a length of 0 just asks for the size.
        const int n = std::min(*length, int(m_Board->m_VpdValue.size()));
        std::copy_n(m_Board->m_VpdValue.begin(), n, buffer);
        *length = int(m_Board->m_VpdValue.size());
        return KVAPI_OK;
    }
    // The data pointer is ignored, so a later VpdRead does not return what was written.
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t*, int length,
                          int flags, int port) override
    {
        Log('w', sections, keyword, length, flags, port);
        return KVAPI_OK;
    }
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override
    {
        Log('d', sections, keyword, 0, 0, port);
        return KVAPI_OK;
    }

    // The GPS block.
    KVAPI_RESULT GetGpsErrors(int* flags) override { return Answer("GetGpsErrors", flags, m_Board->m_GpsErrors); }
    KVAPI_RESULT GetExtClkFreq(int* hz) override { return Answer("GetExtClkFreq", hz, m_Board->m_ExtClkHz); }
    KVAPI_RESULT GetGpsSyncStatus(int* s) override { return Answer("GetGpsSyncStatus", s, m_Board->m_GpsSync); }
    KVAPI_RESULT GetGpsPpsStatus(int* s) override { return Answer("GetGpsPpsStatus", s, m_Board->m_GpsPps); }
    KVAPI_RESULT GetGpsCounter(uint32_t* v) override { return Answer("GetGpsCounter", v, m_Board->m_GpsCounter); }
    // Leaves m_GpsErrors alone, so a following GetGpsErrors still reports the scripted flags until
    // the test changes them.
    KVAPI_RESULT ClearGpsErrors() override
    {
        if (m_Board->m_Logging)
            m_Board->m_Calls.push_back("ClearGpsErrors");
        return KVAPI_OK;
    }
    // The mode is neither stored nor logged, so a test can see that the call was made but not its
    // argument.
    KVAPI_RESULT SetGpsMode(int) override
    {
        if (m_Board->m_Logging)
            m_Board->m_Calls.push_back("SetGpsMode");
        return KVAPI_OK;
    }

    // Device services a device object forwards: logged with their port or index.
    KVAPI_RESULT GetFanSpeed(int fan, int* rpm) override { return Note("GetFanSpeed", fan, rpm, 1500); }
    // Each sensor reads 41; the index matters only for the log, as in "GetTemperature 2".
    KVAPI_RESULT GetTemperature(int sensor, int* degrees) override
    {
        return Note("GetTemperature", sensor, degrees, 41);
    }
    // Writes the first output only, so the other three keep what the caller put there. The -1 in
    // the log stands for a call without an index.
    KVAPI_RESULT GetDriverVersion(int* major, int*, int*, int*) override
    {
        return Note("GetDriverVersion", -1, major, 4);
    }
    KVAPI_RESULT RegisterEvents(int mask) override { return Note("RegisterEvents", mask); }
    KVAPI_RESULT UnregisterEvents() override { return Note("UnregisterEvents", -1); }
    KVAPI_RESULT LedControl(int state) override { return Note("LedControl", state); }
    // The suffix matters: Note deduces one type from both the pointer and the value, and a plain 7
    // would be an int against uint32_t and not compile.
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override { return Note("GetRefClkCnt", -1, count, 7u); }
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override
    {
        return Note("GetRefClkCnt64", -1, count, uint64_t(7));
    }
    // No lock state is kept, so an unlock without a lock also succeeds. Order and pairing are
    // checked from m_Calls.
    KVAPI_RESULT I2cLockPort(int port, int) override { return Note("I2cLockPort", port); }
    KVAPI_RESULT I2cUnlockPort(int port) override { return Note("I2cUnlockPort", port); }
    // The port comes last here and first in I2cRead, but both log it the same way. Neither fills
    // the buffer, although both answer KVAPI_OK.
    KVAPI_RESULT I2cReadDev(int, uint8_t*, int, int port) override { return Note("I2cReadDev", port); }
    KVAPI_RESULT I2cRead(int port, int, uint8_t*, int) override { return Note("I2cRead", port); }
    KVAPI_RESULT I2cWriteDev(int, const uint8_t*, int, int port) override
    {
        return Note("I2cWriteDev", port);
    }
    KVAPI_RESULT I2cWrite(int port, int, const uint8_t*, int) override { return Note("I2cWrite", port); }
    // The output is not written, so a caller sees whatever it initialised the counter with.
    KVAPI_RESULT GetNwCounter(int port, int, int64_t*) override { return Note("GetNwCounter", port); }
    KVAPI_RESULT ReadPhyRegister(int port, int, uint32_t*) override
    {
        return Note("ReadPhyRegister", port);
    }
    // Logged in m_Calls with its port, unlike the keyword-based VPD calls, which go to m_Vpd. The
    // buffer is left untouched.
    KVAPI_RESULT VpdReadRaw(int, uint8_t*, int, const int*, int port) override
    {
        return Note("VpdReadRaw", port);
    }

    // The rest of the card interface.
    KVAPI_RESULT GetNumSubDevices(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    // These stubs write no output and log nothing, so a call to one of them shows only in its
    // result. To script one, store its answer on the board and log it as the operations above do,
    // so that channel HALs share it.
    KVAPI_RESULT AllSubDevicesPresent(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearCounterRegister() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDeviceInfo(Kvapi::KvaDeviceInfo*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDeviceState(uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetGenlockStatus(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetSecondDriverVersion(int*, int*, int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DevDataExchange(const uint8_t*, int, uint8_t*, int*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DevDataRead(int, uint8_t*, int*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDevStatusWords(uint32_t[4]) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetDevValue() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetDevValuePort(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortVidStd(int, int[2], uint32_t*, uint32_t*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortAvList(int, std::vector<int>*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadAncCapture(int, uint8_t*, int, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDmaByteCount(uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT PortStdAccess(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortStd(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetPortStd(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortStdValue(uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetPortStdValue(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortModes(int, std::vector<int>*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetPortModes(int, const std::vector<int>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortTable(int, std::vector<Kvapi::KvaPortTableEntry>*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDmaRecord(int, Kvapi::KvaDmaRecord*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaQuery(int, uint8_t[8], int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaQueryEx(int, uint64_t*, int, uint64_t*, uint64_t*, uint64_t*, uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetFrmBufRxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetFrmBufTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetFrmBufRxControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxBit27(bool*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxField25(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetFrmBufTxControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrmBufFifoLoad(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDmaValueB(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrmBufMaxFifoSize(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetFrmBufFifoSize(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FifoDmaRead(uint8_t*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FifoDmaWrite(const uint8_t*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetGenCtrlNibble(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetGenCtrlNibble(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetGenCtrlBit4(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetGenReg4Bit0() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetGenCtrlMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearGenReg8() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetGenReg8(uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetGenRegs16(uint32_t[2]) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxBit0(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit0(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit1(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit2(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit3(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxNibble4(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxCtrlMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxBit10(bool*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxBit9(bool*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxNcoWord(uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxField15(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxField15(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearRxReg4Bit0() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearRxReg4Bit1() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxModeBits(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxModeBits(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit26(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxBit27(bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRxNcoFreq(int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxNcoFreq(int64_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxRegA(int, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxRegB(int, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxRegC(int, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxRegD(int, uint32_t, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxPairA(uint32_t, bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxPairB(uint32_t, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxPairC(uint32_t, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxPairD(uint32_t, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxPairE(uint32_t, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RxIndirectRead(int, uint16_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RxIndirectWrite(int, uint16_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaSetValueE(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaConfigure(uint64_t, uint8_t, uint8_t, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaStop() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaGetFrameCounter(uint8_t[8]) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaGetPairs(int, int, uint8_t[8], uint8_t[8]) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaSetValue64(uint64_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaReadChunk(uint64_t, int*, const Kvapi::DmaTransferDesc&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaWriteChunk(uint64_t, int*, const Kvapi::DmaTransferDesc&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaGetStatus(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DmaPrepare(const Kvapi::DmaTransferDesc&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT MsgReset() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT MsgRead(uint8_t*, int, int, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT MsgWrite(const uint8_t*, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadDeviceLog(int, uint8_t*, int, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashSetWriteProtect(int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashErase(int, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashAccess(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashGetProperties(int, uint32_t*, uint32_t*, uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashRead(int, uint8_t*, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT FlashWrite(int, const uint8_t*, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTxSyncMode(const std::vector<int>&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    // Like the other stubs with a length or count output, this leaves it unchanged, so a caller
    // must look at the result before using it.
    KVAPI_RESULT EncMessage(const uint8_t*, int, uint8_t*, int*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetEncStatus(int*, int*, int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ResetEnc() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT EncAccess(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetEncVidStd(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetEncSourcePort(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetEncSourcePort(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetAudPairModes(int, std::vector<int>*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetAudPairModes(int, const std::vector<int>&) override { return KVAPI_E_NOT_SUPPORTED; }

private:
    // Logs the bare name, so Count("GetGpsCounter") matches as it stands. The pointer and the
    // board field must have the same type, or T cannot be deduced.
    template <typename T>
    KVAPI_RESULT Answer(const char* call, T* out, T value)
    {
        m_Board->m_Calls.push_back(call);
        *out = value;
        return KVAPI_OK;
    }
    // The entry is the name, a space and the number: LedControl(1) becomes "LedControl 1". Callers
    // without a port or index pass -1, which appears in the text too.
    KVAPI_RESULT Note(const char* call, int argument)
    {
        m_Board->m_Calls.push_back(std::string(call) + " " + std::to_string(argument));
        return KVAPI_OK;
    }
    // Chosen by its two extra arguments. It writes the fixed answer and leaves logging to the
    // overload above, so both forms give entries of the same shape.
    template <typename T>
    KVAPI_RESULT Note(const char* call, int argument, T* out, T value)
    {
        *out = value;
        return Note(call, argument);
    }
    // Feeds m_Vpd only, so Count does not see these reads, writes and deletes.
    void Log(char op, int sections, const char* keyword, int length, int flags, int port)
    {
        // Filled by position, so the order must follow VpdCall's members. Most are ints, and
        // swapping two of them would still compile. The null test is needed because building a
        // std::string from a null pointer is undefined.
        m_Board->m_Vpd.push_back(
            {op, sections, keyword != nullptr ? keyword : "(null)", length, flags, port});
    }

    // Shared with the channel HALs and perhaps the test, so the board lives until the last of them
    // lets go, in whatever order the HALs are destroyed.
    std::shared_ptr<TestBoard> m_Board;
    // Set once at construction. It selects the timing and labels the m_Channels entries; property
    // lookups use the port in their key instead.
    int m_Port;
};
