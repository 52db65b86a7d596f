// Host descriptions: ASI and SDI ports of classic ("kva") and function-block ("pcie") cards,
// the cables between them and the files their signals come from and go to.
//   port kva0:0 kind=asi dir=out ts=sent.ts
//   port kva0:1 kind=asi dir=in ts=in.ts loop=yes rate=10000000
//   port kva0:2 kind=sdi dir=out std=1080i50 frames=8 file=played.sdi
//   cable kva0:0 kva0:1
#pragma once

#include <string>
#include <vector>

#include "sim/SimHostDescription.h"

namespace KvSim {

bool BuildKvaAsiPort(SimPortBuild& build, std::string* error);
bool BuildKvaSdiPort(SimPortBuild& build, std::string* error);
bool BuildPcieAsiPort(SimPortBuild& build, std::string* error);
bool BuildPcieSdiPort(SimPortBuild& build, std::string* error);
/// Cables between ASI or SDI ports of these families; other ports are refused.
bool BuildAsiSdiCable(SimCableBuild& build, std::string* error);

/// A video standard as the IO configuration names it ("1080I50", any case): the library's
/// code (50 to 89), the IOSTD value that carries it ("HDSDI") and its name; false for none.
bool SimSdiStandard(const std::string& text, int* vidStd, std::string* ioStd, std::string* name);
/// The bytes of one frame of a standard in an SDI frame file: every 10-bit symbol of the
/// frame's lines (EAV, HANC, SAV, active video, as the frame memory keeps them) as a 16-bit
/// little-endian word; 0 for no standard.
size_t SimSdiFileFrameBytes(int vidStd);

} // namespace KvSim
