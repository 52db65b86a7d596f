// The client of the local demodulation service. Created unconnected; Attach binds it to
// one port of one device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device/Hal/IDemodSvcClient.h"
#include "KvapiResult.h"
#include "Xp/Ipc/PipeMessenger.h"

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

    /// The same for a 64-bit content.
    static KVAPI_RESULT ReadXmlInt64Element(const std::wstring& text, const std::wstring& name,
                                            int64_t* value);

    KVAPI_RESULT SetAntPower(int32_t value) override;
    KVAPI_RESULT BlindScan(DemodScanCallback callback, void* user, const KvDemodPars& pars,
                           int64_t stepHz, int64_t startHz, int64_t endHz) override;
    KVAPI_RESULT CancelBlindScan() override;
    void ClearBlindScanCallback() override;
    KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) override;
    KVAPI_RESULT SetStreamId(int32_t streamId) override;
    KVAPI_RESULT GetConstellationPoints(int32_t numPoints, KvConstelPoint* points,
                                        int32_t streamId) override;
    KVAPI_RESULT GetDemodControl(int32_t* modType, int32_t* parXtra0, int32_t* parXtra1,
                                 int32_t* parXtra2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT SetDemodControl(int32_t modType, int32_t parXtra0, int32_t parXtra1,
                                 int32_t parXtra2) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) override;
    KVAPI_RESULT RegisterEventHandler(IDemodEventHandler* handler, uint64_t mask) override;
    KVAPI_RESULT SetEqualiserSetting(int32_t setting) override;
    KVAPI_RESULT GetAttribute(int32_t attributeId, int32_t* value) override;
    KVAPI_RESULT GetStatistics(int32_t count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int32_t* count, KvStatistic* statistics) override;
    KVAPI_RESULT Attach(int64_t serial, int port, int deviceType) override;
    KVAPI_RESULT LnbSendBurst(int32_t value) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, uint32_t messageLength, uint8_t* answer,
                                  int32_t* answerLength) override;
    KVAPI_RESULT LnbEnable(bool enable, int32_t power) override;
    KVAPI_RESULT LnbGetStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbEnableTone(int32_t value) override;
    KVAPI_RESULT LnbSetVoltage(int32_t value) override;
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& selection) override;
    KVAPI_RESULT SetEnable(bool enable) override;
    KVAPI_RESULT GetC2Selection(KvDvbC2StreamSel* selection) override;
    KVAPI_RESULT GetT2Selection(KvDvbT2StreamSel* selection) override;
    KVAPI_RESULT GetS2Selection(KvDvbS2StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelections(std::vector<KvStreamSelPars>* selections) override;
    KVAPI_RESULT SetC2Selection(const KvDvbC2StreamSel& selection) override;
    KVAPI_RESULT SetT2Selection(const KvDvbT2StreamSel& selection) override;
    KVAPI_RESULT SetS2Selection(const KvDvbS2StreamSel& selection) override;
    KVAPI_RESULT SpectrumScan(DemodScanCallback callback, void* user, int32_t scanType,
                              int64_t stepHz, int64_t startHz, int64_t endHz) override;
    KVAPI_RESULT CancelSpectrumScan() override;
    KVAPI_RESULT Tune(uint64_t frequencyHz, int32_t modType, int32_t parXtra0, int32_t parXtra1,
                      int32_t parXtra2) override;
    KVAPI_RESULT Tune(int64_t frequencyHz, const KvDemodPars& pars) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* frequencyHz, int32_t tunerId) override;
    KVAPI_RESULT SetTunerFrequency(int64_t frequencyHz, int32_t tunerId) override;
    KVAPI_RESULT SetModeSwitch(int32_t value) override;
    KVAPI_RESULT GetParameterBlock(KvDemodSvcConfig* block) override;
    KVAPI_RESULT SetParameterBlock(KvDemodSvcConfig* block) override;
    KVAPI_RESULT SetDemodOption(int32_t value) override;
    KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision, int* build) override;
    KVAPI_RESULT SetErrorStatMode(int32_t a, int32_t b) override;
    KVAPI_RESULT ConfigureTuner(int64_t frequencyHz, int32_t tunerBandwidth, int32_t tunerStandard,
                                int32_t iqBandwidth, int32_t iqSampleRate, int32_t* frontEndRate,
                                bool flag) override;

    /// Hands one event body to its receiver; true when one was due for it.
    bool DispatchEvent(const uint8_t* body, int length);
    /// Name of the event pipe the client listens on (empty before Attach).
    const char* EventPipeName() const { return m_EvPipeName; }
    /// Whether the service has connected to the event pipe.
    bool HasEventConnection() const { return m_EvPipe.load() != nullptr; }

    int32_t Port() const { return m_Port; }
    uint64_t Serial() const { return m_Serial; }
    int32_t DeviceType() const { return m_DeviceType; }

