/*
 * Checks the validation of encoder parameter sets and the transport stream bitrates worked out
 * from them. Most tests start from one valid set, change a few fields directly and compare the
 * code that Validate returns; since it returns a single code, a change must not trip another rule
 * that is looked at earlier. Tables then probe the limits of H.264 levels, MPEG-2 levels and audio
 * bitrates with values at and just beyond the edge. The bitrate tests repeat the arithmetic
 * independently and also check rounding, saturation and the inverse computation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>

#include "KvEncPars.h"

using namespace Kvapi;

namespace {

using Aud = KvEncAudPars;
using H264 = KvEncVidParsH264;
using Mp2V = KvEncVidParsMp2V;

// Type 5029 with its defaults (H.264 on 1080i50) and one AAC-LC stereo stream at 128 kbit/s.
KvEncPars ValidBase()
{
    KvEncPars p(5029);
    KvEncAudPars& a = p.m_AudPars[0];
    // The setter comes before the bitrate, because choosing a standard writes a default bitrate
    // that would replace the 128000. Channels are needed too: an enabled entry without them is
    // refused.
    a.SetAudEncStd(Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO);
    a.m_Enable = true;
    a.m_Bitrate = 128000;
    a.m_AudChans = {0, 1};
    return p;
}

// Turns an entry into an enabled stream, with the standard first for the same reason as above. The
// setter's answer is not looked at, so pass a pair it accepts: a refused one leaves the earlier
// standard in place and the row would test something else.
void Enable(KvEncAudPars& a, int std, int svc, int bitrate, std::vector<int> chans)
{
    a.SetAudEncStd(std, svc);
    a.m_Enable = true;
    a.m_Bitrate = bitrate;
    a.m_AudChans = std::move(chans);
}

// Fills the eight entries in order: AAC first, then Dolby E, then MPEG-1 Layer II for the rest.
// Eight(p, 2, 2) gives AAC in 0 and 1, Dolby E in 2 and 3, and Layer II in 4 to 7. The encoded
// streams may share channels 0 and 1, but Dolby E needs its own pair, since a channel cannot be
// both encoded and passed through.
void Eight(KvEncPars& p, int numAac, int numDolbyE)
{
    // The limits on AAC and Dolby E streams are tried on 1080p; a caller that wants another
    // standard must set it after this call, as the 1080i row does.
    p.m_VidPars.m_VidStd = 72;  // 1080p25
    for (int i = 0; i < 8; ++i) {
        KvEncAudPars& a = p.m_AudPars[size_t(i)];
        if (i < numAac)
            Enable(a, Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {0, 1});
        else if (i < numAac + numDolbyE)
            Enable(a, Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, 3000000, {2, 3});
        else
            Enable(a, Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_STEREO, 128000, {0, 1});
    }
}

// Valid only while the video part is set to H.264. After M the accessor gives null, which must not
// be dereferenced.
H264& H(KvEncPars& p)
{
    return *p.m_VidPars.H264Pars();
}

// More than an accessor: it switches the set to MPEG-2 first, which puts a new record in place of
// the H.264 one. Do not keep using a reference obtained from H before this call.
Mp2V& M(KvEncPars& p)
{
    p.m_VidPars.SetVidEncStd(KvEncVidPars::KV_VIDENCSTD_MP2V);
    return *p.m_VidPars.Mp2VPars();
}

} // namespace

TEST(KvEncParsValidateTest, EachRuleBrokenAloneGivesItsCode)
{
    // The rows change fields directly, as the setters would refuse or correct many of these
    // values. Some rows are valid neighbours of a refused one, such as a VBV delay of 640 beside
    // 641, and pin the edge from both sides. Some codes have several rows because several rules
    // lead to them: 2499999 is outside the TS bitrate range, while 3000000 is inside it but too
    // small for the 7 Mbit/s video.
    const struct
    {
        const char* what;
        void (*change)(KvEncPars&);
        KVENC_RESULT want;
    } cases[] = {
        {"valid base", [](KvEncPars&) {}, KV_ENC_OK},
        {"disabled entry with bad channels", [](KvEncPars& p) { p.m_AudPars[5].m_AudChans = {9}; }, KV_ENC_OK},
        {"ac3 below its range", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 64000, {2, 3}); }, KV_ENC_E_AUDBITRATETOOLOW},
        {"aac above its range", [](KvEncPars& p) { p.m_AudPars[0].m_Bitrate = 448000; }, KV_ENC_E_AUDBITRATETOOHIGH},
        {"three aac of eight on 1080p", [](KvEncPars& p) { Eight(p, 3, 0); }, KV_ENC_E_EXC_NUMAAC},
        {"two aac of eight on 1080p", [](KvEncPars& p) { Eight(p, 2, 2); }, KV_ENC_OK},
        {"three dolby e of eight on 1080p", [](KvEncPars& p) { Eight(p, 0, 3); }, KV_ENC_E_EXC_NUMDOLBYE},
        {"three aac of eight on 1080i", [](KvEncPars& p) { Eight(p, 3, 0); p.m_VidPars.m_VidStd = 67; }, KV_ENC_OK},
        {"two 5.1 and three stereo", [](KvEncPars& p) {
             // Two 5.1 streams are still within the surround limit, so the code has to come from
             // the three stereo streams beside them. The next row adds a third 5.1 stream and gets
             // the surround code instead.
             Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 256000, {0, 1, 2, 3, 4, 5});
             Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 256000, {0, 1, 2, 3, 4, 5});
             for (size_t i = 2; i < 5; ++i)
                 Enable(p.m_AudPars[i], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {6, 7});
         }, KV_ENC_E_EXC_NUMNONSURROUND},
        {"three 5.1", [](KvEncPars& p) {
             // The three streams read the same six channels, which encoded streams are allowed to
             // do, so only their number is at fault.
             for (size_t i = 0; i < 3; ++i)
                 Enable(p.m_AudPars[i], Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 256000, {0, 1, 2, 3, 4, 5});
         }, KV_ENC_E_EXC_NUMSURROUND},
        {"aac container", [](KvEncPars& p) { p.m_AudPars[0].AacPars()->m_ContainerFormat = 2; }, KV_ENC_E_INV_AACPAR},
        {"latm with mpeg-2 aac", [](KvEncPars& p) { p.m_AudPars[0].AacPars()->m_ContainerFormat = 1; p.m_AudPars[0].AacPars()->m_Version = 1; }, KV_ENC_E_INV_AACPAR},
        {"afd bar mode", [](KvEncPars& p) { p.m_AncPars.m_AfdBarMode = 3; }, KV_ENC_E_INV_AFDBARMODE},
        {"4:3 on hd", [](KvEncPars& p) { p.m_VidPars.m_AspectRatio = 1; }, KV_ENC_E_INV_ASPECTRATIO},
        {"mpeg-2 with 14:9", [](KvEncPars& p) { M(p); p.m_VidPars.m_VidStd = 89; p.m_VidPars.m_AspectRatio = 3; }, KV_ENC_E_INV_ASPECTRATIO},
        {"bitrate off the list", [](KvEncPars& p) { p.m_AudPars[0].m_Bitrate = 100000; }, KV_ENC_E_INV_AUDBITRATE},
        {"dolby e not at 3 Mbit/s", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, 2000000, {2, 3}); }, KV_ENC_E_INV_AUDBITRATE},
        {"pass-through too fast", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_PASSTHROUGH, 2560001, {2, 3}); }, KV_ENC_E_INV_AUDBITRATE},
        {"channels not a pair", [](KvEncPars& p) { p.m_AudPars[0].m_AudChans = {0, 2}; }, KV_ENC_E_INV_AUDCHANCONFIG},
        {"channel both encoded and passed through", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, 3000000, {0, 1}); }, KV_ENC_E_INV_AUDCHANCONFIG},
        {"port 2 of 5029 with other channels", [](KvEncPars& p) {
             // Mono on channel 0 is fine by itself and starts where port 2 of this type must
             // start. What fails is that its channel list differs from the {0, 1} of entry 0.
             p.m_SourcePort = 2;
             Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 128000, {0});
         }, KV_ENC_E_INV_AUDCHANCONFIG},
        {"channel index", [](KvEncPars& p) { p.m_AudPars[0].m_AudChans = {16, 17}; }, KV_ENC_E_INV_AUDCHANIDX},
        {"port 2 of 5029 not from channel 0", [](KvEncPars& p) { p.m_SourcePort = 2; p.m_AudPars[0].m_AudChans = {2, 3}; }, KV_ENC_E_INV_AUDCHANIDX},
        {"audio delay", [](KvEncPars& p) { p.m_AudPars[0].m_Delay = 401; }, KV_ENC_E_INV_AUDDELAY},
        {"no audio standard", [](KvEncPars& p) { p.m_AudPars[0].m_AudEncStd = 0; }, KV_ENC_E_INV_AUDENCSTD},
        {"audio pid", [](KvEncPars& p) { p.m_MuxPars.m_AudEsPars[5].m_Pid = 10; }, KV_ENC_E_INV_AUDPID},
        {"sample rate", [](KvEncPars& p) { p.m_AudPars[0].m_SampleRate = 44100; }, KV_ENC_E_INV_AUDSAMPLERATE},
        {"sample rates differ from entry 0", [](KvEncPars& p) { p.m_AudPars[0].m_Enable = false; p.m_AudPars[0].m_SampleRate = 44100; Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 128000, {0, 1}); }, KV_ENC_E_INV_AUDSAMPLERATE},
        {"he-aac v2 mono", [](KvEncPars& p) { Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 64000, {0}); p.m_AudPars[0].AacPars()->m_Profile = 2; }, KV_ENC_E_INV_AUDSVCCONFIG},
        {"service type", [](KvEncPars& p) { p.m_AudPars[0].m_AudServiceType = 7; }, KV_ENC_E_INV_AUDSVCTYPE},
        {"mpeg-1 layer ii 5.1", [](KvEncPars& p) { Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_SURROUND_5_1, 256000, {0, 1, 2, 3, 4, 5}); }, KV_ENC_E_INV_AUDSVCTYPE},
        {"pcm sample size", [](KvEncPars& p) { Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO, 1920000, {0, 1}); p.m_AudPars[0].PcmPars()->m_BitPerSample = 18; }, KV_ENC_E_INV_BITPERSAMPLE},
        {"pcm bitrate", [](KvEncPars& p) { Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO, 1000000, {0, 1}); }, KV_ENC_E_INV_BITRATE_PCM},
        {"pcm 24-bit", [](KvEncPars& p) { Enable(p.m_AudPars[0], Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO, 2688000, {0, 1}); p.m_AudPars[0].PcmPars()->m_BitPerSample = 24; }, KV_ENC_OK},
        {"ts bitrate range", [](KvEncPars& p) { p.m_MuxPars.m_Bitrate = 2499999; }, KV_ENC_E_INV_BITRATE_TS},
        {"ts bitrate below the streams", [](KvEncPars& p) { p.m_MuxPars.m_Bitrate = 3000000; }, KV_ENC_E_INV_BITRATE_TS},
        {"video bitrate", [](KvEncPars& p) { H(p).m_Bitrate = 255999; }, KV_ENC_E_INV_BITRATE_VID},
        {"cc mode", [](KvEncPars& p) { p.m_AncPars.m_CcMode = 6; }, KV_ENC_E_INV_CCMODE},
        {"cc source", [](KvEncPars& p) { p.m_AncPars.m_CcSource = 4; }, KV_ENC_E_INV_CCSOURCE},
        {"waveform captions on hd", [](KvEncPars& p) { p.m_AncPars.m_CcSource = 2; }, KV_ENC_E_INV_CCSOURCE},
        {"frame coding on interlaced", [](KvEncPars& p) { H(p).m_CodingMode = H264::CM_FRAME; }, KV_ENC_E_INV_CODINGMODE},
        {"field coding on progressive", [](KvEncPars& p) { p.m_VidPars.m_VidStd = 85; H(p).m_CodingMode = H264::CM_FIELD; H(p).m_GopNumBPictures = 0; }, KV_ENC_E_INV_CODINGMODE},
        {"dolby metadata", [](KvEncPars& p) {
             // The stream id is left at 192, which AC-3 may not use, so this row also shows that
             // the metadata is reported ahead of the stream id.
             Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 192000, {2, 3});
             p.m_AudPars[1].Ac3Pars()->m_LtrtSurMixLev = 2;
         }, KV_ENC_E_INV_DOLBYMETADATA},
        {"ac3 on stream id 189", [](KvEncPars& p) {
             Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 192000, {2, 3});
             // The counterpart of the row with AC-3 on 192: moving the stream to 189 is all it
             // takes to make the set valid.
             p.m_MuxPars.m_AudEsPars[1].m_StreamId = 189;
         }, KV_ENC_OK},
        {"pmt on an audio pid", [](KvEncPars& p) { p.m_MuxPars.m_PmtPid = 512; }, KV_ENC_E_INV_DUPLICATEPIDS},
        {"pcr apart from video on an audio pid", [](KvEncPars& p) { p.m_MuxPars.m_PcrPid = 512; }, KV_ENC_E_INV_DUPLICATEPIDS},
        {"end-to-end delay", [](KvEncPars& p) { p.m_VidPars.m_EndToEndDelay = 300; }, KV_ENC_E_INV_END2ENDDELAY},
        {"cabac on baseline", [](KvEncPars& p) { p.m_VidPars.SetH264ProfileLevel(0, 0); H(p).m_Cabac = true; }, KV_ENC_E_INV_ENTROPYENC},
        {"level 3.1 at 720p60 rate", [](KvEncPars& p) { p.m_VidPars.m_VidStd = 87; H(p).m_Level = 9; }, KV_ENC_E_INV_FRAMERATE},
        {"level 3.1 with a 1080 frame", [](KvEncPars& p) { H(p).m_Level = 9; }, KV_ENC_E_INV_FRAMESIZE},
        {"he-aac with 150 ms", [](KvEncPars& p) {
             // The code is about the pairing of HE-AAC with a short delay. A delay that is wrong
             // in itself, such as the 300 of an earlier row, gets KV_ENC_E_INV_END2ENDDELAY.
             p.m_VidPars.m_EndToEndDelay = 150;
             // The defaults use two B pictures, whose reordering adds delay, so they are taken out
             // to leave the audio profile as the only conflict with 150 ms.
             H(p).m_GopNumBPictures = 0;
             p.m_AudPars[0].AacPars()->m_Profile = 1;
         }, KV_ENC_E_INV_HEAACE2EDELAY},
        {"gop size", [](KvEncPars& p) { H(p).m_GopSize = 0; }, KV_ENC_E_INV_GOPSIZE},
        {"idr frequency", [](KvEncPars& p) { H(p).m_IdrFrequency = 256; }, KV_ENC_E_INV_IDRFREQ},
        {"input-loss image", [](KvEncPars& p) { p.m_VidPars.m_InpLossImage = 2; }, KV_ENC_E_INV_ILIMAGE},
        {"intra dc precision -1", [](KvEncPars& p) { M(p).m_IntraDcPrecision = -1; }, KV_ENC_E_INV_INTRADCPREC},
        {"intra dc precision 11 on main", [](KvEncPars& p) { M(p).m_Profile = 1; }, KV_ENC_E_INV_INTRADCPREC},
        {"level", [](KvEncPars& p) { H(p).m_Level = 13; }, KV_ENC_E_INV_LEVEL},
        {"three b pictures at 25 frames/s", [](KvEncPars& p) { H(p).m_GopNumBPictures = 3; }, KV_ENC_E_INV_NUMBPICTURES},
        {"intra vlc format", [](KvEncPars& p) { M(p).m_IntraVlcFmt = 2; }, KV_ENC_E_INV_NUMBPICTURES},
        {"low delay with b pictures", [](KvEncPars& p) { M(p).m_LowDelayFlag = true; }, KV_ENC_E_INV_NUMBPICTURES},
        {"no channels", [](KvEncPars& p) { p.m_AudPars[0].m_AudChans.clear(); }, KV_ENC_E_INV_NUMCHANNELS},
        {"pat interval", [](KvEncPars& p) { p.m_MuxPars.m_PatInterval = 0; }, KV_ENC_E_INV_PATITV},
        {"pixel depth", [](KvEncPars& p) { p.m_VidPars.m_PixelDepth = 10; }, KV_ENC_E_INV_PIXDEPTH},
        {"pmt interval", [](KvEncPars& p) { p.m_MuxPars.m_PmtInterval = 101; }, KV_ENC_E_INV_PMTITV},
        {"pmt pid", [](KvEncPars& p) { p.m_MuxPars.m_PmtPid = 0; }, KV_ENC_E_INV_PMTPID},
        {"pcr interval", [](KvEncPars& p) { p.m_MuxPars.m_PcrInterval = 41; }, KV_ENC_E_INV_PCRITV},
        {"pcr pid", [](KvEncPars& p) { p.m_MuxPars.m_PcrPid = 15; }, KV_ENC_E_INV_PCRPID},
        {"avc-intra profile", [](KvEncPars& p) { H(p).m_Profile = 3; }, KV_ENC_E_INV_PROFILE},
        {"qscale type", [](KvEncPars& p) { M(p).m_QScaleType = 2; }, KV_ENC_E_INV_QSCALETYPE},
        {"quantisation table", [](KvEncPars& p) { H(p).m_QuantizationTable = 6; }, KV_ENC_E_INV_QUANTTABLE},
        {"rescale width", [](KvEncPars& p) { p.m_VidPars.m_HorResolutionRescaled = 704; }, KV_ENC_E_INV_RESCALEHOR},
        {"weighted prediction on baseline", [](KvEncPars& p) { p.m_VidPars.SetH264ProfileLevel(0, 0); H(p).m_WeightedPrediction = true; }, KV_ENC_E_INV_RESCALEHOR},
        {"source port", [](KvEncPars& p) { p.m_SourcePort = 3; }, KV_ENC_E_INV_SOURCEPORT},
        {"ac3 on stream id 192", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 192000, {2, 3}); }, KV_ENC_E_INV_STREAMID},
        {"aac on stream id 189", [](KvEncPars& p) { p.m_MuxPars.m_AudEsPars[0].m_StreamId = 189; }, KV_ENC_E_INV_STREAMID},
        {"video stream id", [](KvEncPars& p) { p.m_MuxPars.m_VidEsPars.m_StreamId = 0xF0; }, KV_ENC_E_INV_STREAMID},
        {"telecine at 50 fields/s", [](KvEncPars& p) { p.m_VidPars.m_InvTelecineDetect = true; }, KV_ENC_E_INV_TELECINE},
        {"telecine at 59.94 fields/s", [](KvEncPars& p) { p.m_VidPars.m_VidStd = 68; p.m_VidPars.m_InvTelecineDetect = true; }, KV_ENC_OK},
        {"8x8 transform on main", [](KvEncPars& p) { H(p).m_Profile = 1; }, KV_ENC_E_INV_TRANSBLOCKSIZE},
        {"ts id", [](KvEncPars& p) { p.m_MuxPars.m_TsId = 65536; }, KV_ENC_E_INV_TSID},
        {"audio entry of another type", [](KvEncPars& p) { p.m_AudPars[6].m_EncType = 5643; }, KV_ENC_E_INV_TYPE},
        {"set of no type", [](KvEncPars& p) { p.m_EncType = 1234; }, KV_ENC_E_INV_TYPE},
        {"video record of another type", [](KvEncPars& p) { H(p).m_EncType = 5643; }, KV_ENC_E_INV_TYPE},
        {"uv sampling", [](KvEncPars& p) { p.m_VidPars.m_UvSampling = 1; }, KV_ENC_E_INV_UVSAMPLING},
        {"vbv delay range", [](KvEncPars& p) { H(p).m_VbvDelayMax = 29; }, KV_ENC_E_INV_VBVDELAY},
        {"vbv delay beyond the picture buffer", [](KvEncPars& p) { H(p).m_VbvDelayMax = 641; }, KV_ENC_E_INV_VBVDELAY},
        {"vbv delay filling the picture buffer", [](KvEncPars& p) { H(p).m_VbvDelayMax = 640; }, KV_ENC_OK},
        {"video encoding standard", [](KvEncPars& p) { p.m_VidPars.m_VidEncStd = 3; }, KV_ENC_E_INV_VIDENCSTD},
        {"video pid", [](KvEncPars& p) { p.m_MuxPars.m_VidEsPars.m_Pid = 8191; }, KV_ENC_E_INV_VIDPID},
        {"psf standard", [](KvEncPars& p) { p.m_VidPars.m_VidStd = 77; }, KV_ENC_E_INV_VIDSTD},
        {"mpeg-2 main level with hd", [](KvEncPars& p) { M(p).m_Level = 3; }, KV_ENC_E_INV_VIDSTD},
        {"volume", [](KvEncPars& p) { p.m_AudPars[0].m_VolumeAdjust = true; p.m_AudPars[0].m_VolumeAdjustdB = 24.5; }, KV_ENC_E_INV_VOLUMEADJUST},
        {"volume on pass-through", [](KvEncPars& p) { Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_EAC3, Aud::SVC_PASSTHROUGH, 640000, {2, 3}); p.m_AudPars[1].m_VolumeAdjust = true; }, KV_ENC_E_INV_VOLUMEADJUST},
        {"dolby e encoded", [](KvEncPars& p) { p.m_AudPars[0].m_AudEncStd = 3; }, KV_ENC_E_PASSTHROUGHONLY},
        {"video record of no type", [](KvEncPars& p) { H(p).m_EncType = -1; }, KV_ENC_E_TYPE_NOT_SET},
    };
    // Collects the codes that Validate really returned, not the expected ones, so the loop after
    // the table proves that the rules can be reached.
    std::set<KVENC_RESULT> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new base for each row, so that one change cannot leak into the next.
        KvEncPars p = ValidBase();
        c.change(p);
        const KVENC_RESULT r = p.Validate(false);
        EXPECT_EQ(r, c.want) << KvEncResultName(r);
        seen.insert(r);
    }
    // Every code but the two no check gives (37, and 65 which only the setters answer).
    for (int code = 0; code <= 65; ++code) {
        if (code != KV_ENC_E_INV_INTRAVLCFMT && code != KV_ENC_E_UNSUP_PRF_LVL) {
            EXPECT_TRUE(seen.count(code)) << KvEncResultName(code);
        }
    }
}

TEST(KvEncParsValidateTest, RateChecksCanBeSkipped)
{
    // Both bitrates are far below their minimum, yet the rest of the set is valid, so skipping the
    // rate checks must give KV_ENC_OK. With the checks on, the TS bitrate is reported before the
    // video bitrate.
    KvEncPars p = ValidBase();
    p.m_MuxPars.m_Bitrate = 1000;
    H(p).m_Bitrate = 100;
    EXPECT_EQ(p.Validate(false), KV_ENC_E_INV_BITRATE_TS);
    EXPECT_EQ(p.Validate(true), KV_ENC_OK);
}

TEST(KvEncParsValidateTest, H264LevelLimits)
{
    // The level is an index: 8 is level 3, 9 is 3.1, 10 is 3.2, 11 is 4 and 12 is 4.1, with 0 for
    // automatic. High profile is allowed 1.25 times the bitrate of Main, so 10000000 becomes
    // 12500000 at level 3. The delay is in milliseconds; rows with -1 are not about the buffer.
    const struct
    {
        int vidStd, profile, level, bitrate, vbvDelay;
        KVENC_RESULT want;
    } cases[] = {
        // Level 3 on 625 lines: 1620 macroblocks at 25 frames/s fill it exactly.
        {89, H264::PROFILE_HIGH, 8, 12500000, -1, KV_ENC_OK},
        {89, H264::PROFILE_HIGH, 8, 12500001, -1, KV_ENC_E_INV_BITRATE_VID},
        {89, H264::PROFILE_MAIN, 8, 10000000, -1, KV_ENC_OK},
        {89, H264::PROFILE_MAIN, 8, 10000001, -1, KV_ENC_E_INV_BITRATE_VID},
        {88, H264::PROFILE_HIGH, 8, 3500000, -1, KV_ENC_OK},
        // Its picture buffer holds 8100 / 1620 = 5 frames: 200 ms at 25 frames/s.
        {89, H264::PROFILE_HIGH, 8, 3500000, 200, KV_ENC_OK},
        {89, H264::PROFILE_HIGH, 8, 3500000, 201, KV_ENC_E_INV_VBVDELAY},
        {89, H264::PROFILE_HIGH, 9, 17500000, 400, KV_ENC_OK},
        {89, H264::PROFILE_HIGH, 9, 17500001, -1, KV_ENC_E_INV_BITRATE_VID},
        {87, H264::PROFILE_HIGH, 10, 25000000, -1, KV_ENC_OK},  // 3600 x 60 = 216000
        {87, H264::PROFILE_MAIN, 10, 20000001, -1, KV_ENC_E_INV_BITRATE_VID},
        {67, H264::PROFILE_HIGH, 10, 7000000, -1, KV_ENC_E_INV_FRAMESIZE},
        {69, H264::PROFILE_HIGH, 11, 25000000, -1, KV_ENC_OK},  // 8160 x 30 = 244800
        {69, H264::PROFILE_HIGH, 11, 25000001, -1, KV_ENC_E_INV_BITRATE_VID},
        {74, H264::PROFILE_HIGH, 12, 62500000, -1, KV_ENC_OK},
        {74, H264::PROFILE_MAIN, 12, 50000001, -1, KV_ENC_E_INV_BITRATE_VID},
        // Four frames at 30 frames/s in level 4.1's buffer of 32768 / 8160 macroblocks.
        {74, H264::PROFILE_HIGH, 12, 7000000, 133, KV_ENC_OK},
        {74, H264::PROFILE_HIGH, 12, 7000000, 134, KV_ENC_E_INV_VBVDELAY},
        // The automatic level bounds only the buffer: 184320 / 8160 = 22, at most 16.
        {67, H264::PROFILE_HIGH, 0, 80000000, 640, KV_ENC_OK},
        {67, H264::PROFILE_HIGH, 0, 80000000, 641, KV_ENC_E_INV_VBVDELAY},
        {89, H264::PROFILE_HIGH, 0, 3500000, 640, KV_ENC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vidStd << " level " << c.level << " " << c.bitrate << " vbv " << c.vbvDelay);
        KvEncPars p = ValidBase();
        // Written directly rather than through SetDefaults, which would also replace the bitrate
        // and the profile settings of the row.
        p.m_VidPars.m_VidStd = c.vidStd;
        H(p).m_Profile = c.profile;
        // The base is High profile with the 8x8 transform on. Main does not have that transform,
        // so leaving it on would give KV_ENC_E_INV_TRANSBLOCKSIZE in the Main rows.
        H(p).m_Transform8x8 = c.profile == H264::PROFILE_HIGH;
        H(p).m_Level = c.level;
        H(p).m_Bitrate = c.bitrate;
        H(p).m_VbvDelayMax = c.vbvDelay;
        // Only the video part is validated, so neither the audio stream nor the TS bitrate of the
        // set can influence the answer.
        EXPECT_EQ(p.m_VidPars.Validate(false), c.want) << KvEncResultName(p.m_VidPars.Validate(false));
    }
    KvEncPars p = ValidBase();
    p.m_VidPars.m_VidStd = 85;  // 50 frames/s, outside the film and TV windows
    // The same three B pictures are refused at 25 frames/s in the table of single rules.
    H(p).m_GopNumBPictures = 3;
    EXPECT_EQ(p.Validate(false), KV_ENC_OK);
}

TEST(KvEncParsValidateTest, Mpeg2LevelBounds)
{
    // Levels bound width, lines, frame rate, luma samples per second and bitrate. The limit can
    // depend on the profile: the 55296000 samples/s of standard 87 are too many for Main at level
    // 2 and accepted for High. A rescaled width other than 0 replaces the width of the standard,
    // which is how 1080i50 fits level 2 at 1440 samples.
    const struct
    {
        int vidStd, profile, level, rescaled, bitrate;
        KVENC_RESULT want;
    } cases[] = {
        {89, Mp2V::PROFILE_MAIN, 3, 0, 15000000, KV_ENC_OK},  // 720 x 576 x 25 = 10368000 exactly
        {89, Mp2V::PROFILE_MAIN, 3, 0, 15000001, KV_ENC_E_INV_BITRATE_VID},
        {88, Mp2V::PROFILE_MAIN, 3, 0, 7000000, KV_ENC_OK},  // 487 lines count as 480
        {85, Mp2V::PROFILE_MAIN, 3, 0, 7000000, KV_ENC_E_INV_FRAMERATE},
        {85, Mp2V::PROFILE_MAIN, 3, 640, 7000000, KV_ENC_E_INV_FRAMERATE},
        {84, Mp2V::PROFILE_MAIN, 3, 640, 7000000, KV_ENC_E_INV_VIDSTD},  // 720 lines
        {87, Mp2V::PROFILE_MAIN, 1, 0, 80000000, KV_ENC_OK},
        {87, Mp2V::PROFILE_MAIN, 2, 0, 7000000, KV_ENC_E_INV_VIDSTD},  // 55296000 samples/s
        {87, Mp2V::PROFILE_HIGH, 2, 0, 60000000, KV_ENC_OK},
        {87, Mp2V::PROFILE_HIGH, 2, 0, 60000001, KV_ENC_E_INV_BITRATE_VID},
        {67, Mp2V::PROFILE_MAIN, 2, 0, 7000000, KV_ENC_E_INV_VIDSTD},  // 1920 wide
        {67, Mp2V::PROFILE_MAIN, 2, 1440, 7000000, KV_ENC_OK},  // 1440 x 1080 x 25 = 38880000
        {69, Mp2V::PROFILE_HIGH, 1, 0, 7000000, KV_ENC_OK},  // 62208000
        {74, Mp2V::PROFILE_MAIN, 1, 0, 7000000, KV_ENC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vidStd << " profile " << c.profile << " level " << c.level);
        KvEncPars p = ValidBase();
        // The reference stays good through the loop body because what follows are plain field
        // writes; choosing another standard would replace the record.
        Mp2V& m = M(p);
        p.m_VidPars.m_VidStd = c.vidStd;
        p.m_VidPars.m_HorResolutionRescaled = c.rescaled;
        m.m_Profile = c.profile;
        // The default precision of 11 is refused on Main, so it is lowered to 10 to let the level
        // rules decide the result.
        m.m_IntraDcPrecision = 10;
        m.m_Level = c.level;
        m.m_Bitrate = c.bitrate;
        EXPECT_EQ(p.m_VidPars.Validate(false), c.want) << KvEncResultName(p.m_VidPars.Validate(false));
    }
}

TEST(KvEncParsValidateTest, AudioBitratesPerStandardAndService)
{
    // A bitrate can be on the general list and still be wrong for the service, which gives the
    // too-low or too-high code; a value off the list gets KV_ENC_E_INV_AUDBITRATE. The allowed
    // values need not be a plain range: Layer II stereo takes 64000 but refuses 80000. For AAC,
    // profile 0 is LC, 1 is HE-AAC and 2 is HE-AAC v2.
    const struct
    {
        int std, svc, profile, bitrate;
        KVENC_RESULT want;
    } cases[] = {
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 0, 192000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 0, 224000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_DUAL_MONO, 0, 384000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 0, 80000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 0, 640000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 1, 96000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_MONO, 1, 112000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 1, 224000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 1, 96000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO, 2, 96000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_DUAL_MONO, 2, 112000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_AAC, Aud::SVC_SURROUND_5_1, 2, 96000, KV_ENC_E_INV_AUDSVCCONFIG},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_MONO, 0, 48000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_MONO, 0, 56000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_DUAL_MONO, 0, 80000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 0, 640000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1, 0, 192000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_AC3, Aud::SVC_SURROUND_5_1, 0, 224000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_MONO, 0, 32000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_MONO, 0, 224000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_STEREO, 0, 64000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_STEREO, 0, 80000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_STEREO, 0, 384000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_DUAL_MONO, 0, 64000, KV_ENC_E_AUDBITRATETOOLOW},
        {Aud::KV_AUDENCSTD_MP1LII, Aud::SVC_DUAL_MONO, 0, 448000, KV_ENC_E_AUDBITRATETOOHIGH},
        {Aud::KV_AUDENCSTD_PCM, Aud::SVC_MONO, 0, 1920000, KV_ENC_E_INV_AUDSVCCONFIG},
        {Aud::KV_AUDENCSTD_PCM, Aud::SVC_STEREO, 0, 1920000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_EAC3, Aud::SVC_PASSTHROUGH, 0, 32000, KV_ENC_OK},
        {Aud::KV_AUDENCSTD_EAC3, Aud::SVC_PASSTHROUGH, 0, 31999, KV_ENC_E_INV_AUDBITRATE},
        {Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH, 0, 3000000, KV_ENC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.std << "/" << c.svc << " profile " << c.profile << " " << c.bitrate);
        KvEncAudPars a(5643);
        ASSERT_EQ(a.SetAudEncStd(c.std, c.svc), KVAPI_OK);
        // Needed for the refused rows, because a disabled entry validates without its settings
        // being looked at.
        a.m_Enable = true;
        a.m_Bitrate = c.bitrate;
        // The number of channels must match the service: one for mono, six for 5.1, otherwise two.
        // Counting starts at 2, so stereo gets {2, 3} and 5.1 gets 2 to 7.
        const size_t chans = c.svc == Aud::SVC_MONO ? 1 : c.svc == Aud::SVC_SURROUND_5_1 ? 6 : 2;
        for (size_t i = 0; i < chans; ++i)
            a.m_AudChans.push_back(int(i) + 2);
        // Null for the other standards and for pass-through, where the profile column has no
        // effect.
        if (KvEncAudParsAac* aac = a.AacPars())
            aac->m_Profile = c.profile;
        EXPECT_EQ(a.Validate(-1), c.want) << KvEncResultName(a.Validate(-1));
    }
}

TEST(KvEncParsValidateTest, TransportBitrates)
{
    // The shares as the encoder counts them: payload plus TS headers, per-frame overheads,
    // one packet per PCR interval when PCR rides on the video PID.
    auto videoShare = [](double b, double f, double pcr) {
        // A 188-byte packet has 4 header bytes and 184 of payload, hence 4 / 184. One packet is
        // 1504 bits, so one per pcr milliseconds costs 1504000 / pcr bits/s. For 7000000 at 25
        // frames/s and 35 ms: 7000000 + 152173.9 + 44000 + 42971.4, rounded up to 7239146. A pcr
        // of 0 means no PCR packets and must not reach the division.
        return std::ceil(b + 4 * b / 184 + 1440 * f + 320 * f + (pcr == 0 ? 0 : 1504000 / pcr));
    };
    // The frame rate is an int on purpose of the arithmetic being checked: 29.97 is counted as 29
    // here, while the video share uses the exact rate.
    auto audioShare = [](double a, int f) { return std::ceil(a + 4 * a / 184 + 1440 * f); };

    KvEncPars p = ValidBase();
    Enable(p.m_AudPars[1], Aud::KV_AUDENCSTD_AC3, Aud::SVC_STEREO, 192000, {2, 3});
    p.m_MuxPars.m_AudEsPars[1].m_StreamId = 189;
    // Without aligned PES the overhead of 1440 bits per frame drops out, which is why the AC-3
    // term below is only 192000 plus packet headers, rounded up to 196174.
    p.m_AudPars[1].m_AlignedPes = false;
    const double v = videoShare(7000000, 25, 35);
    const double s = audioShare(128000, 25) + std::ceil(192000 + 4 * 192000.0 / 184);
    // Each stream's share is rounded up before the sum, so rounding only the total could come out
    // lower. The two 1504000 / 50 terms are the PAT and the PMT at one packet per 50 ms.
    const int want = int(std::ceil(1504000.0 / 50 + s + v + 1504000.0 / 50 + 250000));
    EXPECT_EQ(want, 7912263);  // 30080 + 166783 + 196174 + 7239146 + 30080 + 250000
    EXPECT_EQ(p.GetMinTsBitrate(), want);
    EXPECT_EQ(p.m_VidPars.GetTsBitrate(35), int(v));
    EXPECT_EQ(p.m_AudPars[0].GetTsBitrate(25), int(audioShare(128000, 25)));

    // PCR on its own PID: no PCR packets in the video share; 29.97 frames/s count as 29.
    p.m_MuxPars.m_PcrPid = 300;
    p.m_VidPars.m_VidStd = 68;
    p.m_MuxPars.m_PatInterval = 100;
    const double v2 = videoShare(7000000, 30000.0 / 1001, 0);
    const double s2 = audioShare(128000, 29) + std::ceil(192000 + 4 * 192000.0 / 184);
    // Only the PAT term halves, to 15040, as the PMT keeps its 50 ms. The sum is 15040 + 368717 +
    // 7204922 + 30080 + 250000 = 7868759.
    EXPECT_EQ(p.GetMinTsBitrate(), int(std::ceil(1504000.0 / 100 + s2 + v2 + 1504000.0 / 50 + 250000)));

    // Small sets still need the floor.
    KvEncPars small = ValidBase();
    // With 256000 bits/s of video and no audio the sum is 658697, far below the smallest permitted
    // TS bitrate, so 2500000 is returned.
    small.m_AudPars[0].m_Enable = false;
    H(small).m_Bitrate = 256000;
    EXPECT_EQ(small.GetMinTsBitrate(), 2500000);
    // The PMT now shares PID 256 with the video. A set that is invalid for reasons other than its
    // rates has no minimum, and -1 says so.
    small.m_MuxPars.m_PmtPid = 256;
    EXPECT_EQ(small.GetMinTsBitrate(), -1);

    // An unchecked video bitrate near the int range saturates instead of wrapping.
    KvEncPars big = ValidBase();
    H(big).m_Bitrate = INT_MAX;
    EXPECT_EQ(big.Validate(true), KV_ENC_OK);
    EXPECT_EQ(big.GetMinTsBitrate(), INT_MAX);
    // The TS bitrate of 90 Mbit/s is within its own range, so the video bitrate is reported before
    // the TS bitrate is compared with the sum of the streams.
    EXPECT_EQ(big.Validate(false), KV_ENC_E_INV_BITRATE_VID);
    int ts = 0;
    EXPECT_EQ(KvEncVidPars::ComputeTsBitrate(1, 67, INT_MAX, &ts), KVAPI_OK);
    EXPECT_EQ(ts, INT_MAX);
}

TEST(KvEncParsValidateTest, TsBitrateComputations)
{
    // A failing call must leave the output alone, so a caller can preset a fallback. The intervals
    // 0 and 1000 are accepted further down, which makes -1 and 1001 the nearest refused values.
    const int untouched = 4242;
    int out = untouched;
    EXPECT_EQ(KvEncVidPars::ComputeTsBitrate(1001, 67, 1000000, &out), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvEncVidPars::ComputeTsBitrate(-1, 67, 1000000, &out), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvEncVidPars::ComputeTsBitrate(35, 67, -1, &out), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvEncVidPars::ComputeTsBitrate(35, 1002, 1000000, &out), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(KvEncVidPars::ComputeMaxVidBitrate(-1, 67, 1000000, &out), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvEncVidPars::ComputeMaxVidBitrate(35, 52, 1000000, &out), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(out, untouched);

    // The largest video bitrate for a TS bitrate is the inverse of the video share.
    for (int vidStd : {67, 68, 85, 88}) {
        for (int pcr : {0, 1, 35, 1000}) {
            for (int b : {256000, 7000000, 80000000}) {
                SCOPED_TRACE(testing::Message() << vidStd << " " << pcr << " " << b);
                int ts = 0, back = 0;
                ASSERT_EQ(KvEncVidPars::ComputeTsBitrate(pcr, vidStd, b, &ts), KVAPI_OK);
                ASSERT_EQ(KvEncVidPars::ComputeMaxVidBitrate(pcr, vidStd, ts, &back), KVAPI_OK);
                // The forward step rounds up and the way back must not exceed b. For 256000 on
                // 1080i50 without PCR: 305565.2 becomes 305566, and (305566 - 44000) x 184 / 188 =
                // 256000.8, which gives 256000. One bit/s below is tolerated for floating-point
                // error.
                EXPECT_GE(back, b - 1);
                EXPECT_LE(back, b);
            }
        }
    }
    KvEncVidPars v(5029);
    // The getters answer -1 for a bad interval and also for a part that does not validate, so the
    // result must be tested before it is added to anything.
    EXPECT_EQ(v.GetTsBitrate(1001), -1);
    v.m_PixelDepth = 10;
    EXPECT_EQ(v.GetTsBitrate(35), -1);
    KvEncAudPars a(5029);
    a.SetAudEncStd(Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO);
    a.m_Enable = true;
    EXPECT_EQ(a.GetTsBitrate(25), -1);  // no channels
}

TEST(KvEncParsValidateTest, ResultNames)
{
    // Spot checks at both ends and in the middle tie numbers to names; an enumerator inserted or
    // moved would shift them. 66 and -1 lie just outside and must give the fallback text, not read
    // past the known names.
    EXPECT_STREQ(KvEncResultName(0), "KV_ENC_OK");
    EXPECT_STREQ(KvEncResultName(1), "KV_ENC_E_AUDBITRATETOOLOW");
    EXPECT_STREQ(KvEncResultName(32), "KV_ENC_E_INV_HEAACE2EDELAY");
    EXPECT_STREQ(KvEncResultName(33), "KV_ENC_E_INV_GOPSIZE");
    EXPECT_STREQ(KvEncResultName(65), "KV_ENC_E_UNSUP_PRF_LVL");
    EXPECT_STREQ(KvEncResultName(66), "??? UNKNOWN KVENC_RESULT ???");
    EXPECT_STREQ(KvEncResultName(-1), "??? UNKNOWN KVENC_RESULT ???");
    std::set<std::string> names;
    for (int code = 0; code <= 65; ++code) {
        const std::string name = KvEncResultName(code);
        // Finding the prefix at position 0 rules out the fallback text, so a code without a name
        // of its own fails here.
        EXPECT_EQ(name.rfind("KV_ENC_", 0), 0u) << code;
        names.insert(name);
    }
    // A set drops duplicates, so 66 entries for the codes 0 to 65 prove that no two codes share a
    // name.
    EXPECT_EQ(names.size(), 66u);
}
