// KvDeviceInt's firmware update by a STAPL program: the JTAG port behind the device's
// registers (three ways by programming interface) or behind register command lists of a
// network device, the player's hooks, phase progress, the LED pattern, and the player's
// results as result codes and messages.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Device/Firmware/StaplPlayer.h"
#include "KvDeviceInt.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr uint32_t Tdo = 0x02, Tms = 0x04, Tck = 0x08, Tdi = 0x10, Enable = 0x20, StaplBusy = 0x40;
// Bits 8 to 13 hold the number of bits in the next data word: 32 gives 0x2000, 6 gives 0x0600.
constexpr uint32_t CountMask = 0x3F00;
constexpr uint32_t ControlReg = 0x08, DataReg = 0x1C;
// The busy bit is polled this long before the update gives up.
constexpr uint32_t BusyLimitMs = 1000;
// Limit for an outgoing command list and size of the reply buffer. Each word read back takes at
// least four bytes in the list, so the reply words fit too.
constexpr size_t ListBytes = 3000;
constexpr int Led5Hardware = 5;

std::mutex g_staplLock;  // one update per process

bool JtagMode(int code)
{
    return code == KV_PROGITF_JTAG1 || code == KV_PROGITF_JTAG2 || code == KV_PROGITF_JTAG4;
}

// The same exit code has different meanings by format: 6 is "Unrecognized device" in format 2 and
// "Device verify failure" otherwise.
const char* ExitText(int format, int code)
{
    static const char* const v1[] = {"Success", "Illegal initialization values",
                                     "Unrecognized device", "Device revision is not supported",
                                     "Device programming failure", "Device is not blank",
                                     "Device verify failure", "SRAM configuration failure"};
    static const char* const v2[] = {
        "Success", "Checking chain failure", "Reading IDCODE failure",
        "Reading USERCODE failure", "Reading UESCODE failure", "Entering ISP failure",
        "Unrecognized device", "Device revision is not supported", "Erase failure",
        "Device is not blank", "Device programming failure", "Device verify failure",
        "Read failure", "Calculating checksum failure", "Setting security bit failure",
        "Querying security bit failure", "Exiting ISP failure", "Performing system test failure"};
    if (format == 2 && code >= 0 && code < int(std::size(v2)))
        return v2[code];
    if (format != 2 && code >= 0 && code < int(std::size(v1)))
        return v1[code];
    return "Unknown exit code";
}

// first must be a multiple of 8; the scans step by 32. Whole bytes are packed lowest first, so n =
// 12 takes two bytes, and the bits above the twelfth go along unmasked.
uint32_t ChunkOf(const uint8_t* bits, int first, int n)
{
    uint32_t v = 0;
    const int bytes = (n + 7) / 8;
    for (int i = 0; i < bytes; i++)
        v |= uint32_t(bits[first / 8 + i]) << (8 * i);
    return v;
}

// Writes whole bytes: for n = 12 two bytes change, including the four bits after the last valid
// one, so the buffer must be sized in full bytes.
void StoreChunk(uint8_t* bits, int first, int n, uint32_t v)
{
    const int bytes = (n + 7) / 8;
    for (int i = 0; i < bytes; i++)
        bits[first / 8 + i] = uint8_t(v >> (8 * i));
}

void PutU32(std::vector<uint8_t>& list, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        list.push_back(uint8_t(v >> (8 * i)));
}

// One stretch of the progress display. now is the percentage reported when the phase begins, total
// the JtagIo calls expected in it, interval the calls between reports, and start to end the
// percentages it covers. Each phase starts where the one before it ends.
struct Phase
{
    const char* word;
    int now, total, interval, start, end;
    const char* message;
};
const Phase Phases[] = {
    {"erasing", 4, 14500, 1000, 4, 18, "Erasing previous firmware..."},
    {"programming", 18, 1890000, 20000, 18, 74, "Programming new firmware..."},
    {"verifying", 74, 1890000, 20000, 74, 96, "Verifying new firmware..."},
};

/// The state of the one running update and the hooks the player calls.
class StaplUpdate final : public IStaplHooks
{
public:
    StaplUpdate(KvDeviceInt& dev, void* ctx, KvFlashMessageFn message, KvFlashProgressFn progress)
        : m_dev(dev), m_ctx(ctx), m_message(message), m_progress(progress)
    {
    }

