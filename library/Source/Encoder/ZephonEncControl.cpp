/*
 * Controls an encoder by reading and writing its memory through messages of the hardware layer.
 * LoadConfiguration comes first: it walks a directory in encoder memory and fills the host copies
 * of the structures and the mailbox address that the other calls use. Mode changes and new
 * parameters both go out through WriteStructure, which places an image in the mailbox, rings a
 * doorbell and polls for the answer. A host copy in m_Config is replaced after its write was
 * acknowledged, so it follows what the encoder accepted. Statistics come from the status part that
 * lies behind a structure's configuration.
 */
#include "Encoder/ZephonEncControl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvaHal.h"
#include "Encoder/EncArgs.h"
#include "KvCaps.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Milliseconds allowed for one message exchange, not for a whole structure write.
constexpr int kZephonReadTimeoutMs = 2000;
constexpr int kZephonWriteTimeoutMs = 1000;
// 100 polls with 10 ms of sleep after each give about one second, plus the time of the messages,
// before a write counts as timed out.
constexpr int kZephonAckPolls = 100;
constexpr unsigned kZephonAckPollMs = 10;
// Bits of the mailbox word at offset 12.
constexpr uint32_t kZephonAckDone = 0x00000002;
constexpr uint32_t kZephonAckError = 0x40000000;
// 64 entries of 168 bytes from offset 116 end at byte 10868, so kDirBytes must be at least that
// large for LoadConfiguration to stay inside its buffer.
constexpr uint32_t kZephonDirEntries = 64;
constexpr uint32_t kZephonDirFirstEntry = 116;
constexpr uint32_t kZephonDirEntryBytes = 168;
// The id and the count take the first 8 bytes of an entry, which leaves room for (168 - 8) / 4 =
// 40 addresses.
constexpr uint32_t kZephonDirMaxAddresses = (kZephonDirEntryBytes - 8) / 4;

