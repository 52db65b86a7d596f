// Schema of the network-device services for soapcpp2: the build turns it into the client
// layer (namespace KvApiSoap) and the stand-in device's server layer. The namespace host
// comes from the build setting KV_SOAP_NS_HOST. Envelope header and fault live in
// KvRpcEnv.h, shared by both layers.

//gsoap Kvapi   schema namespace: @KV_SOAP_NS_HOST@/ws/v1/kvapi
//gsoap Kvapi   schema form: unqualified
//gsoap KvDev   schema namespace: @KV_SOAP_NS_HOST@/ws/v1/kvapi/KvDevice
//gsoap KvDev   schema form: unqualified
//gsoap KvDev   service style: document
//gsoap KvDev   service encoding: literal
//gsoap KvInp   schema namespace: @KV_SOAP_NS_HOST@/ws/v1/kvapi/KvInpChannel
//gsoap KvInp   schema form: unqualified
//gsoap KvInp   service style: document
//gsoap KvInp   service encoding: literal
//gsoap KvOutp  schema namespace: @KV_SOAP_NS_HOST@/ws/v1/kvapi/KvOutpChannel
//gsoap KvOutp  schema form: unqualified
//gsoap KvOutp  service style: document
//gsoap KvOutp  service encoding: literal
//gsoap KvDbg   schema namespace: @KV_SOAP_NS_HOST@/ws/v1/KvDebug
//gsoap KvDbg   schema form: unqualified
//gsoap KvDbg   service style: document
//gsoap KvDbg   service encoding: literal
//gsoap KvManuf schema namespace: @KV_SOAP_NS_HOST@/ws/v1/KvManuf
//gsoap KvManuf schema form: unqualified
//gsoap KvManuf service style: document
//gsoap KvManuf service encoding: literal
//gsoap wsa     schema namespace: http://schemas.xmlsoap.org/ws/2004/08/addressing
//gsoap wsa     schema elementForm: qualified
//gsoap wsa     schema attributeForm: unqualified
//gsoap wsd     schema namespace: http://schemas.xmlsoap.org/ws/2005/04/discovery
//gsoap wsd     schema elementForm: qualified
//gsoap wsd     schema attributeForm: unqualified
//gsoap wsd     service style: document
//gsoap wsd     service encoding: literal
//gsoap wsd     service method-action: Hello http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello
//gsoap wsd     service method-action: Bye http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye
//gsoap wsd     service method-action: Probe http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe
//gsoap wsd     service method-action: ProbeMatches http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches

// Numbers have readers of their own (KvRpcValues.cpp): empty texts, trailing letters and
// ranges follow the devices' rules rather than the toolkit's.
extern typedef int xsd__int;
// As with xsd__int, extern tells soapcpp2 to leave out the type's serializers. The program has to
// supply them for each such type, or the generated layer does not link.
extern typedef unsigned int xsd__unsignedInt;
// The width follows the platform: 4 bytes on Windows, 8 on 64-bit Linux. Code that stores such a
// value must not count on 64 bits.
extern typedef unsigned long xsd__unsignedLong;
// 64 bits on each platform, unlike unsigned long. Frequencies in hertz need this: 12 GHz is
// 12,000,000,000, far above the 2,147,483,647 a 32-bit int can hold.
extern typedef LONG64 xsd__long;
extern typedef double xsd__double;
// One number from 0 to 255, written as decimal text. The bare unsigned char of the block records
// further down is different: together with a size it becomes base64.
extern typedef unsigned char xsd__unsignedByte;
extern typedef unsigned short xsd__unsignedShort;
// Without extern, so the toolkit's own string code handles it. Text read from a message lives in
// the context's storage and is gone once KvRpcCall releases it, so a client must copy it out
// before that.
typedef char* xsd__string;

// ---- shared records

struct Kvapi__KvTsIpPars
{
    // Held inline as four octets, which lets KvRpcIpPars copy it with a 4-byte memcpy. A pointer
    // here would still compile there and copy the wrong bytes.
    xsd__unsignedByte m_Ip[4];
    // The number after a member is its occurrence: 1 makes the element required, 0 or 0:1
    // optional. gSOAP enforces a required element when parsing in strict mode, which soap_new()
    // does not turn on by default.
    xsd__unsignedShort m_Port 1;
    xsd__unsignedByte m_SrcFltIp[4];
    xsd__unsignedShort m_SrcFltPort 1;
    // From here to m_Flags the members pair with the eight words KvRpcIpPars copies,
    // m_MulticastTtl with w[0] and m_Flags with w[7]. The pairing there is by name, so reordering
    // members here changes the message but not that copy.
    xsd__int m_MulticastTtl 1;
    xsd__int m_NumTpPerIp 1;
    xsd__int m_Protocol 1;
    xsd__int m_DiffServ 1;
    xsd__int m_FecMode 1;
    xsd__int m_FecNumRows 1;
    xsd__int m_FecNumCols 1;
    xsd__int m_Flags 1;
};

// Used as the element type of KvConstelPointAr, which GetConstellationPoints returns.
struct Kvapi__KvConstelPoint
{
    xsd__int m_X 1;
    xsd__int m_Y 1;
};

// Five members side by side, not a union, so the record carries all five even when one value
// matters. The name has no prefix, so unlike its neighbours the type is not tied to a service
// namespace.
struct StatValues
{
    bool m_ValueBool 1;
    xsd__double m_ValueDouble 1;
    xsd__int m_ValueInt 1;
    xsd__unsignedLong m_ValueULong 1;
    xsd__long m_ValueLong 1;
};

