// A demodulation-service client that records each request with its arguments (pointers
// by address) and answers a scripted result, or throws.
#pragma once

#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Device/Hal/IDemodSvcClient.h"
#include "KvStreamSel.h"

// Stands in for a demodulation service: the overrides do no demodulation work but pass their
// arguments to Record and hand back its answer. Call builds the text of a request, and because it
// is public and static a test can build the expected line with the same formatting and compare it
// with m_Calls. The public fields are the script; they are read at the time of each request, so a
// test may change them between requests. Apart from GetServiceVersion, the overrides leave output
// arguments as the caller set them.
class RecordingDemodSvc : public Kvapi::IDemodSvcClient
{
public:
    /// One request as text: the operation's name and its arguments.
    template <class... Args>
    static std::string Call(const char* name, const Args&... args)
    {
        // The fold puts one space before each argument, so Call("Tune", 474000000, 1, 2, 3, 4)
        // gives "Tune 474000000 1 2 3 4". An integer's type leaves no trace, so a test may pass a
        // plain int where the request takes an int64_t.
        std::ostringstream text;
        text << name;
        ((text << ' ' << Arg(args)), ...);
        return text.str();
    }

    // Requests in order of arrival, including those answered with an error or ended by the
    // exception.
    std::vector<std::string> m_Calls;
    // With m_FailOn empty this answers each request; otherwise just the requests named there.
    KVAPI_RESULT m_Result = KVAPI_OK;
    // Takes precedence over m_Result and m_FailOn, because Record tests it first.
    bool m_ThrowBadAlloc = false;
    // Lets a test see that the owner has deleted this object. The bool belongs to the test and
    // must outlive the object; null means nobody is watching.
    bool* m_Destroyed = nullptr;
    int m_Version[4] = {5, 1, 3, 0};  ///< what GetServiceVersion reports
    // Entries are bare operation names such as "Tune", without arguments, since Record compares
    // them with the name and not with the recorded text.
    std::vector<std::string> m_FailOn;  ///< requests that answer m_Result; empty: all do

    ~RecordingDemodSvc() override
    {
        if (m_Destroyed != nullptr)
            *m_Destroyed = true;
    }

    KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision, int* build) override
    {
        const KVAPI_RESULT r = Record("GetServiceVersion", major, minor, revision, build);
        // Results up to 4095 still fill in the version; a larger one leaves the four outputs as
        // they were. The pointers must therefore be valid whenever such a result is scripted.
        if (r <= 4095) {
            *major = m_Version[0];
            *minor = m_Version[1];
            *revision = m_Version[2];
            *build = m_Version[3];
        }
        return r;
    }

    KVAPI_RESULT SetAntPower(int32_t value) override
    {
        return Record("SetAntPower", value);
    }
    KVAPI_RESULT BlindScan(Kvapi::DemodScanCallback callback, void* user, const Kvapi::KvDemodPars& pars, int64_t stepHz, int64_t startHz, int64_t endHz) override
    {
        // A structure passed by reference is recorded by its address. That proves the caller's own
        // object was passed through, but says nothing about its contents.
        return Record("BlindScan", callback, user, &pars, stepHz, startHz, endHz);
    }
    KVAPI_RESULT CancelBlindScan() override
    {
        return Record("CancelBlindScan");
    }
    // The scripted result is dropped here as there is nothing to return, but m_ThrowBadAlloc still
    // makes this request throw.
    void ClearBlindScanCallback() override { Record("ClearBlindScanCallback"); }
    KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) override
    {
        // The numbers are recorded without being compared with m_Version; to simulate a version
        // mismatch, script an error in m_Result.
        return Record("CheckServiceVersion", major, minor, revision, build);
    }
    KVAPI_RESULT SetStreamId(int32_t streamId) override
    {
        return Record("SetStreamId", streamId);
    }
    KVAPI_RESULT GetConstellationPoints(int32_t numPoints, Kvapi::KvConstelPoint* points, int32_t streamId) override
    {
        return Record("GetConstellationPoints", numPoints, points, streamId);
    }
    KVAPI_RESULT GetDemodControl(int32_t* modType, int32_t* par0, int32_t* par1, int32_t* par2) override
    {
        return Record("GetDemodControl", modType, par0, par1, par2);
    }
    KVAPI_RESULT GetDemodPars(Kvapi::KvDemodPars* pars) override
    {
        return Record("GetDemodPars", pars);
    }
    KVAPI_RESULT SetDemodControl(int32_t modType, int32_t par0, int32_t par1, int32_t par2) override
    {
        return Record("SetDemodControl", modType, par0, par1, par2);
    }
    KVAPI_RESULT SetDemodPars(const Kvapi::KvDemodPars& pars) override
    {
        return Record("SetDemodPars", &pars);
    }
    KVAPI_RESULT RegisterEventHandler(Kvapi::IDemodEventHandler* handler, uint64_t mask) override
    {
        return Record("RegisterEventHandler", handler, mask);
    }
    KVAPI_RESULT SetEqualiserSetting(int32_t setting) override
    {
        return Record("SetEqualiserSetting", setting);
    }
    KVAPI_RESULT GetAttribute(int32_t id, int32_t* value) override
    {
        return Record("GetAttribute", id, value);
    }
    KVAPI_RESULT GetStatistics(int32_t count, Kvapi::KvStatistic* statistics) override
    {
        return Record("GetStatistics", count, statistics);
    }
    KVAPI_RESULT GetSupportedStatistics(int32_t* count, Kvapi::KvStatistic* statistics) override
    {
        // Here count is a pointer, so its address goes into the text, unlike the plain number that
        // GetStatistics records.
        return Record("GetSupportedStatistics", count, statistics);
    }
    KVAPI_RESULT Attach(int64_t serial, int port, int value) override
    {
        return Record("Attach", serial, port, value);
    }
    KVAPI_RESULT LnbSendBurst(int32_t value) override
    {
        return Record("LnbSendBurst", value);
    }
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, uint32_t length, uint8_t* answer, int32_t* answerLength) override
    {
        // The length is recorded by value, which shows the size the caller announced on entry. It
        // is read before anything is recorded, so answerLength must not be null.
        return Record("LnbSendDiseqcMsg", message, length, answer, *answerLength);
    }
    KVAPI_RESULT LnbEnable(bool enable, int32_t power) override
    {
        // A bool is promoted to int on its way to text, so enable reads as 1 or 0.
        return Record("LnbEnable", enable, power);
    }
    KVAPI_RESULT LnbGetStatus(Kvapi::LnbStatus* status) override
    {
        return Record("LnbGetStatus", status);
    }
    KVAPI_RESULT LnbEnableTone(int32_t value) override
    {
        return Record("LnbEnableTone", value);
    }
    KVAPI_RESULT LnbSetVoltage(int32_t value) override
    {
        return Record("LnbSetVoltage", value);
    }
    KVAPI_RESULT SetStreamSelection(const Kvapi::KvStreamSelPars& selection) override
    {
        return Record("SetStreamSelection", &selection);
    }
    KVAPI_RESULT SetEnable(bool enable) override
    {
        return Record("SetEnable", enable);
    }
    KVAPI_RESULT GetC2Selection(Kvapi::KvDvbC2StreamSel* selection) override
    {
        return Record("GetC2Selection", selection);
    }
    KVAPI_RESULT GetT2Selection(Kvapi::KvDvbT2StreamSel* selection) override
    {
        return Record("GetT2Selection", selection);
    }
    KVAPI_RESULT GetS2Selection(Kvapi::KvDvbS2StreamSel* selection) override
    {
        return Record("GetS2Selection", selection);
    }
    KVAPI_RESULT GetStreamSelections(std::vector<Kvapi::KvStreamSelPars>* selections) override
    {
        return Record("GetStreamSelections", selections);
    }
    KVAPI_RESULT SetC2Selection(const Kvapi::KvDvbC2StreamSel& selection) override
    {
        return Record("SetC2Selection", &selection);
    }
    KVAPI_RESULT SetT2Selection(const Kvapi::KvDvbT2StreamSel& selection) override
    {
        return Record("SetT2Selection", &selection);
    }
    KVAPI_RESULT SetS2Selection(const Kvapi::KvDvbS2StreamSel& selection) override
    {
        return Record("SetS2Selection", &selection);
    }
    KVAPI_RESULT SpectrumScan(Kvapi::DemodScanCallback callback, void* user, int32_t scanType, int64_t stepHz, int64_t startHz, int64_t endHz) override
    {
        return Record("SpectrumScan", callback, user, scanType, stepHz, startHz, endHz);
    }
    KVAPI_RESULT CancelSpectrumScan() override
    {
        return Record("CancelSpectrumScan");
    }
    KVAPI_RESULT Tune(uint64_t hz, int32_t modType, int32_t par0, int32_t par1, int32_t par2) override
    {
        return Record("Tune", hz, modType, par0, par1, par2);
    }
    KVAPI_RESULT Tune(int64_t hz, const Kvapi::KvDemodPars& pars) override
    {
        // Both Tune overloads share one name, so an m_FailOn entry "Tune" hits both. In m_Calls
        // they differ by their arguments: five numbers there, a frequency and an address here.
        return Record("Tune", hz, &pars);
    }
    KVAPI_RESULT GetTunerFrequency(int64_t* hz, int32_t tunerId) override
    {
        return Record("GetTunerFrequency", hz, tunerId);
    }
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int32_t tunerId) override
    {
        return Record("SetTunerFrequency", hz, tunerId);
    }
    KVAPI_RESULT SetModeSwitch(int32_t value) override
    {
        return Record("SetModeSwitch", value);
    }
    KVAPI_RESULT GetParameterBlock(Kvapi::KvDemodSvcConfig* block) override
    {
        return Record("GetParameterBlock", block);
    }
    KVAPI_RESULT SetParameterBlock(Kvapi::KvDemodSvcConfig* block) override
    {
        return Record("SetParameterBlock", block);
    }
    KVAPI_RESULT SetDemodOption(int32_t value) override
    {
        return Record("SetDemodOption", value);
    }
    KVAPI_RESULT SetErrorStatMode(int32_t a, int32_t b) override
    {
        return Record("SetErrorStatMode", a, b);
    }
    KVAPI_RESULT ConfigureTuner(int64_t hz, int32_t bw, int32_t standard, int32_t iqBw, int32_t iqSr, int32_t* feRate, bool flag) override
    {
        return Record("ConfigureTuner", hz, bw, standard, iqBw, iqSr, feRate, flag);
    }

