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

class RecordingDemodSvc : public Kvapi::IDemodSvcClient
{
public:
    /// One request as text: the operation's name and its arguments.
    template <class... Args>
    static std::string Call(const char* name, const Args&... args)
    {
        std::ostringstream text;
        text << name;
        ((text << ' ' << Arg(args)), ...);
        return text.str();
    }

    std::vector<std::string> m_Calls;
    KVAPI_RESULT m_Result = KVAPI_OK;
    bool m_ThrowBadAlloc = false;
    bool* m_Destroyed = nullptr;
    int m_Version[4] = {5, 1, 3, 0};  ///< what GetServiceVersion reports
    std::vector<std::string> m_FailOn;  ///< requests that answer m_Result; empty: all do

    ~RecordingDemodSvc() override
    {
        if (m_Destroyed != nullptr)
            *m_Destroyed = true;
    }

    KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision, int* build) override
    {
        const KVAPI_RESULT r = Record("GetServiceVersion", major, minor, revision, build);
        if (r <= 4095) {
            *major = m_Version[0];
            *minor = m_Version[1];
            *revision = m_Version[2];
            *build = m_Version[3];
        }
        return r;
    }

    KVAPI_RESULT Attach(int64_t serial, int port, int value) override
    {
        return Record("Attach", serial, port, value);
    }
    KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) override
    {
        return Record("CheckServiceVersion", major, minor, revision, build);
    }
    KVAPI_RESULT Command34(int value) override
    {
        return Record("Command34", value);
    }
    KVAPI_RESULT GetSpectrum(Kvapi::DemodScanCallback callback, void* user, int value,
                             int64_t startHz, int64_t endHz, int64_t stepHz) override
    {
        return Record("GetSpectrum", callback, user, value, startHz, endHz, stepHz);
    }
    KVAPI_RESULT Command51() override
    {
        return Record("Command51");
    }
    KVAPI_RESULT GetConstellationPoints(int streamId, int count,
                                        Kvapi::KvConstelPoint* points) override
    {
        return Record("GetConstellationPoints", streamId, count, points);
    }
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override
    {
        return Record("GetDemodControl", modType, par0, par1, par2);
    }
    KVAPI_RESULT GetDemodControlPars(Kvapi::KvDemodPars* pars) override
    {
        return Record("GetDemodControlPars", pars);
    }
    KVAPI_RESULT SetDemodControlValues(int modType, int par0, int par1, int par2) override
    {
        return Record("SetDemodControlValues", modType, par0, par1, par2);
    }
    KVAPI_RESULT SetDemodControl(const Kvapi::KvDemodPars& pars) override
    {
        return Record("SetDemodControl", &pars);
    }
    KVAPI_RESULT Query20(int value) override
    {
        return Record("Query20", value);
    }
    KVAPI_RESULT Query32(int value) override
    {
        return Record("Query32", value);
    }
    KVAPI_RESULT ListQuery37(std::vector<int32_t>* list) override
    {
        return Record("ListQuery37", list);
    }
    KVAPI_RESULT ListQuery38(std::vector<int32_t>* list) override
    {
        return Record("ListQuery38", list);
    }
    KVAPI_RESULT SetErrorStatMode(int mode) override
    {
        return Record("SetErrorStatMode", mode);
    }
    KVAPI_RESULT RegisterEvents(uint8_t enable, int64_t context) override
    {
        return Record("RegisterEvents", enable, context);
    }
    KVAPI_RESULT GetStatistics(int count, Kvapi::KvStatistic* statistics) override
    {
        return Record("GetStatistics", count, statistics);
    }
    KVAPI_RESULT GetSupportedStatistics(int* count, Kvapi::KvStatistic* statistics) override
    {
        return Record("GetSupportedStatistics", count, statistics);
    }
    KVAPI_RESULT LnbSendBurst(int burst) override
    {
        return Record("LnbSendBurst", burst);
    }
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override
    {
        return Record("LnbSendDiseqcMsg", message, length);
    }
    KVAPI_RESULT LnbEnable(uint8_t enable) override
    {
        return Record("LnbEnable", enable);
    }
    KVAPI_RESULT GetLnbStatus(Kvapi::LnbStatus* status) override
    {
        return Record("GetLnbStatus", status);
    }
    KVAPI_RESULT LnbEnableTone(uint8_t enable) override
    {
        return Record("LnbEnableTone", enable);
    }
    KVAPI_RESULT LnbSetVoltage(int level) override
    {
        return Record("LnbSetVoltage", level);
    }
    KVAPI_RESULT StartSpectrumScan(Kvapi::DemodScanCallback callback, void* user, int scanType,
                                   int64_t startHz, int64_t endHz, int64_t stepHz) override
    {
        return Record("StartSpectrumScan", callback, user, scanType, startHz, endHz, stepHz);
    }
    KVAPI_RESULT Command53() override
    {
        return Record("Command53");
    }
    KVAPI_RESULT GetC2PlpSelection(std::vector<Kvapi::KvDvbC2StreamSel>* selections) override
    {
        return Record("GetC2PlpSelection", selections);
    }
    KVAPI_RESULT GetT2PlpSelection(std::vector<Kvapi::KvDvbT2StreamSel>* selections) override
    {
        return Record("GetT2PlpSelection", selections);
    }
    KVAPI_RESULT GetConfig(Kvapi::KvDemodSvcConfig* config) override
    {
        return Record("GetConfig", config);
    }
    KVAPI_RESULT SetConfig(Kvapi::KvDemodSvcConfig* config) override
    {
        return Record("SetConfig", config);
    }
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override
    {
        return Record("GetTunerFrequency", hz);
    }
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override
    {
        return Record("SetTunerFrequency", hz, tunerId);
    }
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override
    {
        return Record("Tune", hz, modType, par0, par1, par2);
    }
    KVAPI_RESULT TuneWithPars(int64_t hz, const Kvapi::KvDemodPars& pars) override
    {
        return Record("TuneWithPars", hz, &pars);
    }
    KVAPI_RESULT Command47(int value) override
    {
        return Record("Command47", value);
    }

private:
    template <class T>
    static std::string Arg(const T& v)
    {
        if constexpr (std::is_pointer_v<T>) {
            std::ostringstream text;
            text << reinterpret_cast<const void*>(v);
            return text.str();
        } else {
            return std::to_string(v);
        }
    }

    template <class... Args>
    KVAPI_RESULT Record(const char* name, const Args&... args)
    {
        m_Calls.push_back(Call(name, args...));
        if (m_ThrowBadAlloc)
            throw std::bad_alloc();
        if (!m_FailOn.empty()) {
            for (const std::string& failing : m_FailOn)
                if (failing == name)
                    return m_Result;
            return KVAPI_OK;
        }
        return m_Result;
    }
};
