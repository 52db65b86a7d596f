/*
 * Interprets a line-based text program and turns it into JTAG clocks, scans, delays and messages
 * on the caller's hooks. Execute checks the header line, skips ahead to the block of the requested
 * action, and runs its lines in order until one ends the run. Broken programs end with a result
 * code and a line number, while a failed requirement or scan comparison only sets the exit code.
 * The checksum is separate: Seal appends it and CheckCrc verifies it, but Execute does not look at
 * it.
 */
#include "sim/SimStaplPlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace KvSim {

namespace {

// The common reflected CRC-32, one bit at a time: start with all ones, invert at the end. The text
// "123456789" gives CBF43926.
uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when that bit is set.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

/// Where the "crc" line starts; npos when there is none.
size_t CrcLine(const std::string& text)
{
    // Only the last occurrence is considered. If it stands in the middle of a line, the result is
    // npos even when an earlier line begins with it.
    const size_t at = text.rfind("crc ");
    return at != std::string::npos && (at == 0 || text[at - 1] == '\n') ? at : std::string::npos;
}

/// A bit vector written as a hexadecimal number: bit 0 is the number's lowest bit.
bool HexBits(const std::string& hex, int bits, std::vector<uint8_t>& out)
{
    out.assign(size_t((bits + 7) / 8), 0);
    size_t byte = 0;
    // Takes digit pairs from the right end, so the lowest byte comes first. "3FF" with 10 bits
    // gives FF, then 03. Digits beyond the vector are checked but dropped, and missing ones stay
    // zero.
    for (size_t i = hex.size(); i > 0; i -= std::min<size_t>(i, 2)) {
        const size_t from = i >= 2 ? i - 2 : 0;
        const std::string two = hex.substr(from, i - from);
        if (two.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        if (byte < out.size())
            out[byte] = uint8_t(std::stoul(two, nullptr, 16));
        byte++;
    }
    if (bits % 8 != 0 && !out.empty())
        out.back() &= uint8_t((1u << (bits % 8)) - 1);
    return true;
}

struct Runner
{
    Kvapi::IStaplHooks& hooks;
    Kvapi::StaplRun run;

    void Clock(int tms, int tdi) { hooks.JtagIo(tms, tdi, false); }

    // From Run-Test/Idle through the shift state and back.
    bool Scan(bool ir, int bits, const std::vector<uint8_t>& tdi, std::vector<uint8_t>* tdo)
    {
        // TMS 1, 0, 0 leads from Run-Test/Idle to Shift-DR; one more leading 1 selects the
        // instruction register instead. The closing 1, 0 passes through Update back to idle, which
        // relies on the hook's scan leaving the shift state with its last bit.
        Clock(1, 0);
        if (ir)
            Clock(1, 0);
        Clock(0, 0);
        Clock(0, 0);
        hooks.Scan(bits, tdi.data(), tdo != nullptr ? tdo->data() : nullptr);
        Clock(1, 0);
        Clock(0, 0);
        return true;
    }
};

} // namespace

// Installing returns the player that was active before, and the destructor puts it back. Nested
// instances must therefore be destroyed in reverse order of creation.
SimStaplPlayer::SimStaplPlayer() : m_previous(Kvapi::SetStaplPlayer(this)) {}

SimStaplPlayer::~SimStaplPlayer()
{
    Kvapi::SetStaplPlayer(m_previous);
}

// The checksum covers the text exactly as given. Text that isn't empty must end in a newline, or
// the added line would not start a line and CheckCrc would not find it.
std::string SimStaplPlayer::Seal(const std::string& text)
{
    char line[32];
    std::snprintf(line, sizeof line, "crc %08X\n",
                  Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return text + line;
}

bool SimStaplPlayer::CheckCrc(const uint8_t* program, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(program), size);
    const size_t at = CrcLine(text);
    if (at == std::string::npos)
        return false;
    unsigned stored = 0;
    if (std::sscanf(text.c_str() + at, "crc %8X", &stored) != 1)
        return false;
    return stored == Crc32(program, at);
}

const char* SimStaplPlayer::ResultText(int result) const
{
    // The position is the result code, so the order must stay: 3 is the syntax error and 4 the
    // unexpected end that Execute returns.
    static const char* const texts[] = {
        "success", "out of memory", "program cannot be read", "syntax error",
        "unexpected end of program", "undefined name", "name defined twice",
        "integer overflow", "division by zero", "CRC error", "internal error",
        "index out of bounds", "type mismatch", "assignment to a constant",
        "unexpected NEXT", "unexpected POP", "unexpected RETURN", "illegal name",
        "vector map failed", "stopped by the user", "stack overflow", "illegal instruction",
        "phase error", "scope error", "action not found"};
    return result >= 0 && result < int(std::size(texts)) ? texts[result] : "unknown";
}

Kvapi::StaplRun SimStaplPlayer::Execute(const uint8_t* program, size_t size, const char* action,
                                        const std::vector<std::string>& init, bool resetJtag,
                                        Kvapi::IStaplHooks& hooks)
{
    // Kept before any parsing, so the last action and list can be inspected after a failed run
    // too.
    m_init = init;
    m_action = action != nullptr ? action : "";
    Runner r{hooks, {}};
    std::istringstream in(std::string(reinterpret_cast<const char*>(program), size));
    std::string line;
    long number = 0;
    // Reads the line counter when called, so the error address is the 1-based line being
    // processed, or 0 for a bad header.
    auto fail = [&](int result) {
        r.run.m_Result = result;
        r.run.m_ErrorAddress = number;
        return r.run;
    };
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "STAPL-SIM %d", &r.run.m_FormatVersion) != 1)
        return fail(SyntaxError);
    number = 1;
    // Find the action's block.
    bool found = false;
    while (!found && std::getline(in, line)) {
        number++;
        std::istringstream words(line);
        std::string keyword, name;
        words >> keyword >> name;
        found = keyword == "action" && !m_action.empty() && name == m_action;
    }
    if (!found)
        return fail(ActionNotFound);
    if (resetJtag) {
        // Five clocks with TMS high reach Test-Logic-Reset from any JTAG state; the low one after
        // them enters Run-Test/Idle, where the scans start.
        for (int i = 0; i < 5; i++)
            r.Clock(1, 0);
        r.Clock(0, 0);
    }
    // Exit code for a scan that does not match. An onfail line changes it for the scans after it,
    // up to the next onfail.
    int onFail = 1;
    while (std::getline(in, line)) {
        number++;
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#')
            continue;
        if (keyword == "end")
            return r.run;
        if (keyword == "exit") {
            if (!(words >> r.run.m_ExitCode))
                return fail(SyntaxError);
            return r.run;
        }
        if (keyword == "print") {
            std::string text;
            std::getline(words >> std::ws, text);
            hooks.Message(text.c_str());
        } else if (keyword == "require") {
            std::string entry;
            int code = 0;
            if (!(words >> entry >> code))
                return fail(SyntaxError);
            // A missing entry is not a program error: the run stops with the line's code as exit
            // code and the result untouched.
            if (std::find(init.begin(), init.end(), entry) == init.end()) {
                r.run.m_ExitCode = code;
                return r.run;
            }
        } else if (keyword == "onfail") {
            if (!(words >> onFail))
                return fail(SyntaxError);
        } else if (keyword == "bits") {
            long count = 0;
            int tms = 0, tdi = 0;
            if (!(words >> count >> tms >> tdi) || count < 0)
                return fail(SyntaxError);
            for (long i = 0; i < count; i++)
                r.Clock(tms, tdi);
        } else if (keyword == "delay") {
            long us = 0;
            if (!(words >> us))
                return fail(SyntaxError);
            hooks.Delay(us);
        } else if (keyword == "irscan" || keyword == "drscan") {
            int bits = 0;
            std::string hex, expectWord, expectHex;
            // At least one bit is required, so the byte vectors are never empty and the back()
            // call below is valid.
            if (!(words >> bits >> hex) || bits <= 0 || bits > (1 << 16))
                return fail(SyntaxError);
            std::vector<uint8_t> tdi, want, got;
            if (!HexBits(hex, bits, tdi))
                return fail(SyntaxError);
            const bool check = static_cast<bool>(words >> expectWord >> expectHex);
            if (check && (expectWord != "expect" || !HexBits(expectHex, bits, want)))
                return fail(SyntaxError);
            got.assign(tdi.size(), 0);
            r.Scan(keyword == "irscan", bits, tdi, check ? &got : nullptr);
            if (check) {
                // Clears the unused high bits of the last byte, as HexBits did for the expected
                // value; stray bits there would otherwise fail the comparison. For 10 bits the
                // mask is 0x03.
                if (bits % 8 != 0)
                    got.back() &= uint8_t((1u << (bits % 8)) - 1);
                if (got != want) {
                    r.run.m_ExitCode = onFail;
                    return r.run;
                }
            }
        } else {
            return fail(SyntaxError);
        }
    }
    // Reached when the text runs out before a line ends the run. If another action line or the
    // checksum line follows first, it is an unknown keyword here and gives a syntax error instead.
    return fail(4);
}

} // namespace KvSim