// Travels both ways in GetStatistics: the request carries an array of these records and the answer
// brings one back.
struct Kvapi__KvStatistic
{
    // A result for this entry, separate from the KvapiResult of the whole response. Success of the
    // call does not by itself say that a given entry succeeded.
    xsd__unsignedLong m_KvapiResult 1;
    xsd__int m_StatisticId 1;
    xsd__int m_IdXtra[4];
    xsd__int m_ValueType 1;
    struct StatValues m_Data 1;
};

// One entry of the list that BlindScan returns.
struct Kvapi__KvTransmitter
{
    xsd__long m_FreqHz 1;
    xsd__int m_ModType 1;
    xsd__int m_SymbolRate 1;
};

// The compact device record used by the discovery messages. Address and MAC are single numbers
// here, while KveDeviceInfo has them as octet arrays, so the two records cannot be copied into
// each other member by member. The schema does not state the byte order of the packing; sender and
// reader have to agree on it.
struct Kvapi__KveDeviceInfoShort
{
    xsd__long Serial 1;
    xsd__int TypeNumber 1;
    xsd__int FirmwareVersion 1;
    xsd__int FirmwareVariant 1;
    // Signed, so a packed value with its top bit set arrives negative: 0xC0000001 is -1073741823.
    // Convert to unsigned before shifting octets out.
    xsd__int Ip 1;
    // Six octets take 48 of the 64 bits, so a plain MAC value never reaches the sign bit.
    xsd__long Mac 1;
    xsd__int OpMode 1;
    xsd__int Port 1;
};

// Has the same members, in the same order, as the library's KveDeviceInfo, including the octet
// arrays of 4 and 6. A member added on one side needs its partner on the other.
struct Kvapi__KveDeviceInfo
{
    xsd__long m_Serial 1;
    xsd__int m_TypeNumber 1;
    xsd__int m_FirmwareVersion 1;
    xsd__int m_FirmwareVariant 1;
    xsd__unsignedByte m_Ip[4];
    xsd__unsignedByte m_Mac[6];
    xsd__int m_OpMode 1;
    xsd__int m_Port 1;
};

// An unsigned char pointer with a size is gSOAP's form for base64 binary. The size gives the
// length, so zero bytes inside the block are ordinary data.
struct Kvapi__VpdItem { unsigned char* __ptr; int __size; };
struct KvDbg__RegisterAr { unsigned char* __ptr; int __size; };
// Laid out like VpdItem but a type of its own, with its own schema name; swapping one for the
// other changes the service description.
struct Kvapi__Buffer { unsigned char* __ptr; int __size; };
// With an element type other than unsigned char the same pair describes an array, and __size
// counts elements, not bytes. Three points give 3, whatever the size of a point.
struct Kvapi__KvConstelPointAr { struct Kvapi__KvConstelPoint* __ptr; int __size; };
struct Kvapi__KvStatisticAr { struct Kvapi__KvStatistic* __ptr; int __size; };
struct Kvapi__KvTransmitterAr { struct Kvapi__KvTransmitter* __ptr; int __size; };

// ---- device service

struct KvDev__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt DeviceId 1; };
// soapcpp2 takes the last parameter as the response and those before it as the request, so this
// request is empty. The int returned is the status of the exchange, separate from the KvapiResult
// inside the response.
int KvDev__Attach(struct KvDev__AttachResponse* r);

// Even a response with nothing but the result has its own struct, because the struct's name
// becomes the name of the response element.
struct KvDev__DetachResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__Detach(xsd__unsignedInt DeviceId 1, struct KvDev__DetachResponse* r);

// The record is embedded by value, so there is no null pointer to show that a device left it out.
struct KvDev__GetDescriptorResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KveDeviceInfo KveDeviceInfo 1; };
// Takes no DeviceId, unlike the other device operations apart from Attach, so a caller needs no id
// to ask for the descriptor.
int KvDev__GetDescriptor(struct KvDev__GetDescriptorResponse* r);

struct KvDev__FlashDisplayResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__FlashDisplay(xsd__unsignedInt DeviceId 1, xsd__int NumFlashes 1, xsd__int OnTime 1,
                        xsd__int OffTime 1, struct KvDev__FlashDisplayResponse* r);

// Name may be missing from the answer, and the pointer is then null; test it before copying the
// text.
struct KvDev__GetDisplayNameResponse { xsd__unsignedLong KvapiResult 1; xsd__string Name 0:1; };
int KvDev__GetDisplayName(xsd__unsignedInt DeviceId 1, struct KvDev__GetDisplayNameResponse* r);

struct KvDev__GetFirmwareVersionResponse { xsd__unsignedLong KvapiResult 1; xsd__int Version 1; };
int KvDev__GetFirmwareVersion(xsd__unsignedInt DeviceId 1, struct KvDev__GetFirmwareVersionResponse* r);

struct KvDev__GetIoConfigResponse { xsd__unsignedLong KvapiResult 1; xsd__int IoConfig 1; xsd__int ParXtra 1; };
int KvDev__GetIoConfig(xsd__unsignedInt DeviceId 1, xsd__int Port 1, struct KvDev__GetIoConfigResponse* r);

struct KvDev__GetRefClkCntResponse { xsd__unsignedLong KvapiResult 1; xsd__int RefClkCnt 1; };
int KvDev__GetRefClkCnt(xsd__unsignedInt DeviceId 1, struct KvDev__GetRefClkCntResponse* r);

