// Decodes PAT, PMT and SDT sections from 188-byte packets with libdvbpsi, which also checks
// their CRC: a table comes back only when a complete section with a valid CRC went in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#ifdef KV_HAVE_DVBPSI
extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}
#endif

namespace Kvapi::TsPsiPeer {

// tsId keeps -1 until a table is decoded; programs keeps the order of the section, and program
// number 0 stands for the network PID rather than a service.
struct Pat
{
    int tsId = -1;
    std::vector<std::pair<int, int>> programs;  // number, PID
};
struct Pmt
{
    int program = -1;
    int pcrPid = -1;
    std::vector<std::pair<int, int>> streams;  // type, PID
};
struct Sdt
{
    int tableId = -1;
    int tsId = -1;
    int onid = -1;
    std::vector<int> services;
};

#ifdef KV_HAVE_DVBPSI
constexpr bool kAvailable = true;

// The decoder calls back from inside dvbpsi_packet_push as soon as a PAT completes. The callback
// is handed to a C interface and so cannot capture, which is why the result travels through the
// opaque pointer to out. If several tables complete, the last one overwrites the others. PIDs are
// not checked here, so pass packets of one PID.
inline std::optional<Pat> DecodePat(const std::vector<const uint8_t*>& packets)
{
    std::optional<Pat> out;
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_attach(
        h,
        [](void* data, dvbpsi_pat_t* pat) {
            Pat r;
            r.tsId = pat->i_ts_id;
            for (auto* p = pat->p_first_program; p != nullptr; p = p->p_next)
                r.programs.emplace_back(p->i_number, p->i_pid);
            *static_cast<std::optional<Pat>*>(data) = r;
            // The callback owns the decoded table, so its fields are copied out before it is
            // freed.
            dvbpsi_pat_delete(pat);
        },
        &out);
    // The library's signature wants a non-const pointer, hence the cast. Packets must come in
    // stream order, because a section may span several and libdvbpsi follows the continuity
    // counter.
    for (const uint8_t* p : packets)
        dvbpsi_packet_push(h, const_cast<uint8_t*>(p));
    // The PAT decoder hangs on the handle, so it is detached before the handle is deleted.
    dvbpsi_pat_detach(h);
    dvbpsi_delete(h);
    return out;
}

// Works like DecodePat, but the decoder is bound to one program number: a PMT of another program
// leaves the result empty.
inline std::optional<Pmt> DecodePmt(int program, const std::vector<const uint8_t*>& packets)
{
    std::optional<Pmt> out;
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pmt_attach(
        h, uint16_t(program),
        [](void* data, dvbpsi_pmt_t* pmt) {
            Pmt r;
            r.program = pmt->i_program_number;
            r.pcrPid = pmt->i_pcr_pid;
            for (auto* es = pmt->p_first_es; es != nullptr; es = es->p_next)
                r.streams.emplace_back(es->i_type, es->i_pid);
            *static_cast<std::optional<Pmt>*>(data) = r;
            dvbpsi_pmt_delete(pmt);
        },
        &out);
    for (const uint8_t* p : packets)
        dvbpsi_packet_push(h, const_cast<uint8_t*>(p));
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return out;
}

/// Every SDT (actual or other) that decodes, in order of completion.
inline std::vector<Sdt> DecodeSdts(const std::vector<const uint8_t*>& packets)
{
    std::vector<Sdt> out;
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    // SDT sections are told apart by table id and extension, so a demux sits in front and attaches
    // a decoder for each pair when it first turns up. The vector's address passes through both
    // callbacks as their data pointer.
    dvbpsi_AttachDemux(
        h,
        [](dvbpsi_t* hh, uint8_t tid, uint16_t ext, void* data) {
            // Returning without attaching a decoder makes the demux skip the other tables that
            // share the PID.
            if (tid != 0x42 && tid != 0x46)
                return;
            dvbpsi_sdt_attach(
                hh, tid, ext,
                [](void* d, dvbpsi_sdt_t* sdt) {
                    Sdt r;
                    r.tableId = sdt->i_table_id;
                    r.tsId = sdt->i_extension;
                    r.onid = sdt->i_network_id;
                    for (auto* s = sdt->p_first_service; s != nullptr; s = s->p_next)
                        r.services.push_back(s->i_service_id);
                    static_cast<std::vector<Sdt>*>(d)->push_back(r);
                    dvbpsi_sdt_delete(sdt);
                },
                data);
        },
        &out);
    for (const uint8_t* p : packets)
        dvbpsi_packet_push(h, const_cast<uint8_t*>(p));
    // Detaching the demux also releases the SDT decoders attached while pushing.
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return out;
}
#else
// Without the library the same functions exist but return nothing, so a test has to look at
// kAvailable before it expects a table.
constexpr bool kAvailable = false;
inline std::optional<Pat> DecodePat(const std::vector<const uint8_t*>&) { return {}; }
inline std::optional<Pmt> DecodePmt(int, const std::vector<const uint8_t*>&) { return {}; }
inline std::vector<Sdt> DecodeSdts(const std::vector<const uint8_t*>&) { return {}; }
#endif

} // namespace Kvapi::TsPsiPeer
