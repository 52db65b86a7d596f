/*
 * Checks that encoder parameter sets are filled, switched, copied and compared as their callers
 * rely on. Audio entries and the video part own at most one record for the chosen encoding
 * standard, and that record points back at its owner. The type comes first: it decides whether
 * streams exist, and the video standard setter refuses to work without it. The tests build sets
 * directly, change them through setters or plain fields, and look at result codes and fields,
 * including what a refused call leaves behind. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "KvEncPars.h"

using namespace Kvapi;

namespace {

using Aud = KvEncAudPars;
using Vid = KvEncVidPars;
using H264 = KvEncVidParsH264;
using Mp2V = KvEncVidParsMp2V;

} // namespace

TEST(KvEncParsTest, ConstructionGivesTheDefaultSetForEachType)
{
    // Both types must give the same values, so the body compares against constants and only the
    // m_EncType checks follow the loop variable.
    for (int type : {5029, 5643}) {
        SCOPED_TRACE(type);
        const KvEncPars p(type);
        EXPECT_EQ(p.m_EncType, type);
        EXPECT_EQ(p.m_SourcePort, 1);
        ASSERT_EQ(p.GetNumAudPars(), 8);
        for (const KvEncAudPars& a : p.m_AudPars) {
            EXPECT_EQ(a.m_EncType, type);
            EXPECT_FALSE(a.m_Enable);
            EXPECT_EQ(a.m_AudEncStd, Aud::KV_AUDENCSTD_AC3);
            EXPECT_EQ(a.m_AudServiceType, Aud::SVC_STEREO);
            EXPECT_EQ(a.m_Bitrate, 96000);
            EXPECT_EQ(a.m_SampleRate, 48000);
            // Fatal, because the record is dereferenced next. Its owner must be the entry's
            // address inside the vector, so a record bound before the entry reached its final
            // place would fail here.
            ASSERT_NE(a.Ac3Pars(), nullptr);
            EXPECT_EQ(a.Ac3Pars()->m_Owner, &a);
            EXPECT_EQ(a.Ac3Pars()->m_EncType, type);
            EXPECT_EQ(a.Ac3Pars()->m_DialNorm, 23);
            EXPECT_EQ(a.Ac3Pars()->m_MixLevel, 25);
        }
        // Fatal too: the loop below indexes eight entries and would read past a shorter vector.
        // PIDs run from 512 to 519, clear of the video PID 256.
        ASSERT_EQ(p.m_MuxPars.GetNumAudEsPars(), 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(p.m_MuxPars.m_AudEsPars[size_t(i)].m_Pid, 512 + i);
            EXPECT_EQ(p.m_MuxPars.m_AudEsPars[size_t(i)].m_StreamId, 192);
        }
        EXPECT_EQ(p.m_MuxPars.m_VidEsPars, KvEncEsPars(256, 224));
        EXPECT_EQ(p.m_MuxPars.m_Bitrate, 90000000);
        EXPECT_EQ(p.m_MuxPars.m_EncType, type);
        EXPECT_EQ(p.m_AncPars.m_EncType, type);
        EXPECT_EQ(p.m_AncPars.m_AfdBarMode, KvEncAncPars::AFDBAR_ALWAYS);
        EXPECT_EQ(p.m_AncPars.m_CcSource, KvEncAncPars::CS_ALL);

        const KvEncVidPars& v = p.m_VidPars;
        EXPECT_EQ(v.m_EncType, type);
        EXPECT_EQ(v.m_VidStd, 67);
        EXPECT_EQ(v.m_VidEncStd, Vid::KV_VIDENCSTD_H264);
        EXPECT_EQ(v.m_EndToEndDelay, 650);
        // The two accessors are typed views of one record. The one for the standard not chosen
        // gives null, so callers must test before use.
        ASSERT_NE(v.H264Pars(), nullptr);
        EXPECT_EQ(v.Mp2VPars(), nullptr);
        EXPECT_EQ(v.H264Pars()->m_Owner, &v);
        EXPECT_EQ(v.H264Pars()->m_Profile, H264::PROFILE_HIGH);
        EXPECT_EQ(v.H264Pars()->m_Level, H264::LEVEL_AUTO);
        EXPECT_EQ(v.H264Pars()->m_Bitrate, 7000000);
        EXPECT_EQ(v.H264Pars()->m_GopNumBPictures, 2);
    }
}

TEST(KvEncParsTest, UnsetTypeHasNoStreamsAndRefusedTypeStaysStored)
{
    KvEncPars p;
    EXPECT_EQ(p.m_EncType, -1);
    EXPECT_EQ(p.m_SourcePort, -1);
    EXPECT_EQ(p.GetNumAudPars(), 0);
    EXPECT_EQ(p.m_MuxPars.GetNumAudEsPars(), 0);
    EXPECT_EQ(p.m_MuxPars.m_VidEsPars, KvEncEsPars(256, 224));
    EXPECT_EQ(p.m_VidPars.m_VidEncStd, 0);
    EXPECT_EQ(p.m_VidPars.StdPars(), nullptr);

    // A refused number is stored all the same, so m_EncType alone does not tell whether a set is
    // usable; the result code does.
    EXPECT_EQ(p.SetEncType(1234), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(p.m_EncType, 1234);
    EXPECT_EQ(p.GetNumAudPars(), 0);

    // The type was refused, so the video part never got one: the defaults cannot be had
    // and saying so is the answer.
    EXPECT_EQ(p.SetDefaults(2, 67), KVAPI_E_ENC_TYPE_NOTSET);
    EXPECT_EQ(KvEncPars().SetDefaults(2, 67), KVAPI_E_NOT_INITIALIZED);

    // Setting the same type again is no way to get the defaults back: entry 3 keeps its 128000.
    // Only the switch to 5643 restores 96000, and it also hands the new type down to the standard
    // records.
    KvEncPars q(5029);
    q.m_AudPars[3].m_Enable = true;
    q.m_AudPars[3].m_Bitrate = 128000;
    EXPECT_EQ(q.SetEncType(5029), KVAPI_OK);  // same type: nothing reset
    EXPECT_TRUE(q.m_AudPars[3].m_Enable);
    EXPECT_EQ(q.m_AudPars[3].m_Bitrate, 128000);
    EXPECT_EQ(q.SetEncType(5643), KVAPI_OK);  // another type: everything reset
    EXPECT_FALSE(q.m_AudPars[3].m_Enable);
    EXPECT_EQ(q.m_AudPars[3].m_Bitrate, 96000);
    EXPECT_EQ(q.m_AudPars[3].Ac3Pars()->m_EncType, 5643);
    EXPECT_EQ(q.m_VidPars.H264Pars()->m_EncType, 5643);
}

TEST(KvEncParsTest, SettersOfTheParts)
{
    KvEncAncPars anc(5029);
    EXPECT_EQ(anc.SetEncType(99), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(anc.m_EncType, 99);
    KvEncMuxPars mux(-1);
    EXPECT_EQ(mux.GetNumAudEsPars(), 0);
    EXPECT_EQ(mux.m_VidEsPars, KvEncEsPars(256, 224));
    EXPECT_EQ(mux.SetEncType(7), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(mux.GetNumAudEsPars(), 0);
    EXPECT_EQ(mux.SetEncType(5643), KVAPI_OK);
    EXPECT_EQ(mux.GetNumAudEsPars(), 8);
    // The reset restores the count as well as the values: 11 entries are cut back to the 8 of the
    // type.
    mux.m_AudEsPars.resize(11);
    mux.ResetAudEsPars();
    EXPECT_EQ(mux.GetNumAudEsPars(), 8);

    // An entry made alone has a type but no standard and no record, unlike the entries a KvEncPars
    // makes, which start as AC-3 stereo.
    KvEncAudPars a(5029);
    EXPECT_EQ(a.m_AudEncStd, 0);
    EXPECT_EQ(a.StdPars(), nullptr);
    EXPECT_EQ(a.SetEncType(3), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(a.m_EncType, 3);
    a.m_EncType = 5029;

    KvEncVidPars v(-1);
    // Standard 1 is valid, so these answers come from the type, and they tell -1 (never set) from
    // 42 (not a known type).
    EXPECT_EQ(v.SetVidEncStd(1), KVAPI_E_ENC_TYPE_NOTSET);
    v.m_EncType = 42;
    EXPECT_EQ(v.SetVidEncStd(1), KVAPI_E_INVALID_ENC_TYPE);
    EXPECT_EQ(v.SetDefaults(1, 67, true), KVAPI_E_INVALID_ENC_TYPE);
    EXPECT_EQ(v.SetEncType(5029), KVAPI_OK);
    EXPECT_EQ(v.m_VidEncStd, 2);  // an unset standard gets H.264 on 1080i50
    EXPECT_EQ(v.SetVidEncStd(3), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(v.SetVidEncStd(1), KVAPI_OK);
    ASSERT_NE(v.Mp2VPars(), nullptr);
    EXPECT_EQ(v.H264Pars(), nullptr);
    EXPECT_EQ(v.Mp2VPars()->m_Owner, &v);
    EXPECT_EQ(v.Mp2VPars()->m_IntraDcPrecision, 11);
    EXPECT_EQ(v.Mp2VPars()->m_Bitrate, 17000000);
    // A type change keeps a standard already chosen: MPEG-2 stays and its record takes 5643.
    // SetDefaults without arguments does not keep it and goes back to H.264.
    EXPECT_EQ(v.SetEncType(5643), KVAPI_OK);
    EXPECT_EQ(v.Mp2VPars()->m_EncType, 5643);
    EXPECT_EQ(v.SetDefaults(), KVAPI_OK);
    EXPECT_EQ(v.m_VidEncStd, 2);
    v.m_VidStd = 1002;  // no properties
    EXPECT_EQ(v.SetDefaults(1, 1002, true), KVAPI_E_INVALID_PARS);

    KvEncPars p(5029);
    EXPECT_EQ(p.SetDefaults(3, 67), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(p.SetDefaults(1, 55), KVAPI_E_INVALID_ARG);  // a 2160-line standard has no properties here
    // The defaults choose the TS bitrate along with the video: 10 Mbit/s for MPEG-2 on 89 and 20
    // Mbit/s for H.264 on 85, against 90 Mbit/s after construction.
    EXPECT_EQ(p.SetDefaults(1, 89), KVAPI_OK);
    EXPECT_EQ(p.m_VidPars.m_VidEncStd, 1);
    EXPECT_EQ(p.m_VidPars.m_VidStd, 89);
    EXPECT_EQ(p.m_MuxPars.m_Bitrate, 10000000);
    EXPECT_EQ(p.m_VidPars.Mp2VPars()->m_Bitrate, 7000000);
    EXPECT_EQ(p.SetDefaults(2, 85), KVAPI_OK);
    EXPECT_EQ(p.m_MuxPars.m_Bitrate, 20000000);
    EXPECT_EQ(p.m_VidPars.H264Pars()->m_Bitrate, 7000000);
}

TEST(KvEncParsTest, AudioStandardSelection)
{
    // hasPars and bitrate describe the entry after the call. In the refused rows they are simply
    // the starting AC-3 record and its 96000, which must survive. An accepted pass-through row has
    // no record, since nothing is encoded.
    const struct
    {
        int std, svc;
        KVAPI_RESULT want;
        bool hasPars;
        int bitrate;
    } cases[] = {
        {Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_STEREO, KVAPI_E_PASSTHROUGH_ONLY, true, 96000},
        {Aud::KV_AUDENCSTD_EAC3, Aud::SVC_MONO, KVAPI_E_PASSTHROUGH_ONLY, true, 96000},
        {Aud::KV_AUDENCSTD_PCM, Aud::SVC_PASSTHROUGH, KVAPI_E_PASSTHROUGH_INV, true, 96000},
        {0, Aud::SVC_STEREO, KVAPI_E_INVALID_ARG, true, 96000},
        {7, Aud::SVC_STEREO, KVAPI_E_INVALID_ARG, true, 96000},
        {Aud::KV_AUDENCSTD_AAC, 5, KVAPI_E_INVALID_ARG, true, 96000},
        {Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, KVAPI_OK, false, 3000000},
        {Aud::KV_AUDENCSTD_EAC3, Aud::SVC_PASSTHROUGH, KVAPI_OK, false, 96000},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_PASSTHROUGH, KVAPI_OK, false, 96000},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1, KVAPI_OK, true, 256000},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, KVAPI_OK, true, 96000},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_MONO, KVAPI_OK, true, 96000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.std << "/" << c.svc);
        KvEncPars p(5643);
        KvEncAudPars& a = p.m_AudPars[0];
        // Kept only to compare addresses. After an accepted change of standard the old record may
        // be gone, so it must not be read through this pointer.
        const KvEncAudParsStdBase* before = a.StdPars();
        EXPECT_EQ(a.SetAudEncStd(c.std, c.svc), c.want);
        EXPECT_EQ(a.StdPars() != nullptr, c.hasPars);
        EXPECT_EQ(a.m_Bitrate, c.bitrate);
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(a.StdPars(), before);
            EXPECT_EQ(a.m_AudEncStd, Aud::KV_AUDENCSTD_AC3);
        } else if (c.hasPars) {
            EXPECT_EQ(a.StdPars()->m_Owner, &a);
            EXPECT_EQ(a.StdPars()->m_EncType, 5643);
        }
    }

    // Only the service type changes: the record stays, with its values.
    KvEncPars p(5029);
    KvEncAudPars& a = p.m_AudPars[2];
    a.Ac3Pars()->m_DialNorm = 7;
    const KvEncAudParsStdBase* record = a.StdPars();
    EXPECT_EQ(a.SetAudEncStd(Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1), KVAPI_OK);
    EXPECT_EQ(a.StdPars(), record);
    EXPECT_EQ(a.Ac3Pars()->m_DialNorm, 7);
    // The bitrate follows the service type even though the record stays: 96000 for stereo becomes
    // 256000 for 5.1.
    EXPECT_EQ(a.m_Bitrate, 256000);
    EXPECT_EQ(a.AacPars(), nullptr);

    // PCM defaults set the stream's bitrate from its sample rate.
    a.m_SampleRate = 44100;
    // The sample rate goes back to 48000 before the bitrate is worked out: 48000 x 2 channels x 20
    // bits = 1920000, where each 16-bit sample takes 20 bits. With the 44100 left in place the
    // result would be 1764000.
    EXPECT_EQ(a.SetDefaults(Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO), KVAPI_OK);
    EXPECT_EQ(a.m_SampleRate, 48000);
    ASSERT_NE(a.PcmPars(), nullptr);
    EXPECT_EQ(a.m_Bitrate, 1920000);
    EXPECT_EQ(a.PcmPars()->m_BitPerSample, 16);

    // Defaults without arguments keep the standard, the record and the enable flag.
    a.m_Enable = true;
    a.m_AudChans = {4, 5};
    a.m_Delay = 40;
    // Unlike the video part, which returns to H.264, an audio entry stays with PCM here. Its
    // channels are cleared, so they must be assigned again before the entry can validate.
    a.SetDefaults();
    EXPECT_TRUE(a.m_Enable);
    EXPECT_TRUE(a.m_AudChans.empty());
    EXPECT_EQ(a.m_Delay, 0);
    EXPECT_NE(a.PcmPars(), nullptr);

    // A record made alone has no owner; its defaults must not reach for one.
    KvEncAudParsPcm lone(5029);
    EXPECT_EQ(lone.SetDefaults(), KVAPI_OK);
    EXPECT_EQ(lone.Validate(), KV_ENC_E_INV_AUDENCSTD);
}

TEST(KvEncParsTest, ProfileAndLevelSetters)
{
    // A rescaled value of 0 means full width. At level 2 of MPEG-2 Main the setter halves 1080i50
    // from 1920 to 960 samples by itself. Rows that fail carry -1 as filler.
    const struct
    {
        int vidEncStd, vidStd, profile, level;
        KVENC_RESULT want;
        int bitrate, rescaled;
    } cases[] = {
        {2, 67, H264::PROFILE_HIGH, 0, KV_ENC_OK, 7000000, 0},
        {2, 67, H264::PROFILE_MAIN, 12, KV_ENC_OK, 7000000, 0},
        {2, 89, H264::PROFILE_MAIN, 9, KV_ENC_OK, 3500000, 0},
        {2, 89, H264::PROFILE_MAIN, 0, KV_ENC_OK, 3500000, 0},
        {2, 67, H264::PROFILE_HIGH, 9, KV_ENC_E_INV_VIDSTD, -1, -1},
        {2, 67, H264::PROFILE_HIGH, 13, KV_ENC_E_INV_LEVEL, -1, -1},
        {2, 89, 3, 0, KV_ENC_E_INV_PROFILE, -1, -1},
        {2, 55, H264::PROFILE_HIGH, 0, KV_ENC_E_INV_VIDSTD, -1, -1},
        {1, 89, Mp2V::PROFILE_MAIN, 1, KV_ENC_E_UNSUP_PRF_LVL, -1, -1},
        {1, 89, Mp2V::PROFILE_MAIN, 3, KV_ENC_OK, 7000000, 0},
        {1, 67, Mp2V::PROFILE_MAIN, 2, KV_ENC_OK, 8500000, 960},
        {1, 85, Mp2V::PROFILE_MAIN, 2, KV_ENC_OK, 8500000, 640},
        {1, 67, Mp2V::PROFILE_HIGH, 1, KV_ENC_OK, 17000000, 0},
        {1, 67, Mp2V::PROFILE_HIGH, 3, KV_ENC_E_INV_VIDSTD, -1, -1},
        {1, 89, Mp2V::PROFILE_HIGH, 4, KV_ENC_E_INV_LEVEL, -1, -1},
        {1, 89, Mp2V::PROFILE_422P, 0, KV_ENC_E_INV_PROFILE, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vidEncStd << " " << c.vidStd << " " << c.profile << "/" << c.level);
        KvEncVidPars v(5029);
        ASSERT_EQ(v.SetVidEncStd(c.vidEncStd), KVAPI_OK);
        v.m_VidStd = c.vidStd;
        // A marker that no row expects, so a setter that forgot to write the width would be
        // noticed.
        v.m_HorResolutionRescaled = 1234;
        const KVENC_RESULT r = c.vidEncStd == 2 ? v.SetH264ProfileLevel(c.profile, c.level)
                                                : v.SetMp2VProfileLevel(c.profile, c.level);
        EXPECT_EQ(r, c.want);
        // Bitrate and width are compared for accepted rows only, because a refused call may
        // already have changed part of the record, as shown further down.
        if (c.want == KV_ENC_OK) {
            const int bitrate = c.vidEncStd == 2 ? v.H264Pars()->m_Bitrate : v.Mp2VPars()->m_Bitrate;
            EXPECT_EQ(bitrate, c.bitrate);
            EXPECT_EQ(v.m_HorResolutionRescaled, c.rescaled);
        }
    }

    KvEncVidPars v(5029);
    // The profile setters do not switch the standard: the MPEG-2 one refuses a part that is set to
    // H.264, so SetVidEncStd has to come first.
    EXPECT_EQ(v.SetMp2VProfileLevel(1, 0), KV_ENC_E_INV_VIDENCSTD);
    // Baseline profiles have no CABAC, weighted prediction or B pictures, so the setter turns them
    // off; otherwise the set would not validate.
    EXPECT_EQ(v.SetH264ProfileLevel(H264::PROFILE_CONSTRAINED_BASE, 0), KV_ENC_OK);
    EXPECT_FALSE(v.H264Pars()->m_Cabac);
    EXPECT_FALSE(v.H264Pars()->m_WeightedPrediction);
    EXPECT_EQ(v.H264Pars()->m_GopNumBPictures, 0);
    // A refused profile keeps the common settings already made.
    v.H264Pars()->m_GopSize = 12;
    // An error does not mean nothing changed. The GOP size of 12 has given way to -1 and the
    // refused profile 4 is stored, so a caller who wants the old values must save them first.
    EXPECT_EQ(v.SetH264ProfileLevel(4, 0), KV_ENC_E_INV_PROFILE);
    EXPECT_EQ(v.H264Pars()->m_GopSize, -1);
    EXPECT_EQ(v.H264Pars()->m_Profile, 4);
    KvEncVidPars unset(-1);
    EXPECT_EQ(unset.SetH264ProfileLevel(2, 0), KV_ENC_E_TYPE_NOT_SET);
    unset.m_EncType = 1;
    EXPECT_EQ(unset.SetH264ProfileLevel(2, 0), KV_ENC_E_INV_TYPE);
}

TEST(KvEncParsTest, CopyAssignmentAndEquality)
{
    KvEncPars a(5029);
    // Entry 1 becomes AAC and the video MPEG-2 while entry 0 stays AC-3, so a copy has to clone
    // three kinds of record. The table of changes below depends on this mix.
    a.m_AudPars[1].SetAudEncStd(Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO);
    a.m_VidPars.SetVidEncStd(Vid::KV_VIDENCSTD_MP2V);
    const KvEncPars b(a);
    EXPECT_TRUE(b == a);
    EXPECT_FALSE(b != a);
    // The copies' records are their own and point at their own owners.
    EXPECT_NE(b.m_AudPars[1].StdPars(), a.m_AudPars[1].StdPars());
    EXPECT_EQ(b.m_AudPars[1].StdPars()->m_Owner, &b.m_AudPars[1]);
    EXPECT_EQ(b.m_VidPars.StdPars()->m_Owner, &b.m_VidPars);

    // The target starts with another type and an H.264 record, so the assignment has to replace
    // the record by one of another kind and bind it to c, not to a.
    KvEncPars c(5643);
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_EQ(c.m_VidPars.Mp2VPars()->m_Owner, &c.m_VidPars);
    const KvEncPars& alias = c;
    // An assignment that dropped its own records before reading the source would lose them here.
    c = alias;  // self-assignment changes nothing
    EXPECT_TRUE(c == a);

    // One change per row, each of which must make the sets unequal. The accessors are dereferenced
    // unchecked, so a row must ask for the record its entry really has: AC-3 in entry 0, AAC in
    // entry 1, MPEG-2 in the video part.
    const struct
    {
        const char* what;
        void (*change)(KvEncPars&);
    } changes[] = {
        {"ac3 field", [](KvEncPars& p) { p.m_AudPars[0].Ac3Pars()->m_DSurExMod = 2; }},
        {"aac field", [](KvEncPars& p) { p.m_AudPars[1].AacPars()->m_LowLoad = true; }},
        {"channels", [](KvEncPars& p) { p.m_AudPars[4].m_AudChans = {0}; }},
        {"volume", [](KvEncPars& p) { p.m_AudPars[4].m_VolumeAdjustdB = 0.5; }},
        {"audio count", [](KvEncPars& p) { p.m_AudPars.pop_back(); }},
        {"mux es", [](KvEncPars& p) { p.m_MuxPars.m_AudEsPars[7].m_StreamId = 189; }},
        {"mux scalar", [](KvEncPars& p) { p.m_MuxPars.m_PcrInterval = 20; }},
        {"anc", [](KvEncPars& p) { p.m_AncPars.m_Vitc = true; }},
        {"port", [](KvEncPars& p) { p.m_SourcePort = 2; }},
        {"type", [](KvEncPars& p) { p.m_EncType = 5643; }},
        {"video type", [](KvEncPars& p) { p.m_VidPars.m_EncType = 5643; }},
        {"video field", [](KvEncPars& p) { p.m_VidPars.m_Dithering = true; }},
        {"video record", [](KvEncPars& p) { p.m_VidPars.Mp2VPars()->m_QuantizationTable = 3; }},
        {"video standard", [](KvEncPars& p) { p.m_VidPars.SetVidEncStd(Vid::KV_VIDENCSTD_H264); }},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.what);
        KvEncPars d(a);
        ch.change(d);
        // Both operators are asked, so they cannot drift apart.
        EXPECT_TRUE(d != a);
        EXPECT_FALSE(d == a);
    }

    // The types of the parts are not compared.
    KvEncPars e(a);
    // The video part is the exception, as the "video type" row above shows: its type does count.
    e.m_AudPars[0].m_EncType = 5643;
    e.m_AncPars.m_EncType = 5643;
    EXPECT_TRUE(e == a);
    // These two differ in the type of the part and of its H.264 record, and EqualsIgnoringType
    // must overlook both.
    KvEncVidPars v1(5029), v2(5643);
    EXPECT_TRUE(v1.EqualsIgnoringType(v2));
    EXPECT_FALSE(v1 == v2);
}