struct KvDev__GetRefClkFreqResponse { xsd__unsignedLong KvapiResult 1; xsd__int RefClkFreq 1; };
int KvDev__GetRefClkFreq(xsd__unsignedInt DeviceId 1, struct KvDev__GetRefClkFreqResponse* r);

// Buffer is optional text, not the base64 block of the VPD operations. The schema does not say how
// bytes become characters, so client and device must share that rule.
struct KvDev__I2CReadResponse { xsd__unsignedLong KvapiResult 1; xsd__string Buffer 0:1; };
int KvDev__I2CRead(xsd__unsignedInt DeviceId 1, xsd__int DvcAddr 1, xsd__int NumBytesToRead 1,
                   struct KvDev__I2CReadResponse* r);

struct KvDev__I2CWriteResponse { xsd__unsignedLong KvapiResult 1; };
// The byte count travels beside the text, and nothing in the schema ties it to the length of the
// string.
int KvDev__I2CWrite(xsd__unsignedInt DeviceId 1, xsd__int DvcAddr 1, xsd__int NumBytesToWrite 1,
                    xsd__string Buffer 0:1, struct KvDev__I2CWriteResponse* r);

struct KvDev__LedControlResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__LedControl(xsd__unsignedInt DeviceId 1, xsd__int LedControl 1, struct KvDev__LedControlResponse* r);

struct KvDev__SetDisplayNameResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__SetDisplayName(xsd__unsignedInt DeviceId 1, xsd__string Name 0:1, struct KvDev__SetDisplayNameResponse* r);

struct KvDev__SetIoConfigResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__SetIoConfig(xsd__unsignedInt DeviceId 1, xsd__int Port 1, xsd__int IoConfig 1, xsd__int ParXtra 1,
                       struct KvDev__SetIoConfigResponse* r);

struct KvDev__VpdDeleteResponse { xsd__unsignedLong KvapiResult 1; };
// Takes a keyword alone; the manufacturing service's operation of the same name also wants a
// section type and flags.
int KvDev__VpdDelete(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, struct KvDev__VpdDeleteResponse* r);

struct KvDev__VpdReadResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__VpdItem VpdItem 1; };
// ItemSize goes out with the request, but the block that returns has its own __size. Check that
// size against the room before copying, as KvRpcCopyBlock does: 65 bytes into 64 gives
// KVAPI_E_BUF_TOO_SMALL and copies nothing.
int KvDev__VpdRead(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, xsd__int ItemSize 1,
                   struct KvDev__VpdReadResponse* r);

struct KvDev__VpdWriteResponse { xsd__unsignedLong KvapiResult 1; };
// The block is embedded but its bytes are only pointed at, so the caller's data must stay valid
// until the call returns.
int KvDev__VpdWrite(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, struct Kvapi__VpdItem VpdItem 1,
                    struct KvDev__VpdWriteResponse* r);

// ---- input-channel service

struct KvInp__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt ChannelId 1; };
// ProbeOnly is a plain bool, so the toolkit's own reader handles it, not the readers supplied for
// the number types.
int KvInp__Attach(xsd__int PortIdx 1, bool ProbeOnly 1, struct KvInp__AttachResponse* r);

struct KvInp__BlindScanResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvTransmitterAr Transmitter 1; };
// NumEntries is what the caller asks for; the number found is the __size of the returned array. A
// client has to bound its copy by both the room it has and that size.
int KvInp__BlindScan(xsd__unsignedInt ChannelId 1, xsd__int NumEntries 1, xsd__long FreqHzSteps 1,
                     xsd__long StartFreqHz 1, xsd__long EndFreqHz 1, struct KvInp__BlindScanResponse* r);

struct KvInp__ClearFifoResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__ClearFifo(xsd__unsignedInt ChannelId 1, struct KvInp__ClearFifoResponse* r);

struct KvInp__ClearFlagsResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__ClearFlags(xsd__unsignedInt ChannelId 1, xsd__int Latched 1, struct KvInp__ClearFlagsResponse* r);

struct KvInp__DetachResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__Detach(xsd__unsignedInt ChannelId 1, struct KvInp__DetachResponse* r);

struct KvInp__GetConnectionParamsResponse
{
    xsd__unsignedLong KvapiResult 1;
    // Member names become element names. This one and the output service's MaxRxIdleTime are
    // therefore different elements, and one struct cannot serve both services.
    xsd__int MaxTxIdleTime 1;
    xsd__int MaxRxTime 1;
    xsd__int MaxTxErrorBurst 1;
};
// ChannelId is a signed int here and in SetConnectionParams, while the other input operations that
// take an id have it unsigned. An id of 0x80000000 or more has no positive form in this type.
int KvInp__GetConnectionParams(xsd__int ChannelId 1, struct KvInp__GetConnectionParamsResponse* r);

struct KvInp__GetConstellationPointsResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvConstelPointAr Points 1; };
int KvInp__GetConstellationPoints(xsd__unsignedInt ChannelId 1, xsd__int NumPoints 1,
                                  struct KvInp__GetConstellationPointsResponse* r);

struct KvInp__GetDemodControlResponse
{
    xsd__unsignedLong KvapiResult 1;
    // These four values appear in the same order as arguments of SetDemodControl and Tune, so an
    // answer maps onto those requests one to one.
    xsd__int ModType 1;
    xsd__int ParXtra0 1;
    xsd__int ParXtra1 1;
    xsd__int ParXtra2 1;
};
int KvInp__GetDemodControl(xsd__unsignedInt ChannelId 1, struct KvInp__GetDemodControlResponse* r);

