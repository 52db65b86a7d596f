// Receiver ports of host descriptions: the keys a port line takes and those it refuses
// with its line, the receiver ports a card type gives by the type alone, and the signal a
// port gets from its file: the tuner's pass at the file's centre frequency and noise
// elsewhere, the rate conversion, the converter's words, a file read once or looping, and
// the tuning the service hands the card models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KvCaps.h"
#include "KvDevice.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimIqFeed.h"
#include "sim/SimTuning.h"

using namespace KvSim;

namespace {

// A scratch directory, removed at the end.
class Scratch
{
public:
    // mkdtemp writes the name it made over the X's, so the template has to be a writable array and
    // not a pointer to a literal. m_dir is set only when the directory was made.
    Scratch()
    {
        char dir[] = "/tmp/kvsimrxXXXXXX";
        if (mkdtemp(dir) != nullptr)
            m_dir = dir;
    }
    ~Scratch()
    {
        // With an error code a failed removal is reported in ec and ignored; the other overload
        // would throw out of a destructor, which ends the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // The directory comes without a slash at its end, as SimPublishTuning is given it; the tuning
    // test adds one for the environment variable.
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

// Writes pairs as the file format has them: I then Q, 16 bits little-endian each.
void WriteIq(const std::string& path, const std::vector<std::complex<double>>& pairs)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion returns from the function it stands in, which is why this helper has to
    // return void.
    ASSERT_NE(f, nullptr);
    for (const auto& p : pairs)
        for (const double v : {p.real(), p.imag()}) {
            // Rounds to the nearest integer and keeps the two's complement bits, so that the
            // shifts below work on an unsigned value: -1000 becomes 0xFC18 and goes out as the
            // bytes 18 FC. The values have to fit 16 bits signed; nothing clamps them here.
            const auto w = uint16_t(int16_t(std::lrint(v)));
            const uint8_t b[2] = {uint8_t(w), uint8_t(w >> 8)};
            std::fwrite(b, 1, 2, f);
        }
    std::fclose(f);
}

std::vector<std::complex<double>> Tone(double hz, double rate, size_t pairs, double amplitude = 8000)
{
    std::vector<std::complex<double>> t(pairs);
    for (size_t n = 0; n < pairs; ++n)
        t[n] = std::polar(amplitude, 2 * M_PI * hz * double(n) / rate);
    return t;
}

double Rms(const std::vector<int16_t>& iq)
{
    double sum = 0;
    for (const int16_t v : iq)
        sum += double(v) * v;
    return std::sqrt(sum / double(iq.size()));
}

// The centre frequency in Hz that the feed tests give their files; tuner settings are written as
// offsets from it.
constexpr int64_t kCentre = 474000000;

} // namespace

// Compares the whole message, so the wording, the line number and the order of the listed
// standards are all fixed by these rows. The last row gives no kind= and still gets the message
// about iq=, because type 2172 alone makes its port 1 a receiver.
TEST(SimReceiverPortsTest, RefusesBadKeysWithTheirLine)
{
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"kva 0\nport kva0:1 kind=demod standard=dvbs2\n",
         "line 2: kva0:1: standard dvbs2: the port takes dvbt, dvbt2, dvbs, dvbc, j83b, j83c, atsc, atsc3, isdbt, "
         "dvbc2, dab, iq"},
        {"kva 0\nport kva0:1 kind=demod standard=dvbt,dvbt\n", "line 2: kva0:1: standard dvbt is given twice"},
        {"kva 0\nport kva0:1 kind=demod standard=\n",
         "line 2: kva0:1: standard \"\": the port takes dvbt, dvbt2, dvbs, dvbc, j83b, j83c, atsc, atsc3, isdbt, "
         "dvbc2, dab, iq"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq freq=474000000\n",
         "line 2: kva0:1: iq= needs the file's sample rate (rate=<Hz>) and centre frequency (freq=<Hz>)"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=8000000\n",
         "line 2: kva0:1: iq= needs the file's sample rate (rate=<Hz>) and centre frequency (freq=<Hz>)"},
        {"kva 0\nport kva0:1 kind=demod rate=8000000\n",
         "line 2: kva0:1: rate= belongs to a file: give iq=<file> as well"},
        {"kva 0 ports=9\nport kva0:9 kind=demod\n", "line 2: kva0:9: the card's register window holds demodulator blocks for ports 1 to 8"},
        {"kva 0\nport kva0:1 kind=demod loop=yes\n", "line 2: kva0:1: loop= belongs to a file: give iq=<file> as well"},
        {"kva 0\nport kva0:1 kind=demod iq= rate=8000000 freq=1\n", "line 2: kva0:1: iq= names no file"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=0 freq=1\n",
         "line 2: kva0:1: bad value \"0\" for rate (Hz above 0, up to 1 GHz: 9142857.14 or 64000000/7)"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=64000000/0 freq=1\n",
         "line 2: kva0:1: bad value \"64000000/0\" for rate (Hz above 0, up to 1 GHz: 9142857.14 or 64000000/7)"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=8e6 freq=1\n",
         "line 2: kva0:1: bad value \"8e6\" for rate (Hz above 0, up to 1 GHz: 9142857.14 or 64000000/7)"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=8000000 freq=-5\n",
         "line 2: kva0:1: bad value \"-5\" for freq (0 to 100000000000)"},
        {"kva 0\nport kva0:1 kind=demod iq=a.iq rate=8000000 freq=1 loop=often\n",
         "line 2: kva0:1: bad value \"often\" for loop (yes or no)"},
        {"kva 0\nport kva0:1 kind=demod filters=500\n",
         "line 2: kva0:1: bad value \"500\" for filters (bandwidths of 1000000 to 20000000 Hz, each once)"},
        {"kva 0\nport kva0:1 kind=demod colour=red\n", "line 2: kva0:1: unknown option \"colour\""},
        {"pcie 0 type=5923\nport pcie0:1 standard=dvbt\n", "line 2: pcie0:1: standard dvbt: the port takes dvbs, iq"},
        {"bb2 0 ports=2\nport bb20:1 kind=sdr\nport bb20:2 kind=cid\n",
         "line 3: bb20:2: the device has an SDR receiver port already (one a device)"},
        {"bb2 0\nport bb20:1 kind=sdr standard=dvbs,tv\n",
         "line 2: bb20:1: standard tv: the port takes dvbt, dvbt2, dvbs, dvbs2, dvbc, j83b, j83c, atsc, atsc3, "
         "isdbt, dvbc2, dab, iq"},
        {"kva 0 type=2172\nport kva0:1 iq=a.iq\n",
         "line 2: kva0:1: iq= needs the file's sample rate (rate=<Hz>) and centre frequency (freq=<Hz>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each row gets a new host, so whatever a refused description leaves behind cannot reach
        // the next one.
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, c.text, &error));
        EXPECT_EQ(error, c.error);
    }

    // What the keys allow builds, and asks the host for the demodulation service.
    SimHost host(SimHost::Detached{});
    // The builder reports here which services the description needs. A demodulator port sets the
    // demodulation flag and must leave the other one alone.
    SimHostServices services;
    std::string error;
    // Takes the forms the rows above do not show as accepted: a quoted file name with a space in
    // it, a rate written as a fraction (64000000/7 is about 9142857.14 Hz) and iq listed as a
    // standard next to dvbs.
    ASSERT_TRUE(BuildSimHost(host,
                             "kva 0\nport kva0:2 kind=demod standard=dvbs,iq filters=2700000 iq=\"a b.iq\" "
                             "rate=64000000/7 freq=474000000 loop=yes\n",
                             &error, &services))
        << error;
    EXPECT_TRUE(services.m_demodService);
    EXPECT_FALSE(services.m_parService);
}

