// Writes and reads the encoder parameters as XML on one document: one writer and one
// reader per element kind, the element name coming from the caller. Readers search
// forward only, store what they find and leave what is absent.
#pragma once

#include <string>

#include "KvEncPars.h"
#include "Xml/XmlDocument.h"

namespace Kvapi {

struct EncNameTable;

class EncParsXml
{
public:
    explicit EncParsXml(XmlDocument& doc) : m_Doc(doc) {}

    KVAPI_RESULT WriteEncPars(const std::wstring& name, const KvEncPars& pars);
    KVAPI_RESULT WriteMuxPars(const std::wstring& name, const KvEncMuxPars& pars);
    KVAPI_RESULT WriteEsPars(const std::wstring& name, const KvEncEsPars& pars);
    KVAPI_RESULT WriteVidPars(const std::wstring& name, const KvEncVidPars& pars);
    KVAPI_RESULT WriteMp2VPars(const std::wstring& name, const KvEncVidParsMp2V& pars);
    KVAPI_RESULT WriteH264Pars(const std::wstring& name, const KvEncVidParsH264& pars);
    KVAPI_RESULT WriteAncPars(const std::wstring& name, const KvEncAncPars& pars);
    KVAPI_RESULT WriteAudPars(const std::wstring& name, const KvEncAudPars& pars);
    KVAPI_RESULT WriteAacPars(const std::wstring& name, const KvEncAudParsAac& pars);
    KVAPI_RESULT WriteAc3Pars(const std::wstring& name, const KvEncAudParsAc3& pars);
    KVAPI_RESULT WriteMp1LIIPars(const std::wstring& name, const KvEncAudParsMp1LII& pars);
    KVAPI_RESULT WritePcmPars(const std::wstring& name, const KvEncAudParsPcm& pars);

    /// Parses the text first: KVAPI_E_XML_SYNTAX when it is no document.
    KVAPI_RESULT ReadEncPars(const std::wstring& text, const std::wstring& name, KvEncPars& pars);
    KVAPI_RESULT ReadMuxPars(const std::wstring& name, KvEncMuxPars& pars);
    KVAPI_RESULT ReadEsPars(const std::wstring& name, KvEncEsPars& pars);
    KVAPI_RESULT ReadVidPars(const std::wstring& name, KvEncVidPars& pars);
    KVAPI_RESULT ReadMp2VPars(const std::wstring& name, KvEncVidParsMp2V& pars);
    KVAPI_RESULT ReadMp2VProfileLevel(const std::wstring& name, int& profile, int& level);
    KVAPI_RESULT ReadH264Pars(const std::wstring& name, KvEncVidParsH264& pars);
    KVAPI_RESULT ReadH264ProfileLevel(const std::wstring& name, int& profile, int& level);
    KVAPI_RESULT ReadAncPars(const std::wstring& name, KvEncAncPars& pars);
    KVAPI_RESULT ReadAudPars(const std::wstring& name, KvEncAudPars& pars);
    KVAPI_RESULT ReadAacPars(const std::wstring& name, KvEncAudParsAac& pars);
    KVAPI_RESULT ReadAc3Pars(const std::wstring& name, KvEncAudParsAc3& pars);
    KVAPI_RESULT ReadMp1LIIPars(const std::wstring& name, KvEncAudParsMp1LII& pars);
    KVAPI_RESULT ReadPcmPars(const std::wstring& name, KvEncAudParsPcm& pars);

private:
    void Begin(const std::wstring& name);
    KVAPI_RESULT End();
    void Add(const wchar_t* name, const std::wstring& text);
    void AddInt(const wchar_t* name, int value);
    void AddBool(const wchar_t* name, bool value);
    void AddDouble(const wchar_t* name, double value);
    void AddName(const wchar_t* name, const EncNameTable& table, int value);

    bool Enter(const std::wstring& name);
    /// Leaves the element entered and passes the result on.
    KVAPI_RESULT Leave(KVAPI_RESULT result);
    bool Find(const wchar_t* name, std::wstring& text);
    void ReadInt(const wchar_t* name, int& value);
    void ReadBool(const wchar_t* name, bool& value);
    void ReadDouble(const wchar_t* name, double& value);
    void ReadName(const wchar_t* name, const EncNameTable& table, int& value);
    /// How many elements of the name follow, the position left unchanged.
    int CountFollowing(const wchar_t* name);

    XmlDocument& m_Doc;
};

} // namespace Kvapi
