// Receiver ports of a host description: a classic card's demodulator port ("kva",
// kind=demod), a PCIe card's I/Q receiver port ("pcie", kind=iq) and a new-generation
// device's SDR and carrier-ID receiver ports ("bb2", kind=sdr and kind=cid), each fed
// with I/Q from a file (iq=, rate=, freq=, loop=) and tuned through the demodulation
// service, which the port asks the host to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/SimHostDescription.h"
#include "sim/SimIqFeed.h"

namespace KvSim {

class SimKeyReader;

bool BuildKvaDemodPort(SimPortBuild& build, std::string* error);
bool BuildPcieIqPort(SimPortBuild& build, std::string* error);
bool BuildBb2SdrPort(SimPortBuild& build, std::string* error);
bool BuildBb2CidPort(SimPortBuild& build, std::string* error);

/// A sample rate: a whole or decimal number of Hz, or a fraction ("64000000/7"), above 0
/// and at most 1 GHz.
bool SimParseRate(const std::string& text, double* rate);

/// The keys of a signal from a file: iq=<file> with rate=<Hz> and freq=<Hz>, loop=yes|no.
/// None without iq=; rate=, freq= and loop= without it are refused.
bool SimReadIqFileKeys(SimKeyReader& keys, std::optional<SimIqFile>* file, std::string* error);

/// standard=<name>,...: the capability names ("RX_DVBT") of the standards, among those a
/// port kind allows (names as the key takes them: dvbt, dvbs, ...).
bool SimReadStandards(SimKeyReader& keys, const std::vector<std::string>& allowed, const std::string& byDefault,
                      std::vector<std::string>* capabilities, std::string* error);

} // namespace KvSim
