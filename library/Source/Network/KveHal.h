// The HAL of a network-attached device: device, channel, register-debug and manufacturing
// services over SOAP, the Vdtp data paths of one port, and the local network-device
// service for demodulator ports, properties and the VPD cache. No thread or lock of its
// own: one HAL serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "Device/Hal/IKveHal.h"
#include "Device/Hal/KvHal.h"
#include "KvapiResult.h"

namespace Kvapi {

// Forward declarations are enough here because the class refers to these types only through
// unique_ptr, pointers and references. The RPC and handler headers are then needed only by the
// sources that call into them.
class KvDebugRpc;
class KvDeviceRpc;
class KvInpChannelRpc;
class KvOutpChannelRpc;
class KveInpHandler;
class KveManufSession;
class KveOutpHandler;
class KveSvcClient;
struct KveDeviceInfo;

// Input and output each have their own client, handler, endpoint, channel id and flags, while the
// address, device id, serial, firmware version and port index are common to both. The tuner, LNB,
// demodulator and statistics requests belong to the input side: they go out through m_RxRpc with
// m_RxChannelId.
class KveHal : public KvHal, public IKveHal
{
public:
    static constexpr int DevicePort = 8000;
    static constexpr int DebugPort = 8001;
    // Size of each of the four endpoint buffers held inside the object. The terminating zero
    // counts, so an endpoint text has at most 999 characters.
    static constexpr int EndpointSize = 1000;
    static constexpr int MaxI2cBytes = 512;
    static constexpr int VpdItemSize = 256;
    // 8388608 is 8 * 1024 * 1024, the same figure as TxMaxFifoSize.
    static constexpr int RxFifoSize = 8388608;
    static constexpr int TxMaxFifoSize = 8388608;
    static constexpr int TxPacketSize = 204;

    KveHal();
    // The body has to stand in a source file where the client, handler and session types are
    // complete. unique_ptr cannot delete an incomplete type, so defaulting the destructor here
    // would not compile.
    ~KveHal() override;

    /// The library's result for a device's result; unknown codes are KVAPI_E_INTERNAL.
    static KVAPI_RESULT MapResult(uint32_t deviceResult);

    // IKveHal
    KVAPI_RESULT GetDisplayName(char* name) override;
    KVAPI_RESULT SetDisplayName(const char* name) override;
    KVAPI_RESULT FlashDisplay(int numFlashes, int onTime, int offTime) override;
    KVAPI_RESULT GetDescriptor(KveDeviceInfo* info) override;
    KVAPI_RESULT Connect(const uint8_t* ip) override;
    KVAPI_RESULT GetTxTsRate(int* bps) override;
    KVAPI_RESULT SetTxTsRate(int bps) override;

    /// Closes channels and the manufacturing session and detaches; never fails.
    void Close();
    /// Attaches the port's channel on this HAL (direction IOCONFIG_INPUT or _OUTPUT).
    KVAPI_RESULT AttachChannel(int port, uint8_t probeOnly, int direction);