TEST(SimReceiverPortsTest, ReceiverCardTypesHaveTheirPortsByTheTypeAlone)
{
    const struct
    {
        // The lines carry no port line at all, so every capability checked below comes from the
        // card type.
        const char* card;
        int64_t serial;
        int port;  // from 1, as the library counts
        std::vector<int> has;
        std::vector<int> hasNot;
    } cases[] = {
        {"kva 0 type=2172 serial=2172000001", 2172000001, 1, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_IQ}, {CAP_RX_DVBS}},
        {"kva 1 type=5248 serial=5248000001", 5248000001, 3, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT}, {}},
        {"pcie 0 type=5376 serial=5376000001", 5376000001, 1, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_DVBS, CAP_RX_IQ}, {}},
        {"pcie 1 type=5923 serial=5923000001", 5923000001, 1, {CAP_DEMOD, CAP_RX_DVBS, CAP_RX_IQ}, {CAP_RX_DVBT}},
        {"bb2 0 type=757 serial=757000001", 757000001, 1, {CAP_INPUT, CAP_DEMOD, CAP_RX_CID, CAP_RX_IQ, CAP_RX_DVBT}, {}},
    };
    std::string description;
    // All the cards go into one description and live on one host together, which is why each has
    // its own serial number to be attached by.
    for (const auto& c : cases)
        description += std::string(c.card) + "\n";
    SimHost host;
    SimHostServices services;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host, description, &error, &services)) << error;
    EXPECT_TRUE(services.m_demodService);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        // The device is given no reference to the host; it finds the card through the library by
        // its serial number.
        Kvapi::KvDevice device;
        ASSERT_EQ(device.AttachToSerial(c.serial), KVAPI_OK);
        for (const int cap : c.has)
            EXPECT_TRUE(device.HasCaps(c.port, Kvapi::KvCaps::FromIndex(cap))) << cap;
        for (const int cap : c.hasNot)
            EXPECT_FALSE(device.HasCaps(c.port, Kvapi::KvCaps::FromIndex(cap))) << cap;
        // The other ports of a classic 5248 are not receivers.
        if (c.serial == 5248000001) {
            // The 5248's row looks at port 3; port 1 of the same card must not have the
            // demodulator capability.
            EXPECT_FALSE(device.HasCaps(1, Kvapi::KvCaps::FromIndex(CAP_DEMOD)));
        }
        device.Detach();
    }
}

