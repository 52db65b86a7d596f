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

// Numbers have readers of their own (KvRpcValues.cpp): empty texts, trailing letters and
// ranges follow the devices' rules rather than the toolkit's.
extern typedef int xsd__int;
extern typedef unsigned int xsd__unsignedInt;
extern typedef unsigned long xsd__unsignedLong;
extern typedef LONG64 xsd__long;
extern typedef double xsd__double;
extern typedef unsigned char xsd__unsignedByte;
extern typedef unsigned short xsd__unsignedShort;
typedef char* xsd__string;

// ---- shared records

struct Kvapi__KvTsIpPars
{
    xsd__unsignedByte m_Ip[4];
    xsd__unsignedShort m_Port 1;
    xsd__unsignedByte m_SrcFltIp[4];
    xsd__unsignedShort m_SrcFltPort 1;
    xsd__int m_MulticastTtl 1;
    xsd__int m_NumTpPerIp 1;
    xsd__int m_Protocol 1;
    xsd__int m_DiffServ 1;
    xsd__int m_FecMode 1;
    xsd__int m_FecNumRows 1;
    xsd__int m_FecNumCols 1;
    xsd__int m_Flags 1;
};

struct Kvapi__KvConstelPoint
{
    xsd__int m_X 1;
    xsd__int m_Y 1;
};

struct StatValues
{
    bool m_ValueBool 1;
    xsd__double m_ValueDouble 1;
    xsd__int m_ValueInt 1;
    xsd__unsignedLong m_ValueULong 1;
    xsd__long m_ValueLong 1;
};

struct Kvapi__KvStatistic
{
    xsd__unsignedLong m_KvapiResult 1;
    xsd__int m_StatisticId 1;
    xsd__int m_IdXtra[4];
    xsd__int m_ValueType 1;
    struct StatValues m_Data 1;
};

struct Kvapi__KvTransmitter
{
    xsd__long m_FreqHz 1;
    xsd__int m_ModType 1;
    xsd__int m_SymbolRate 1;
};

struct Kvapi__KveDeviceInfoShort
{
    xsd__long Serial 1;
    xsd__int TypeNumber 1;
    xsd__int FirmwareVersion 1;
    xsd__int FirmwareVariant 1;
    xsd__int Ip 1;
    xsd__long Mac 1;
    xsd__int OpMode 1;
    xsd__int Port 1;
};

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

struct Kvapi__VpdItem { unsigned char* __ptr; int __size; };
struct KvDbg__RegisterAr { unsigned char* __ptr; int __size; };
struct Kvapi__Buffer { unsigned char* __ptr; int __size; };
struct Kvapi__KvConstelPointAr { struct Kvapi__KvConstelPoint* __ptr; int __size; };
struct Kvapi__KvStatisticAr { struct Kvapi__KvStatistic* __ptr; int __size; };
struct Kvapi__KvTransmitterAr { struct Kvapi__KvTransmitter* __ptr; int __size; };

// ---- device service

struct KvDev__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt DeviceId 1; };
int KvDev__Attach(struct KvDev__AttachResponse* r);

struct KvDev__DetachResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__Detach(xsd__unsignedInt DeviceId 1, struct KvDev__DetachResponse* r);

struct KvDev__GetDescriptorResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__KveDeviceInfo KveDeviceInfo 1; };
int KvDev__GetDescriptor(struct KvDev__GetDescriptorResponse* r);

struct KvDev__FlashDisplayResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__FlashDisplay(xsd__unsignedInt DeviceId 1, xsd__int NumFlashes 1, xsd__int OnTime 1,
                        xsd__int OffTime 1, struct KvDev__FlashDisplayResponse* r);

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

struct KvDev__I2CReadResponse { xsd__unsignedLong KvapiResult 1; xsd__string Buffer 0:1; };
int KvDev__I2CRead(xsd__unsignedInt DeviceId 1, xsd__int DvcAddr 1, xsd__int NumBytesToRead 1,
                   struct KvDev__I2CReadResponse* r);

struct KvDev__I2CWriteResponse { xsd__unsignedLong KvapiResult 1; };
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
int KvDev__VpdDelete(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, struct KvDev__VpdDeleteResponse* r);

struct KvDev__VpdReadResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__VpdItem VpdItem 1; };
int KvDev__VpdRead(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, xsd__int ItemSize 1,
                   struct KvDev__VpdReadResponse* r);

struct KvDev__VpdWriteResponse { xsd__unsignedLong KvapiResult 1; };
int KvDev__VpdWrite(xsd__unsignedInt DeviceId 1, xsd__string Keyword 0:1, struct Kvapi__VpdItem VpdItem 1,
                    struct KvDev__VpdWriteResponse* r);

// channel services: added with their clients

// ---- register-debug service

struct KvDbg__ReadRegisterResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Value 1; };
int KvDbg__ReadRegister(xsd__unsignedInt Type 1, xsd__unsignedInt Offset 1, struct KvDbg__ReadRegisterResponse* r);

struct KvDbg__WriteRegisterResponse { xsd__unsignedLong KvapiResult 1; };
int KvDbg__WriteRegister(xsd__unsignedInt Type 1, xsd__unsignedInt Offset 1, xsd__unsignedInt Value 1,
                         struct KvDbg__WriteRegisterResponse* r);

struct KvDbg__RegisterCmdResponse { xsd__unsignedLong KvapiResult 1; struct KvDbg__RegisterAr CmdOut 1; };
int KvDbg__RegisterCmd(xsd__unsignedInt Type 1, struct KvDbg__RegisterAr CmdIn 1, struct KvDbg__RegisterCmdResponse* r);

// ---- manufacturing service

struct KvManuf__AttachResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt DeviceId 1; };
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
int KvManuf__VpdRead(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                     xsd__string Keyword 0:1, xsd__int ItemSize 1, struct KvManuf__VpdReadResponse* r);

struct KvManuf__UploadFirmwareResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Progress 1; };
int KvManuf__UploadFirmware(xsd__unsignedInt DeviceId 1, struct Kvapi__Buffer Data 1, xsd__unsignedInt Flags 1,
                            struct KvManuf__UploadFirmwareResponse* r);

struct KvManuf__VpdWriteResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__VpdWrite(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                      xsd__string Keyword 0:1, struct Kvapi__VpdItem VpdItem 1, struct KvManuf__VpdWriteResponse* r);

struct KvManuf__VpdReadRawResponse { xsd__unsignedLong KvapiResult 1; struct Kvapi__Buffer VpdData 1; };
int KvManuf__VpdReadRaw(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                        xsd__unsignedInt Offset 1, xsd__int Size 1, struct KvManuf__VpdReadRawResponse* r);

struct KvManuf__VpdWriteRawResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__VpdWriteRaw(xsd__unsignedInt DeviceId 1, xsd__unsignedInt SectionType 1, xsd__unsignedInt Flags 1,
                         xsd__unsignedInt Offset 1, struct Kvapi__Buffer VpdData 1,
                         struct KvManuf__VpdWriteRawResponse* r);

struct KvManuf__SetApplicationResponse { xsd__unsignedLong KvapiResult 1; };
int KvManuf__SetApplication(xsd__unsignedInt DeviceId 1, xsd__unsignedInt Application 1, xsd__unsignedInt Flags 1,
                            struct KvManuf__SetApplicationResponse* r);

struct KvManuf__GetApplicationResponse { xsd__unsignedLong KvapiResult 1; xsd__unsignedInt Application 1; };
int KvManuf__GetApplication(xsd__unsignedInt DeviceId 1, struct KvManuf__GetApplicationResponse* r);
