/*
 * Emulates an encoder as a sparse, big-endian byte memory that is reached through read and write
 * messages. The constructor places the structures, then writes a directory that lists their
 * addresses. A client writes a structure into the mailbox and the value 3 to the doorbell;
 * Doorbell() then copies the structure to its place and puts a result in the mailbox's command
 * word, which the client reads back. Message() holds the recursive mutex for the whole exchange
 * while Read() and Write() lock it again, so the mutex must stay recursive.
 */
#include "sim/SimKvaEncoder.h"

#include <algorithm>
#include <cstring>

namespace KvSim {

namespace {

constexpr uint32_t kSimEncPage = 4096;
constexpr uint32_t kSimEncMagic = 0x1234;
constexpr uint32_t kSimEncHeader = 36;

// Packs the letters from the top byte down and leaves the low byte zero: "CFG" becomes 0x43464700.
// Letters after the third are dropped.
uint32_t SimEncIdValue(const std::string& id)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 3 && i < id.size(); ++i)
        v |= uint32_t(uint8_t(id[i])) << (24 - 8 * i);
    return v;
}

// Reverses SimEncIdValue and skips zero bytes, so 0x41420000 gives "AB" again and not a string
// padded with zeros.
std::string SimEncIdText(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 3; ++i)
        if (char c = char((v >> (24 - 8 * i)) & 0xFF))
            s += c;
    return s;
}

// Message headers are in host byte order, unlike the encoder memory, so they must not go through
// ReadWord. The memcpy also allows an unaligned request.
uint32_t SimEncHostWord(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

SimKvaEncoder::SimKvaEncoder(SimEncoderConfig config) : m_config(std::move(config))
{
    // Address 12 holds a pointer to the directory, from which the structures, mailbox and error
    // text can be found.
    WriteWord(12, kDirAddress);
    std::vector<uint8_t> dir(kDirSize, 0);
    std::memcpy(dir.data(), "DIR", 4);
    auto put = [&](size_t at, uint32_t v) {
        dir[at] = uint8_t(v >> 24);
        dir[at + 1] = uint8_t(v >> 16);
        dir[at + 2] = uint8_t(v >> 8);
        dir[at + 3] = uint8_t(v);
    };
    put(72, m_config.m_fwMajor);
    put(76, m_config.m_fwMinor);
    put(80, m_config.m_fwBuild);
    std::memcpy(dir.data() + 84, m_config.m_date.data(), std::min<size_t>(16, m_config.m_date.size()));

    uint32_t next = kFirstStructure;
    size_t entry = 0;
    auto addEntry = [&](uint32_t idValue, uint32_t count, const std::vector<uint32_t>& addresses) {
        // The directory has room for exactly 64 entries: 116 + 64 * 168 = 10868 = kDirSize. An
        // entry is 8 bytes plus 40 addresses of 4 bytes. "CFG" and "ERR" are added last and count
        // towards the same 64.
        if (entry >= 64)
            return;
        const size_t at = 116 + 168 * entry++;
        put(at, idValue);
        put(at + 4, count);
        for (size_t i = 0; i < addresses.size() && i < 40; ++i)
            put(at + 8 + 4 * i, addresses[i]);
    };
    for (const SimEncStructure& s : m_config.m_structures) {
        const uint32_t configBytes = s.m_sizeWord & 0xFFFF;
        const uint32_t statusBytes = s.m_sizeWord >> 16;
        std::vector<uint32_t> addresses;
        for (uint32_t i = 0; i < s.m_instances && i < s.m_placed && i < 40; ++i) {
            const uint32_t address = next;
            // Rounds configuration plus status up to 256 bytes, and the next line leaves a gap of
            // 256 more. With 0x120 and 0x20 bytes, 0x140 becomes 0x200, so an instance at 0x10000
            // is followed by one at 0x10300.
            next += (configBytes + statusBytes + 0xFF) & ~0xFFu;
            next += 0x100;
            std::vector<uint8_t> image(configBytes, 0);
            if (i < s.m_images.size())
                std::copy_n(s.m_images[i].begin(), std::min<size_t>(configBytes, s.m_images[i].size()), image.begin());
            Write(address, image.data(), image.size());
            m_placed.push_back({s.m_id, i, address, configBytes});
            addresses.push_back(address);
        }
        addEntry(SimEncIdValue(s.m_id), s.m_instances, addresses);
    }
    if (m_config.m_withMailbox)
        addEntry(SimEncIdValue("CFG"), 1, {kMailbox});
    if (m_config.m_withErrorText)
        addEntry(SimEncIdValue("ERR"), 1, {kErrorEntry});
    // Written only now because the entries were collected in the local copy while the structures
    // got their addresses.
    Write(kDirAddress, dir.data(), dir.size());
}

uint32_t SimKvaEncoder::ReadWord(uint32_t address) const
{
    uint8_t b[4];
    Read(address, b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void SimKvaEncoder::WriteWord(uint32_t address, uint32_t value)
{
    const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    Write(address, b, 4);
}

// A page that was never written reads as zeros and is not created. Addresses wrap at 32 bits, so
// the byte after 0xFFFFFFFF is the one at 0.
void SimKvaEncoder::Read(uint32_t address, uint8_t* out, size_t n) const
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = uint32_t(address + i);
        const auto page = m_pages.find(a / kSimEncPage);
        out[i] = page != m_pages.end() ? page->second[a % kSimEncPage] : 0;
    }
}

void SimKvaEncoder::Write(uint32_t address, const uint8_t* data, size_t n)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = uint32_t(address + i);
        std::vector<uint8_t>& page = m_pages[a / kSimEncPage];
        // The lookup above creates a missing page as an empty vector; it must get its full size
        // before the byte is stored.
        if (page.empty())
            page.assign(kSimEncPage, 0);
        page[a % kSimEncPage] = data[i];
    }
}

