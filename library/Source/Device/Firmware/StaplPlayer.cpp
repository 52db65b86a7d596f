/*
 * Holds the installed player in one atomic pointer, so get and set need no lock.
 */
#include "Device/Firmware/StaplPlayer.h"

#include <atomic>

namespace Kvapi {

namespace {
std::atomic<IStaplPlayer*> g_player{nullptr};
} // namespace

IStaplPlayer* GetStaplPlayer()
{
    return g_player.load();
}

IStaplPlayer* SetStaplPlayer(IStaplPlayer* player)
{
    return g_player.exchange(player);
}

} // namespace Kvapi