// The limit is exclusive: at 8 MHz the tuner may be 3999999 Hz off the centre but not 4000000. At
// 2 MHz the limit is 1000000 Hz, so an offset of 2000000 fails. A tuner frequency of 0 is 474 MHz
// away and fails by the same rule.
TEST(SimIqFeedTest, TheTunerPassesTheFileWithinHalfTheConverterRateOfItsCentre)
{
    Scratch scratch;
    const std::string path = scratch.Path("tone.iq");
    constexpr double kRate = 8000000;
    // The file holds 40000 pairs and a case asks for 10000, so at equal rates it does not run out.
    // With the tuner 3999999 Hz below the centre the tone lands at 4999999 Hz, which wraps to
    // -3000001 at 8 MHz; its level is still expected to be the same.
    WriteIq(path, Tone(1000000, kRate, 40000, 1000));
    const struct
    {
        int64_t tuned;
        double rate;
        bool passes;
    } cases[] = {
        {kCentre, kRate, true},
        {kCentre + 3999999, kRate, true},
        {kCentre - 3999999, kRate, true},
        {kCentre + 4000000, kRate, false},
        {kCentre - 4000000, kRate, false},
        {kCentre + 2000000, 2000000, false},  // a narrower converter passes less
        {kCentre, 0, false},                  // the converter does not run
        {0, kRate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuned - kCentre);
        SCOPED_TRACE(c.rate);
        const SimIqFile file{path, kRate, kCentre, false};
        const SimIqTune tune{c.tuned, c.rate};
        EXPECT_EQ(SimIqFeed::Passes(file, tune), c.passes);
        // A new feed starts at the beginning of the file with nothing consumed, so the counts
        // below belong to this case alone.
        SimIqFeed feed(file);
        std::vector<int16_t> out(2 * 10000);
        feed.Pairs(tune, out.data(), 10000);
        if (c.passes) {
            // The file's tone at its level, and the file moved on.
            EXPECT_NEAR(Rms(out), 1000 / std::sqrt(2.0), 10);
            EXPECT_GT(feed.Consumed(), 0u);
        } else {
            // The converter's noise, and the file where it was.
            EXPECT_NEAR(Rms(out), SimIqFeed::kNoiseRms, 1);
            EXPECT_EQ(feed.Consumed(), 0u);
        }
    }
}

