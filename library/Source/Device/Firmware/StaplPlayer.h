// The seam to the STAPL byte-code player: the library hands it a program, an action and
// an initialisation list, and the player drives the JTAG lines through the hooks the
// library gives it. The player is a platform component; none is installed by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kvapi {

/// What the player calls back while a program runs, on the caller's thread.
class IStaplHooks
{
public:
    virtual ~IStaplHooks() = default;
    /// One clock cycle; answers TDO (0 or 1), 0 unless readTdo.
    virtual int JtagIo(int tms, int tdi, bool readTdo) = 0;
    /// Shifts count bits from the shift state the player moved to, TMS 1 on the last bit.
    /// Bit i is bit i % 8 of byte i / 8; tdo may be null.
    virtual void Scan(int count, const uint8_t* tdi, uint8_t* tdo) = 0;
    virtual void Message(const char* text) = 0;
    virtual void Delay(long microseconds) = 0;
    virtual void ExportInteger(const char* /*key*/, long /*value*/) {}
    virtual void ExportBoolArray(const char* /*key*/, const uint8_t* /*bits*/, long /*count*/) {}
};

/// A run's outcome: the player's result code (0 success, 24 action not found), the
/// address of an error, the program's exit code and its format version (1 or 2).
struct StaplRun
{
    int m_Result = 0;
    long m_ErrorAddress = 0;
    int m_ExitCode = 0;
    int m_FormatVersion = 0;
};

class IStaplPlayer
{
public:
    static constexpr int ActionNotFound = 24;

    virtual ~IStaplPlayer() = default;
    /// Whether the CRC stored in the program matches its contents.
    virtual bool CheckCrc(const uint8_t* program, size_t size) = 0;
    virtual StaplRun Execute(const uint8_t* program, size_t size, const char* action,
                             const std::vector<std::string>& init, bool resetJtag,
                             IStaplHooks& hooks) = 0;
    /// The text of a result code 0 .. 24.
    virtual const char* ResultText(int result) const = 0;
};

/// The installed player (not owned); null when there is none.
IStaplPlayer* GetStaplPlayer();
/// Installs a player, or removes it with null; answers the one it replaces.
IStaplPlayer* SetStaplPlayer(IStaplPlayer* player);

} // namespace Kvapi