// Zero can mean "none" because placing starts at kFirstStructure. The search needs no lock, since
// the placed list changes only in the constructor.
uint32_t SimKvaEncoder::StructureAddress(const std::string& id, uint32_t index) const
{
    for (const Placed& p : m_placed)
        if (p.m_id == id && p.m_index == index)
            return p.m_address;
    return 0;
}

void SimKvaEncoder::SetStatusWord(const std::string& id, uint32_t index, uint32_t wordIndex, uint32_t value)
{
    // The status words follow directly after the configuration bytes: with 0x20 of those, word 2
    // lies at the instance's address + 0x28. An instance that was not placed changes nothing.
    for (const Placed& p : m_placed)
        if (p.m_id == id && p.m_index == index)
            WriteWord(p.m_address + p.m_configBytes + 4 * wordIndex, value);
}

uint32_t SimKvaEncoder::ConfigWord(const std::string& id, uint32_t index, uint32_t offset) const
{
    const uint32_t address = StructureAddress(id, index);
    return address != 0 ? ReadWord(address + offset) : 0;
}

int SimKvaEncoder::StatusState()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    ++m_statusReads;
    // A forced state returns before the boot countdown, so it uses up none of the boot polls.
    // Without one, m_bootPolls = 2 gives the answers 0, 0, 5.
    if (m_forcedState >= 0)
        return m_forcedState;
    if (m_bootPolls > 0) {
        --m_bootPolls;
        return 0;
    }
    return 5;
}

void SimKvaEncoder::Reset()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    ++m_resets;
    // Restarts only the boot countdown; memory, mailbox and the recorded history survive a reset.
    m_bootPolls = 2;
}

