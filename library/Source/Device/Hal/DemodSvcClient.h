// The client of the local demodulation service. Created unconnected; Attach binds it to
// one port of one device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Device/Hal/IDemodSvcClient.h"
#include "KvapiResult.h"
#include "Xp/PipeMessenger.h"

namespace Kvapi {

class IXpEvent;
class IXpMutex;
class IXpPipeConnection;
class IXpPipeListener;
class IXpThread;

/// Requests travel on the service's request pipe, one at a time under the client's lock.
/// A failed exchange reconnects and reopens the session for the same identity; the
/// request itself is not repeated.
class DemodSvcClient : public IDemodSvcClient, public PipeMessenger
{
public:
    /// Name of the service's request pipe.
    static constexpr const char* RequestPipeName = "DemodRecvPipe";

    DemodSvcClient();
    /// Talks over the given connection, which the client deletes.
    explicit DemodSvcClient(IXpPipeConnection* connection);
    ~DemodSvcClient() override;
    DemodSvcClient(const DemodSvcClient&) = delete;
    DemodSvcClient& operator=(const DemodSvcClient&) = delete;

    /// Opens the request pipe; KVAPI_E_CONNECT_TO_SERVICE when the service is not there.
    KVAPI_RESULT Connect();
    using PipeMessenger::Connect;
    /// Ends the session and the request pipe; a request waiting on another thread for a
    /// service that does not answer gives up (KVAPI_E_INTERNAL). Done once; the
    /// destructor calls it.
    void Close();
    /// Bound on the wait for a reply's header, -1 (the default) for none.
    void SetReplyTimeout(int ms) { m_ReplyTimeoutMs = ms; }

    /// One request/reply exchange. *reply (freed by the caller with free()) is null and
    /// *replyLength 0 on failure, after which the pipe is reconnected and the session
    /// reopened.
    bool Transact(const void* request, int length, void** reply, unsigned* replyLength);

    /// The integer content of the top-level element `name`; KVAPI_E_INTERNAL, value
    /// untouched, when it is missing or empty.
    static KVAPI_RESULT ReadXmlIntElement(const std::wstring& text, const std::wstring& name,
                                          int* value);

    KVAPI_RESULT Attach(int64_t serial, int port, int value) override;
    KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision, int* build) override;
    KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) override;
    KVAPI_RESULT Command34(int value) override;
    KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value, int64_t startHz,
                             int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT Command51() override;
    KVAPI_RESULT GetConstellationPoints(int streamId, int count, KvConstelPoint* points) override;
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override;
    KVAPI_RESULT GetDemodControlPars(KvDemodPars* pars) override;
    KVAPI_RESULT SetDemodControlValues(int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT SetDemodControl(const KvDemodPars& pars) override;
    KVAPI_RESULT Query20(int value) override;
    KVAPI_RESULT Query32(int value) override;
    KVAPI_RESULT ListQuery37(std::vector<int32_t>* list) override;
    KVAPI_RESULT ListQuery38(std::vector<int32_t>* list) override;
    KVAPI_RESULT SetErrorStatMode(int mode) override;
    KVAPI_RESULT RegisterEvents(uint8_t enable, int64_t context) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbEnable(uint8_t enable) override;
    KVAPI_RESULT GetLnbStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbEnableTone(uint8_t enable) override;
    KVAPI_RESULT LnbSetVoltage(int level) override;
    KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                   int64_t startHz, int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT Command53() override;
    KVAPI_RESULT GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections) override;
    KVAPI_RESULT GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections) override;
    KVAPI_RESULT GetConfig(KvDemodSvcConfig* config) override;
    KVAPI_RESULT SetConfig(KvDemodSvcConfig* config) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override;
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override;
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) override;
    KVAPI_RESULT Command47(int value) override;

    int32_t Port() const { return m_Port; }
    uint64_t Serial() const { return m_Serial; }
    int32_t DeviceType() const { return m_DeviceType; }

private:
    KVAPI_RESULT OpenSession();
    KVAPI_RESULT InitSession();
    bool CloseSession();
    /// A request sent and its reply received outside Transact (no reconnection).
    bool Exchange(const void* request, int length, void** reply, int32_t* replyLength);
    void Reconnect();
    /// A fixed-layout exchange: the reply must be exactly `replyLength` bytes (8 or
    /// more when `orLonger`); its words from offset 8 go to `out` also with an error
    /// result. KVAPI_E_INTERNAL, `out` untouched, for a failed exchange or a bad length.
    KVAPI_RESULT FixedRequest(const void* request, int length, unsigned replyLength,
                              int32_t* out = nullptr, bool orLonger = false);
    KVAPI_RESULT ValueRequest(int32_t command, int32_t value);
    /// The command and the text in 32-bit characters with a closing zero; the reply must
    /// be the 8-byte result.
    KVAPI_RESULT TextRequest(int32_t command, const std::wstring& text);
    /// The 4-byte command; a reply with text puts it, up to its first zero, in `text`.
    /// A service error (above 4095) is returned as it is, with no text; KVAPI_E_INTERNAL
    /// for a failed exchange, a reply without text or without its closing zero word.
    KVAPI_RESULT TextReply(int32_t command, std::wstring* text);
    KVAPI_RESULT TextReplyTo(const void* request, int length, std::wstring* text);

    int32_t m_Port = -1;
    uint64_t m_Serial = ~uint64_t{0};
    int32_t m_DeviceType = -1;
    std::unique_ptr<IXpMutex> m_TransMutex;
    std::unique_ptr<IXpEvent> m_EvConnected;
    std::atomic<int> m_ReplyTimeoutMs{-1};
    std::atomic<bool> m_Closing{false};
    bool m_Closed = false;
    bool m_RequestGivenUp = false; // a pending request ended by Close

};

} // namespace Kvapi
