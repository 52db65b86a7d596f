/*
 * Builds the modulation and per-kind stream-selection calls out of the receiver's general
 * operations, which derived classes override. Each call converts through a temporary KvDemodPars
 * or KvStreamSelPars, and a failure at one stage is returned before the next stage runs. No state
 * is kept here.
 */
#include "Channel/Base/IInpChannel2.h"

#include <type_traits>
#include <variant>

#include "Bb2/KvBb2Device.h"
#include "Channel/Base/StreamSelConvert.h"
#include "KvDemodPars.h"

namespace Kvapi {

int IInpChannel2::GetPortCount()
{
    KvBb2Device* device = GetDevice();
    return device != nullptr ? device->NumPorts() : 0;
}

KVAPI_RESULT IInpChannel2::GetModControl(int* modType, int* parXtra0, int* parXtra1,
                                         int* parXtra2)
{
    KvDemodPars pars;
    const KVAPI_RESULT r = GetDemodControl(&pars);
    return KvapiFailed(r) ? r : pars.GetModControl(modType, parXtra0, parXtra1, parXtra2);
}

KVAPI_RESULT IInpChannel2::SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2)
{
    KvDemodPars pars;
    // The parameters are filled in first, so a rejected modulation type never reaches the
    // receiver.
    const KVAPI_RESULT r = pars.SetModControl(modType, parXtra0, parXtra1, parXtra2);
    return KvapiFailed(r) ? r : SetDemodControl(&pars);
}

KVAPI_RESULT IInpChannel2::TuneModControl(int64_t hz, int modType, int parXtra0, int parXtra1,
                                          int parXtra2)
{
    KvDemodPars pars;
    const KVAPI_RESULT r = pars.SetModControl(modType, parXtra0, parXtra1, parXtra2);
    return KvapiFailed(r) ? r : Tune(hz, &pars);
}

KVAPI_RESULT IInpChannel2::GetKindSelection(StreamSelOut selection)
{
    // The variant's active pointer type picks the record kind, and with it the FromStreamSelection
    // overload.
    return std::visit(
        [this](auto* record) {
            KvStreamSelPars general;
            const KVAPI_RESULT r = GetStreamSelection(&general);
            if (KvapiFailed(r))
                return r;
            const KVAPI_RESULT kind = FromStreamSelection(general, *record);
            // When both stages succeed, the receiver's own code is returned, so a success code
            // other than KVAPI_OK is not lost.
            return KvapiFailed(kind) ? kind : r;
        },
        selection);
}

KVAPI_RESULT IInpChannel2::SetKindSelection(StreamSelIn selection)
{
    return std::visit(
        [this](const auto* record) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(record)>>;
            int type = StreamSelType<T>::kType;
            // Only DVB-S2 has a type that depends on the receive mode, so only this kind queries
            // GetRxMode and can fail on it; the others use their fixed kType.
            if constexpr (std::is_same_v<T, KvDvbS2StreamSel>) {
                int mode = 0;
                if (const KVAPI_RESULT r = GetRxMode(&mode); KvapiFailed(r))
                    return r;
                type = DvbS2StreamType(mode);
            }
            const KvStreamSelPars general = ToStreamSelection(*record, type);
            return SetStreamSelection(&general);
        },
        selection);
}

} // namespace Kvapi
