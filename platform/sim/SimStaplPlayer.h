// A stand-in for the STAPL byte-code player. It runs programs of a small text format of
// its own (see README.md, "STAPL player") through the library's player hooks, so that the
// update's JTAG traffic reaches a simulated JTAG port. Installed while it lives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Device/Firmware/StaplPlayer.h"

namespace KvSim {

class SimStaplPlayer final : public Kvapi::IStaplPlayer
{
public:
    static constexpr int SyntaxError = 3;

    SimStaplPlayer();
    ~SimStaplPlayer() override;
    SimStaplPlayer(const SimStaplPlayer&) = delete;
    SimStaplPlayer& operator=(const SimStaplPlayer&) = delete;

    bool CheckCrc(const uint8_t* program, size_t size) override;
    Kvapi::StaplRun Execute(const uint8_t* program, size_t size, const char* action,
                            const std::vector<std::string>& init, bool resetJtag,
                            Kvapi::IStaplHooks& hooks) override;
    const char* ResultText(int result) const override;

    /// The initialisation list and action of the last run.
    const std::vector<std::string>& LastInit() const { return m_init; }
    const std::string& LastAction() const { return m_action; }

    /// A program of the format: the text as given, then its "crc" line.
    static std::string Seal(const std::string& text);

private:
    Kvapi::IStaplPlayer* m_previous;
    std::vector<std::string> m_init;
    std::string m_action;
};

} // namespace KvSim
