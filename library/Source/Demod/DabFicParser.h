// The DAB ensemble database built from the fast information blocks a DAB demodulator
// delivers: ensemble and country data, sub-channels, services and their components,
// languages, FEC schemes and labels. Entries that are no longer signalled expire.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kvapi {

class IXpCritSec;

class DabFicParser
{
public:
    struct SubChannel {
        int32_t m_Time, m_SubChId, m_Start;
        bool m_Long;
        int32_t m_Level, m_Option, m_Size, m_TableIndex, m_TableSwitch;
    };
    struct Service {
        int32_t m_Time;
        uint32_t m_SId;
        bool m_Sid32, m_Local;
        int32_t m_CaId, m_NumComponents;
        uint16_t m_Components[15];
    };
    struct Language {
        int32_t m_Time, m_Id;
        bool m_Long, m_Fic;
        int32_t m_Language;
    };
    struct FecScheme {
        int32_t m_Time, m_SubChId, m_Scheme;
    };
    struct ServiceLabel {
        int32_t m_Time;
        uint32_t m_SId;
        bool m_Sid32;
        std::wstring m_Label;
    };
    struct ComponentLabel {
        int32_t m_Time;
        uint32_t m_SId;
        bool m_Sid32;
        int32_t m_ScIdS;
        std::wstring m_Label;
    };

    // The ensemble record built from the database.
    struct ComponentInfo {
        int32_t m_AscTy, m_DscTy, m_FidcId;
        bool m_Ca, m_Primary;
        std::wstring m_Label;
        int32_t m_Language, m_SubChId, m_ScId, m_TmId;
    };
    struct ServiceInfo {
        int32_t m_CaId, m_Country, m_Ecc;
        bool m_Local;
        std::wstring m_Label;
        int32_t m_Reference;
        std::vector<ComponentInfo> m_Components;
    };
    struct SubChannelInfo {
        int32_t m_BitRate, m_Level;
        bool m_Eep;
        int32_t m_Option, m_FecScheme, m_Start, m_SubChId, m_Size, m_TableIndex, m_TableSwitch;
    };
    struct EnsembleInfo {
        int32_t m_Country = -1, m_Reference = -1, m_Ecc = -1, m_Iti = -1;
        std::wstring m_Label;
        int32_t m_Lto = -1, m_ExtFlag = -1;
        int32_t m_Mode = 0;
        std::vector<ServiceInfo> m_Services;
        std::map<int32_t, SubChannelInfo> m_SubChannels;
    };

    DabFicParser();
    ~DabFicParser();
    DabFicParser(const DabFicParser&) = delete;
    DabFicParser& operator=(const DabFicParser&) = delete;

    void Reset();
    /// fib: the 30 data bytes of a FIB whose CRC was correct.
    void ParseFib(const uint8_t* fib, int cif, int index);
    /// Fills everything but the transmission mode.
    void GetInfo(EnsembleInfo& info) const;

    /// Character set and the 16 label bytes to text (trailing spaces removed).
    static std::wstring ConvertLabel(int charset, const uint8_t* bytes);

    // The database as parsed.
    int32_t Counter() const { return m_Counter; }
    int32_t EId() const { return m_EId; }
    int32_t CifCount() const { return m_CifCount; }
    const std::vector<SubChannel>& SubChannels() const { return m_SubChannels; }
    const std::vector<Service>& Services() const { return m_Services; }
    const std::vector<Language>& Languages() const { return m_Languages; }
    const std::vector<ServiceLabel>& ServiceLabels() const { return m_ServiceLabels; }
    const std::vector<ComponentLabel>& ComponentLabels() const { return m_ComponentLabels; }

private:
    void ResetLocked();
    void Age();
    void ParseFig0(const uint8_t* d, int length);
    void ParseFig0Ext1(const uint8_t* d, int length);
    void ParseFig0Ext2(const uint8_t* d, int length, bool sid32);
    void ParseFig0Ext5(const uint8_t* d, int length);
    void ParseFig0Ext14(const uint8_t* d, int length);
    void ParseFig1(const uint8_t* d, int length);

    int32_t m_Counter = 0;
    std::unique_ptr<IXpCritSec> m_Lock;
    int32_t m_EnsTime = -1, m_CifCount = -1, m_EId = -1;
    int32_t m_CountryTime = -1, m_Ecc = -1, m_Iti = -1, m_Lto = -1, m_ExtFlag = -1;
    int32_t m_LabelEId = -1;
    std::wstring m_EnsLabel;
    int32_t m_LabelTime = -1;
    std::vector<SubChannel> m_SubChannels;
    std::vector<Service> m_Services;
    std::vector<Language> m_Languages;
    std::vector<FecScheme> m_FecSchemes;
    std::vector<ServiceLabel> m_ServiceLabels;
    std::vector<ComponentLabel> m_ComponentLabels;
};

} // namespace Kvapi