// Checks the tone through rate conversion and retuning together. Each row keeps the tone inside
// half the converter rate: at 3.6 MHz with the tuner 300 kHz up it is seen at 1.2 MHz, below the
// limit of 1.8 MHz.
TEST(SimIqFeedTest, OtherRatesAndFrequenciesKeepTheSignal)
{
    Scratch scratch;
    const std::string path = scratch.Path("tone.iq");
    constexpr double kRate = 8000000;
    constexpr double kTone = 1500000;  // above the file's centre
    WriteIq(path, Tone(kTone, kRate, 200000));
    const struct
    {
        double rate;
        int64_t offset;  // of the tuner from the file's centre
    } cases[] = {
        {kRate, 0}, {kRate, 500000}, {5000000, 0}, {64000000.0 / 7, 0}, {3600000, 300000}, {20000000, -2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.offset);
        SimIqFeed feed({path, kRate, kCentre, false});
        // 20 ms at 8 MHz uses 160000 of the file's 200000 pairs, which last 25 ms. The file's end,
        // and the noise after it, stays out of the measurement.
        const size_t pairs = size_t(0.02 * c.rate);  // 20 ms, within the file
        std::vector<int16_t> out(2 * pairs);
        feed.Pairs({kCentre + c.offset, c.rate}, out.data(), pairs);
        // Against the tone where the tuner sees it, past the filter's start: gain and phase
        // fitted, the rest is error.
        const double seen = kTone - double(c.offset);
        // Turning the output back by the expected frequency makes the tone a constant, and its
        // mean is the complex gain. A fixed delay in the filter only turns the phase of that gain,
        // so it does not count as error; a wrong frequency or a mirrored spectrum averages out
        // towards zero.
        std::complex<double> fit = 0;
        const size_t first = 200;
        for (size_t k = first; k < pairs; ++k)
            fit += std::complex<double>(out[2 * k], out[2 * k + 1]) * std::polar(1.0, -2 * M_PI * seen * double(k) / c.rate);
        fit /= double(pairs - first);
        // What remains after the fitted tone is taken away is noise, images and distortion
        // together. More than 60 dB means that it holds less than a millionth of the tone's power.
        double error = 0, power = 0;
        for (size_t k = first; k < pairs; ++k) {
            const std::complex<double> want = fit * std::polar(1.0, 2 * M_PI * seen * double(k) / c.rate);
            error += std::norm(std::complex<double>(out[2 * k], out[2 * k + 1]) - want);
            power += std::norm(want);
        }
        // The magnitude leaves the phase out and allows the level to be off by 0.1 percent.
        EXPECT_NEAR(std::abs(fit), 8000, 8);
        EXPECT_GT(10 * std::log10(power / error), 60.0);
    }
}

