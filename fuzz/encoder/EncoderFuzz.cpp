// Encoder parameter documents from files and other programs, and structure images and
// size words from encoder memory. The first byte chooses the reader: 0 the whole set,
// 1 one audio stream, 2 a structure, and with its two top bits set the firmware driver
// over the rest as encoder memory from address 0. Every document answers one of the
// reader's codes; a structure never changes size and no write lands outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <algorithm>
#include <cstring>

#include "Device/Kva/KvaHal.h"
#include "Encoder/ZephonEncControl.h"
#include "Encoder/ZephonStructure.h"
#include "KvEncPars.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// Sets and Audio treat a code outside this list as a failure, so a new result from the parameter
// readers has to be added here as well.
bool IsReaderCode(KVAPI_RESULT r)
{
    switch (r) {
    case KVAPI_OK:
    case KVAPI_E_XML_SYNTAX:
    case KVAPI_E_XML_ELEM:
    case KVAPI_E_INVALID_ARG:
    case KVAPI_E_PASSTHROUGH_ONLY:
    case KVAPI_E_PASSTHROUGH_INV:
    case KVAPI_E_ENC_TYPE_NOTSET:
    case KVAPI_E_INVALID_ENC_TYPE:
    case KVAPI_E_INVALID_PARS: return true;
    default: return false;
    }
}

// Bytes as UTF-8 where they are, as Latin-1 where they are not.
std::wstring Widen(const uint8_t* data, size_t size)
{
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size;) {
        const uint8_t b = data[i];
        // The lead byte alone sets the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 and above 4. A
        // stray continuation byte such as 0x80 gives 1 and is kept as Latin-1.
        const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (n > 1 && i + n <= size) {
            // The mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
            // For C3 A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9.
            uint32_t c = b & (0x3F >> (n - 1));
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                ok = ok && (data[i + k] & 0xC0) == 0x80;
                c = c << 6 | (data[i + k] & 0x3F);
            }
            if (ok && c <= 0x10FFFF) {
                text.push_back(static_cast<wchar_t>(c));
                i += n;
                continue;
            }
        }
        // A broken or cut-off sequence gives up its lead byte alone, and the bytes after it are
        // looked at afresh. Advancing by one here also guarantees that the loop ends.
        text.push_back(static_cast<wchar_t>(b));
        ++i;
    }
    return text;
}

// The result of FromXml does not end the run: after a refused document the set must still
// validate, compute its bitrate and write itself as XML with KVAPI_OK.
void Sets(const std::wstring& text, int type)
{
    KvEncPars p(type);
    FuzzCheck(IsReaderCode(p.FromXml(text)));
    p.Validate(false);
    p.GetMinTsBitrate();
    std::wstring xml;
    FuzzCheck(p.ToXml(xml) == KVAPI_OK);
    // Copy construction fills a new object, and the assignment then overwrites one that already
    // holds data, so both ways of copying run on whatever the document left behind.
    KvEncPars copy(p);
    copy = p;
}

void Audio(const std::wstring& text, int type)
{
    KvEncAudPars a(type);
    const KVAPI_RESULT r = a.FromXml(text);
    // A failure has to be on the shared list and also be at least 4096; a small non-zero value is
    // not accepted as an error here.
    FuzzCheck(r == KVAPI_OK || (r >= 4096 && IsReaderCode(r)));
    a.Validate(1);
    a.GetTsBitrate(25);
    std::wstring xml;
    FuzzCheck(a.ToXml(xml) == KVAPI_OK);
}

// Big-endian, whatever the host: 12 34 56 78 reads as 0x12345678. The caller must make sure four
// bytes are there.
uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void Structure(const uint8_t* data, size_t size)
{
    // The first eight bytes are the identifier and the size word; the rest serves as image and
    // field data.
    if (size < 8)
        return;
    const uint32_t idValue = Word(data), sizeWord = Word(data + 4);
    ZephonStructure s(ZephonStructId(idValue, 0), sizeWord, 0);
    const size_t config = s.GetConfigSize(), status = s.GetStatusSize();
    FuzzCheck(config == 0 || config >= 12);
    const uint8_t* rest = data + 8;
    const size_t restSize = size - 8;

    // The images are offered first at whatever length is left, right or wrong, then again at
    // exactly the expected size if enough bytes exist. The results are ignored; the size
    // comparison further down catches an image that resized the structure.
    s.SetConfigImage(rest, restSize);
    s.SetStatusImage(rest, restSize);
    if (restSize >= config)
        s.SetConfigImage(rest, config);
    if (restSize >= status)
        s.SetStatusImage(rest, status);
    // The first word goes in as its own argument and up to 64 more follow as the list. A partial
    // word at the end is dropped: 11 bytes give the first word and one list entry.
    if (restSize >= 4) {
        std::vector<uint32_t> words;
        for (size_t i = 4; i + 4 <= restSize && words.size() < 64; i += 4)
            words.push_back(Word(rest + i));
        s.SetConfigWords(Word(rest), words);
    }
    // Runs from -1 through GetNumFields(), so the index just outside either end is tried on each
    // accessor along with the valid ones.
    for (int i = -1; i <= s.GetNumFields(); ++i) {
        s.SetRawAt(i, 0xFFFFFFFFu);
        s.SetInt(i, -1);
        s.SetUInt(i, 1);
        s.SetBool(i, 1);
        s.GetUInt(i);
    }
    FuzzCheck(s.GetConfigSize() == config && s.GetStatusSize() == status);
    const ZephonFieldDescr* bad = nullptr;
    s.Validate(bad);
    // A default-constructed structure is compared in both directions, so each side gets to be the
    // one that differs in shape.
    const ZephonStructure empty;
    s.DiffText(empty);
    empty.DiffText(s);
    s.CheckReadBack(empty);
    s.ToText(false);
    s.HexDump();
    s.SizeText();
    ZephonConfig cfg;
    cfg.AddStructure(s.GetId(), sizeWord, 0);
    cfg.SetStructure(s);
    std::vector<ZephonStructId> changed;
    cfg.ListChanged(ZephonConfig(), changed);
    cfg.ToText();
}

