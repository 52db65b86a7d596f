// The multi-stream DVB-S2 loop-back shared by the modulation end-to-end tests: framed
// baseband frames through the library's framed-input modulator and its receiver in raw
// mode, each stream's transport packets taken out of its ISI's frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "Modulation/ModPars.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "mod/sigmd_mod.h"
#include "stream/bbframe_ts.h"
#include "support/TsPackets.h"

/// The packets are one gap-free run of kvtest::IndexedPackets, byte-exact.
inline void ExpectIndexedPackets(const std::vector<std::vector<uint8_t>>& packets, size_t minCount)
{
    ASSERT_GE(packets.size(), minCount);
    const uint32_t first = kvtest::IndexedPacketIndex(packets[0].data());
    const std::vector<uint8_t> all = kvtest::IndexedPackets(first + uint32_t(packets.size()));
    for (size_t k = 0; k < packets.size(); k++)
        ASSERT_TRUE(std::equal(packets[k].begin(), packets[k].end(), &all[188 * (first + k)])) << "packet " << k;
}

/// Sends `framed` (the multi-stream block's framed baseband frames) at 1 MBd, 2.5 MS/s,
/// and gives the transport packets of each of `isis` in `streams`, in order. Fails when
/// the receiver flags a frame, a stream is missing or a stream's packets do not check.
inline void S2MisStreamsBack(const std::vector<uint8_t>& framed, const std::vector<int>& isis,
                             std::vector<std::vector<std::vector<uint8_t>>>* streams)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(36, 1000000, 0, 0, nullptr), KVAPI_OK);
    ASSERT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->m_pClass, &dvbs2_modulator);
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->output_format = SIGMD_FMT_CF32;
    h->shaping = 1;
    h->level = 1.0f;
    h->sample_rate = {2500000, 1};

    struct MisLoop
    {
        std::map<int, std::vector<std::vector<uint8_t>>> m_ByIsi;
        int m_Errors = 0;
        sigmd_demod_instance* m_Demod = nullptr;
    } loop;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = 2500000.0f;
    dp.h.opaque = &loop;
    dp.h.write_cb = [](void* o, int, const uint8_t* data, int len, int error, const time_stamp*) {
        auto* l = static_cast<MisLoop*>(o);
        l->m_Errors += error;
        if (len > 4 + 10)  // the record's 4 bytes, then the baseband header
            l->m_ByIsi[data[4 + 1]].emplace_back(data + 4, data + len);
    };
    dp.symbol_rate = 1000000;
    dp.output_mode = 2;
    sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close> demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(demod);
    loop.m_Demod = demod.get();
    h->opaque = &loop;
    h->write_cb = [](void* o, const void* data, int len, const void*) {
        sigmd_demod_write(static_cast<MisLoop*>(o)->m_Demod, data, len);
    };
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, framed.data(), int(framed.size())), int(framed.size()));
    EXPECT_EQ(loop.m_Errors, 0);
    ASSERT_EQ(loop.m_ByIsi.size(), isis.size());

    streams->assign(isis.size(), {});
    for (size_t s = 0; s < isis.size(); s++) {
        SCOPED_TRACE(s);
        struct Packets
        {
            std::vector<std::vector<uint8_t>>* m_All;
            static void Take(void* u, int, const uint8_t* p, int length, int, const time_stamp*)
            {
                static_cast<Packets*>(u)->m_All->emplace_back(p, p + length);
            }
        } got{&(*streams)[s]};
        bbframe_ts_params bp{};
        bp.user = &got;
        bp.packet_cb = Packets::Take;
        sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec(bbframe_ts_init(&bp));
        ASSERT_TRUE(dec);
        for (const auto& f : loop.m_ByIsi[isis[s]])
            bbframe_ts_decode(dec.get(), f.data(), int(f.size()), 0);
        bbframe_ts_stats stats{};
        bbframe_ts_get_stats(dec.get(), &stats);
        EXPECT_EQ(stats.header_crc_errors[0] + stats.packet_crc_errors[0] + stats.framing_errors[0], 0u);
        ASSERT_FALSE(got.m_All->empty());
    }
}