struct KvInp__GetDemodStatusResponse { xsd__unsignedLong KvapiResult 1; xsd__int FLock 1; xsd__int RLock 1; xsd__int MER 1; };
int KvInp__GetDemodStatus(xsd__unsignedInt ChannelId 1, struct KvInp__GetDemodStatusResponse* r);

// The record is a pointer with occurrence 0:1: an answer may lack it, and the pointer is then null
// even though the exchange succeeded.
struct KvInp__GetIpParsResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvTsIpPars* TsIpPars 0:1; };
int KvInp__GetIpPars(xsd__unsignedInt ChannelId 1, struct KvInp__GetIpParsResponse* r);

struct KvInp__GetFifoLoadResponse { xsd__unsignedLong KvapiResult 1; xsd__int FifoLoad 1; };
int KvInp__GetFifoLoad(xsd__unsignedInt ChannelId 1, struct KvInp__GetFifoLoadResponse* r);

struct KvInp__GetFlagsResponse { xsd__unsignedLong KvapiResult 1; xsd__int Flags 1; xsd__int Latched 1; };
int KvInp__GetFlags(xsd__unsignedInt ChannelId 1, struct KvInp__GetFlagsResponse* r);

struct KvInp__GetMaxFifoSizeResponse { xsd__unsignedLong KvapiResult 1; xsd__int MaxFifoSize 1; };
int KvInp__GetMaxFifoSize(xsd__unsignedInt ChannelId 1, struct KvInp__GetMaxFifoSizeResponse* r);

// A signed 32-bit count shows at most 2,147,483,647 bytes, which a 100 Mbit/s stream passes in
// about 172 seconds. Do not treat it as a lifetime total.
struct KvInp__GetReceiveByteCountResponse { xsd__unsignedLong KvapiResult 1; xsd__int ByteCount 1; };
int KvInp__GetReceiveByteCount(xsd__unsignedInt ChannelId 1, struct KvInp__GetReceiveByteCountResponse* r);

struct KvInp__GetRfLevelResponse { xsd__unsignedLong KvapiResult 1; xsd__int LeveldBmV 1; };
int KvInp__GetRfLevel(xsd__unsignedInt ChannelId 1, xsd__unsignedInt Bandwidth 1, struct KvInp__GetRfLevelResponse* r);

struct KvInp__GetRxControlResponse { xsd__unsignedLong KvapiResult 1; xsd__int RxControl 1; };
int KvInp__GetRxControl(xsd__unsignedInt ChannelId 1, struct KvInp__GetRxControlResponse* r);

struct KvInp__GetRxModeResponse { xsd__unsignedLong KvapiResult 1; xsd__int RxMode 1; };
int KvInp__GetRxMode(xsd__unsignedInt ChannelId 1, struct KvInp__GetRxModeResponse* r);

struct KvInp__GetStatisticsIResponse { xsd__unsignedLong KvapiResult 1; xsd__int Statistic 1; };
int KvInp__GetStatisticsI(xsd__unsignedInt ChannelId 1, xsd__int Type 1, xsd__int UseCache 1,
                          struct KvInp__GetStatisticsIResponse* r);

// The request matches that of GetStatisticsI; only the type of Statistic in the answer differs.
// The two are separate operations because a response element has one fixed type.
struct KvInp__GetStatisticsDResponse { xsd__unsignedLong KvapiResult 1; xsd__double Statistic 1; };
int KvInp__GetStatisticsD(xsd__unsignedInt ChannelId 1, xsd__int Type 1, xsd__int UseCache 1,
                          struct KvInp__GetStatisticsDResponse* r);

struct KvInp__GetStatisticsResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvStatisticAr Statistics 1; };
// Count and the __size inside Statistics are two separate numbers in one request, and the schema
// does not tie them together; the caller has to keep them consistent.
int KvInp__GetStatistics(xsd__unsignedInt ChannelId 1, xsd__int Count 1, struct Kvapi__KvStatisticAr Statistics 1,
                         struct KvInp__GetStatisticsResponse* r);

struct KvInp__GetSupportedStatisticsResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvStatisticAr Statistics 1; };
// Sends a count but no array, unlike GetStatistics, and gets back the same record type.
int KvInp__GetSupportedStatistics(xsd__unsignedInt ChannelId 1, xsd__int Count 1,
                                  struct KvInp__GetSupportedStatisticsResponse* r);

struct KvInp__GetStatusResponse
{
    xsd__unsignedLong KvapiResult 1;
    xsd__int PacketSize 1;
    xsd__int NumInv 1;
    // Like the other yes-or-no style members here this is an int, not a bool, so it goes through
    // the supplied number reader.
    xsd__int ClkDet 1;
    xsd__int AsiLock 1;
    xsd__int RateOk 1;
    xsd__int AsiInv 1;
};
int KvInp__GetStatus(xsd__unsignedInt ChannelId 1, struct KvInp__GetStatusResponse* r);

// A signed 32-bit rate in bits per second ends at 2,147,483,647, about 2.1 Gbit/s.
struct KvInp__GetTsRateBpsResponse { xsd__unsignedLong KvapiResult 1; xsd__int TsRate 1; };
int KvInp__GetTsRateBps(xsd__unsignedInt ChannelId 1, struct KvInp__GetTsRateBpsResponse* r);

struct KvInp__GetTunerFrequencyResponse { xsd__unsignedLong KvapiResult 1; xsd__long FreqHz 1; };
int KvInp__GetTunerFrequency(xsd__unsignedInt ChannelId 1, struct KvInp__GetTunerFrequencyResponse* r);