std::vector<uint8_t> SimKvaEncoder::Message(const uint8_t* request, size_t length)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    ++m_messages;
    if (length < kSimEncHeader || SimEncHostWord(request + 4) != kSimEncMagic)
        return {};
    const uint32_t op = SimEncHostWord(request);
    const uint32_t address = SimEncHostWord(request + 8);
    const uint32_t size = SimEncHostWord(request + 12);
    std::vector<uint8_t> reply;
    if (op == 0) {
        if (size > (1u << 20))
            return {};
        m_reads.push_back(address);
        // Counts only reads that cover the whole command word; the 64-bit sum keeps address + size
        // from wrapping. The result is stored before the Read below, so with m_ackAfterReads = 2
        // the first read still shows the old word and the second shows the result.
        if (m_pendingAck && address <= kMailbox + 12 && kMailbox + 16 <= uint64_t(address) + size) {
            if (--m_pendingReads <= 0) {
                m_pendingAck = false;
                WriteWord(kMailbox + 12, m_pendingWord);
            }
        }
        // A read reply carries the data first and the request's header after it, whereas a write
        // reply is the header alone.
        reply.resize(size + kSimEncHeader);
        Read(address, reply.data(), size);
        std::memcpy(reply.data() + size, request, kSimEncHeader);
    } else if (op == 1) {
        // The size in the header may exceed what arrived, so the copy stops at the end of the
        // request.
        const size_t n = std::min<size_t>(size, length - kSimEncHeader);
        Write(address, request + kSimEncHeader, n);
        // The doorbell word is read back from memory, so the 3 has to arrive in big-endian order
        // and as a write of exactly 4 bytes.
        if (address == kDoorbell && n == 4 && ReadWord(kDoorbell) == 3)
            Doorbell();
        reply.assign(request, request + kSimEncHeader);
    } else {
        return {};
    }
    const long long sized = static_cast<long long>(reply.size()) + m_replyDelta;
    reply.resize(size_t(std::max(0LL, sized)));
    return reply;
}

// The mailbox holds the command word at +12 and the structure from +16: id, index, then the size
// word whose low half is the length. A command word other than 1 is ignored, so a second ring
// after the result was stored does nothing.
void SimKvaEncoder::Doorbell()
{
    if (ReadWord(kMailbox + 12) != 1)
        return;
    const uint32_t idValue = ReadWord(kMailbox + 16);
    const uint32_t index = ReadWord(kMailbox + 20);
    const uint32_t configBytes = std::min<uint32_t>(ReadWord(kMailbox + 24) & 0xFFFF, 1024);
    std::vector<uint8_t> image(configBytes);
    Read(kMailbox + 16, image.data(), image.size());
    const std::string id = SimEncIdText(idValue);
    uint32_t result = 0x2;
    // Tested before the decrement: with m_failAfterWrites = 2 the first two writes succeed, and
    // from the third on the count stays 0 and all fail. A negative count never triggers this.
    const bool fail = m_failWrites || m_failAfterWrites == 0 || (!m_failId.empty() && id == m_failId);
    if (m_failAfterWrites > 0)
        --m_failAfterWrites;
    if (fail) {
        // The whole 1024-byte text area is rewritten and the last byte stays zero, so nothing of a
        // longer earlier text remains and the text is terminated.
        std::vector<uint8_t> text(1024, 0);
        std::memcpy(text.data(), m_errorText.data(), std::min<size_t>(1023, m_errorText.size()));
        Write(kErrorEntry + 16, text.data(), text.size());
        result = 0x40000000;
    } else {
        // The copy is limited to the instance's own configuration size, which keeps its status
        // words intact. The write is recorded below even when no placed instance matches.
        for (const Placed& p : m_placed)
            if (p.m_id == id && p.m_index == index)
                Write(p.m_address, image.data(), std::min(configBytes, p.m_configBytes));
        m_applied.push_back({id, index, image});
        if (id == "CNL" && image.size() >= 20)
            m_commands.push_back(ReadWord(kMailbox + 16 + 16));
    }
    // The structure has already been applied or refused by now; only the acknowledgement is
    // withheld.
    if (m_noAck)
        return;
    if (m_ackAfterReads > 0) {
        m_pendingAck = true;
        m_pendingReads = m_ackAfterReads;
        m_pendingWord = result;
        return;
    }
    WriteWord(kMailbox + 12, result);
}

} // namespace KvSim