    KVAPI_RESULT Run(const uint8_t* program, size_t size, const char* action, bool verify,
                     bool bypass);

    int JtagIo(int tms, int tdi, bool readTdo) override;
    void Scan(int count, const uint8_t* tdi, uint8_t* tdo) override;
    void Message(const char* text) override;
    void Delay(long us) override { XpSleepUs(unsigned(std::max(0L, us))); }

private:
    void Say(const char* text);
    void SayF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Progress(int percent)
    {
        if (m_progress != nullptr)
            m_progress(m_ctx, percent);
    }
    void Led(int code)
    {
        if (m_leds)
            m_dev.LedControl(code);
    }
    uint32_t Read(uint32_t reg)
    {
        uint32_t v = 0;
        m_dev.ReadRegister(reg, v, -1);
        return v;
    }
    void Write(uint32_t reg, uint32_t v) { m_dev.WriteRegister(reg, v, -1); }
    /// False once the busy bit outlasted its limit; the update then touches nothing more.
    bool WaitNotBusy();
    void ReleaseJtag();
    void NetworkScan(int count, const uint8_t* tdi, uint8_t* tdo);
    void SendList(std::vector<uint8_t>& list, std::vector<std::pair<int, int>>& reads,
                  uint8_t* tdo);

    KvDeviceInt& m_dev;
    void* m_ctx;
    KvFlashMessageFn m_message;
    KvFlashProgressFn m_progress;
    int m_mode = 0;
    // Control register in use. Run changes it for KV_PROGITF_JTAG1, while Scan's word mode and the
    // network lists address ControlReg directly.
    uint32_t m_control = ControlReg;
    bool m_leds = true;
    bool m_busyWait = false;
    bool m_network = false;
    // Stays set once a wait ran out, so later calls of WaitNotBusy return at once and do not each
    // wait the full limit.
    bool m_timedOut = false;
    int m_blinkCounter = 0;
    int m_blinkState = 0;
    int m_phaseCalls = 0;
    int m_phaseTotal = 1;
    int m_interval = 1;
    int m_phaseStart = 0;
    int m_phaseEnd = 0;
    bool m_progressOn = false;
};

void StaplUpdate::Say(const char* text)
{
    if (m_message == nullptr)
        return;
    wchar_t wide[256];
    size_t n = 0;
    for (; n < 255 && text[n] != 0; n++)
        wide[n] = wchar_t(int32_t(static_cast<signed char>(text[n])));
    wide[n] = 0;
    m_message(m_ctx, wide);
}

void StaplUpdate::SayF(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Say(text);
}

bool StaplUpdate::WaitNotBusy()
{
    if (m_timedOut)
        return false;
    if (!m_busyWait)
        return true;
    const uint32_t start = XpGetTickCount();
    while (Read(m_control) & StaplBusy) {
        if (XpGetTickCount() - start > BusyLimitMs) {
            m_timedOut = true;
            return false;
        }
    }
    return true;
}

void StaplUpdate::ReleaseJtag()
{
    // After a timeout the registers are left alone, but the closing LED code is still sent.
    if (WaitNotBusy())
        Write(m_control, Read(m_control) & ~Enable);
    Led(Led5Hardware);
}