struct KvInp__LedControlResponse { xsd__unsignedLong KvapiResult 1; };
// Addresses a channel by ChannelId; the device service has its own LedControl, which takes a
// DeviceId. The ids come from different Attach calls and are not interchangeable.
int KvInp__LedControl(xsd__unsignedInt ChannelId 1, xsd__int LedControl 1, struct KvInp__LedControlResponse* r);

struct KvInp__LnbEnableResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__LnbEnable(xsd__unsignedInt ChannelId 1, bool Enable 1, struct KvInp__LnbEnableResponse* r);

struct KvInp__LnbEnableToneResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__LnbEnableTone(xsd__unsignedInt ChannelId 1, bool Enable 1, struct KvInp__LnbEnableToneResponse* r);

struct KvInp__LnbSetVoltageResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__LnbSetVoltage(xsd__unsignedInt ChannelId 1, xsd__unsignedInt Level 1, struct KvInp__LnbSetVoltageResponse* r);

struct KvInp__LnbSendBurstResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__LnbSendBurst(xsd__unsignedInt ChannelId 1, xsd__unsignedInt BurstType 1, struct KvInp__LnbSendBurstResponse* r);

struct KvInp__LnbSendDiseqcMsgResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__Buffer MsgIn 1; };
// MsgOut is what the caller sends and MsgIn, in the response, is what comes back. Both are base64
// blocks that carry their own length.
int KvInp__LnbSendDiseqcMsg(xsd__unsignedInt ChannelId 1, struct Kvapi__Buffer MsgOut 1,
                            struct KvInp__LnbSendDiseqcMsgResponse* r);

struct KvInp__PolarityControlResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__PolarityControl(xsd__unsignedInt ChannelId 1, xsd__int Polarity 1, struct KvInp__PolarityControlResponse* r);

struct KvInp__ResetResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__Reset(xsd__unsignedInt ChannelId 1, xsd__int ResetMode 1, struct KvInp__ResetResponse* r);

struct KvInp__SetAntPowerResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetAntPower(xsd__unsignedInt ChannelId 1, xsd__int AntPower 1, struct KvInp__SetAntPowerResponse* r);

struct KvInp__SetConnectionParamsResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetConnectionParams(xsd__int ChannelId 1, xsd__int MaxTxIdleTime 1, xsd__int MaxRxTime 1,
                               xsd__int MaxTxErrorBurst 1, struct KvInp__SetConnectionParamsResponse* r);

struct KvInp__SetDemodControlResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetDemodControl(xsd__unsignedInt ChannelId 1, xsd__int ModType 1, xsd__int ParXtra0 1, xsd__int ParXtra1 1,
                           xsd__int ParXtra2 1, struct KvInp__SetDemodControlResponse* r);

struct KvInp__SetErrorStatModeResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetErrorStatMode(xsd__unsignedInt ChannelId 1, xsd__int ModType 1, xsd__int Mode 1,
                            struct KvInp__SetErrorStatModeResponse* r);

// The struct's name sets the response element, so the answer to SetIpPars is called
// ChannelSetIpParsResponse. Renaming it to match the operation would change the message and no
// longer fit a device that uses this name.
struct KvInp__ChannelSetIpParsResponse { xsd__unsignedLong KvapiResult 1; };
// A null TsIpPars leaves the element out of the request altogether; it does not send a record of
// zeros.
int KvInp__SetIpPars(xsd__unsignedInt ChannelId 1, struct Kvapi__KvTsIpPars* TsIpPars 0:1,
                     struct KvInp__ChannelSetIpParsResponse* r);

struct KvInp__SetRxControlResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetRxControl(xsd__unsignedInt ChannelId 1, xsd__int RxControl 1, struct KvInp__SetRxControlResponse* r);

struct KvInp__SetRxModeResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetRxMode(xsd__unsignedInt ChannelId 1, xsd__int RxMode 1, struct KvInp__SetRxModeResponse* r);

struct KvInp__SetTunerFrequencyResponse { xsd__unsignedLong KvapiResult 1; };
int KvInp__SetTunerFrequency(xsd__unsignedInt ChannelId 1, xsd__long FreqHz 1, struct KvInp__SetTunerFrequencyResponse* r);

struct KvInp__TuneResponse { xsd__unsignedLong KvapiResult 1; };
// Carries the arguments of SetTunerFrequency and SetDemodControl in one request, so frequency and
// modulation reach the device together.
int KvInp__Tune(xsd__unsignedInt ChannelId 1, xsd__long FreqHz 1, xsd__int ModType 1, xsd__int ParXtra0 1,
                xsd__int ParXtra1 1, xsd__int ParXtra2 1, struct KvInp__TuneResponse* r);

// ---- output-channel service

struct KvOutp__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt ChannelId 1; };
// Same shape as the input service's Attach, but the KvOutp prefix puts its elements in another
// namespace, so the messages of the two services are not interchangeable.
int KvOutp__Attach(xsd__int PortIdx 1, bool ProbeOnly 1, struct KvOutp__AttachResponse* r);

struct KvOutp__ClearFifoResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__ClearFifo(xsd__unsignedInt ChannelId 1, struct KvOutp__ClearFifoResponse* r);

struct KvOutp__ClearFlagsResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__ClearFlags(xsd__unsignedInt ChannelId 1, xsd__int Latched 1, struct KvOutp__ClearFlagsResponse* r);

struct KvOutp__DetachResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__Detach(xsd__unsignedInt ChannelId 1, struct KvOutp__DetachResponse* r);

