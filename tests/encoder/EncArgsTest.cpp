// Encoder arguments: the value store, the comparison by change class, the audio assignment
// and the translation of parameter sets into structure values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Encoder/EncArgs.h"
#include "Encoder/ZephonStructDescr.h"
#include "Encoder/ZephonStructure.h"
#include "KvEncPars.h"

using namespace Kvapi;

namespace {

using Aud = KvEncAudPars;

// Turns one audio entry into an enabled stream. The bitrate is in bit/s, 128000 for 128 kbit/s,
// and the channels are zero-based input channels. The list is taken by value so that callers can
// pass a braced list, which is then moved into the entry.
void EnableAud(KvEncAudPars& a, int std, int svc, int bitrate, std::vector<int> chans)
{
    a.SetAudEncStd(std, svc);
    a.m_Enable = true;
    a.m_Bitrate = bitrate;
    a.m_AudChans = std::move(chans);
}

// Four values of -1 stand for an unknown firmware, which IsRecentFirmware counts as recent, so
// tests that pass no version get the wider bitrate table. A failed Build is only recorded here,
// because ASSERT macros cannot be used in a function that returns a value; the caller then gets a
// partly filled store.
ZephonEncArgs Built(const KvEncPars& p, int fwMajor = -1, int fwMinor = -1, int fwBuild = -1, int fwDate = -1)
{
    ZephonEncArgs args;
    EXPECT_EQ(args.Build(p, fwMajor, fwMinor, fwBuild, fwDate), KVAPI_OK);
    return args;
}

// The settable values of one instance, in field order.
std::vector<int32_t> InstanceValues(const ZephonEncArgs& args, const char* id, int index)
{
    std::vector<int32_t> out;
    const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(id, index).m_Value);
    // Fields 0 to 2 are the header and GetNumConfigFields does not count them, so the settable
    // fields start at 3. For "VEN" with its 27 values the loop reads fields 3 to 29; field 30
    // would be the first status field.
    for (int f = 3; f < 3 + d.GetNumConfigFields(); ++f)
        out.push_back(args.GetValue(id, index, f));
    return out;
}

// Looks a field up by name, so that the tests do not depend on field numbers. An unknown name
// records a failure and yields -1, which the callers pass on as a field number, so the first
// message in the output is the one to look at.
int FieldOf(const char* id, const char* name)
{
    const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(id, 0).m_Value);
    for (int f = 0; f < d.GetNumFields(); ++f)
        if (std::string(d.GetFieldNames()[f]) == name)
            return f;
    ADD_FAILURE() << id << " has no " << name;
    return -1;
}

int32_t Value(const ZephonEncArgs& args, const char* id, int index, const char* name)
{
    return args.GetValue(id, index, FieldOf(id, name));
}

// A configuration that holds every instance of the argument set, as a loaded encoder's.
ZephonConfig FullConfig()
{
    ZephonConfig config;
    // The size word carries the configuration bytes in its low half and the status bytes in its
    // high half, so 256 means 256 configuration bytes and no status part.
    for (const ZephonStructId& id : ZephonArgIds()) {
        // 256 configuration bytes hold the fields of every kind.
        config.AddStructure(id, 256, 0x1000);
    }
    return config;
}