// Prepares the port, has the player run one action of the program through the hooks, and turns the
// outcome into a result code. From the CRC check on, every exit passes through ReleaseJtag, and a
// new exit must do the same or Enable stays set.
KVAPI_RESULT StaplUpdate::Run(const uint8_t* program, size_t size, const char* action,
                              bool verify, bool bypass)
{
    int code = 0, secondary = 0;
    if (const KVAPI_RESULT r = m_dev.GetProgrammingItf(code, secondary); KvapiFailed(r))
        return r;
    m_mode = JtagMode(code) ? code : JtagMode(secondary) ? secondary : 0;
    if (m_mode == 0)
        return KVAPI_E_NOT_SUPPORTED;
    const int type = m_dev.TypeNumber();
    if (m_mode == KV_PROGITF_JTAG1) {
        if (type != 947 && type != 995)
            return KVAPI_E_NOT_SUPPORTED;
        m_control = type == 947 ? 0x1C : 0x3C;
    }
    IStaplPlayer* player = GetStaplPlayer();
    if (player == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    m_leds = !(type == 995 && m_mode == KV_PROGITF_JTAG1);
    m_network = m_dev.Category() == KV_CAT_NW;
    m_busyWait = m_dev.Category() == KV_CAT_PCI && m_mode == KV_PROGITF_JTAG4;

    Progress(0);
    Say("Prepare upgrading...");
    m_progressOn = false;

    // Enable JTAG.
    uint32_t value = 0;
    KVAPI_RESULT r = WaitNotBusy() ? m_dev.ReadRegister(m_control, value, -1) : KVAPI_E_TIMEOUT;
    if (KvapiFailed(r)) {
        Say("Error reading register");
        Say("ERROR INITIALISING HARDWARE");
        return r;
    }
    r = m_dev.WriteRegister(m_control, (value & ~Tck) | Enable, -1);
    if (KvapiFailed(r)) {
        Say("Error writing register");
        Say("ERROR INITIALISING HARDWARE");
        return r;
    }
    Led(3);
    m_blinkCounter = m_blinkState = 0;

    if (!player->CheckCrc(program, size)) {
        Say("CRC MISMATCH");
        ReleaseJtag();
        return KVAPI_E_INVALID_BUF;
    }
    Progress(3);

    // Variables handed to the STAPL program for the run. do_verify is passed only to switch
    // verification off; otherwise the program's own setting applies. Bypass leaves out do_secure.
    std::vector<std::string> init;
    if (!bypass) {
        init.push_back("do_secure=1");
        if (!verify)
            init.push_back("do_verify=0");
    } else {
        Say("Bypass enabled.");
        if (!verify)
            init.push_back("do_verify=0");
        init.push_back("do_bypass_cfm=1");
        init.push_back("do_bypass_ufm=1");
    }
    if (type == 5761)
        init.push_back("do_real_time_isp=1");

    const StaplRun run = player->Execute(program, size, action, init, true, *this);
    // Checked before the player's result: after a timeout JtagIo returns 0 without touching the
    // hardware, so that result says nothing reliable about the device.
    if (m_timedOut) {
        ReleaseJtag();
        return KVAPI_E_TIMEOUT;
    }
    // There are two levels of failure: m_Result tells whether the player could run the program,
    // m_ExitCode below how the program itself ended. Both give KVAPI_E_INTERNAL and differ only in
    // the message.
    if (run.m_Result != 0) {
        if (run.m_FormatVersion == 2 && run.m_Result == IStaplPlayer::ActionNotFound) {
            if (action == nullptr || action[0] == 0)
                Say("ERROR: no action specified");
            else
                SayF("ERROR: action \"%s\" not supported", action);
        } else if (run.m_Result >= 0 && run.m_Result <= IStaplPlayer::ActionNotFound) {
            SayF("ERROR at address %ld: %s", run.m_ErrorAddress,
                 player->ResultText(run.m_Result));
        } else {
            SayF("Unknown error code %d", run.m_Result);
        }
        ReleaseJtag();
        return KVAPI_E_INTERNAL;
    }
    Progress(100);
    if (run.m_ExitCode == 0) {
        Say("Firmware has been updated successfully");
        ReleaseJtag();
        return KVAPI_OK;
    }
    SayF("ERROR Exit code = %d... %s", run.m_ExitCode,
         ExitText(run.m_FormatVersion, run.m_ExitCode));
    ReleaseJtag();
    return KVAPI_E_INTERNAL;
}

// Clocks one bit through the port and returns TDO as sampled before the clock, or 0 when it was
// not asked for. It also drives the LED pattern and the progress, so bits sent by Scan's word mode
// or by NetworkScan do not advance either.
int StaplUpdate::JtagIo(int tms, int tdi, bool readTdo)
{
    if (!WaitNotBusy())
        return 0;
    int tdo = 0;
    uint32_t base = Enable;
    if (readTdo) {
        base = Read(m_control);
        tdo = (base & Tdo) ? 1 : 0;
    }
    const uint32_t value = (base & ~(Tms | Tdi)) | (tms ? Tms : 0) | (tdi ? Tdi : 0);
    // KV_PROGITF_JTAG4 gets one write with the clock bit set, the other modes a full low, high,
    // low pulse. With tms 1, tdi 0 and no read-back that is 0x2C once, or 0x24, 0x2C, 0x24.
    if (m_mode == KV_PROGITF_JTAG4) {
        Write(m_control, value | Tck);
    } else {
        Write(m_control, value);
        Write(m_control, value | Tck);
        Write(m_control, value & ~Tck);
    }
    // The state runs from 0 to 5 and repeats; states 1 to 5 and then 0 give the LED codes 1, 0, 2,
    // 0, 3, 0.
    if (m_blinkCounter > 10000) {
        m_blinkCounter = 0;
        m_blinkState = (m_blinkState + 1) % 6;
        Led(m_blinkState % 2 == 1 ? (m_blinkState + 1) / 2 : 0);
    } else {
        m_blinkCounter++;
    }
    if (m_progressOn) {
        // In the erasing phase call 7001 is a report: 7001 / 14500 of the 14 points is 6.76, cut
        // to 6, so 10 percent is shown. If more calls come than expected, the value stays at the
        // phase's end.
        const int before = m_phaseCalls++;
        if (before % m_interval == 0) {
            const double part = std::min(1.0, double(m_phaseCalls) / m_phaseTotal);
            Progress(m_phaseStart + int(part * (m_phaseEnd - m_phaseStart)));
        }
    }
    return tdo;
}

void StaplUpdate::Scan(int count, const uint8_t* tdi, uint8_t* tdo)
{
    if (m_network) {
        NetworkScan(count, tdi, tdo);
        return;
    }
    if (count <= 0 || tdi == nullptr)
        return;
    if (m_mode != KV_PROGITF_JTAG4) {
        // Bits go out lowest first, and TMS is raised with the last one, which in JTAG leaves the
        // shift state.
        for (int i = 0; i < count; i++) {
            const int bit = JtagIo(i == count - 1, (tdi[i / 8] >> (i % 8)) & 1, tdo != nullptr);
            if (tdo != nullptr)
                tdo[i / 8] = uint8_t((tdo[i / 8] & ~(1 << (i % 8))) | (bit << (i % 8)));
        }
        return;
    }
    uint32_t control = Enable;
    int previous = -1;
    for (int first = 0; first < count; first += 32) {
        const int n = std::min(32, count - first);
        const bool last = first + n == count;
        // The control word is written only when the count changes or for the last chunk, which
        // raises TMS. 70 bits go as 32, 32 and 6, with control 0x2020 before the first and 0x0624
        // before the third.
        if (n != previous || last) {
            control = (control & ~CountMask) | (uint32_t(n) << 8) | (last ? Tms : 0);
            if (!WaitNotBusy())
                return;
            Write(ControlReg, control);
        }
        previous = n;
        if (!WaitNotBusy())
            return;
        Write(DataReg, ChunkOf(tdi, first, n));
        if (tdo != nullptr) {
            if (!WaitNotBusy())
                return;
            StoreChunk(tdo, first, n, Read(DataReg));
        }
    }
}

void StaplUpdate::SendList(std::vector<uint8_t>& list, std::vector<std::pair<int, int>>& reads,
                           uint8_t* tdo)
{
    std::vector<uint8_t> reply(ListBytes);
    int replyLength = int(reply.size());
    const KVAPI_RESULT r = m_dev.RegisterCommand(list.data(), int(list.size()), reply.data(),
                                                 &replyLength);
    // Only what the device answered is stored.
    if (!KvapiFailed(r) && tdo != nullptr) {
        // The reply is taken as one 32-bit word per entry of reads, in the same order; bits it
        // does not cover keep their old content in tdo.
        const size_t answered = size_t(std::clamp(replyLength, 0, int(reply.size()))) / 4;
        for (size_t i = 0; i < reads.size() && i < answered; i++) {
            uint32_t v = 0;
            std::memcpy(&v, reply.data() + 4 * i, 4);
            StoreChunk(tdo, reads[i].first, reads[i].second, v);
        }
    }
    list.clear();
    reads.clear();
}

// Puts the register writes of Scan's word mode into a list of commands, so one network exchange
// carries many words. A command is an opcode, a word count, a 4-byte register address and the
// words, lowest byte first.
void StaplUpdate::NetworkScan(int count, const uint8_t* tdi, uint8_t* tdo)
{
    std::vector<uint8_t> list;
    std::vector<std::pair<int, int>> reads;  // first bit and bit count of each read-back
    size_t open = SIZE_MAX;  // header of the open data command
    uint32_t control = Enable;
    int previous = -1;
    auto close = [&] {
        // The count is filled in late, when the number of words is known: 18 bytes since the
        // header's start are 6 of header and 12 of data, so 3 words.
        if (open != SIZE_MAX)
            list[open + 1] = uint8_t((list.size() - open - 6) / 4);
        open = SIZE_MAX;
    };
    for (int first = 0; tdi != nullptr && first < count; first += 32) {
        const int n = std::min(32, count - first);
        const bool last = first + n == count;
        // A step adds at most 20 bytes: 10 for a control command and 10 for a data header with one
        // word.
        const bool newControl = n != previous || last;
        // A list that would outgrow its buffer goes out first; the next starts afresh.
        if (list.size() + (newControl ? 10 : 0) + 10 > ListBytes) {
            // The open command must be closed before sending, since its count is still 0 and its
            // index is void once SendList empties the list.
            close();
            SendList(list, reads, tdo);
        }
        if (newControl) {
            close();
            control = (control & ~CountMask) | (uint32_t(n) << 8) | (last ? Tms : 0);
            list.push_back(0x12);
            list.push_back(1);
            PutU32(list, ControlReg);
            PutU32(list, control);
        }
        previous = n;
        // The count is a single byte, so the 256th word opens a new command.
        if (open != SIZE_MAX && (list.size() - open - 6) / 4 == 255)
            close();
        if (open == SIZE_MAX) {
            open = list.size();
            list.push_back(tdo != nullptr ? 0x18 : 0x12);
            list.push_back(0);
            PutU32(list, DataReg);
        }
        PutU32(list, ChunkOf(tdi, first, n));
        if (tdo != nullptr)
            reads.push_back({first, n});
    }
    close();
    SendList(list, reads, tdo);
}

// The player's texts are matched by their beginning, with regard to case. A known phase shows its
// own message; another text is not passed on and just stops the progress reports. The call count
// restarts, so the first JtagIo call of a phase reports.
void StaplUpdate::Message(const char* text)
{
    m_phaseCalls = 0;
    for (const Phase& p : Phases) {
        if (std::strncmp(text, p.word, std::strlen(p.word)) == 0) {
            Progress(p.now);
            m_phaseTotal = p.total;
            m_interval = p.interval;
            m_phaseStart = p.start;
            m_phaseEnd = p.end;
            m_progressOn = true;
            Say(p.message);
            return;
        }
    }
    m_progressOn = false;
}

} // namespace