struct KvOutp__GetConnectionParamsResponse
{
    xsd__unsignedLong KvapiResult 1;
    xsd__int MaxRxIdleTime 1;
    xsd__int MaxRxTime 1;
    xsd__int MaxRxErrorBurst 1;
};
// The id is signed here as in the input service's counterpart, so a client holding it as uint32_t
// converts it for this call and for SetConnectionParams.
int KvOutp__GetConnectionParams(xsd__int ChannelId 1, struct KvOutp__GetConnectionParamsResponse* r);

struct KvOutp__GetFifoLoadResponse { xsd__unsignedLong KvapiResult 1; xsd__int FifoLoad 1; };
int KvOutp__GetFifoLoad(xsd__unsignedInt ChannelId 1, struct KvOutp__GetFifoLoadResponse* r);

struct KvOutp__GetFifoSizeResponse { xsd__unsignedLong KvapiResult 1; xsd__int FifoSize 1; };
int KvOutp__GetFifoSize(xsd__unsignedInt ChannelId 1, struct KvOutp__GetFifoSizeResponse* r);

struct KvOutp__GetFlagsResponse { xsd__unsignedLong KvapiResult 1; xsd__int Flags 1; xsd__int Latched 1; };
int KvOutp__GetFlags(xsd__unsignedInt ChannelId 1, struct KvOutp__GetFlagsResponse* r);

// A missing record shows up as a null pointer. KvOutpChannelRpc::GetIpPars turns that into
// KVAPI_E_INTERNAL and leaves the caller's parameters alone.
struct KvOutp__GetIpParsResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KvTsIpPars* TsIpPars 0:1; };
int KvOutp__GetIpPars(xsd__unsignedInt ChannelId 1, struct KvOutp__GetIpParsResponse* r);

struct KvOutp__GetMaxFifoSizeResponse { xsd__unsignedLong KvapiResult 1; xsd__int MaxFifoSize 1; };
int KvOutp__GetMaxFifoSize(xsd__unsignedInt ChannelId 1, struct KvOutp__GetMaxFifoSizeResponse* r);

struct KvOutp__GetTransmitByteCountResponse { xsd__unsignedLong KvapiResult 1; xsd__int ByteCount 1; };
int KvOutp__GetTransmitByteCount(xsd__unsignedInt ChannelId 1, struct KvOutp__GetTransmitByteCountResponse* r);

struct KvOutp__GetTsRateBpsResponse { xsd__unsignedLong KvapiResult 1; xsd__int TsRate 1; };
int KvOutp__GetTsRateBps(xsd__unsignedInt ChannelId 1, struct KvOutp__GetTsRateBpsResponse* r);

struct KvOutp__GetTxControlResponse { xsd__unsignedLong KvapiResult 1; xsd__int TxControl 1; };
int KvOutp__GetTxControl(xsd__unsignedInt ChannelId 1, struct KvOutp__GetTxControlResponse* r);

// The answer calls its values TxMode and StuffMode, while SetTxMode sends TxPacketMode and
// TxStuffMode. The names are part of the messages, so the pairs must not be unified.
struct KvOutp__GetTxModeResponse { xsd__unsignedLong KvapiResult 1; xsd__int TxMode 1; xsd__int StuffMode 1; };
int KvOutp__GetTxMode(xsd__unsignedInt ChannelId 1, struct KvOutp__GetTxModeResponse* r);

struct KvOutp__ResetResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__Reset(xsd__unsignedInt ChannelId 1, xsd__int ResetMode 1, struct KvOutp__ResetResponse* r);

struct KvOutp__SetConnectionParamsResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__SetConnectionParams(xsd__int ChannelId 1, xsd__int MaxRxIdleTime 1, xsd__int MaxRxTime 1,
                                xsd__int MaxRxErrorBurst 1, struct KvOutp__SetConnectionParamsResponse* r);

struct KvOutp__SetFifoSizeResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__SetFifoSize(xsd__unsignedInt ChannelId 1, xsd__int FifoSize 1, struct KvOutp__SetFifoSizeResponse* r);

struct KvOutp__ChannelSetIpParsResponse { xsd__unsignedLong KvapiResult 1; };
// The record has the same type as in GetIpPars, so ToWire and FromWire of KvRpcIpPars serve both
// directions.
int KvOutp__SetIpPars(xsd__unsignedInt ChannelId 1, struct Kvapi__KvTsIpPars* TsIpPars 0:1,
                      struct KvOutp__ChannelSetIpParsResponse* r);

struct KvOutp__SetTsRateBpsResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__SetTsRateBps(xsd__unsignedInt ChannelId 1, xsd__int TsRate 1, struct KvOutp__SetTsRateBpsResponse* r);

struct KvOutp__SetTxControlResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__SetTxControl(xsd__unsignedInt ChannelId 1, xsd__int TxControl 1, struct KvOutp__SetTxControlResponse* r);

struct KvOutp__SetTxModeResponse { xsd__unsignedLong KvapiResult 1; };
int KvOutp__SetTxMode(xsd__unsignedInt ChannelId 1, xsd__int TxPacketMode 1, xsd__int TxStuffMode 1,
                      struct KvOutp__SetTxModeResponse* r);

struct KvOutp__SetTxPolarityResponse { xsd__unsignedLong KvapiResult 1; };
// This service has no operation that reads the polarity back, so a caller who needs the value
// later must remember it.
int KvOutp__SetTxPolarity(xsd__unsignedInt ChannelId 1, xsd__int Polarity 1, struct KvOutp__SetTxPolarityResponse* r);