private:
    template <class T>
    static std::string Arg(const T& v)
    {
        // T must be a real pointer type for this branch, which function pointers such as the scan
        // callbacks are. A bare nullptr is not, and would not compile in the other branch, so a
        // test expecting null has to pass a typed null pointer to Call.
        if constexpr (std::is_pointer_v<T>) {
            std::ostringstream text;
            text << reinterpret_cast<const void*>(v);
            return text.str();
        } else {
            // Whole numbers print in plain decimal; a double would get six decimals.
            return std::to_string(v);
        }
    }

    template <class... Args>
    KVAPI_RESULT Record(const char* name, const Args&... args)
    {
        // Recorded before the script is consulted, so that a request which throws or fails can
        // still be found in m_Calls.
        m_Calls.push_back(Call(name, args...));
        if (m_ThrowBadAlloc)
            throw std::bad_alloc();
        // A non-empty list turns the default around: requests not named in it succeed even when
        // m_Result is an error. With m_FailOn = {"SetAntPower"}, SetAntPower answers m_Result and
        // Tune answers KVAPI_OK.
        if (!m_FailOn.empty()) {
            for (const std::string& failing : m_FailOn)
                if (failing == name)
                    return m_Result;
            return KVAPI_OK;
        }
        return m_Result;
    }
};
