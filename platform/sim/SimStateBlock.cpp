#include "sim/SimStateBlock.h"

#include <algorithm>

namespace KvSim {

const SimBlockModel* SimFindBlockModel(int32_t type)
{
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
    : SimScriptedBlock(model.m_code, fbId, port)
    , m_model(model)
{
}

std::vector<uint8_t> SimStateBlock::State(int32_t get, const std::vector<uint8_t>& key) const
{
    const auto it = m_state.find(Slot{get, key});
    return it == m_state.end() ? std::vector<uint8_t>{} : it->second;
}

int32_t SimStateBlock::Command(SimFbCall& call)
{
    const uint8_t* args = call.m_request + 16;
    const uint32_t argBytes = call.m_requestSize > 16 ? call.m_requestSize - 16 : 0;
    bool setter = false;
    for (const SimStateLink& link : m_model.m_links) {
        if (link.m_set != call.m_command)
            continue;
        if (argBytes < link.m_keyBytes)
            return SIM_INVALID_ARG;
        setter = true;
        std::vector<uint8_t>& image = m_state[Slot{link.m_get, {args, args + link.m_keyBytes}}];
        if (image.empty()) {
            const auto initial = m_model.m_initial.find(link.m_get);
            if (initial != m_model.m_initial.end())
                image = initial->second;
        }
        const uint32_t valueStart = link.m_keyBytes + link.m_valueOffset;
        if (valueStart > argBytes || (link.m_valueBytes != 0 && valueStart + link.m_valueBytes > argBytes))
            return SIM_INVALID_ARG;
        const uint32_t valueBytes = link.m_valueBytes != 0 ? link.m_valueBytes : argBytes - valueStart;
        if (image.size() < link.m_replyOffset + valueBytes)
            image.resize(link.m_replyOffset + valueBytes);
        std::copy(args + valueStart, args + valueStart + valueBytes, image.begin() + link.m_replyOffset);
    }
    if (setter) {
        SimScriptedBlock::Command(call);  // counted and its arguments kept
        return SIM_OK;
    }
    for (const SimStateLink& link : m_model.m_links) {
        if (link.m_get != call.m_command)
            continue;
        if (argBytes < link.m_keyBytes)
            return SIM_INVALID_ARG;
        SimScriptedBlock::Command(call);
        auto it = m_state.find(Slot{link.m_get, {args, args + link.m_keyBytes}});
        const std::vector<uint8_t>* image = it != m_state.end() ? &it->second : nullptr;
        if (image == nullptr) {
            const auto initial = m_model.m_initial.find(link.m_get);
            if (initial == m_model.m_initial.end())
                return SIM_OK;  // never set: the script's reply, else zeros
            image = &initial->second;
        }
        call.ClearReply(call.m_replySize);
        call.PutBytes(0, image->data(), uint32_t(std::min<size_t>(image->size(), call.m_replySize)));
        return SIM_OK;
    }
    return SimScriptedBlock::Command(call);
}

} // namespace KvSim
