// Builds the stream a USB HD device sends: frames of kinds 1-10 and 15 from a source
// frame (every symbol of every line) and the ANC of its lines, with optional faults.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Channel/Sdi/SdiPack10.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Wire/UsbHdRing.h"

namespace KvTest {

/// A received frame as the writer's source.
struct UsbSourceFrame
{
    explicit UsbSourceFrame(const Kvapi::MxFramePropsSdi& props)
        : m_Props(props), m_Symbols(size_t(props.GetNumSymsPerFrame())),
          m_HancY(size_t(props.GetNumLines()) + 1), m_HancC(m_HancY.size()),
          m_VancY(m_HancY.size()), m_VancC(m_HancY.size())
    {
    }
    const Kvapi::MxFramePropsSdi& m_Props;
    std::vector<uint16_t> m_Symbols;  ///< line after line, 10-bit values
    /// By line: ANC words (SD: the Y vectors carry the single stream).
    std::vector<std::vector<uint16_t>> m_HancY, m_HancC, m_VancY, m_VancC;

    uint16_t& At(int line, int symbol)
    {
        return m_Symbols[size_t(line - 1) * size_t(m_Props.GetNumSymsPerLine()) + size_t(symbol)];
    }
    /// Symbol i of active-video row r (field 1's rows, then field 2's).
    uint16_t VideoSymbol(int row, int i) const
    {
        const auto& p = m_Props;
        const int f1 = p.GetNumVideoLines(1);
        const int line = row < f1 ? p.GetFirstVideoLine(1) + row : p.GetFirstVideoLine(2) + row - f1;
        return m_Symbols[size_t(line - 1) * size_t(p.GetNumSymsPerLine()) +
                         size_t(p.GetNumSymsHanc(true) + i)];
    }
    int VideoRows() const { return m_Props.GetNumVideoLines(m_Props.IsInterlaced() ? 3 : 1); }
};

struct UsbStreamOptions
{
    int m_HeaderKind = -1;  ///< kind written into the header; -1 the frame's kind
    int m_BadLineHeader = 0;  ///< line whose header gets the wrong field bit; 0 none
    bool m_NoStart2 = false;  ///< the frame's second start word left out
};

class UsbStreamWriter
{
public:
    explicit UsbStreamWriter(std::vector<uint8_t>& out) : m_Out(out) {}

    void Word(uint32_t w)
    {
        const size_t at = m_Out.size();
        m_Out.resize(at + 4);
        std::memcpy(m_Out.data() + at, &w, 4);
    }
    void Bytes(const uint8_t* p, size_t n)
    {
        m_Out.insert(m_Out.end(), p, p + n);
        while (m_Out.size() % 4 != 0)
            m_Out.push_back(0);
    }
    void Symbol(uint16_t s)
    {
        m_Acc |= uint64_t(s & 0x3FF) << m_Bits;
        m_Bits += 10;
        if (m_Bits >= 32) {
            Word(uint32_t(m_Acc));
            m_Acc >>= 32;
            m_Bits -= 32;
        }
    }
    /// Ends the current word (the rest of it is skipped by the reader).
    void FlushWord()
    {
        if (m_Bits > 0)
            Word(uint32_t(m_Acc));
        m_Acc = 0;
        m_Bits = 0;
    }
    /// An ANC section: SD one run, HD pairs C, Y then the rest of the longer stream.
    void Section(bool hd, const std::vector<uint16_t>& y, const std::vector<uint16_t>& c)
    {
        if (!hd) {
            for (uint16_t s : y)
                Symbol(s);
            Symbol(KvWire::kUsbSectionEnd);
            return;
        }
        size_t i = 0;
        for (; i < c.size() && i < y.size(); ++i) {
            Symbol(c[i]);
            Symbol(y[i]);
        }
        // The stream that ends first marks its end in its own position.
        if (c.size() <= y.size()) {
            Symbol(KvWire::kUsbSectionEnd);
            for (; i < y.size(); ++i)
                Symbol(y[i]);
        } else {
            Symbol(c[i++]);
            Symbol(KvWire::kUsbSectionEnd);
            for (; i < c.size(); ++i)
                Symbol(c[i]);
        }
        Symbol(KvWire::kUsbSectionEnd);
    }

