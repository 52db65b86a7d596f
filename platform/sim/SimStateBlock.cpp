/*
 * Remembers setter arguments as byte images of getter replies, guided by a model's list of links.
 * A command is tried as a setter, then as a getter, and otherwise goes to the scripted base block,
 * which also sees the modelled commands once their size checks pass. Images are stored by getter
 * number and key bytes, so several setters can fill parts of one reply.
 */
#include "sim/SimStateBlock.h"

#include <algorithm>

namespace KvSim {

const SimBlockModel* SimFindBlockModel(Kvapi::KvProxyType type)
{
    // Built once on first use and not changed afterwards, so returned pointers stay valid for the
    // blocks that keep a reference to their model.
    static const std::vector<SimBlockModel> models = [] {
        std::vector<SimBlockModel> all = SimStreamBlockModels();
        std::vector<SimBlockModel> board = SimBoardBlockModels();
        all.insert(all.end(), board.begin(), board.end());
        return all;
    }();
    const auto it = std::find_if(models.begin(), models.end(), [type](const SimBlockModel& m) { return m.m_type == type; });
    return it == models.end() ? nullptr : &*it;
}

SimStateBlock::SimStateBlock(const SimBlockModel& model, uint32_t fbId, int32_t port)
    : SimScriptedBlock(model.Code(), fbId, port)
    , m_model(model)
{
}

int32_t SimStateBlock::Command(SimFbCall& call)
{
    const uint8_t* args = call.m_request + 16;
    const uint32_t argBytes = call.m_requestSize > 16 ? call.m_requestSize - 16 : 0;
    // A setter's request must hold the part of every link it feeds before any is kept.
    auto fits = [argBytes](const SimStateLink& link) {
        const uint32_t start = link.m_keyBytes + link.m_valueOffset;
        // Comparing start first keeps the subtraction from wrapping below zero.
        return start <= argBytes && (link.m_valueBytes == 0 || link.m_valueBytes <= argBytes - start);
    };
    bool setter = false;
    for (const SimStateLink& link : m_model.m_links) {
        if (link.m_set != call.m_command)
            continue;
        if (!fits(link))
            return KvWire::DRV_E_INVALID_ARG;
        setter = true;
    }
    if (setter) {
        for (const SimStateLink& link : m_model.m_links) {
            if (link.m_set != call.m_command)
                continue;
            const uint32_t start = link.m_keyBytes + link.m_valueOffset;
            const uint32_t bytes = link.m_valueBytes != 0 ? link.m_valueBytes : argBytes - start;
            std::vector<uint8_t>& image = m_state[Slot{link.m_get, {args, args + link.m_keyBytes}}];
            // The image only grows, keeping what other links wrote. A 4-byte value at reply offset
            // 4 makes it 8 bytes, the first four zero until set.
            if (image.size() < link.m_replyOffset + bytes)
                image.resize(link.m_replyOffset + bytes);
            std::copy(args + start, args + start + bytes, image.begin() + link.m_replyOffset);
        }
        SimScriptedBlock::Command(call);  // counted and its arguments kept
        return KvWire::DRV_OK;
    }
    // The first link with this getter decides the key length, so links that share a getter must
    // agree on it.
    for (const SimStateLink& link : m_model.m_links) {
        if (link.m_get != call.m_command)
            continue;
        if (argBytes < link.m_keyBytes)
            return KvWire::DRV_E_INVALID_ARG;
        SimScriptedBlock::Command(call);
        const auto it = m_state.find(Slot{link.m_get, {args, args + link.m_keyBytes}});
        if (it == m_state.end())
            return KvWire::DRV_OK;  // never set: the script's reply, else zeros
        const std::vector<uint8_t>& image = it->second;
        // Removes the scripted reply, so bytes beyond a short image read as zero.
        call.ClearReply(call.m_replySize);
        call.PutBytes(0, image.data(), uint32_t(std::min<size_t>(image.size(), call.m_replySize)));
        return KvWire::DRV_OK;
    }
    return SimScriptedBlock::Command(call);
}

} // namespace KvSim