// ---- register-debug service

struct KvDbg__ReadRegisterResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Value 1; };
// The register operations carry no device or channel id; type and offset alone select the target.
int KvDbg__ReadRegister(xsd__unsignedInt Type 1, xsd__unsignedInt Offset 1, struct KvDbg__ReadRegisterResponse* r);

struct KvDbg__WriteRegisterResponse { xsd__unsignedLong KvapiResult 1; };
int KvDbg__WriteRegister(xsd__unsignedInt Type 1, xsd__unsignedInt Offset 1, xsd__unsignedInt Value 1,
                         struct KvDbg__WriteRegisterResponse* r);

struct KvDbg__RegisterCmdResponse { xsd__unsignedLong KvapiResult 1; struct KvDbg__RegisterAr CmdOut 1; };
// Command and answer are both opaque base64 blocks. The schema fixes nothing about their layout,
// so a change there does not show up as a schema mismatch.
int KvDbg__RegisterCmd(xsd__unsignedInt Type 1, struct KvDbg__RegisterAr CmdIn 1, struct KvDbg__RegisterCmdResponse* r);

// ---- manufacturing service

struct KvManuf__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt DeviceId 1; };
// Unlike the device service's Attach this one wants a key; KveManufSession forms it from the four
// octets of the device's address. The DeviceId returned goes into the other manufacturing calls.
int KvManuf__Attach(xsd__unsignedInt Key 1, struct KvManuf__AttachResponse* r);

struct KvManuf__DetachResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__Detach(xsd__unsignedInt DeviceId 1, struct KvManuf__DetachResponse* r);

struct KvManuf__ExecuteTestResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Code 1; };
int KvManuf__ExecuteTest(xsd__unsignedInt DeviceId 1, xsd__unsignedInt Cmd 1, xsd__unsignedInt Arg 1,
                         xsd__unsignedInt Flags 1, struct KvManuf__ExecuteTestResponse* r);

struct KvManuf__VpdDeleteResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__VpdDelete(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                       xsd__string Keyword 0:1, struct KvManuf__VpdDeleteResponse* r);

struct KvManuf__VpdReadResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__VpdItem VpdItem 1; };
// SectionType and Flags come before the keyword; KveManufSession passes 0 after the section type
// in its VPD calls.
int KvManuf__VpdRead(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                     xsd__string Keyword 0:1, xsd__int ItemSize 1, struct KvManuf__VpdReadResponse* r);

struct KvManuf__UploadFirmwareResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Progress 1; };
// The whole block travels in one request, with no offset to mark a later part. Base64 makes it a
// third larger: 3,000,000 bytes become 4,000,000 characters in the message.
int KvManuf__UploadFirmware(xsd__unsignedInt DeviceId 1, struct Kvapi__Buffer Data 1, xsd__unsignedInt Flags 1,
                            struct KvManuf__UploadFirmwareResponse* r);

struct KvManuf__VpdWriteResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__VpdWrite(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                      xsd__string Keyword 0:1, struct Kvapi__VpdItem VpdItem 1, struct KvManuf__VpdWriteResponse* r);

struct KvManuf__VpdReadRawResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__Buffer VpdData 1; };
// Addresses the data by offset and size instead of keyword. The answer's block brings its own
// length, which may differ from Size and has to be checked before copying.
int KvManuf__VpdReadRaw(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                        xsd__unsignedInt Offset 1, xsd__int Size 1, struct KvManuf__VpdReadRawResponse* r);

struct KvManuf__VpdWriteRawResponse { xsd__unsignedLong KvapiResult 1; };
// Has no separate size argument; the number of bytes to write is the __size of VpdData.
int KvManuf__VpdWriteRaw(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                         xsd__unsignedInt Offset 1, struct Kvapi__Buffer VpdData 1,
                         struct KvManuf__VpdWriteRawResponse* r);

struct KvManuf__SetApplicationResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__SetApplication(xsd__unsignedInt DeviceId 1, xsd__unsignedInt Application 1, xsd__unsignedInt Flags 1,
                            struct KvManuf__SetApplicationResponse* r);

struct KvManuf__GetApplicationResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Application 1; };
int KvManuf__GetApplication(xsd__unsignedInt DeviceId 1, struct KvManuf__GetApplicationResponse* r);

// ---- discovery: WS-Addressing (August 2004) and WS-Discovery (April 2005) types. Every
// Hello, Bye, ProbeMatch and ResolveMatch carries the device record; Hello, Bye and Probe
// bodies wrap their content in one more element; a ProbeMatches body holds one ProbeMatch.

typedef char* wsd__QNameListType;
// A list of URIs kept as one string, separated by white space. Code that wants a single address
// has to split it.
typedef char* wsd__UriListType;
typedef char* wsd__OpenRelationshipType;
typedef char* wsd__FaultCodeOpenType;

