/*
 * Moves a document's text between a file and the UTF-32 string in memory. Loading reads the bytes,
 * settles their encoding from a byte order mark, the declaration or a UTF-8 check, removes nulls,
 * converts and then parses. Saving picks the encoding from the mark flag or the declaration,
 * converts the whole text in memory and writes it. The flags word links the two directions: the
 * mark found by a load is the one a later save writes. Each step and each failure is added to the
 * result log, which Load and Save clear first.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Xml/XmlDocument.h"
#include "Xml/XmlEncoding.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// These two bits live in the same flags word as the mark flags, so their values must not collide
// with those. They are set while a transfer is running and cleared when it ends.
constexpr uint32_t kStreamRead = 16;
constexpr uint32_t kStreamWrite = 32;
constexpr uint32_t kBomFlags = kXmlDocBomUtf16Le | kXmlDocBomUtf8 | kXmlDocBomUtf16Be;

// Ties the bytes of a mark to its encoding and document flag. Two-byte marks pad the array, so
// only the first size bytes count; a unitSize of 2 selects the built-in UTF-16 codec.
struct ByteOrderMark
{
    uint8_t bytes[3];
    size_t size;
    const wchar_t* encoding;
    uint32_t flag;
    int32_t unitSize;
};

// The first bytes all differ, so at most one mark matches a file. When writing, the first entry
// whose flag is set wins.
const ByteOrderMark kMarks[] = {
    {{0xEF, 0xBB, 0xBF}, 3, L"UTF-8", kXmlDocBomUtf8, 1},
    {{0xFF, 0xFE, 0}, 2, L"UTF-16LE", kXmlDocBomUtf16Le, 2},
    {{0xFE, 0xFF, 0}, 2, L"UTF-16BE", kXmlDocBomUtf16Be, 2},
};

// "file_error": the system's text for the error, cut at the first line break.
void LogFileError(std::wstring& log, int err)
{
    char buffer[101];
    // The returned pointer is used rather than the buffer, because this form of strerror_r may
    // return a fixed string and leave the buffer unused.
    const char* message = strerror_r(err, buffer, sizeof buffer);
    std::string narrow(message != nullptr ? message : "");
    if (narrow.size() > 100)
        narrow.resize(100);
    XmlTextConverter converter;
    converter.m_fromEncoding.clear();  // the system's default character set
    converter.m_source = narrow.data();
    converter.m_sourceLength = static_cast<int32_t>(narrow.size());
    // The first call only counts, the second fills a string of exactly that size.
    std::wstring text(static_cast<size_t>(converter.Convert(nullptr, L"UTF-32")), L'\0');
    converter.m_targetCapacity = static_cast<int32_t>(text.size());
    text.resize(static_cast<size_t>(converter.Convert(text.data())));
    // Without a system converter each byte becomes one character, so the log still gets a message.
    // The bytes are taken as unsigned because negative values would widen to wrong characters.
    if (converter.m_openError != 0) {
        text.clear();
        for (unsigned char c : narrow)
            text += static_cast<wchar_t>(c);
    }
    const size_t lineEnd = text.find_first_of(L"\r\n");
    if (lineEnd != std::wstring::npos)
        text.resize(lineEnd);
    XmlDocument::AddResult(log, L"file_error", text.c_str(), kXmlResultMsg | kXmlResultN, err);
}

// "file_error" for a file that is no regular file: it is not read or written at all.
void LogNotRegular(std::wstring& log)
{
    XmlDocument::AddResult(log, L"file_error", L"Not a regular file", kXmlResultMsg | kXmlResultN, EINVAL);
}

bool NarrowPath(const wchar_t* fileName, std::string& path)
{
    if (fileName == nullptr)
        return false;
    // The result depends on the current C locale. A character that the locale cannot express makes
    // the call return -1, and the path is refused.
    const size_t length = std::wcstombs(nullptr, fileName, 0);
    if (length == static_cast<size_t>(-1))
        return false;
    // One extra place takes the terminating null, which is trimmed off again below.
    path.assign(length + 1, '\0');
    std::wcstombs(path.data(), fileName, length + 1);
    path.resize(length);
    return true;
}

const wchar_t* OrNull(const std::wstring& s)
{
    // The pointer belongs to s and is good only while s lives unchanged.
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

bool XmlDocument::DecodeFileBytes(const uint8_t* data, size_t size, std::wstring& text, std::wstring& log,
                                  uint32_t& flags)
{
    // A mark left by an earlier load must not decide how a file without one is read.
    flags = (flags & ~kBomFlags) | kStreamRead;
    text.clear();
    // An empty file is a success with empty text; it is logged with length 0 and no encoding.
    if (size == 0 || data == nullptr) {
        AddResult(log, L"read", nullptr, kXmlResultEncoding | kXmlResultLength, 0);
        flags &= ~(kStreamRead | kStreamWrite);
        return true;
    }
    // The declaration stands at the start of a file, so the first 1024 bytes are enough to look
    // for it.
    const size_t probe = std::min<size_t>(size, 1024);
    std::wstring encoding;
    int32_t unitSize = 1;
    size_t position = 0;
    for (const ByteOrderMark& mark : kMarks) {
        if (probe >= mark.size && std::memcmp(data, mark.bytes, mark.size) == 0) {
            flags |= mark.flag;
            encoding = mark.encoding;
            unitSize = mark.unitSize;
            position = mark.size;
            AddResult(log, L"bom");
            break;
        }
    }
    if (position == 0) {
        // Losses in this trial decoding stay in a local count and are not reported; the cut at
        // 1024 bytes may split a character.
        int32_t lost = 0;
        std::wstring head(static_cast<size_t>(XmlUtf8Decode(data, static_cast<int32_t>(probe), nullptr, 0, lost)),
                          L'\0');
        XmlUtf8Decode(data, static_cast<int32_t>(probe), head.data(), static_cast<int32_t>(head.size()), lost);
        encoding = GetDeclaredEncoding(head);
        // Text that starts like markup but declares nothing is taken as UTF-8. Anything else keeps
        // an empty name, which leads to the detection below.
        if (encoding.empty() && data[0] == '<')
            encoding = L"UTF-8";
    }

    const uint8_t* rest = data + position;
    const size_t restBytes = size - position;
    int32_t lost = 0;
    if (unitSize == 2) {
        // Whole units only: 5 bytes give 2 units and the last byte is left out.
        const size_t count = restBytes / 2;
        AddResult(log, L"read", OrNull(encoding), kXmlResultEncoding | kXmlResultLength, static_cast<int64_t>(count));
        std::vector<uint16_t> units;
        units.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            uint16_t unit;
            // Copied through memcpy because the bytes carry no promise of 16-bit alignment.
            std::memcpy(&unit, rest + 2 * i, 2);
            // Nulls can be dropped before the byte swap, as zero reads the same in either order.
            if (unit != 0)
                units.push_back(unit);
        }
        if (units.size() != count)
            AddResult(log, L"nulls_removed", nullptr, kXmlResultCount, static_cast<int64_t>(count - units.size()));
        if (flags & kXmlDocBomUtf16Be) {
            // The codec expects little-endian units. The bytes 00 3C are read as 0x3C00 and
            // swapped to 0x003C, the "<" character.
            for (uint16_t& unit : units)
                unit = static_cast<uint16_t>((unit << 8) | (unit >> 8));
            AddResult(log, L"endian_swap");
        }
        const int32_t n = static_cast<int32_t>(units.size());
        text.resize(static_cast<size_t>(XmlUtf16Decode(units.data(), n, nullptr, 0, lost)));
        // The counting pass may already have added losses, so the count restarts for the real one.
        lost = 0;
        XmlUtf16Decode(units.data(), n, text.data(), static_cast<int32_t>(text.size()), lost);
        AddResult(log, L"converted_to", L"UTF-32", kXmlResultEncoding | kXmlResultLength,
                  static_cast<int64_t>(text.size()));
    } else {
        AddResult(log, L"read", OrNull(encoding), kXmlResultEncoding | kXmlResultLength,
                  static_cast<int64_t>(restBytes));
        // The bytes are copied only when there are nulls to take out.
        std::vector<uint8_t> kept;
        const uint8_t* bytes = rest;
        size_t byteCount = restBytes;
        if (std::memchr(rest, 0, restBytes) != nullptr) {
            kept.reserve(restBytes);
            for (size_t i = 0; i < restBytes; ++i) {
                if (rest[i] != 0)
                    kept.push_back(rest[i]);
            }
            AddResult(log, L"nulls_removed", nullptr, kXmlResultCount, static_cast<int64_t>(restBytes - kept.size()));
            bytes = kept.data();
            byteCount = kept.size();
        }
        const int32_t n = static_cast<int32_t>(byteCount);
        // Bytes that are not valid UTF-8 leave the name empty, and the converter then uses the
        // system's default character set.
        if (encoding.empty()) {
            if (XmlIsUtf8(bytes, n)) {
                encoding = L"UTF-8";
                AddResult(log, L"read", encoding.c_str(), kXmlResultEncoding | kXmlResultUpdate);
            }
            AddResult(log, L"utf8_detection");
        }
        // Nulls are gone, so a wide encoding named inside an ASCII-compatible file cannot
        // describe these bytes; they are read as UTF-8.
        XmlTextConverter converter;
        converter.m_fromEncoding = XmlTextConverter::UnitSize(encoding) > 1 ? std::wstring(L"UTF-8") : encoding;
        converter.m_source = bytes;
        converter.m_sourceLength = n;
        int32_t made;
        if (EncodingCodePage(converter.m_fromEncoding) == kXmlCodePageUtf8) {
            // UTF-8 never decodes to more characters than it has bytes: one pass.
            text.resize(static_cast<size_t>(n));
            converter.m_targetCapacity = n;
            made = converter.Convert(text.data(), L"UTF-32");
        } else {
            const int32_t count = converter.Convert(nullptr, L"UTF-32");
            // Tested after the counting call, before its result is used for a size. The stream
            // bits are cleared here too, since this path skips the common end.
            if (converter.m_openError != 0) {
                LogFileError(log, converter.m_openError);
                flags &= ~(kStreamRead | kStreamWrite);
                return false;
            }
            // Leaves a little slack over the count: 200 characters give room for 200 + 2 + 1 =
            // 203. The later resize cuts the text to what was really made.
            text.resize(static_cast<size_t>(count) + static_cast<size_t>(count) / 100 + 1);
            converter.m_targetCapacity = static_cast<int32_t>(text.size());
            made = converter.Convert(text.data());
        }
        text.resize(static_cast<size_t>(made));
        lost = converter.m_lostCount;
        AddResult(log, L"converted_to", L"UTF-32", kXmlResultEncoding | kXmlResultLength,
                  static_cast<int64_t>(text.size()));
    }
    if (lost != 0)
        AddResult(log, L"conversion_loss");
    flags &= ~(kStreamRead | kStreamWrite);
    return true;
}

bool XmlDocument::ReadTextFile(const wchar_t* fileName, std::wstring& text, std::wstring& log, uint32_t& flags)
{
    text.clear();
    std::string path;
    if (!NarrowPath(fileName, path)) {
        LogFileError(log, EINVAL);
        return false;
    }
    bool notRegular = false;
    // A null result has two causes, told apart by notRegular; errno is consulted only when that
    // stays false.
    FILE* file = XpFileOpenRegular(path.c_str(), false, &notRegular);
    if (file == nullptr) {
        if (notRegular)
            LogNotRegular(log);
        else
            LogFileError(log, errno);
        return false;
    }
    // The error number is passed by value and logged before fclose, which could change errno. An
    // error of 0 is reported as EIO. Not for use once the file has been closed.
    auto fail = [&](int err) {
        LogFileError(log, err != 0 ? err : EIO);
        std::fclose(file);
        return false;
    };
    if (std::fseek(file, 0, SEEK_END) != 0)
        return fail(errno);
    const long length = std::ftell(file);
    if (length < 0)
        return fail(errno);
    // The codecs count in int32_t, so larger files are refused before anything is allocated.
    if (length > INT32_MAX)
        return fail(EFBIG);
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return fail(errno);
    // The length is where reading starts, not where it ends: files of the proc file
    // system report 0 and have content all the same.
    std::vector<uint8_t> data;
    // One byte more than the reported length lets an ordinary file finish in a single read: for
    // 100 bytes, 101 are asked for, 100 arrive, and the short count ends the loop.
    size_t chunk = static_cast<size_t>(length) + 1;
    for (;;) {
        const size_t at = data.size();
        if (at > static_cast<size_t>(INT32_MAX))
            return fail(EFBIG);
        data.resize(at + chunk);
        // Reset so that a read error which sets no errno is logged as EIO and not as some older
        // error.
        errno = 0;
        const size_t n = std::fread(data.data() + at, 1, chunk, file);
        data.resize(at + n);
        if (n < chunk) {
            if (std::ferror(file))
                return fail(errno);
            break;
        }
        // Reached only when the read was filled completely, so there may be more than the reported
        // length; the rest comes in larger pieces.
        chunk = 65536;
    }
    if (data.size() > static_cast<size_t>(INT32_MAX))
        return fail(EFBIG);
    if (std::fclose(file) != 0) {
        LogFileError(log, errno);
        return false;
    }
    return DecodeFileBytes(data.data(), data.size(), text, log, flags);
}

bool XmlDocument::WriteTextFile(const wchar_t* fileName, const std::wstring& text, std::wstring& log,
                                uint32_t& flags)
{
    const ByteOrderMark* mark = nullptr;
    for (const ByteOrderMark& m : kMarks) {
        if (flags & m.flag) {
            mark = &m;
            break;
        }
    }
    // A mark outranks the declaration, which is consulted only when no mark flag is set. Empty
    // text without a mark keeps an empty name and is logged without one.
    std::wstring encoding = mark != nullptr ? mark->encoding : L"";
    const bool wideFile = mark != nullptr && mark->unitSize == 2;
    if (encoding.empty() && !text.empty()) {
        encoding = GetDeclaredEncoding(text);
        if (encoding.empty())
            encoding = L"UTF-8";
    }
    // An encoding the system cannot write must not cost the file that is there.
    if (!text.empty() && !wideFile) {
        if (const int err = XmlTextConverter::CanEncode(encoding); err != 0) {
            LogFileError(log, err);
            return false;
        }
    }

    std::string path;
    if (!NarrowPath(fileName, path)) {
        LogFileError(log, EINVAL);
        return false;
    }
    bool notRegular = false;
    FILE* file = XpFileOpenRegular(path.c_str(), true, &notRegular);
    if (file == nullptr) {
        if (notRegular)
            LogNotRegular(log);
        else
            LogFileError(log, errno);
        return false;
    }
    flags |= kStreamWrite;
    // Every exit after the file was opened goes through here, so the stream bits do not outlast
    // the call.
    auto finish = [&](bool ok) {
        flags &= ~(kStreamRead | kStreamWrite);
        return ok;
    };
    auto fail = [&](int err) {
        LogFileError(log, err != 0 ? err : EIO);
        std::fclose(file);
        return finish(false);
    };
    // The mark is written even for empty text, so the file then holds just these bytes.
    if (mark != nullptr) {
        if (std::fwrite(mark->bytes, 1, mark->size, file) != mark->size)
            return fail(errno);
        AddResult(log, L"bom");
    }
    if (!text.empty()) {
        std::vector<uint8_t> block;
        int32_t units;
        int32_t lost = 0;
        const int32_t length = static_cast<int32_t>(text.size());
        if (wideFile) {
            // First call counts, second fills. Losses may be added up twice, which does no harm
            // because lost is only compared with 0.
            std::vector<uint16_t> wide(static_cast<size_t>(XmlUtf16Encode(text.data(), length, nullptr, 0, lost)));
            units = XmlUtf16Encode(text.data(), length, wide.data(), static_cast<int32_t>(wide.size()), lost);
            block.resize(2 * wide.size());
            std::memcpy(block.data(), wide.data(), block.size());
        } else {
            XmlTextConverter converter;
            converter.m_fromEncoding = L"UTF-32";
            converter.m_source = text.data();
            converter.m_sourceLength = length;
            const int32_t unitSize = XmlTextConverter::UnitSize(encoding);
            const int32_t count = converter.Convert(nullptr, encoding.c_str());
            // Convert counts units, whereas block is sized in bytes: 10 units of 4 bytes need 40.
            block.resize(static_cast<size_t>(count) * static_cast<size_t>(unitSize));
            converter.m_targetCapacity = count;
            units = converter.Convert(block.data());
            block.resize(static_cast<size_t>(units) * static_cast<size_t>(unitSize));
            lost = converter.m_lostCount;
        }
        AddResult(log, L"converted_from", L"UTF-32", kXmlResultEncoding | kXmlResultLength, length);
        if (lost != 0)
            AddResult(log, L"conversion_loss");
        if (flags & kXmlDocBomUtf16Be && wideFile) {
            // The codec makes little-endian units, so for the big-endian mark each pair of bytes
            // is exchanged: 3C 00 becomes 00 3C.
            for (size_t i = 0; i + 1 < block.size(); i += 2)
                std::swap(block[i], block[i + 1]);
            AddResult(log, L"endian_swap");
        }
        errno = 0;
        if (!block.empty() && std::fwrite(block.data(), 1, block.size(), file) != block.size())
            return fail(errno);
        AddResult(log, L"write", OrNull(encoding), kXmlResultEncoding | kXmlResultLength, units);
    } else {
        AddResult(log, L"write", OrNull(encoding), kXmlResultEncoding | kXmlResultLength, 0);
    }
    // Writes are buffered, so a full disk may show up only here. The file counts as closed even on
    // failure, hence finish and not fail, which would close it again.
    if (std::fclose(file) != 0) {
        LogFileError(log, errno);
        return finish(false);
    }
    return finish(true);
}

bool XmlDocument::Load(const wchar_t* fileName)
{
    m_resultLog.clear();
    const bool read = ReadTextFile(fileName, m_text, m_resultLog, m_flags);
    // Raised on success and failure alike, as the old text is gone in both cases, and before
    // parsing starts.
    ++m_textVersion;
    if (!read) {
        // the index must not describe a text that is gone
        m_text.clear();
        ParseDocument();
        return false;
    }
    // Success takes both a readable file and a text that parses; when only the parse fails, the
    // text that was read is still in m_text.
    return ParseDocument();
}

bool XmlDocument::Save(const wchar_t* fileName)
{
    m_resultLog.clear();
    // Writes the text as it stands, without parsing it first. The mark flags in m_flags come from
    // the last load unless something else has changed them.
    return WriteTextFile(fileName, m_text, m_resultLog, m_flags);
}

} // namespace Kvapi