KVAPI_RESULT KvDeviceInt::RunStaplAction(const uint8_t* program, int size, const char* action,
                                         void* ctx, KvFlashMessageFn message,
                                         KvFlashProgressFn progress, bool verify, bool bypass)
{
    if (const KVAPI_RESULT r = CheckFlashAccess(-1); r != KVAPI_OK)
        return r;
    if (program == nullptr || size <= 0)
        return KVAPI_E_INVALID_BUF;
    // A second update waits for the first.
    std::lock_guard<std::mutex> lock(g_staplLock);
    // A fresh object per run, so no timeout or progress state carries over from an earlier update.
    StaplUpdate update(*this, ctx, message, progress);
    return update.Run(program, size_t(size), action, verify, bypass);
}

KVAPI_RESULT KvDeviceInt::StaplErase(const uint8_t* program, int size, void* ctx,
                                     KvFlashMessageFn message, KvFlashProgressFn progress,
                                     bool verify, bool bypass)
{
    return RunStaplAction(program, size, "ERASE", ctx, message, progress, verify, bypass);
}

KVAPI_RESULT KvDeviceInt::StaplErase(const uint8_t* program, int size, bool verify, bool bypass)
{
    // Null callbacks make the run silent: Say and Progress test for them.
    return StaplErase(program, size, nullptr, nullptr, nullptr, verify, bypass);
}

KVAPI_RESULT KvDeviceInt::StaplProgram(const uint8_t* program, int size, void* ctx,
                                       KvFlashMessageFn message, KvFlashProgressFn progress,
                                       bool verify, bool bypass)
{
    return RunStaplAction(program, size, "PROGRAM", ctx, message, progress, verify, bypass);
}

KVAPI_RESULT KvDeviceInt::StaplProgram(const uint8_t* program, int size, bool verify, bool bypass)
{
    return StaplProgram(program, size, nullptr, nullptr, nullptr, verify, bypass);
}

} // namespace Kvapi