    /// One frame: start words, header, payload (the next frame's marker ends it).
    void Frame(UsbSourceFrame& src, int kind, uint8_t seq, const UsbStreamOptions& o = {})
    {
        using namespace KvWire;
        const auto& p = src.m_Props;
        Word(kUsbStreamMarker);
        if (!o.m_NoStart2)
            Word(kUsbStreamStart2);
        Word(uint32_t(seq) | uint32_t(o.m_HeaderKind >= 0 ? o.m_HeaderKind : kind) << 8);
        const int vsyms = p.GetNumSymsVideo();
        const int rows = src.VideoRows();
        if (kind == 2 || kind == 15) {
            if (kind == 2) {
                std::vector<uint32_t> packed((src.m_Symbols.size() * 10 + 31) / 32);
                Kvapi::Pack16To10(packed.data(), src.m_Symbols.data(), int(src.m_Symbols.size()));
                Bytes(reinterpret_cast<const uint8_t*>(packed.data()), (src.m_Symbols.size() * 10 + 7) / 8);
            } else {
                std::vector<uint8_t> b(src.m_Symbols.size());
                for (size_t i = 0; i < b.size(); ++i)
                    b[i] = uint8_t(src.m_Symbols[i] >> 2);
                Bytes(b.data(), b.size());
            }
            return;
        }
        if (kind >= 7 && kind <= 10) {
            const auto v = Video(src, kind - 4, 0, rows);
            Bytes(v.data(), v.size());
            return;
        }
        const bool hd = p.IsHd();
        const int s = kind == 5 ? 2 : kind == 6 ? 4 : 1;
        for (int line = 1; line <= p.GetNumLines(); ++line) {
            Section(hd, src.m_HancY[size_t(line)], src.m_HancC[size_t(line)]);
            const int field = p.GetFieldOfLine(line);
            const bool vbi = p.IsVbiLine(line);
            const bool f2 = (field == 2) != (line == o.m_BadLineHeader);
            Symbol(uint16_t((f2 ? kUsbLineField2 : 0) | (vbi ? kUsbLineVbi : 0)));
            FlushWord();
            if (vbi) {
                Section(hd, src.m_VancY[size_t(line)], src.m_VancC[size_t(line)]);
                FlushWord();
            } else if (kind != 1) {
                const int r = line - p.GetFirstVideoLine(field);
                if (r % s == s - 1) {
                    const int row = (r + (field == 2 ? p.GetNumVideoLines(1) : 0)) / s;
                    const auto v = Video(src, kind, row * s, s);
                    Bytes(v.data(), v.size());
                }
            }
        }
        (void)vsyms;
    }
    /// The marker that ends the last frame.
    void End() { Word(KvWire::kUsbStreamMarker); }

    /// Video bytes of kind 3-6 for rows first .. first + n - 1 (half and quarter sizes
    /// as the 8-bit down-scale of the rows).
    static std::vector<uint8_t> Video(const UsbSourceFrame& src, int kind, int first, int n)
    {
        const int vsyms = src.m_Props.GetNumSymsVideo();
        std::vector<uint16_t> sym(size_t(n) * size_t(vsyms));
        for (int r = 0; r < n; ++r)
            for (int i = 0; i < vsyms; ++i)
                sym[size_t(r) * size_t(vsyms) + size_t(i)] = src.VideoSymbol(first + r, i);
        if (kind == 3) {
            std::vector<uint32_t> packed((sym.size() * 10 + 31) / 32);
            Kvapi::Pack16To10(packed.data(), sym.data(), int(sym.size()));
            std::vector<uint8_t> b(sym.size() * 10 / 8);
            std::memcpy(b.data(), packed.data(), b.size());
            return b;
        }
        std::vector<uint8_t> b8(sym.size());
        for (size_t i = 0; i < sym.size(); ++i)
            b8[i] = uint8_t(sym[i] >> 2);
        if (kind == 4)
            return b8;
        const int f = kind == 5 ? 2 : 4;
        std::vector<uint8_t> out(size_t(n / f) * size_t(vsyms / f));
        Kvapi::Downscale8(out.data(), b8.data(), f, n, vsyms, vsyms);
        return out;
    }

private:
    std::vector<uint8_t>& m_Out;
    uint64_t m_Acc = 0;
    int m_Bits = 0;
};

} // namespace KvTest