    // Device level
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags) override;
    KVAPI_RESULT DetachDevice() override;
    // The port comes last in the Dev variants and in the VPD calls, but first in I2cRead and
    // I2cWrite. Both port and address are int, so swapped arguments compile without a warning.
    KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) override;
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) override;
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int valueKind,
                                  int64_t* value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;

    // VPD, registers, manufacturing
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override;
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override;
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                          int flags, int port) override;
    KVAPI_RESULT VpdReadRaw(int sections, uint8_t* buffer, int offset, const int* length,
                            int port) override;
    KVAPI_RESULT VpdWriteRaw(int sections, const uint8_t* data, int offset, int length,
                             int port) override;
    // Both size limits are constants answered locally, so they can be asked for before any device
    // is connected.
    int GetVpdMaxItemSize() override { return 63; }
    int GetVpdMaxLongItemSize() override { return 0; }
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                             int* replyLength) override;
    KVAPI_RESULT ManufExecuteTest(int command, int argument, int flags, int* code) override;
    KVAPI_RESULT ManufGetApplication(int* application) override;
    KVAPI_RESULT ManufSetApplication(int application, int flags) override;
    KVAPI_RESULT ManufUploadFirmware(int flags, const uint8_t* data, int length,
                                     int* progress) override;
    KVAPI_RESULT RegisterCheckA() override;
    KVAPI_RESULT RegisterCheckB() override;
    KVAPI_RESULT SetInputSwitch(int on) override;
    KVAPI_RESULT SetOutputSwitch(int on) override;
    /// The loop-back switches are these: off is the only state a network port has.
    KVAPI_RESULT SetRxLoopback(uint8_t on) override { return SetInputSwitch(on); }
    KVAPI_RESULT SetTxLoopback(uint8_t on) override { return SetOutputSwitch(on); }

    // Channel attach and receive
    KVAPI_RESULT ExclusiveAccess(int command, int port) override;
    KVAPI_RESULT ClaimPort(int port, uint8_t exclusive) override;
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT GetRxStatusEx(int* packetSize, int* numInv, int* clkDet) override;
    KVAPI_RESULT GetRxStatus(int* asiLock, int* rateOk, int* asiInv) override;
    KVAPI_RESULT RxClearFlags(int mask) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT GetRxFifoLoad(int* load) override;
    KVAPI_RESULT GetRxMaxFifoSize(int* size) override;
    KVAPI_RESULT GetRxFlags(int* status, int* latched) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT RxPolarityControl(int polarity) override;
    KVAPI_RESULT RxReset(int mode) override;
    KVAPI_RESULT GetRxTsRateBps(int* bps) override;
    KVAPI_RESULT GetRxAuxValue(int* word) override;

    // Transmit
    KVAPI_RESULT TxClearFlags(int mask) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT GetTxPacketOverhead(int* size) override;
    KVAPI_RESULT GetTxFifoLoad(int* load) override;
    KVAPI_RESULT GetTxFifoSize(int* size) override;
    KVAPI_RESULT GetTxMaxFifoSize(int* size) override;
    KVAPI_RESULT SetTxFifoSize(int size) override;
    KVAPI_RESULT GetTxFlags(int* status, int* latched) override;
    KVAPI_RESULT GetTxMode(int* mode, int* stuffMode) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffMode) override;
    KVAPI_RESULT SetTxPolarity(int polarity) override;
    KVAPI_RESULT TxReset(int mode) override;
    KVAPI_RESULT TxWrite(const uint8_t* data, int length, int* count) override;

    // Tuner, demodulator, statistics
    KVAPI_RESULT SetAntPower(int on) override;
    // capacity is the number of entries transmitters can hold; it may be 0, and then transmitters
    // may be null. found must not be null.
    KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters, int64_t stepHz,
                           int64_t startHz, int64_t endHz) override;
    // streamId is ignored: the points are those of the attached input channel.
    KVAPI_RESULT GetConstellationPoints(int streamId, int count, KvConstelPoint* points) override;
    // Each of the four pointers may be null when the caller does not need that value; nothing is
    // written when the call fails.
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override;
    KVAPI_RESULT SetDemodControl(int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) override;
    // Sends two requests, since the current modulation type is read from the device before the
    // mode is set.
    KVAPI_RESULT SetErrorStatMode(int mode) override;
    // The caller fills in m_StatisticId of each record first. On older firmware a return of
    // KVAPI_OK covers the call as a whole, so check m_Result of each record before using its
    // value.
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    // count is the capacity on entry and the number of records filled on success. On failure it
    // keeps the caller's value.
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbEnable(uint8_t enable) override;
    // Answers with fixed values and sends no request, so it says nothing about the present state
    // of the LNB supply.
    KVAPI_RESULT GetLnbStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbEnableTone(uint8_t enable) override;
    KVAPI_RESULT LnbSetVoltage(int level) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override;
    // tunerId has no effect here: the frequency goes to the one input channel this HAL has
    // attached.
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override;
    // Sets the frequency first and the demodulator second. These are two separate requests, so a
    // failure of the second leaves the new frequency in force.
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) override;
    KVAPI_RESULT ConnectDemodService(int64_t serial, int port, int value) override;
    // Both this and GetEbN0 read the modulation type from the device on each call, so a result
    // belongs to the modulation set at that moment. GetStatisticsOld uses them for the two values
    // it derives itself.
    KVAPI_RESULT GetLinkMargin(double cn, double* margin);
    KVAPI_RESULT GetEbN0(double esN0, double* ebN0);

    // State for the device object and the tests.
    bool IsAttached() const { return m_Attached; }
    // Points at the four address bytes inside this object, not at a text: there is no terminating
    // zero, and the pointer is valid only as long as the HAL lives.
    const uint8_t* DeviceIp() const { return m_Ip; }
    uint32_t DeviceId() const { return m_DeviceId; }
    int64_t Serial() const { return m_Serial; }
    int FirmwareVersion() const { return m_FirmwareVersion; }
    int PortIndex() const { return m_PortIndex; }
    bool InputDataPathOpen() const { return m_RxPathOpen; }
    bool InputAttached() const { return m_RxAttached; }
    bool OutputDataPathOpen() const { return m_TxPathOpen; }
    bool OutputAttached() const { return m_TxAttached; }
    bool IsDemodPort() const { return m_DemodPort; }
    /// The time-out of every RPC client of this HAL (5 s by default).
    void SetRpcTimeoutMs(int ms);
    /// The data-path handlers of this HAL (tests look at the underflow flag).
    KveOutpHandler& OutputHandler() { return *m_TxHandler; }
    // The HAL keeps ownership; the reference must not outlive it. The handler has to exist
    // already, because the pointer is dereferenced without a test.
    KveInpHandler& InputHandler() { return *m_RxHandler; }