TEST(EncArgs, StoreStartsUnsetAndPlacesValuesByTheStartTable)
{
    ZephonEncArgs args;
    ASSERT_EQ(args.Values().size(), 512u);
    for (int32_t v : args.Values())
        ASSERT_EQ(v, ZephonEncArgs::kNotSet);
    EXPECT_FALSE(args.IsComplete());

    // First value of instance i and values each, by id.
    const struct
    {
        const char* id;
        int first, each;
    } rows[] = {{"AAC", 0, 5},   {"AC3", 40, 5},  {"AE3", 80, 1},  {"DMD", 88, 33}, {"MPA", 352, 1},
                {"ACP", 360, 2}, {"AEN", 364, 11}, {"264", 452, 5}, {"MP2", 457, 6}, {"SYS", 463, 1},
                {"TMX", 464, 3}, {"TPG", 467, 4}, {"VCP", 471, 14}, {"VEN", 485, 27}};
    const std::vector<int32_t>& start = ZephonEncArgs::StartTable();
    // One start per instance plus an end mark: six kinds with 8 instances, "ACP" with 2 and seven
    // single ones make 57, and the 58th entry is the total of 512. With the end mark, the number
    // of values of instance i is start[i + 1] - start[i], also for the last one.
    ASSERT_EQ(start.size(), 58u);
    EXPECT_EQ(start.back(), 512);
    const std::vector<ZephonStructId>& ids = ZephonArgIds();
    for (size_t i = 0; i < ids.size(); ++i) {
        bool found = false;
        for (const auto& r : rows)
            if (ids[i].Text() == r.id) {
                // Instances of a kind lie one after the other. "AEN" 7, for example, starts at 364
                // + 11 * 7 = 441.
                EXPECT_EQ(start[i], r.first + r.each * ids[i].m_Index) << r.id << ids[i].m_Index;
                found = true;
            }
        EXPECT_TRUE(found) << ids[i].Text();
    }

    // The form with three arguments addresses instance 0. The header fields take no room in the
    // store, so field 21 of "VEN" lands at 485 + (21 - 3) = 503.
    EXPECT_EQ(args.SetValue("VEN", 21, 5000000), KVAPI_OK);
    EXPECT_EQ(args.Values()[503], 5000000);
    EXPECT_EQ(args.SetValue("AEN", 7, 3, 519), KVAPI_OK);
    EXPECT_EQ(args.Values()[364 + 77], 519);
    // Outside the set: an index beyond the instances, a header or status field, an id of
    // no argument structure.
    EXPECT_EQ(args.SetValue("ACP", 2, 3, 1), KVAPI_E_INVALID_ARG);
    // Field 2 is the last header field and field 30 the first one after the 27 settable fields 3
    // to 29, so these two calls test both edges of the accepted range.
    EXPECT_EQ(args.SetValue("VEN", 2, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(args.SetValue("VEN", 30, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(args.SetValue("CNL", 3, 2), KVAPI_E_INVALID_ARG);
}

// Compare reports the strongest class among the differing fields. The video bitrate is the special
// case, since its class depends on the ratio: from 4000000 to 10000000 is a factor of 2.5 and
// stays live, to 12000000 is exactly 3 and already needs a restart, as does a change to 0.
TEST(EncArgs, CompareGivesTheChangeClass)
{
    const int venBitrate = FieldOf("VEN", "VIDEO_BITRATE");
    struct Change
    {
        const char* id;
        int index;
        const char* field;
        int32_t value;
    };
    const struct
    {
        const char* what;
        std::vector<Change> changes;
        int expected;
    } cases[] = {
        {"nothing", {}, ENC_CHANGE_NONE},
        {"bitrate below a factor 3", {{"VEN", 0, "VIDEO_BITRATE", 10000000}}, ENC_CHANGE_LIVE},
        {"bitrate by a factor 3", {{"VEN", 0, "VIDEO_BITRATE", 12000000}}, ENC_CHANGE_RESTART},
        {"bitrate to 0", {{"VEN", 0, "VIDEO_BITRATE", 0}}, ENC_CHANGE_RESTART},
        {"a live field", {{"TMX", 0, "BITRATE", 30000000}}, ENC_CHANGE_LIVE},
        {"a restart field", {{"VEN", 0, "INV_TELECINE_DETECT", 1}}, ENC_CHANGE_RESTART},
        {"a restart and a live field", {{"VEN", 0, "CLOSED_GOP", 1}, {"AAC", 7, "CRC_MODE", 0}}, ENC_CHANGE_RESTART},
        {"an init field after restart fields",
         {{"AAC", 0, "PROFILE", 1}, {"AEN", 3, "PID", 700}},
         ENC_CHANGE_INIT},
    };
    for (const auto& c : cases) {
        // Both stores start with every value unset and get the same video bitrate, so they are
        // equal until the changes are made. The other fields in the table therefore go from
        // kNotSet to a value, and Compare has to count that as a change too.
        EncArgs a(5029), b(5029);
        auto* za = static_cast<ZephonEncArgs*>(a.Impl());
        auto* zb = static_cast<ZephonEncArgs*>(b.Impl());
        za->SetValue("VEN", venBitrate, 4000000);
        zb->SetValue("VEN", venBitrate, 4000000);
        for (const Change& ch : c.changes)
            zb->SetValue(ch.id, ch.index, FieldOf(ch.id, ch.field), ch.value);
        EXPECT_EQ(a.Compare(b), c.expected) << c.what;
    }
}

TEST(EncArgs, AudioAssignmentRoutingAndCaptureModes)
{
    KvEncPars p(5029);
    EnableAud(p.m_AudPars[3], Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1, 384000, {0, 1, 2, 3, 4, 5});
    EnableAud(p.m_AudPars[1], Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 64000, {9});
    const ZephonEncArgs args = Built(p);
    // Surround streams take the first slots, then the other enabled streams, then the unused
    // entries in their own order. Here entry 3 is the surround stream and goes to slot 0, entry 1
    // is mono and goes to slot 1, and 0, 2, 4, 5, 6, 7 fill the rest.
    EXPECT_EQ(args.SlotMap(), (std::vector<int>{3, 1, 0, 2, 4, 5, 6, 7}));
    // The six surround channels fill positions 0 to 5. The mono stream on channel 9 still takes a
    // whole input pair, 8 and 9, at positions 6 and 7. Unused positions are filled with the pair
    // 0, 1.
    const std::vector<int32_t> expectMap = {0, 1, 2, 3, 4, 5, 8, 9, 0, 1, 0, 1, 0, 1, 0, 1};
    for (int pos = 0; pos < 16; ++pos)
        EXPECT_EQ(args.ChannelMap().at(pos), expectMap[size_t(pos)]) << pos;
    ZephonEncArgs copy = args;
    std::vector<int> routing;
    copy.GetRouting(routing);
    // The routing holds one input pair for two positions of the channel map, the channel number
    // divided by 2: positions 6 and 7 hold channels 8 and 9, which gives pair 4. It is read from a
    // copy, so the maps must be copied along with the values.
    EXPECT_EQ(routing, (std::vector<int>{0, 1, 2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(Value(args, "ACP", 0, "CAP_MODE"), 10);
    EXPECT_EQ(Value(args, "ACP", 1, "CAP_MODE"), 0);
    EXPECT_EQ(Value(args, "AEN", 1, "STEREO_MODE"), 3);  // mono on an odd channel

    // Capture modes by the numbers of surround and other streams.
    const struct
    {
        // An "ACP" instance covers eight channel positions, that is four stereo pairs or one
        // surround stream. Five stereo streams therefore overflow into the second instance, which
        // gets mode 1 for a single pair, and two surround streams give 9 in both. One surround and
        // one other stream, tested above, give 10.
        int surround, stereo, mode0, mode1;
    } modes[] = {{0, 4, 6, 0}, {0, 5, 6, 1}, {2, 0, 9, 9}, {0, 3, 5, 0}, {0, 2, 2, 0}, {1, 0, 9, 0}, {0, 0, 0, 0}};
    for (const auto& m : modes) {
        KvEncPars q(5029);
        // The entry index runs on through both loops, so the stereo streams take the entries after
        // the surround ones. Their channels start again at 0 and 1, because k restarts.
        int i = 0;
        for (int k = 0; k < m.surround; ++k, ++i)
            EnableAud(q.m_AudPars[size_t(i)], Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1, 384000,
                      {0, 1, 2, 3, 4, 5});
        for (int k = 0; k < m.stereo; ++k, ++i)
            EnableAud(q.m_AudPars[size_t(i)], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {2 * k, 2 * k + 1});
        const ZephonEncArgs a = Built(q);
        EXPECT_EQ(Value(a, "ACP", 0, "CAP_MODE"), m.mode0) << m.surround << "/" << m.stereo;
        EXPECT_EQ(Value(a, "ACP", 1, "CAP_MODE"), m.mode1) << m.surround << "/" << m.stereo;
    }
}

TEST(EncArgs, FirmwareTestAndVolumeCode)
{
    const struct
    {
        // Version 10.2.150 is the one where the date decides: 0x07E10217 is recent and one day
        // less is not. Build 149 stays old whatever its date, and minor version 3 is enough with a
        // date of 0. The date is packed as year, month and day from the top, so a plain integer
        // comparison follows the calendar.
        int major, minor, build, date;
        bool recent;
    } fw[] = {{10, 2, 150, 0x07E10216, false}, {10, 2, 150, 0x07E10217, true}, {10, 3, 0, 0, true},
              {-1, -1, -1, -1, true},          {10, 2, 149, 0x07E30101, false}, {9, 9, 999, 0x07E50101, false}};
    for (const auto& f : fw)
        EXPECT_EQ(ZephonEncArgs::IsRecentFirmware(f.major, f.minor, f.build, f.date), f.recent)
            << f.major << "." << f.minor << "." << f.build << " " << std::hex << f.date;

    const struct
    {
        // The gain is mantissa / 2^30 * 2^(exponent - 127). For +20 dB the gain is 10 = 1.25 *
        // 2^3, so the mantissa is 1.25 * 2^30 = 1342177280 and the exponent 130. At -200 dB the
        // exponent stops at 116 and the mantissa shrinks instead: 10^-10 * 2^11 * 2^30 is 219.9,
        // cut to 219.
        double dB;
        int32_t mantissa, exponent;
    } vol[] = {{0.0, 0x40000000, 127}, {20.0, 1342177280, 130}, {30.0, 2122168614, 131},
               {-6.0, 1076291388, 126}, {-200.0, 219, 116}};
    for (const auto& v : vol) {
        int32_t m = 0, e = 0;
        ZephonEncArgs::VolumeToMantissa(v.dB, m, e);
        EXPECT_EQ(e, v.exponent) << v.dB;
        EXPECT_EQ(m, v.mantissa) << v.dB;
    }
}

// The default set of type 5029 (H.264 on 1080i50, no audio) and of type 5643 switched to
// MPEG-2 on 525i59.94, structure by structure.
TEST(EncArgs, BuildOfTheDefaultSets)
{
    KvEncPars h264(5029);
    KvEncPars mp2(5643);
    ASSERT_EQ(mp2.SetDefaults(KvEncVidPars::KV_VIDENCSTD_MP2V, 88), KVAPI_OK);
    // With the same multiplex bitrate in both sets, the "TMX" values agree and can be checked in
    // the loop shared by the two stores below.
    for (KvEncPars* p : {&h264, &mp2}) {
        p->m_MuxPars.m_Bitrate = 20000000;
    }
    const ZephonEncArgs a = Built(h264);
    const ZephonEncArgs b = Built(mp2);
    EXPECT_TRUE(a.IsComplete());
    EXPECT_TRUE(b.IsComplete());
    const std::vector<int32_t> dmdDefault = {27, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 3, 0, 25, 1, 1, 0,
                                             2,  3, 0, 1, 0, 3, 3, 3, 8, 8, 8, 8, 1, 0, 0, 1};
    for (const ZephonEncArgs* args : {&a, &b}) {
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(InstanceValues(*args, "AAC", j), (std::vector<int32_t>{0, 0, 1, 0, 0}));
            EXPECT_EQ(InstanceValues(*args, "AC3", j), (std::vector<int32_t>{0, 0, 1, 0, 0}));
            EXPECT_EQ(InstanceValues(*args, "AE3", j), (std::vector<int32_t>{0}));
            EXPECT_EQ(InstanceValues(*args, "MPA", j), (std::vector<int32_t>{0}));
            EXPECT_EQ(InstanceValues(*args, "DMD", j), dmdDefault);
            // An unused stream still gets a full set of values, otherwise IsComplete would fail:
            // PID 512 plus its index, stream id -1, encoder type 0, and a volume of 0 dB as
            // mantissa 0x40000000 and exponent 127.
            EXPECT_EQ(InstanceValues(*args, "AEN", j),
                      (std::vector<int32_t>{512 + j, -1, 0, 0, 0, 0x40000000, 127, 5, 0, 0, 1}));
        }
        // "SAMP_RATE" then "CAP_MODE".
        EXPECT_EQ(InstanceValues(*args, "ACP", 0), (std::vector<int32_t>{3, 0}));
        EXPECT_EQ(InstanceValues(*args, "ACP", 1), (std::vector<int32_t>{3, 0}));
        EXPECT_EQ(InstanceValues(*args, "SYS", 0), (std::vector<int32_t>{650}));
        EXPECT_EQ(InstanceValues(*args, "TMX", 0), (std::vector<int32_t>{20000000, 50, 0}));
        EXPECT_EQ(InstanceValues(*args, "TPG", 0), (std::vector<int32_t>{80, 256, 50, 35}));
    }
    EXPECT_EQ(InstanceValues(a, "264", 0), (std::vector<int32_t>{1, 1, 0, 0, 1}));
    EXPECT_EQ(InstanceValues(b, "264", 0), (std::vector<int32_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(InstanceValues(a, "MP2", 0), (std::vector<int32_t>{0, 1, 1, 1, 0, 0}));
    // Intra DC precision 11, non-linear scale, alternate VLC, alternate scan.
    EXPECT_EQ(InstanceValues(b, "MP2", 0), (std::vector<int32_t>{3, 1, 1, 1, 0, 0}));
    EXPECT_EQ(InstanceValues(a, "VCP", 0), (std::vector<int32_t>{1920, 1080, 3, 0, 1, 0, 3, 1, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(InstanceValues(b, "VCP", 0), (std::vector<int32_t>{720, 480, 4, 0, 1, 0, 3, 1, 0, 0, 0, 0, 0, 2}));
    // The H.264 defaults on 1080i50 have two B pictures, giving "GOP_STRUCTURE" 3.
    ASSERT_EQ(h264.m_VidPars.H264Pars()->m_GopNumBPictures, 2);
    EXPECT_EQ(InstanceValues(a, "VEN", 0),
              (std::vector<int32_t>{256, 224, 0, 0, 0, 1, 0, 0, 1, 3, 0, 0, 4, 0, 1, 0, 0, 0,
                                    h264.m_VidPars.H264Pars()->m_Bitrate, 15000000, 26, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(InstanceValues(b, "VEN", 0),
              (std::vector<int32_t>{256, 224, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 4, 0, 1, 0, 0, 0,
                                    mp2.m_VidPars.Mp2VPars()->m_Bitrate, 15000000, 26, 0, 0, 3, 0, 0, 0}));
    // Automatic B pictures and VBV delay give 0, the values the encoder replaces.
    KvEncPars autoGop(5029);
    // "GOP_STRUCTURE" is the number of B pictures plus one in both cases tested: 2 gives 3 above,
    // and the automatic setting -1 gives 0. An explicit GOP size is passed on unchanged beside it.
    autoGop.m_VidPars.H264Pars()->m_GopNumBPictures = -1;
    autoGop.m_VidPars.H264Pars()->m_VbvDelayMax = -1;
    autoGop.m_VidPars.H264Pars()->m_GopSize = 24;
    const ZephonEncArgs c = Built(autoGop);
    EXPECT_EQ(Value(c, "VEN", 0, "GOP_STRUCTURE"), 0);
    EXPECT_EQ(Value(c, "VEN", 0, "GOP_SIZE"), 24);
    EXPECT_EQ(Value(c, "264", 0, "VBV_DELAY_MAX"), 0);
    int vidStd = 0, port = 0;
    b.GetVidStd(vidStd);
    b.GetPortIndex(port);
    EXPECT_EQ(vidStd, 88);
    EXPECT_EQ(port, 0);
}

TEST(EncArgs, BuildOfAudioStreams)
{
    // Stream 0 stereo AAC-LC at 128 kbit/s on channels 0 and 1.
    KvEncPars p(5029);
    EnableAud(p.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {0, 1});
    ZephonEncArgs a = Built(p);
    // Compared with an unused stream, the enabled one gets stream id 192, encoder type 3 and
    // bitrate code 7 for 128 kbit/s. The third "AAC" value changes from 1 to 0 for this slot only,
    // and one stereo pair gives capture mode 1.
    EXPECT_EQ(InstanceValues(a, "AEN", 0), (std::vector<int32_t>{512, 192, 3, 0, 0, 0x40000000, 127, 7, 0, 0, 1}));
    EXPECT_EQ(InstanceValues(a, "AAC", 0), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(InstanceValues(a, "AAC", 1), (std::vector<int32_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(Value(a, "AEN", 5, "PID"), 517);
    EXPECT_EQ(InstanceValues(a, "ACP", 0), (std::vector<int32_t>{3, 1}));

    // Only stream 2, AC-3 stereo with stream id 189: slot 0 carries entry 2.
    KvEncPars q(5029);
    // The structures are filled by slot and not by entry: the only enabled stream moves to slot 0,
    // so the PID, stream id and AC-3 settings of entry 2 must turn up in instance 0 of "AEN",
    // "DMD" and "AC3".
    EnableAud(q.m_AudPars[2], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 192000, {4, 5});
    q.m_MuxPars.m_AudEsPars[2] = KvEncEsPars(600, 189);
    q.m_AudPars[2].Ac3Pars()->m_DComp = 7;  // clamped to 0
    q.m_AudPars[2].Ac3Pars()->m_CComp = 5;
    a = Built(q);
    EXPECT_EQ(Value(a, "AEN", 0, "PID"), 600);
    EXPECT_EQ(Value(a, "AEN", 0, "STREAM_ID"), 189);
    EXPECT_EQ(Value(a, "AEN", 0, "ENCODER_TYPE"), 17);
    EXPECT_EQ(Value(a, "AEN", 0, "BITRATE"), 9);
    EXPECT_EQ(Value(a, "DMD", 0, "DCOMP"), 0);
    EXPECT_EQ(Value(a, "DMD", 0, "CCOMP"), 5);
    EXPECT_EQ(Value(a, "DMD", 0, "DIALNORM_INIT"), q.m_AudPars[2].Ac3Pars()->m_DialNorm);
    EXPECT_EQ(InstanceValues(a, "AC3", 0), (std::vector<int32_t>{1, 1, 0, 0, 0}));

    // 512 kbit/s needs recent firmware; the values before that field stay set.
    q.m_AudPars[2].m_Bitrate = 512000;
    ZephonEncArgs old;
    // Build fills the fields in order and stops at the first refusal, so the volume is set and the
    // bitrate behind it is not. The store is left half filled, and IsComplete is how a user of it
    // can tell. Build 149 counts as old in spite of its later date.
    EXPECT_EQ(old.Build(q, 10, 2, 149, 0x07E20101), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(Value(old, "AEN", 0, "ADJUST_EXPONENT"), 127);
    EXPECT_EQ(Value(old, "AEN", 0, "BITRATE"), ZephonEncArgs::kNotSet);
    EXPECT_FALSE(old.IsComplete());
    a = Built(q, 10, 2, 150, 0x07E10217);
    EXPECT_EQ(Value(a, "AEN", 0, "BITRATE"), 17);

    // Pass-through on channels 2 and 3: pair 1 passes through; PCM bitrate code 5.
    KvEncPars r(5029);
    EnableAud(r.m_AudPars[0], Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, 3000000, {2, 3});
    EnableAud(r.m_AudPars[1], Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO, 1920000, {6, 7});
    r.m_AudPars[1].PcmPars()->m_BitPerSample = 24;
    r.m_AudPars[0].m_VolumeAdjust = true;
    r.m_AudPars[0].m_VolumeAdjustdB = 20.0;
    a = Built(r);
    std::vector<int> modes;
    a.GetPairModes(modes);
    // Pair modes are counted by input pair: channels 2 and 3 are pair 1, which gets mode 2, while
    // the PCM stream on pair 3 keeps the normal mode 1. Both streams get bitrate code 5, although
    // their bitrates differ.
    EXPECT_EQ(modes, (std::vector<int>{1, 2, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Value(a, "AEN", 0, "PASS_THROUGH"), 1);
    EXPECT_EQ(Value(a, "AEN", 0, "BITRATE"), 5);
    EXPECT_EQ(Value(a, "AEN", 0, "STEREO_MODE"), 0);
    EXPECT_EQ(Value(a, "AEN", 0, "ADJUST_MANTISSA"), 1342177280);
    EXPECT_EQ(Value(a, "AEN", 0, "ADJUST_EXPONENT"), 130);
    EXPECT_EQ(Value(a, "AEN", 1, "BITRATE"), 5);
    EXPECT_EQ(Value(a, "AE3", 1, "BITS_PER_SAMP"), 2);
}

TEST(EncArgs, BuildRefusals)
{
    const struct
    {
        const char* what;
        // The changes are lambdas without captures, so they convert to plain function pointers.
        // Each case alters a fresh default set in one respect. A bitrate missing from the table is
        // an error of the parameters, unlike 512 kbit/s on old firmware above, which gives
        // KVAPI_E_INVALID_RATE.
        void (*change)(KvEncPars&);
        KVAPI_RESULT expected;
    } cases[] = {
        {"unknown video standard", [](KvEncPars& p) { p.m_VidPars.m_VidStd = 9999; }, KVAPI_E_INVALID_VIDSTD},
        {"AAC container 2",
         [](KvEncPars& p) {
             EnableAud(p.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {0, 1});
             p.m_AudPars[0].AacPars()->m_ContainerFormat = 2;
         },
         KVAPI_E_INVALID_PARS},
        {"pixel depth 12", [](KvEncPars& p) { p.m_VidPars.m_PixelDepth = 12; }, KVAPI_E_INVALID_PARS},
        {"audio bitrate off the table",
         [](KvEncPars& p) { EnableAud(p.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 100000, {0, 1}); },
         KVAPI_E_INVALID_PARS},
        {"seven audio streams", [](KvEncPars& p) { p.m_AudPars.pop_back(); }, KVAPI_E_INVALID_PARS},
    };
    for (const auto& c : cases) {
        KvEncPars p(5029);
        c.change(p);
        ZephonEncArgs args;
        EXPECT_EQ(args.Build(p, -1, -1, -1, -1), c.expected) << c.what;
    }
}

// ApplyTo works in two passes, first checking the values against the limits of their fields, then
// writing. A single pass would leave a configuration with a mix of old and new values when a later
// field refuses.
TEST(EncArgs, ApplyToChecksEveryValueBeforeWriting)
{
    KvEncPars p(5029);
    p.m_MuxPars.m_Bitrate = 20000000;
    const ZephonEncArgs args = Built(p);
    ZephonConfig config = FullConfig();
    ASSERT_EQ(args.ApplyTo(config), KVAPI_OK);
    ZephonStructure* ven = nullptr;
    ASSERT_EQ(config.GetStructure(ZephonStructId("VEN", 0), ven), KVAPI_OK);
    EXPECT_EQ(ven->GetInt(FieldOf("VEN", "PID")), 256);
    EXPECT_EQ(ven->GetInt(FieldOf("VEN", "VIDEO_BITRATE")), p.m_VidPars.H264Pars()->m_Bitrate);

    // Values the parameter check accepts but the fields refuse: nothing is written.
    const struct
    {
        const char* what;
        void (*change)(KvEncPars&);
    } refused[] = {
        {"PMT PID 10", [](KvEncPars& q) { q.m_MuxPars.m_PmtPid = 10; }},
        {"quantisation table 5", [](KvEncPars& q) { q.m_VidPars.H264Pars()->m_QuantizationTable = 5; }},
        {"volume +30 dB", [](KvEncPars& q) {
             EnableAud(q.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {0, 1});
             q.m_AudPars[0].m_VolumeAdjust = true;
             q.m_AudPars[0].m_VolumeAdjustdB = 30.0;
         }},
    };
    for (const auto& r : refused) {
        KvEncPars q = p;
        q.m_MuxPars.m_PcrPid = 300;  // a change that would be written first
        r.change(q);
        ZephonConfig target = FullConfig();
        // The copy is taken before ApplyTo, and ListChanged compares it with the target
        // afterwards, so even one structure written before the refusal would be listed.
        const ZephonConfig before = target;
        EXPECT_EQ(Built(q).ApplyTo(target), KVAPI_E_INVALID_PARS) << r.what;
        std::vector<ZephonStructId> changed;
        before.ListChanged(target, changed);
        EXPECT_TRUE(changed.empty()) << r.what;
    }

    // A configuration without an instance of the set.
    ZephonConfig partial;
    // Exactly the size of an "AAC" structure: 16 bytes of header and five values of 4 bytes. The
    // instance present is thus usable, and the error comes from the instances that are absent.
    partial.AddStructure(ZephonStructId("AAC", 0), 16 + 20, 0x1000);
    EXPECT_EQ(args.ApplyTo(partial), KVAPI_E_NOT_FOUND);
}

} // namespace