// Encoder memory behind the card HAL's message request: reads answer the image (zeros
// beyond it), writes are taken and dropped.
class FuzzEncHal : public KvaHal
{
public:
    // Keeps the pointer without copying, so the input must outlive this object.
    FuzzEncHal(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    // The first word 0 means a read, with the address in words[2] and the byte count in words[3].
    // A read answers the data followed by the first 36 request bytes; other requests answer those
    // 36 bytes alone. Reading 8 bytes therefore needs a reply length of 44, with the echo starting
    // at reply + 8.
    KVAPI_RESULT EncMessage(const uint8_t* request, int requestLength, uint8_t* reply, int* replyLength,
                            int) override
    {
        FuzzCheck(request != nullptr && requestLength >= 36 && replyLength != nullptr);
        uint32_t words[4];
        std::memcpy(words, request, sizeof words);
        const size_t expected = words[0] == 0 ? size_t(words[3]) + 36 : 36;
        FuzzCheck(size_t(*replyLength) == expected);
        if (words[0] == 0)
            for (uint32_t i = 0; i < words[3]; ++i) {
                // Added in 64 bits so an address near the top does not wrap: 0xFFFFFFFF + 1 stays
                // beyond the image and reads as 0, rather than returning its first byte.
                const uint64_t a = uint64_t(words[2]) + i;
                reply[i] = a < m_Size ? m_Data[a] : 0;
            }
        std::memcpy(reply + (expected - 36), request, 36);
        return KVAPI_OK;
    }
    KVAPI_RESULT GetEncStatus(int* state, int* a, int* b, int* c) override
    {
        *state = 5;
        *a = *b = *c = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetEncSourcePort(int* port) override
    {
        *port = 0;
        return KVAPI_OK;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
};

// Routes the driver's card access to the given HAL, which is held by reference. Firmware declares
// the HAL before the driver, so it is destroyed after it.
class FuzzEncDriver : public ZephonEncControl
{
public:
    explicit FuzzEncDriver(IKvaHal& hal) : ZephonEncControl(0), m_Hal(hal) {}

protected:
    IKvaHal* EncHal() const override { return &m_Hal; }

private:
    IKvaHal& m_Hal;
};

void Firmware(const uint8_t* data, size_t size)
{
    FuzzEncHal hal(data, size);
    FuzzEncDriver driver(hal);
    const KVAPI_RESULT r = driver.LoadConfiguration();
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_DEVICE || r == KVAPI_E_INTERNAL);
    // Walked even when loading failed, so structures left by a partial load must meet the same
    // size bounds.
    ZephonConfig& config = driver.Config();
    for (size_t i = 0; i < config.GetNumStructures(); ++i) {
        ZephonStructure& s = config.StructureAt(i);
        const size_t c = s.GetConfigSize(), st = s.GetStatusSize();
        FuzzCheck(c >= 12 && c <= 0xFFFC && st <= 0xFFFC);
        const KVAPI_RESULT rc = driver.ReadConfig(s);
        const KVAPI_RESULT rs = driver.ReadStatus(s);
        FuzzCheck((rc == KVAPI_OK || rc == KVAPI_E_INTERNAL) && (rs == KVAPI_OK || rs == KVAPI_E_INTERNAL));
        FuzzCheck(s.GetConfigSize() == c && s.GetStatusSize() == st);
    }
    std::vector<std::string> lines;
    FuzzCheck(driver.ReadErrorText(lines) == KVAPI_OK);
    size_t total = 0;
    // Each line counts one extra for its separator. Text that fills the buffer without a break is
    // one line and totals kErrorTextBytes + 1, hence the extra one in the limit.
    for (const std::string& line : lines)
        total += line.size() + 1;
    FuzzCheck(total <= ZephonEncControl::kErrorTextBytes + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Must come before the modulo: 0xC0 % 3 is 0 and would otherwise be taken as a whole set.
    if ((data[0] & 0xC0) == 0xC0) {
        Firmware(data + 1, size - 1);
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    if (mode == 2) {
        Structure(data + 1, size - 1);
        return 0;
    }
    const std::wstring text = Widen(data + 1, size - 1);
    // Bit 0x10 wins over 0x20: 0x21 reads a whole set with type -1, 0x30 a whole set with type
    // 5643.
    const int type = (data[0] & 0x10) ? 5643 : (data[0] & 0x20) ? -1 : 5029;
    if (mode == 0)
        Sets(text, type);
    else
        Audio(text, type);
    return 0;
}