private:
    /// The result rule: a SOAP failure is KVAPI_E_COMMUNICATION, else the mapped result.
    /// The result is taken by reference: it is read only after the call in the first
    /// argument has run, whatever order the arguments are evaluated in.
    static KVAPI_RESULT Rpc(int soapCode, const KVAPI_RESULT& deviceResult);
    // Decides which of two firmware dialects is spoken. Without the newer one, BlindScan and
    // SetErrorStatMode are refused, GetStatistics goes through GetStatisticsOld, and
    // GetDemodControl unpacks par1 by a different bit layout for type 8152.
    bool NewerInterface() const;
    KVAPI_RESULT CapabilityOf(const char* name, int port, int64_t* value);
    KVAPI_RESULT ReadIoDir(int port, int* direction);
    KVAPI_RESULT ManufAttach();
    void FormatEndpoint(char* out, int port) const;
    void CloseInput();
    void CloseOutput();
    KVAPI_RESULT OpenInputPath(int portNumber, uint8_t exclusive);
    KVAPI_RESULT OpenOutputPath(int portNumber);
    void DetachInputChannel();
    KVAPI_RESULT RestartAfterUnderflow();
    // Serves GetStatistics on older firmware by asking for the values one at a time; it relies on
    // its caller for the argument checks.
    KVAPI_RESULT GetStatisticsOld(int count, KvStatistic* statistics);

    // Starts at -1, since 0 could not be told from a real index.
    int32_t m_PortIndex = -1;
    uint8_t m_Ip[4] = {};
    uint32_t m_DeviceId = 0;
    std::unique_ptr<KvDeviceRpc> m_DeviceRpc;
    char m_DeviceEndpoint[EndpointSize] = {};
    bool m_Attached = false;
    bool m_DemodPort = false;
    // output side
    uint32_t m_TxChannelId = 0;
    std::unique_ptr<KvOutpChannelRpc> m_TxRpc;
    std::unique_ptr<KveOutpHandler> m_TxHandler;
    char m_TxEndpoint[EndpointSize] = {};
    // An open data path and an attached channel are recorded apart, here and on the input side,
    // and have separate accessors; do not infer one from the other.
    bool m_TxPathOpen = false;
    bool m_TxAttached = false;
    // The five output settings start at -1, which keeps "nothing stored yet" distinct from a
    // stored 0.
    int32_t m_TxControl = -1;
    int32_t m_TxMode = -1;
    int32_t m_TxStuffMode = -1;
    int32_t m_TxTsRate = -1;
    int32_t m_TxPolarity = -1;
    // input side
    uint32_t m_RxChannelId = 0;
    // The client and m_RxChannelId are used as a pair: each request in the demodulator source
    // passes the id along, so a change of one has to keep the other in step.
    std::unique_ptr<KvInpChannelRpc> m_RxRpc;
    std::unique_ptr<KveInpHandler> m_RxHandler;
    char m_RxEndpoint[EndpointSize] = {};
    bool m_RxPathOpen = false;
    bool m_RxAttached = false;
    int32_t m_SvcAttachId = 0;
    int32_t m_RxControl = -1;
    int32_t m_RxMode = -1;
    // Firmware version and serial start at -1, so their accessors can return a negative number
    // before real values have been stored.
    int32_t m_FirmwareVersion = -1;
    int64_t m_Serial = -1;
    std::unique_ptr<KveSvcClient> m_Svc;
    char m_DebugEndpoint[EndpointSize] = {};
    std::unique_ptr<KveManufSession> m_Manuf;
    std::unique_ptr<KvDebugRpc> m_DebugRpc;
};

} // namespace Kvapi