protected:
    /// Puts receivers in place as the scan starts and RegisterEventHandler would, with no
    /// service involved (for driving DispatchEvent directly).
    void InstallEventReceivers(IDemodEventHandler* handler, DemodScanCallback blind,
                               void* blindUser, DemodScanCallback spectrum, void* spectrumUser)
    {
        m_EvHandler = handler;
        SetScanCallback(true, blind, blindUser);
        SetScanCallback(false, spectrum, spectrumUser);
    }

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
    /// `serviceResult`, when given, receives the reply's result word.
    KVAPI_RESULT TextReplyTo(const void* request, int length, std::wstring* text,
                             KVAPI_RESULT* serviceResult = nullptr);
    KVAPI_RESULT TextRequestReply(int32_t command, const std::wstring& text, std::wstring* reply,
                                  KVAPI_RESULT* serviceResult = nullptr);
    KVAPI_RESULT ScanRequest(int32_t command, const std::wstring& text, DemodScanCallback callback,
                             void* user, bool blind);

    // The event channel.
    KVAPI_RESULT StartEvents();
    KVAPI_RESULT CreateEventPipe(int processId);
    KVAPI_RESULT StartEventThread();
    void StopEventThread();
    static void EventThread(void* client);
    bool ReceiveEvent();
    KVAPI_RESULT RegisterEventPipe(const char* name, uint64_t mask);
    static constexpr size_t kEventPipeRequestSize = 272;
    static void BuildRegisterEventPipe(uint8_t* request, const char* name, uint64_t mask);
    /// Ends the event thread and lets go of the event pipe and its listener.
    void StopEvents();

    /// A scan's callback and user value, replaced as one unit.
    struct ScanCallback
    {
        DemodScanCallback callback = nullptr;
        void* opaque = nullptr;
    };
    void SetScanCallback(bool blind, DemodScanCallback callback, void* user);
    ScanCallback GetScanCallback(bool blind) const;

    int32_t m_Port = -1;
    uint64_t m_Serial = ~uint64_t{0};
    int32_t m_DeviceType = -1;
    std::unique_ptr<IXpMutex> m_TransMutex;
    std::unique_ptr<IXpEvent> m_EvConnected;
    std::atomic<int> m_ReplyTimeoutMs{-1};
    std::atomic<bool> m_Closing{false};
    bool m_Closed = false;
    bool m_RequestGivenUp = false; // a pending request ended by Close

    char m_EvPipeName[64] = {};
    std::unique_ptr<IXpPipeListener> m_EvListener;
    std::unique_ptr<IXpPipeConnection> m_EvConnection; // owns what m_EvPipe points at
    std::atomic<IXpPipeConnection*> m_EvPipe{nullptr};
    std::unique_ptr<IXpThread> m_EvThread;
    std::atomic<bool> m_EvStop{false};
    std::atomic<IDemodEventHandler*> m_EvHandler{nullptr};
    mutable std::mutex m_ScanMutex; // guards the two pairs, held only to copy one
    // Held while a scan callback runs: clearing waits for it. Recursive, so a callback
    // may clear its own registration.
    std::recursive_mutex m_ScanDeliveryMutex;
    ScanCallback m_BlindScan;
    ScanCallback m_SpectrumScan;

};

/// The document of one element holding the value (signed decimal, the stream's default
/// floating-point form, or the bytes widened one by one), ended by CR LF; answer 0.
KVAPI_RESULT WriteXmlIntElement(const std::wstring& name, int32_t value, std::wstring& out);
KVAPI_RESULT WriteXmlInt64Element(const std::wstring& name, int64_t value, std::wstring& out);
KVAPI_RESULT WriteXmlDoubleElement(const std::wstring& name, double value, std::wstring& out);
KVAPI_RESULT WriteXmlTextElement(const std::wstring& name, const std::string& value,
                                 std::wstring& out);

} // namespace Kvapi