// __size counts the XML fragments that __any points to. The same pair in the types below holds
// extension elements the schema does not name; set the count to 0 when there are none.
struct wsa__ReferencePropertiesType { int __size; _XML* __any; };
struct wsa__ReferenceParametersType { int __size; _XML* __any; };
// __item is the text of the element itself, while members marked @ are XML attributes. Moving a
// mark changes the shape of the message, not just its order.
struct wsa__ServiceNameType { _QName __item; @char* PortName 0; @_XML __anyAttribute; };
struct wsa__EndpointReferenceType
{
    char* Address 1;
    struct wsa__ReferencePropertiesType* ReferenceProperties 0;
    struct wsa__ReferenceParametersType* ReferenceParameters 0;
    _QName* PortType 0;
    struct wsa__ServiceNameType* ServiceName 0;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsa__Relationship { char* __item; @_QName* RelationshipType 0; @_XML __anyAttribute; };
enum wsa__RelationshipTypeValues { wsa__Reply };
enum wsa__FaultSubcodeValues {
    wsa__InvalidMessageInformationHeader, wsa__MessageInformationHeaderRequired,
    wsa__DestinationUnreachable, wsa__ActionNotSupported, wsa__EndpointUnavailable
};

// MatchBy is an optional attribute, so its pointer is null when the sender gave no matching rule.
struct wsd__ScopesType { char* __item; @char* MatchBy 0; @_XML __anyAttribute; };
struct wsd__AppSequenceType
{
    // A plain unsigned int, not xsd__unsignedInt, so the toolkit's own parser reads this attribute
    // and the special rules for numbers do not apply.
    @unsigned int InstanceId 1;
    @char* SequenceId 0;
    @unsigned int MessageNumber 1;
    @_XML __anyAttribute;
};
struct wsd__SigType
{
    @char* Scheme 1;
    @char* KeyId 0;
    @char* Refs 1;
    @char* Sig 1;
    @_XML __anyAttribute;
    int __size;
    _XML* __any;
};
struct wsd__SecurityType { struct wsd__SigType* Sig 0; @_XML __anyAttribute; };
enum wsd__RelationshipType { wsd__Suppression };
enum wsd__FaultCodeType { wsd__MatchingRuleNotSupported };

struct wsd__HelloType
{
    // The prefix in the member name puts this element in the WS-Addressing namespace; without it
    // the element would belong to wsd and a standard peer would not recognise it.
    struct wsa__EndpointReferenceType wsa__EndpointReference 1;
    wsd__QNameListType Types 0;
    struct wsd__ScopesType* Scopes 0;
    wsd__UriListType XAddrs 0;
    xsd__unsignedInt MetadataVersion 1;
    struct Kvapi__KveDeviceInfoShort Kvapi__DeviceInfoShort 1;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ByeType
{
    struct wsa__EndpointReferenceType wsa__EndpointReference 1;
    wsd__QNameListType Types 0;
    struct wsd__ScopesType* Scopes 0;
    wsd__UriListType XAddrs 0;
    // A pointer because Bye may omit the version: null means absent, which a plain number could
    // not tell from 0. Hello and ProbeMatch hold it by value, as it is required there.
    xsd__unsignedInt* MetadataVersion 0;
    struct Kvapi__KveDeviceInfoShort Kvapi__DeviceInfoShort 1;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
// Both filters are optional; a probe that leaves out Types and Scopes sets no condition on who
// answers.
struct wsd__ProbeType
{
    wsd__QNameListType Types 0;
    struct wsd__ScopesType* Scopes 0;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ProbeMatchType
{
    struct wsa__EndpointReferenceType wsa__EndpointReference 1;
    wsd__QNameListType Types 0;
    struct wsd__ScopesType* Scopes 0;
    wsd__UriListType XAddrs 0;
    xsd__unsignedInt MetadataVersion 1;
    struct Kvapi__KveDeviceInfoShort Kvapi__DeviceInfoShort 1;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ProbeMatchesType
{
    // Counts the elements at ProbeMatch, the member that follows. The plain __size further down
    // belongs to __any, so the two counts must not be mixed up.
    int __sizeProbeMatch;
    struct wsd__ProbeMatchType* ProbeMatch 0;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ResolveType
{
    struct wsa__EndpointReferenceType wsa__EndpointReference 1;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ResolveMatchType
{
    struct wsa__EndpointReferenceType wsa__EndpointReference 1;
    wsd__QNameListType Types 0;
    struct wsd__ScopesType* Scopes 0;
    // Required here, while Hello, Bye and ProbeMatch may leave it out.
    wsd__UriListType XAddrs 1;
    xsd__unsignedInt MetadataVersion 1;
    struct Kvapi__KveDeviceInfoShort Kvapi__DeviceInfoShort 1;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};
struct wsd__ResolveMatchesType
{
    struct wsd__ResolveMatchType* ResolveMatch 0;
    int __size;
    _XML* __any;
    @_XML __anyAttribute;
};

// The body elements of the one-way operations.
struct wsd__HelloBody { struct wsd__HelloType wsd__HelloType 1; };
struct wsd__ByeBody { struct wsd__ByeType wsd__ByeType 1; };
// Elements are named after members, so the message reads wsd:Probe, then wsd:ProbeType, then Types
// and Scopes. Renaming the member would rename the middle element.
struct wsd__ProbeBody { struct wsd__ProbeType wsd__ProbeType 1; };
struct wsd__ProbeMatchesBody { struct wsd__ProbeMatchType wsd__ProbeMatch 1; };

// A final void makes the operation one-way: no response is described or awaited. The leading
// underscores drop the operation's own wrapper, so the parameter itself is the body element;
// without them there would be one more level around it.
int __wsd__Hello(struct wsd__HelloBody* wsd__Hello, void);
int __wsd__Bye(struct wsd__ByeBody* wsd__Bye, void);
int __wsd__Probe(struct wsd__ProbeBody* wsd__Probe, void);
// One-way too: the answer to a probe is a message of its own, not the response half of Probe, so
// the code that sends probes has to receive and match it separately.
int __wsd__ProbeMatches(struct wsd__ProbeMatchesBody* wsd__ProbeMatches, void);