// Structure and directory words are big-endian: bytes 0, 0, 1, 2 give 258. The casts come before
// the shifts so that a high first byte is not shifted into the sign of an int.
uint32_t ZephonBe(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void ZephonPutBe(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Op 0 reads and op 1 writes. The nine words are copied in the host's byte order, unlike the
// big-endian payload. They take 36 bytes, which the buffer at h must have.
void ZephonHeader(uint8_t* h, uint32_t op, uint32_t address, uint32_t size)
{
    const uint32_t words[9] = {op, ZephonEncControl::kMagic, address, size, 0, 0, 0, 0, 0};
    std::memcpy(h, words, sizeof words);
}

// How many instances of a directory id are loaded; 0 for ids the control does not keep.
uint32_t ZephonMaxInstances(const ZephonStructId& id)
{
    // Ids are compared by their packed value. The counts agree with the instances that
    // ZephonEncArgs::BuildValues fills: eight audio slots, two ACP and one of each other
    // structure. A new structure has to be added here too, or LoadConfiguration skips its
    // directory entry.
    static const char* const kEight[] = {"AAC", "AC3", "AE3", "AEN", "DMD", "MPA"};
    static const char* const kOne[] = {"264", "MP2", "SYS", "TMX", "TPG", "VCP", "VEN"};
    for (const char* name : kEight)
        if (ZephonStructId(name, 0).m_Value == id.m_Value)
            return 8;
    if (ZephonStructId("ACP", 0).m_Value == id.m_Value)
        return 2;
    for (const char* name : kOne)
        if (ZephonStructId(name, 0).m_Value == id.m_Value)
            return 1;
    return 0;
}

} // namespace

ZephonEncControl::ZephonEncControl(int portIndex) : EncControl(portIndex) {}

ZephonEncControl::~ZephonEncControl()
{
    // The monitor calls this object's slots: it must end before the members go.
    StopMonitor();
}

KVAPI_RESULT ZephonEncControl::GetVersionString(int item, std::string& text)
{
    if (item == 2) {
        text = "7.5.2";
        return KVAPI_OK;
    }
    text.clear();
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT ZephonEncControl::GetDescriptionString(int, std::string& text)
{
    text.clear();
    return KVAPI_E_NOT_SUPPORTED;
}

// ---- memory messages

KVAPI_RESULT ZephonEncControl::ReadMemory(uint32_t address, uint8_t* buffer, uint32_t size)
{
    IKvaHal* hal = EncHal();
    if (hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t header[kHeaderBytes];
    ZephonHeader(header, 0, address, size);
    // In the reply the data come first and a block of header size follows, so the buffer is larger
    // than the request and the copy starts at offset 0.
    std::vector<uint8_t> reply(size_t(size) + kHeaderBytes);
    int length = int(reply.size());
    if (const KVAPI_RESULT r = hal->EncMessage(header, int(sizeof header), reply.data(), &length, kZephonReadTimeoutMs);
        r != KVAPI_OK)
        return r;
    // A reply of another length is refused before the copy, so the caller's buffer changes on
    // success and not otherwise.
    if (length != int(reply.size()))
        return KVAPI_E_DEV_DRIVER;
    if (size > 0)
        std::memcpy(buffer, reply.data(), size);
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncControl::WriteMemory(uint32_t address, const uint8_t* data, uint32_t size)
{
    IKvaHal* hal = EncHal();
    if (hal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // A write request has the header in front of the data, the reverse of a read reply.
    std::vector<uint8_t> request(kHeaderBytes + size_t(size));
    ZephonHeader(request.data(), 1, address, size);
    if (size > 0)
        std::memcpy(request.data() + kHeaderBytes, data, size);
    uint8_t reply[kHeaderBytes];
    int length = int(sizeof reply);
    if (const KVAPI_RESULT r = hal->EncMessage(request.data(), int(request.size()), reply, &length, kZephonWriteTimeoutMs);
        r != KVAPI_OK)
        return r;
    // The answer to a write is a bare header whose contents are not examined. It shows that the
    // message went through; whether the encoder accepts a structure is seen from the mailbox word.
    return length == int(kHeaderBytes) ? KVAPI_OK : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT ZephonEncControl::ReadWord(uint32_t address, uint32_t& value)
{
    uint8_t b[4] = {0, 0, 0, 0};
    if (const KVAPI_RESULT r = ReadMemory(address, b, 4); r != KVAPI_OK)
        return r;
    // Assigned after a successful read, so the caller's value survives a failure.
    value = ZephonBe(b);
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncControl::ReadConfig(ZephonStructure& structure)
{
    // Read into a separate image first, so a failed message leaves the structure's values as they
    // were.
    std::vector<uint8_t> image(structure.GetConfigSize());
    if (const KVAPI_RESULT r = ReadMemory(structure.GetDevAddr(), image.data(), uint32_t(image.size())); r != KVAPI_OK)
        return r;
    return structure.SetConfigImage(image.data(), image.size()) ? KVAPI_OK : KVAPI_E_INTERNAL;
}

KVAPI_RESULT ZephonEncControl::ReadStatus(ZephonStructure& structure)
{
    std::vector<uint8_t> image(structure.GetStatusSize());
    // The status part starts directly behind the configuration part in encoder memory.
    const uint32_t address = uint32_t(structure.GetDevAddr() + structure.GetConfigSize());
    if (const KVAPI_RESULT r = ReadMemory(address, image.data(), uint32_t(image.size())); r != KVAPI_OK)
        return r;
    return structure.SetStatusImage(image.data(), image.size()) ? KVAPI_OK : KVAPI_E_INTERNAL;
}

KVAPI_RESULT ZephonEncControl::ReadErrorText(std::vector<std::string>& lines)
{
    lines.clear();
    uint8_t text[kErrorTextBytes];
    if (const KVAPI_RESULT r = ReadMemory(m_ErrorTextAddr, text, kErrorTextBytes); r != KVAPI_OK)
        return r;
    size_t start = 0;
    // Runs one step past the last byte so that a line without a closing zero is still taken; the
    // bound is tested first, so text is not read there. Repeated zeros add no empty lines: "ab",
    // 0, 0, "c" gives "ab" and "c".
    for (size_t i = 0; i <= kErrorTextBytes; ++i) {
        if (i == kErrorTextBytes || text[i] == 0) {
            if (i > start)
                lines.emplace_back(reinterpret_cast<const char*>(text + start), i - start);
            start = i + 1;
        }
    }
    return KVAPI_OK;
}

// Sends one structure in a fixed order: image to mailbox offset 16, then the word at offset 12,
// then the doorbell, then the polling. The doorbell has to come last of the writes, or the encoder
// could pick up an incomplete image.
KVAPI_RESULT ZephonEncControl::WriteStructure(const ZephonStructure& structure)
{
    const size_t size = structure.GetConfigSize();
    if (size == 0 || size > kMaxImage)
        return KVAPI_E_INTERNAL;
    // A copy, so clearing the two bytes below does not touch the caller's structure. They are the
    // upper half of the big-endian word at offset 8: 0x00200040 goes out as 0x00000040.
    std::vector<uint8_t> image(size);
    if (!structure.GetConfigImage(image.data(), size))
        return KVAPI_E_INTERNAL;
    // The status half of the "SIZE" word.
    image[8] = 0;
    image[9] = 0;
    // The last piece carries the remainder: a size of kPiece + 4 takes two writes, the second with
    // 4 bytes at offset kPiece.
    for (size_t offset = 0; offset < size; offset += kPiece) {
        const uint32_t n = uint32_t(std::min<size_t>(kPiece, size - offset));
        if (const KVAPI_RESULT r = WriteMemory(uint32_t(m_MailboxAddr + 16 + offset), image.data() + offset, n);
            r != KVAPI_OK)
            return r;
    }
    // The answer arrives in this same word. The value 1 has neither the done nor the error bit, so
    // an answer left from an earlier write cannot be taken for this one.
    uint8_t word[4];
    ZephonPutBe(word, 1);
    if (const KVAPI_RESULT r = WriteMemory(m_MailboxAddr + 12, word, 4); r != KVAPI_OK)
        return r;
    ZephonPutBe(word, 3);
    if (const KVAPI_RESULT r = WriteMemory(kDoorbell, word, 4); r != KVAPI_OK)
        return r;
    // The word is read before the first sleep, so a quick answer costs no delay.
    for (int poll = 0; poll < kZephonAckPolls; ++poll) {
        uint32_t status = 0;
        if (const KVAPI_RESULT r = ReadWord(m_MailboxAddr + 12, status); r != KVAPI_OK)
            return r;
        // Tested before the done bit, so a word with both bits is a failure. The result of reading
        // the text is dropped because the caller needs to hear of the device error even if its
        // text cannot be fetched.
        if (status & kZephonAckError) {
            ReadErrorText(m_LastErrorText);
            return KVAPI_E_DEVICE;
        }
        if (status & kZephonAckDone)
            return KVAPI_OK;
        XpSleep(kZephonAckPollMs);
    }
    // No answer in time does not tell whether the encoder took the structure.
    return KVAPI_E_TIMEOUT;
}

// ---- boot and configuration

int32_t ZephonEncControl::DateCode(const uint8_t* text16)
{
    // The date bytes need not hold a zero: copied into 17 and scanned with bounded widths.
    char text[17] = {};
    std::memcpy(text, text16, 16);
    char month[17] = {};
    int day = 0, year = 0;
    // Expects month name, day and year in this order; text of another form gives 0.
    if (std::sscanf(text, "%16s %d %d", month, &day, &year) != 3)
        return 0;
    const size_t n = std::strlen(month);
    // The third letter tells most months apart. Where it is shared, another letter decides: 'n' is
    // January if the second letter is 'a' and June if not, and 'r' is March if the name starts
    // with 'M' and April if not. December, unknown names and names shorter than three letters give
    // 12.
    int m = 12;
    if (n >= 3) {
        switch (month[2]) {
        case 'n': m = n >= 2 && month[1] == 'a' ? 1 : 6; break;
        case 'b': m = 2; break;
        case 'r': m = month[0] == 'M' ? 3 : 4; break;
        case 'y': m = 5; break;
        case 'l': m = 7; break;
        case 'g': m = 8; break;
        case 'p': m = 9; break;
        case 't': m = 10; break;
        case 'v': m = 11; break;
        default: m = 12; break;
        }
    }
    // The year sits above the month and the month above the day, so later dates compare greater as
    // plain integers. Year 1, month 2, day 3 gives 0x00010203.
    return int32_t(uint32_t(year) * 65536u + uint32_t(m) * 256u + uint32_t(day));
}

// Clears the host state first, so that nothing from an earlier load survives. A failure part way
// leaves the members partly filled; they are consistent after KVAPI_OK.
KVAPI_RESULT ZephonEncControl::LoadConfiguration()
{
    m_Config = ZephonConfig();
    m_Channel = ZephonStructure();
    m_Hardware = ZephonStructure();
    m_MailboxAddr = 0;
    m_ErrorTextAddr = 0;
    if (Hal() != nullptr)
        m_AudioSelector.Init(Hal(), PortIndex());

    // A fixed location holds the address of the directory, so it takes two reads to reach it.
    uint32_t dirAddress = 0;
    if (const KVAPI_RESULT r = ReadWord(kDirPointer, dirAddress); r != KVAPI_OK)
        return r;
    std::vector<uint8_t> dir(kDirBytes);
    if (const KVAPI_RESULT r = ReadMemory(dirAddress, dir.data(), kDirBytes); r != KVAPI_OK)
        return r;
    // Four bytes are compared, so the zero after the three letters must match too.
    if (std::memcmp(dir.data(), "DIR", 4) != 0)
        return KVAPI_E_DEVICE;
    // Kept for CheckEncPars, which needs the firmware version to decide on parameter values.
    m_FwMajor = int32_t(ZephonBe(&dir[72]));
    m_FwMinor = int32_t(ZephonBe(&dir[76]));
    m_FwBuild = int32_t(ZephonBe(&dir[80]));
    m_FwDate = DateCode(&dir[84]);

    for (uint32_t e = 0; e < kZephonDirEntries; ++e) {
        const uint8_t* entry = &dir[kZephonDirFirstEntry + e * kZephonDirEntryBytes];
        const uint32_t idValue = ZephonBe(entry);
        // An unused entry is skipped and does not end the walk, so entries may follow a gap.
        if (idValue == 0)
            continue;
        const uint32_t count = ZephonBe(entry + 4);
        // The first address of the entry's list, the same word the loop further down reads for i =
        // 0.
        const uint32_t first = ZephonBe(entry + 8);
        const ZephonStructId id(idValue, 0);
        if (idValue == ZephonStructId("ERR", 0).m_Value) {
            // The text begins 16 bytes into its block.
            m_ErrorTextAddr = first + 16;
        } else if (idValue == ZephonStructId("CFG", 0).m_Value) {
            m_MailboxAddr = first;
        } else if (idValue == ZephonStructId("CNL", 0).m_Value || idValue == ZephonStructId("HW0", 0).m_Value) {
            // An entry without instances is passed over here; the check after the loop then
            // reports the missing structure.
            if (count == 0)
                continue;
            // The size word at offset 8 is needed before the structure can be made, since its
            // configuration size tells ReadConfig how much to fetch.
            uint32_t sizeWord = 0;
            if (const KVAPI_RESULT r = ReadWord(first + 8, sizeWord); r != KVAPI_OK)
                return r;
            ZephonStructure s(id, sizeWord, first);
            // A size word without room for the header gives an empty structure.
            if (s.IsEmpty())
                return KVAPI_E_DEVICE;
            if (const KVAPI_RESULT r = ReadConfig(s); r != KVAPI_OK)
                return r;
            (idValue == ZephonStructId("CNL", 0).m_Value ? m_Channel : m_Hardware) = s;
        } else if (const uint32_t max = ZephonMaxInstances(id); max > 0) {
            // Three limits apply: the count the encoder gives, the instances kept here and the
            // addresses that fit into an entry. A count of 10 for "AEN" loads 8. Without the last
            // limit a large count would read into the next entry.
            const uint32_t n = std::min({count, max, kZephonDirMaxAddresses});
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t address = ZephonBe(entry + 8 + 4 * i);
                uint32_t sizeWord = 0;
                if (const KVAPI_RESULT r = ReadWord(address + 8, sizeWord); r != KVAPI_OK)
                    return r;
                const ZephonStructId sid(idValue, int32_t(i));
                // Tried on a temporary, so an empty structure does not get into m_Config.
                if (ZephonStructure(sid, sizeWord, address).IsEmpty())
                    return KVAPI_E_DEVICE;
                ZephonStructure& s = m_Config.AddStructure(sid, sizeWord, address);
                if (const KVAPI_RESULT r = ReadConfig(s); r != KVAPI_OK)
                    return r;
            }
        }
    }
    // WriteStructure cannot work without the mailbox and SetMode not without the channel
    // structure, so their absence fails the load here and not at first use.
    if (m_MailboxAddr == 0 || m_Channel.IsEmpty() || m_Hardware.IsEmpty())
        return KVAPI_E_DEVICE;

    m_Routing.assign(8, 0);
    if (const KVAPI_RESULT r = m_AudioSelector.ReadFields(m_Routing); r != KVAPI_OK)
        return r;
    // Not tested for null: the reads above would already have returned KVAPI_E_NOT_INITIALIZED.
    IKvaHal* hal = EncHal();
    int port = 0;
    if (const KVAPI_RESULT r = hal->GetEncSourcePort(&port); r != KVAPI_OK)
        return r;
    m_SourcePort = port;
    // For a port without this capability m_PairModes is left as it was.
    if (GetDevice() != nullptr && GetDevice()->GetPortCaps(port).Has(CAP_SDIRX)) {
        std::vector<int> modes;
        if (const KVAPI_RESULT r = hal->GetAudPairModes(port, &modes); r != KVAPI_OK)
            return r;
        m_PairModes.assign(modes.begin(), modes.end());
    }
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncControl::ReadReadyState(bool* ready, int* status1, int* status2, int* status3)
{
    // State 5 means ready, as in PollReady, but other states just give false here and are not
    // turned into errors.
    int state = 0;
    if (const KVAPI_RESULT r = EncHal()->GetEncStatus(&state, status1, status2, status3); r != KVAPI_OK)
        return r;
    *ready = state == 5;
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncControl::ReadFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate)
{
    // Checked before the first assignment, so no output is written if one of them is missing. The
    // values are those LoadConfiguration stored; the encoder is not asked.
    if (fwMajor == nullptr || fwMinor == nullptr || fwBuild == nullptr || fwDate == nullptr)
        return KVAPI_E_INVALID_ARG;
    *fwMajor = m_FwMajor;
    *fwMinor = m_FwMinor;
    *fwBuild = m_FwBuild;
    *fwDate = m_FwDate;
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncControl::PollReady(bool* ready)
{
    int state = 0, a = 0, b = 0, c = 0;
    if (const KVAPI_RESULT r = EncHal()->GetEncStatus(&state, &a, &b, &c); r != KVAPI_OK)
        return r;
    *ready = false;
    // States 0 and 4 return success with ready false, so a caller can go on polling. The other
    // states apart from 5 are errors, two of them with results of their own.
    switch (state) {
    case 2: return KVAPI_E_NO_POWER;
    case 3: return KVAPI_E_FAN_FAIL;
    case 5: *ready = true; return KVAPI_OK;
    case 0:
    case 4: return KVAPI_OK;
    default: return KVAPI_E_INIT_ERROR;
    }
}

KVAPI_RESULT ZephonEncControl::ResetEncoder()
{
    // Set back whatever the reset returns, so the next SetMode starts from mode 0.
    m_EncMode = 0;
    return EncHal()->ResetEnc();
}

KVAPI_RESULT ZephonEncControl::Shutdown()
{
    // The monitor is stopped before a possible reset. Its result is the one returned; the reset
    // happens just when the state check fails, and its own result is dropped.
    const KVAPI_RESULT r = StopMonitor();
    if (StateCheck() != KVAPI_OK)
        EncHal()->ResetEnc();
    return r;
}

// A trial run: the parameters are validated and translated as for real use, but nothing is sent to
// the encoder.
KVAPI_RESULT ZephonEncControl::CheckEncPars(const KvEncPars& pars)
{
    if (pars.Validate(false) != KV_ENC_OK)
        return KVAPI_E_INVALID_PARS;
    EncArgs args(TypeNumber());
    if (const KVAPI_RESULT r = args.Build(pars, m_FwMajor, m_FwMinor, m_FwBuild, m_FwDate); r != KVAPI_OK)
        return r;
    // The translation has to be of this encoder's kind, because ApplyEncArgs makes the same cast.
    return dynamic_cast<ZephonEncArgs*>(args.Impl()) != nullptr ? KVAPI_OK : KVAPI_E_INVALID_PARS;
}

// Going from mode 0 to 1 changes the host's record and sends nothing. Mode 2 sends command 2, and
// going back from 2 to 1 sends 3. Other targets send 6, but from mode 2 they pass through mode 1
// first: 2 to 0 sends 3, then 6.
KVAPI_RESULT ZephonEncControl::SetMode(int mode)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    if (mode == m_EncMode)
        return KVAPI_OK;
    uint32_t command = 0;
    if (mode == 1) {
        if (m_EncMode == 0) {
            m_EncMode = 1;
            return KVAPI_OK;
        }
        command = 3;
    } else if (mode == 2) {
        command = 2;
    } else {
        if (m_EncMode == 2)
            if (const KVAPI_RESULT r = SetMode(1); r != KVAPI_OK)
                return r;
        command = 6;
    }
    // Field 3 is the first one behind the three leading fields of a structure.
    if (!m_Channel.SetRawAt(3, command))
        return KVAPI_E_INTERNAL;
    if (const KVAPI_RESULT r = WriteStructure(m_Channel); r != KVAPI_OK)
        return r;
    // Recorded after the acknowledgement, so a failed command can be tried again and is not taken
    // for a mode already reached.
    m_EncMode = mode;
    return KVAPI_OK;
}

// Applies the new values to a copy of the configuration and sends just the structures that differ.
// If one fails, those before it stay applied in the encoder and in m_Config alike, so another
// attempt sends the rest and not everything again.
KVAPI_RESULT ZephonEncControl::ApplyEncArgs(EncArgs& args)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    auto* zargs = dynamic_cast<ZephonEncArgs*>(args.Impl());
    if (zargs == nullptr)
        return KVAPI_E_INVALID_ARG;
    ZephonConfig next = m_Config;
    if (const KVAPI_RESULT r = zargs->ApplyTo(next); r != KVAPI_OK)
        return r;
    std::vector<int> routing, pairModes;
    int vidStd = -1, portIndex = -1;
    zargs->GetRouting(routing);
    zargs->GetPairModes(pairModes);
    zargs->GetVidStd(vidStd);
    zargs->GetPortIndex(portIndex);

    std::vector<ZephonStructId> changed;
    m_Config.ListChanged(next, changed);
    for (const ZephonStructId& id : changed) {
        ZephonStructure* s = nullptr;
        if (const KVAPI_RESULT r = next.GetStructure(id, s); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WriteStructure(*s); r != KVAPI_OK) {
            // The encoder's copy of the failed structure becomes the host's again.
            ZephonStructure* current = nullptr;
            // The outcome of this read is ignored; the caller gets the error of the write that
            // caused it.
            if (m_Config.GetStructure(id, current) == KVAPI_OK)
                ReadConfig(*current);
            return r;
        }
        // Done after each acknowledged write and not once at the end, so a later failure does not
        // lose what the encoder already took.
        m_Config.SetStructure(*s);
    }
    // Routing, pair modes, video standard and source port are sent even if unchanged. Each member
    // is updated after its own call succeeded.
    const std::vector<int32_t> newRouting(routing.begin(), routing.end());
    if (const KVAPI_RESULT r = m_AudioSelector.WriteFields(newRouting); r != KVAPI_OK)
        return r;
    m_Routing = newRouting;
    IKvaHal* hal = EncHal();
    // The new port is asked for its capabilities, since m_SourcePort still holds the old one at
    // this point.
    if (GetDevice() != nullptr && GetDevice()->GetPortCaps(portIndex).Has(CAP_SDIRX)) {
        if (const KVAPI_RESULT r = hal->SetAudPairModes(portIndex, pairModes); r != KVAPI_OK)
            return r;
        m_PairModes.assign(pairModes.begin(), pairModes.end());
    }
    if (const KVAPI_RESULT r = hal->SetEncVidStd(vidStd); r != KVAPI_OK)
        return r;
    m_VidStd = vidStd;
    if (const KVAPI_RESULT r = hal->SetEncSourcePort(portIndex); r != KVAPI_OK)
        return r;
    m_SourcePort = portIndex;
    return KVAPI_OK;
}

// ---- statistics

KVAPI_RESULT ZephonEncControl::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    // The count gives the room in the caller's array, and fewer than 8 entries are refused before
    // one is written.
    if (count == nullptr || *count < 8)
        return KVAPI_E_BUF_TOO_SMALL;
    if (statistics == nullptr)
        return KVAPI_E_INVALID_BUF;
    const int ids[8] = {29, 28, 30, 23, 24, 27, 25, 26};
    for (int i = 0; i < 8; ++i)
        if (const KVAPI_RESULT r = statistics[i].SetId(ids[i]); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

// Problems with a single statistic go into its own m_Result. The return value covers the encoder
// state and the arguments, so KVAPI_OK does not mean that each value is valid.
KVAPI_RESULT ZephonEncControl::GetStatistics(int count, KvStatistic* statistics)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    if (count < 0 || (statistics == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    // Each structure's status is read once; the result of the lookup or the read is
    // what its statistics answer.
    struct Read
    {
        const char* id;
        int index;
        KVAPI_RESULT result;
        // Points into m_Config or at m_Hardware and is not owned.
        ZephonStructure* s;
        bool done;
    };
    std::vector<Read> reads;
    // Looks for an earlier read of the same structure before making one. The reference it returns
    // lasts until the next new entry, because the vector may move its elements; the loop below
    // uses it within one pass.
    auto read = [&](const char* id, int index) -> Read& {
        for (Read& r : reads)
            if (std::strcmp(r.id, id) == 0 && r.index == index)
                return r;
        Read r{id, index, KVAPI_OK, nullptr, true};
        // The hardware structure is kept outside m_Config and needs its own lookup.
        if (std::strcmp(id, "HW0") == 0) {
            r.s = m_Hardware.IsEmpty() ? nullptr : &m_Hardware;
            r.result = r.s != nullptr ? KVAPI_OK : KVAPI_E_NOT_FOUND;
        } else {
            r.result = m_Config.GetStructure(ZephonStructId(id, index), r.s);
        }
        if (r.result == KVAPI_OK)
            r.result = ReadStatus(*r.s);
        // Failures are stored too, so a structure that cannot be read is tried once per call and
        // not once per statistic.
        reads.push_back(r);
        return reads.back();
    };
    for (int i = 0; i < count; ++i) {
        KvStatistic& st = statistics[i];
        // The answer for an id without a case below; the other paths replace it.
        st.m_Result = KVAPI_E_NOT_SUPPORTED;
        const int id = st.m_StatisticId;
        const char* sid = nullptr;
        int index = 0;
        const char* field = nullptr;
        switch (id) {
        case KVAPI_STAT_TEMP_ENCODER: sid = "HW0"; break;
        case KVAPI_STAT_VIDEO_STATUS: sid = "VCP"; field = "CUR_STATUS"; break;
        case KVAPI_STAT_VID_FRAMES_CAPT: sid = "VCP"; field = "NUM_FRAMES"; break;
        case KVAPI_STAT_VID_FRAMES_ENC: sid = "VEN"; field = "NUM_FRAMES"; break;
        case KVAPI_STAT_VID_BYTES_ENC: sid = "VEN"; field = "NUM_BYTES_L"; break;
        case KVAPI_STAT_AUD_SAMPLES_ENC: sid = "AEN"; field = "NUM_SAMPS"; index = st.m_IdXtra[0]; break;
        case KVAPI_STAT_AUD_FRAMES_ENC: sid = "AEN"; field = "NUM_FRAMES"; index = st.m_IdXtra[0]; break;
        case KVAPI_STAT_MUX_NUM_BYTES: sid = "TMX"; field = "NUM_BYTES"; break;
        default: break;
        }
        // Stays in place on the paths that leave early, so an integer statistic with an error
        // reads -1.
        if (st.m_ValueType == KvStatistic::kInt)
            st.m_Value.m_Int = -1;
        if (sid == nullptr)
            continue;
        // The audio index comes from the caller and must name one of the eight slots before it is
        // used for a lookup.
        if ((id == KVAPI_STAT_AUD_SAMPLES_ENC || id == KVAPI_STAT_AUD_FRAMES_ENC) && (index < 0 || index > 7)) {
            st.m_Result = KVAPI_E_INVALID_ARG;
            continue;
        }
        Read& r = read(sid, index);
        if (r.result != KVAPI_OK) {
            st.m_Result = int32_t(r.result);
            continue;
        }
        const ZephonStructure& s = *r.s;
        // Searches the structure's fields by name; a name that is not found reads as 0, the same
        // as a field holding 0.
        auto fieldValue = [&](const char* name) -> uint32_t {
            for (int f = 0; f < s.GetNumFields(); ++f)
                if (s.FieldName(f) == name)
                    return s.GetUInt(f);
            return 0;
        };
        int32_t value = -1;
        KVAPI_RESULT result = KVAPI_OK;
        if (id == KVAPI_STAT_TEMP_ENCODER) {
            const uint32_t t1 = fieldValue("TEMPERATURE1"), t2 = fieldValue("TEMPERATURE2");
            // An absent reading (0) or one that would wrap gives no temperature.
            if (t2 == 0 || t1 > t2) {
                result = KVAPI_E_DEVICE;
            } else {
                // x is the relative drop from t2 to t1, between 0 and 1 after the test above. With
                // t1 = 500 and t2 = 1000 it is 0.5, the formula gives 79.492, and the cast cuts it
                // to 79.
                const double x = double(t2 - t1) / double(t2);
                value = int32_t(-90.514 * x * x + 777.061 * x - 286.41);
            }
        } else if (id == KVAPI_STAT_VIDEO_STATUS) {
            const uint32_t status = fieldValue(field);
            // 3 becomes 1 and 13 becomes 2. 6 to 9 and values above 15 become -1, still with an OK
            // result, and the rest become 0.
            value = status == 3 ? 1 : status == 13 ? 2 : (status >= 6 && status <= 9) || status > 15 ? -1 : 0;
        } else {
            value = int32_t(fieldValue(field));
        }
        st.SetValue(int(value));
        st.m_Result = int32_t(result);
    }
    return KVAPI_OK;
}

// Reads each structure in m_Config again and compares it with the host's copy. The channel and
// hardware structures are not part of this.
KVAPI_RESULT ZephonEncControl::VerifyConfiguration()
{
    KVAPI_RESULT result = KVAPI_OK;
    for (size_t i = 0; i < m_Config.GetNumStructures(); ++i) {
        ZephonStructure& stored = m_Config.StructureAt(i);
        // The read goes into a copy, so the stored values remain the reference. A mismatch or
        // failed read marks the result and the loop goes on.
        ZephonStructure copy = stored;
        if (ReadConfig(copy) != KVAPI_OK || stored.CheckReadBack(copy) != KVAPI_OK)
            result = KVAPI_E_INVALID;
    }
    return result;
}

} // namespace Kvapi
