/*
 * Builds the description of a simulated SDR receive port and plays the firmware behind it. Host
 * accesses arrive through ReadField and WriteField and end in one map of field values. Produce
 * consults that map to decide whether the chain runs, has NextBurst build the bytes and fills the
 * stream, either on a direct call or from the paced thread. The mutex guards the map, the log, the
 * sample source and the pattern counter; it is not recursive, and it is released before the node's
 * stream functions are called.
 */
#include "sim/SimSdrRxFirmware.h"

#include <algorithm>
#include <chrono>

namespace KvSim {

namespace {

using SimSdrValues = std::vector<std::pair<std::string, uint32_t>>;

const SimSdrValues kSimSdrBlockEnable = {{"DISABLED", 0}, {"ENABLED", 1}};
const SimSdrValues kSimSdrMode = {{"IDLE", 0}, {"STANDBY", 1}, {"RUN", 2}};
// Must stay equal to the "RUN" entry of kSimSdrMode, because Running compares raw field values
// with it.
constexpr uint32_t kSimSdrRun = 2;
// Opens each packed I/Q burst; test-pattern chunks carry no header and so no sync word.
constexpr uint32_t kSimSdrSync = 0x789a8765;
// Bytes of one test-pattern chunk.
constexpr size_t kSimSdrPatternChunk = 4096;

struct SimSdrBlockLayout
{
    // Borrowed, not owned: for the FIFO it points into the string passed to SimSdrBlocks, which
    // must outlive the layouts.
    const char* m_name;
    std::vector<std::pair<std::string, SimSdrValues>> m_fields;  // after the four id fields
};

std::vector<std::pair<std::string, SimSdrValues>> SimSdrPlain(
    std::initializer_list<const char*> before, std::initializer_list<const char*> after)
{
    std::vector<std::pair<std::string, SimSdrValues>> out;
    for (const char* f : before)
        out.push_back({f, {}});
    out.push_back({"Control.BlockEnable", kSimSdrBlockEnable});
    // The conversion to std::string makes this a comparison of text; two const char* would compare
    // addresses. Only the operational mode gets named values here, the other fields stay plain
    // numbers.
    for (const char* f : after)
        out.push_back({f, f == std::string("Control.OperationalMode") ? kSimSdrMode : SimSdrValues{}});
    return out;
}

std::vector<SimSdrBlockLayout> SimSdrBlocks(const std::string& fifoName)
{
    const auto bridge = SimSdrPlain({}, {"Control.OperationalMode"});
    std::vector<std::pair<std::string, SimSdrValues>> fifo = {
        {"Config.DataWidth", {}},
        {"Config.FifoSize", {}},
        {"Config.RxTxCapability", {{"RX_ONLY", 1}, {"TX_ONLY", 2}, {"RX_OR_TX", 3}, {"RX_AND_TX", 4}}},
        {"Control.BlockEnable", kSimSdrBlockEnable},
        {"Control.OperationalMode", kSimSdrMode},
        {"Control.RxInputFlowControl", {{"PUSHPULL", 0}, {"VIRTUAL_PUSH", 1}}},
        {"Control.RxOrTx", {{"RX", 0}, {"TX", 1}}},
        {"FreeSpace", {}},
        {"FreeSpaceMax.Clear", {}},
        {"FreeSpaceMax.Maximum", {}},
        {"Load", {}},
        {"LoadMax.Clear", {}},
        {"LoadMax.Maximum", {}},
        {"OverUnderflowCnt", {}},
    };
    std::vector<std::pair<std::string, SimSdrValues>> source = {
        {"DONE_Status.Status", {}},
        {"DONE_Status.Enable", {}},
        {"DONE_Status.InterruptIndex", {}},
        {"DONE_Status.InterruptId", {}},
        {"Config1.SysClockFreq", {}},
        {"Config2.DataWidth", {}},
        {"Control.BlockEnable", kSimSdrBlockEnable},
        {"Control.OperationalMode", kSimSdrMode},
        {"Control.DataPattern", {{"INCREMENTING", 0}, {"PRBS31", 1}}},
        {"Control.TestInterval", {}},
        {"Control.StartTestInterval", {}},
        {"DataRatePhaseIncr", {}},
        {"OverflowCnt", {}},
    };
    const auto sw = SimSdrPlain({"Config.M", "Config.N"}, {"Control.OperationalMode", "Control.SwitchPos"});
    return {
        {"Fx3DataBridgeIn", bridge},
        {fifoName.c_str(), fifo},
        {"TestModeSelect", sw},
        {"ConstRateSource", source},
        {"IqPacker", SimSdrPlain({}, {"Control.Bypass", "Control.NumIqSamples",
                                      "Control.OperationalMode", "Control.SampleSize", "WordCnt"})},
        {"RawAdcSelect", sw},
        {"RawAdcCoupler", bridge},
        {"IqDownsampler", SimSdrPlain({}, {"Control.Bypass", "Control.OperationalMode", "Ratio"})},
        {"IqInvert", SimSdrPlain({}, {"Control.Invert", "Control.OperationalMode"})},
        {"IqCoupler", bridge},
    };
}

void SimSdrPutLe32(std::vector<uint8_t>& out, uint32_t word)
{
    // Lowest byte first, whatever the byte order of the machine: 0x0008000C goes out as 0C 00 08
    // 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(word >> (8 * i)));
}

} // namespace

SimSdrRxPort SimAddSdrRxPort(SimBb2Desc& desc, const std::string& portName, int ns,
                             const SimSdrRxPortOptions& options)
{
    SimSdrRxPort port;
    port.m_port = desc.AddBlock(portName, "UsbRxPort", ns);
    const auto omitted = [&](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (const SimSdrBlockLayout& block : SimSdrBlocks(options.m_fifoName)) {
        // An omitted block takes its id fields and all its other fields with it.
        if (omitted(options.m_omitBlocks, block.m_name))
            continue;
        const int type = desc.AddPortBlock(port.m_port, block.m_name);
        for (const char* id : {"BlockId.IdChar", "BlockId.IdIndex", "BlockId.NumInterrupts", "BlockId.Version"})
            desc.AddTypeField(type, id);
        // Matches on block and field together, such as "IqPacker/Control.Bypass", so the same
        // field stays described in other blocks. The four id fields are added above without this
        // test and cannot be omitted by name.
        for (const auto& [field, values] : block.m_fields)
            if (!omitted(options.m_omitFields, std::string(block.m_name) + "/" + field))
                desc.AddTypeField(type, field, values);
    }
    port.m_stream = desc.AddStream(port.m_port, "RxData", 1);
    // Without the driver functions both positions keep their default of -1.
    if (options.m_driverFunctions) {
        port.m_function = desc.AddBlock("IqDemodRxUsb", "DF_IQDEMODRXUSB", ns);
        port.m_testFunction = desc.AddBlock("IqDemodRx", "DF_IQDEMODRX", ns);
    }
    return port;
}

SimSdrRxFirmware::SimSdrRxFirmware(SimBb2Device& node, const SimBb2Desc& desc,
                                   const SimSdrRxPort& port)
    : m_node(node), m_desc(desc), m_port(port)
{
    // The FIFO's name is taken from the description, since the port may have been built with
    // either name. It becomes part of the map keys below, so it has to be known before the first
    // field is set. If both names are described, the later one wins.
    for (const Kvapi::KvBb2BlockType& t : m_desc.m_BlockTypes)
        if (t.m_Name == "BurstFifo" || t.m_Name == "IqBurstFifo")
            m_fifoName = t.m_Name;
    m_fields[{m_fifoName, "Config.RxTxCapability"}] = 3;
    // The loss count starts at 5, not 0, so a single reading does not tell how many bursts were
    // lost; after one loss it reads 6.
    m_fields[{m_fifoName, "OverUnderflowCnt"}] = 5;
    m_fields[{"ConstRateSource", "Config2.DataWidth"}] = 32;
    m_fields[{"ConstRateSource", "Config1.SysClockFreq"}] = 100000000;
    // The default source is a ramp whose counter lives in the lambda: (16, -16), (32, -32) and so
    // on. The steps of 16 survive packing to 12 bits, which drops the low four bits, as steps of
    // 1.
    m_source = [k = 0]() mutable {
        ++k;
        return std::pair<int16_t, int16_t>(int16_t(k * 16), int16_t(-k * 16));
    };
    // Comes last, so that the values above are in place when the node's first access arrives.
    m_node.SetFieldModel(this);
}

SimSdrRxFirmware::~SimSdrRxFirmware()
{
    // The thread uses the node and this object's members, so it is joined before anything is taken
    // down.
    StopThread();
    m_node.SetFieldModel(nullptr);
}

uint32_t SimSdrRxFirmware::ReadField(int blockType, int field)
{
    // Both numbers are positions in the description's lists, the field's in the list of all fields
    // rather than within its block. One out of range reads as 0 and leaves no log entry.
    if (blockType < 0 || size_t(blockType) >= m_desc.m_BlockTypes.size() || field < 0 ||
        size_t(field) >= m_desc.m_Fields.size())
        return 0;
    const std::string& block = m_desc.m_BlockTypes[size_t(blockType)].m_Name;
    const std::string& name = m_desc.m_Fields[size_t(field)].m_Name;
    std::lock_guard lock(m_mutex);
    m_log.push_back("R " + block + " " + name);
    const auto it = m_fields.find({block, name});
    // A field never set reads as 0, without an entry being added to the map.
    return it == m_fields.end() ? 0 : it->second;
}

void SimSdrRxFirmware::WriteField(int blockType, int field, uint32_t value)
{
    if (blockType < 0 || size_t(blockType) >= m_desc.m_BlockTypes.size() || field < 0 ||
        size_t(field) >= m_desc.m_Fields.size())
        return;
    const std::string& block = m_desc.m_BlockTypes[size_t(blockType)].m_Name;
    const Kvapi::KvBb2RegField& f = m_desc.m_Fields[size_t(field)];
    std::string shown = std::to_string(value);
    // Finds the name for the log only; the map keeps the number. Writing 2 to an operational mode
    // is logged as "RUN", and a number without a name is logged in digits.
    for (const Kvapi::KvBb2EnumValue& v : m_desc.m_EnumValues)
        if (f.m_EnumIndex >= 0 && v.m_EnumIndex == f.m_EnumIndex && v.m_Value == value)
            shown = v.m_Name;
    std::lock_guard lock(m_mutex);
    m_log.push_back("W " + block + " " + f.m_Name + " " + shown);
    // A write has no other effect than this. Produce looks at the values afresh for each burst, so
    // a mode change takes effect with the next one.
    m_fields[{block, f.m_Name}] = value;
}

std::vector<std::string> SimSdrRxFirmware::Log() const
{
    // The caller gets a copy, so it can go through the entries while the host keeps adding to the
    // log.
    std::lock_guard lock(m_mutex);
    return m_log;
}

void SimSdrRxFirmware::ClearLog()
{
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

uint32_t SimSdrRxFirmware::Field(const std::string& block, const std::string& field) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_fields.find({block, field});
    return it == m_fields.end() ? 0 : it->second;
}

uint32_t SimSdrRxFirmware::Number(int field, const std::string& value) const
{
    // The field must be a valid position, which SetFieldByName ensures. An unknown name gives 0,
    // the same as a value whose number is 0.
    const int e = m_desc.m_Fields[size_t(field)].m_EnumIndex;
    for (const Kvapi::KvBb2EnumValue& v : m_desc.m_EnumValues)
        if (e >= 0 && v.m_EnumIndex == e && v.m_Name == value)
            return v.m_Value;
    return 0;
}

std::string SimSdrRxFirmware::FieldName(const std::string& block, const std::string& field) const
{
    // Field takes and releases the mutex itself, so this must not be called with it held. The
    // search after it needs no lock, as the description copy does not change after construction.
    const uint32_t value = Field(block, field);
    for (const Kvapi::KvBb2RegField& f : m_desc.m_Fields)
        if (f.m_Name == field && f.m_EnumIndex >= 0)
            for (const Kvapi::KvBb2EnumValue& v : m_desc.m_EnumValues)
                if (v.m_EnumIndex == f.m_EnumIndex && v.m_Value == value)
                    return v.m_Name;
    return "";
}

void SimSdrRxFirmware::SetField(const std::string& block, const std::string& field, uint32_t value)
{
    // Unlike WriteField this leaves no log entry, so the log shows the host's accesses alone.
    std::lock_guard lock(m_mutex);
    m_fields[{block, field}] = value;
}

void SimSdrRxFirmware::SetFieldByName(const std::string& block, const std::string& field,
                                      const std::string& value)
{
    // The first enumerated field of that name supplies the numbers, whichever block it belongs to.
    // If there is none, nothing is set.
    for (size_t f = 0; f < m_desc.m_Fields.size(); ++f)
        if (m_desc.m_Fields[f].m_Name == field && m_desc.m_Fields[f].m_EnumIndex >= 0) {
            SetField(block, field, Number(int(f), value));
            return;
        }
}

void SimSdrRxFirmware::SetSource(Source source)
{
    // NextBurst calls the source with this mutex held, so a source is not replaced in the middle
    // of a burst. For the same reason a source must not call back into this object's locking
    // methods.
    std::lock_guard lock(m_mutex);
    m_source = std::move(source);
}

bool SimSdrRxFirmware::Running(const std::string& block) const
{
    // Reads the map without locking: the caller must hold the mutex, as Produce does.
    const auto it = m_fields.find({block, "Control.OperationalMode"});
    return it != m_fields.end() && it->second == kSimSdrRun;
}

std::vector<uint8_t> SimSdrRxFirmware::NextBurst(bool testMode, int width, int count)
{
    std::vector<uint8_t> out;
    if (testMode) {
        // One chunk is 4096 / 4 = 1024 words. The counter runs on from chunk to chunk, also past
        // one that Produce then drops, so a loss shows as a jump of 1024 in the pattern.
        for (size_t k = 0; k < kSimSdrPatternChunk / 4; ++k)
            SimSdrPutLe32(out, m_pattern++);
        return out;
    }
    SimSdrPutLe32(out, kSimSdrSync);
    // Width in the low half, pair count in the high half: 12 bits and 8 pairs give 0x0008000C. The
    // count must therefore fit 16 bits, which Produce checks.
    SimSdrPutLe32(out, uint32_t(width) | uint32_t(count) << 16);
    SimSdrPutLe32(out, 0);
    SimSdrPutLe32(out, 0);
    uint64_t acc = 0;
    int bits = 0;
    const auto put = [&](int16_t sample) {
        // Keeps the sample's top bits and appends them below the earlier ones. At most 31 bits are
        // waiting, so with 16 more the 64-bit accumulator holds all that is pending; bits already
        // written drift out at the top.
        acc = acc << width | (uint32_t(uint16_t(sample)) >> (16 - width));
        bits += width;
        if (bits >= 32) {
            bits -= 32;
            // Takes the oldest 32 waiting bits. At 12 bits the third sample makes 36: the word
            // gets two samples and the top 8 bits of the third, and 4 bits wait. Nothing flushes a
            // remainder at the end, so the burst's bits must fill whole words.
            SimSdrPutLe32(out, uint32_t(acc >> bits));
        }
    };
    for (int k = 0; k < count; ++k) {
        const auto [i, q] = m_source();
        put(i);
        put(q);
    }
    return out;
}

int SimSdrRxFirmware::Produce(int bursts)
{
    int written = 0;
    for (int k = 0; k < bursts; ++k) {
        if (!m_node.Stream(m_port.m_stream).m_running)
            break;
        std::vector<uint8_t> burst;
        {
            std::lock_guard lock(m_mutex);
            const auto field = [this](const char* block, const char* name) {
                const auto it = m_fields.find({block, name});
                return it == m_fields.end() ? 0u : it->second;
            };
            const bool testMode = field("TestModeSelect", "Control.SwitchPos") == 1;
            const bool chain = Running("Fx3DataBridgeIn") && Running(m_fifoName);
            const int width = int(field("IqPacker", "Control.SampleSize"));
            const int count = int(field("IqPacker", "Control.NumIqSamples"));
            // Test mode needs the constant-rate source and ignores the packer. Otherwise the
            // samples must fill whole words: 8 pairs of 12 bits are 192 bits, 6 words, and pass,
            // while 4 pairs of 10 bits are 80 bits and end the call.
            if (testMode) {
                if (!chain || !Running("ConstRateSource"))
                    break;
            } else if (!chain || !Running("IqPacker") || (width != 10 && width != 12 && width != 16) ||
                       count <= 0 || count > 65535 || (2 * count * width) % 32 != 0) {
                break;
            }
            // Built before the room is known, so a burst that is then lost has still used up its
            // samples or pattern words.
            burst = NextBurst(testMode, width, count);
        }
        if (m_node.StreamRoom(m_port.m_stream) < burst.size()) {
            // A stream the host stopped meanwhile (a restart) has no room and takes nothing:
            // that is no overflow.
            if (!m_node.Stream(m_port.m_stream).m_running)
                break;
            std::lock_guard lock(m_mutex);
            ++m_fields[{m_fifoName, "OverUnderflowCnt"}];
            // A lost burst counts as one of those asked for but not in the result.
            continue;
        }
        m_node.StreamFill(m_port.m_stream, burst.data(), burst.size());
        ++written;
    }
    return written;
}

size_t SimSdrRxFirmware::InjectGarbage(const std::vector<uint8_t>& bytes)
{
    // Goes around the chain and room checks and leaves the loss count alone; the result is what
    // the node reports.
    return m_node.StreamFill(m_port.m_stream, bytes.data(), bytes.size());
}

void SimSdrRxFirmware::RunThread(Pace pace)
{
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // thread is joined first. Only then may the stop flag be cleared, or the old thread could miss
    // it.
    StopThread();
    m_stop = false;
    m_thread = std::thread([this, pace = std::move(pace)] {
        using Clock = std::chrono::steady_clock;
        auto last = Clock::now();
        double due = 0;  // bytes
        int bursts = 0;
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            const auto now = Clock::now();
            const SimBb2Stream s = m_node.Stream(m_port.m_stream);
            if (!s.m_running) {
                // Time spent stopped earns no bytes, so a restarted stream does not begin with a
                // backlog.
                due = 0;
                last = now;
                continue;
            }
            // At 80,000,000 bits per second a step of 500 microseconds earns 5000 bytes. With
            // bursts of 3088 bytes (12 bits, 1024 pairs) one is written and 1912 bytes carry over.
            due += double(s.m_rate) / 8 * std::chrono::duration<double>(now - last).count();
            last = now;
            size_t burst;
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_fields.find({"IqPacker", "Control.SampleSize"});
                const auto n = m_fields.find({"IqPacker", "Control.NumIqSamples"});
                const auto sw = m_fields.find({"TestModeSelect", "Control.SwitchPos"});
                // Must agree with the size NextBurst produces, or the rate drifts: 16 header bytes
                // plus 2 * count * width / 8. It is worked out at each step because the host may
                // change the fields meanwhile.
                burst = sw != m_fields.end() && sw->second == 1
                            ? kSimSdrPatternChunk
                            : 16 + size_t(it == m_fields.end() ? 0 : it->second) *
                                       (n == m_fields.end() ? 0 : n->second) / 4;
            }
            if (burst == 0)
                continue;
            // At most two bursts after a late wake-up.
            due = std::min(due, 2.0 * double(burst));
            // The pace is asked only when a whole burst is due, on this thread and without the
            // mutex, so it may read fields. When it refuses, the due bytes stay for the next step,
            // within the cap above.
            while (due >= double(burst) && !m_stop && (!pace || pace(bursts))) {
                Produce(1);
                ++bursts;
                // Deducted whatever Produce returned, so a lost burst is not made up for later.
                due -= double(burst);
            }
        }
    });
}

void SimSdrRxFirmware::StopThread()
{
    // The thread sees the flag after its current sleep or burst, and the join waits for that. A
    // pace must not call this, since a thread cannot join itself. Without a thread the call does
    // no harm.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace KvSim