TEST(SimIqFeedTest, WordsAreTheFilesBytesAcrossPairsACallCutsOff)
{
    Scratch scratch;
    const std::string path = scratch.Path("ramp.iq");
    std::vector<std::complex<double>> ramp;
    for (int n = 0; n < 3000; ++n)
        ramp.emplace_back(n * 7 - 10000, -n * 11 + 300);
    WriteIq(path, ramp);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> want(3000 * 4);
    ASSERT_EQ(std::fread(want.data(), 1, want.size(), f), want.size());
    std::fclose(f);

    // At the file's rate and frequency the converter delivers the file's samples as they are.
    SimIqFeed feed({path, 2000000, kCentre, false});
    std::vector<uint8_t> got;
    // The counts are bytes, and a pair takes four. The first call stops one byte short of a pair,
    // and the second has to begin with that byte before it goes on to the next pair. The sum,
    // 10115, stays below the file's 12000 bytes, so no noise gets in.
    for (const size_t count : {3, 5, 1, 7, 4, 4093, 2, 6000}) {
        std::vector<uint8_t> part(count);
        feed.Words({kCentre, 2000000}, part.data(), count);
        got.insert(got.end(), part.begin(), part.end());
    }
    // Checked first, since the comparison below walks as far as got reaches and must not run past
    // want.
    ASSERT_EQ(got.size(), 10115u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

TEST(SimIqFeedTest, AFileReadOnceEndsInNoiseAndALoopStartsAgain)
{
    Scratch scratch;
    const std::string path = scratch.Path("short.iq");
    std::vector<std::complex<double>> pairs;
    for (int n = 0; n < 100; ++n)
        pairs.emplace_back(1000 + n, -1000 - n);
    WriteIq(path, pairs);
    // A cut-off pair at the end of the file is no pair.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // One extra byte makes the file 401 bytes long. If it were taken for data, the loop's second
    // pass would be shifted and pair 100 would no longer read 1000, -1000.
    std::fputc(0x55, f);
    std::fclose(f);
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop);
        SimIqFeed feed({path, 1000000, kCentre, loop});
        // 250 pairs are two and a half passes of the file, at its own rate and frequency so that
        // the samples come out unchanged.
        std::vector<int16_t> out(2 * 250);
        feed.Pairs({kCentre, 1000000}, out.data(), 250);
        for (int k = 0; k < 250; ++k) {
            SCOPED_TRACE(k);
            // When looping, every pair has to match: pair 150 reads 1050, -1050. When read once,
            // only the first 100 come from the file, and the rest is judged by its level below.
            if (loop || k < 100) {
                ASSERT_EQ(out[size_t(2 * k)], 1000 + k % 100);
                ASSERT_EQ(out[size_t(2 * k + 1)], -1000 - k % 100);
            }
        }
        EXPECT_EQ(feed.Ended(), !loop);
        // The count runs ahead of what was delivered: with 250 pairs asked for, the loop's third
        // pass already counts in full, which makes 300.
        EXPECT_EQ(feed.Consumed(), loop ? 300u : 100u);
        if (!loop) {
            // Skips 200 values, the file's 100 pairs. Only 300 values of noise are left, so the
            // measured level scatters more and the tolerance is wider than in the tests with
            // longer runs.
            EXPECT_NEAR(Rms(std::vector<int16_t>(out.begin() + 200, out.end())), SimIqFeed::kNoiseRms, 4);
        }
    }
    // A file that is not there is no signal.
    SimIqFeed missing({scratch.Path("none.iq"), 1000000, kCentre, true});
    std::vector<int16_t> out(2 * 1000);
    // Looping is on here, but with no file there is nothing to start again: the call still has to
    // return, fill the buffer with noise and report the end.
    missing.Pairs({kCentre, 1000000}, out.data(), 1000);
    EXPECT_TRUE(missing.Ended());
    EXPECT_NEAR(Rms(out), SimIqFeed::kNoiseRms, 2);
}

TEST(SimTuningTest, TheCardModelsReadWhatTheServicePublished)
{
    Scratch scratch;
    // The readers are given no directory, so the variable is set before they are made. It has to
    // name the same place that SimPublishTuning writes to.
    ASSERT_EQ(setenv("KVAPI_PIPES_PATH", (scratch.Dir() + "/").c_str(), 1), 0);
    // With an interval of zero, a reader is expected to show a new tuning at the very next call,
    // without any wait in the test.
    SimTuningReader reader(2172000123, 1, std::chrono::milliseconds(0));
    SimTuningReader other(2172000123, 2, std::chrono::milliseconds(0));
    // Before anything is published, a reader gives a default tuning and no error.
    EXPECT_EQ(reader.Current(), SimTuning{});
    ASSERT_TRUE(SimPublishTuning(scratch.Dir(), 2172000123, 1, {474000000, 9142857}));
    EXPECT_EQ(reader.Current(), (SimTuning{474000000, 9142857}));
    // A tuning belongs to one port of one card; publishing for port 1 leaves the reader of port 2
    // at the default.
    EXPECT_EQ(other.Current(), SimTuning{});
    // A second publication replaces the first. A rate of 0 still carries its frequency, and the
    // feed takes such a rate as a converter that does not run.
    ASSERT_TRUE(SimPublishTuning(scratch.Dir(), 2172000123, 1, {482000000, 0}));
    EXPECT_EQ(reader.Current(), (SimTuning{482000000, 0}));
    // A file that is not a tuning is none.
    std::FILE* f = std::fopen(SimTuningPath(scratch.Dir(), 2172000123, 2).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("tuned\n", f);
    std::fclose(f);
    EXPECT_EQ(other.Current(), SimTuning{});
    // The scratch directory goes away with this scope, so the variable must not go on naming it
    // for later tests in the same process.
    unsetenv("KVAPI_PIPES_PATH");
}
