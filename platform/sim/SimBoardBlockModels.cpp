// What the SDI receive, board-control, peripheral, model-specific and satellite receiver
// blocks keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

std::vector<SimBlockModel> SimBoardBlockModels()
{
    return {};
}

} // namespace KvSim
