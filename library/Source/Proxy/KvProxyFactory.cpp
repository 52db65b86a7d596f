/*
 * Turns the function blocks that a device lists in its properties into proxy objects.
 * CreateProxies walks the numbered keys of an instance and hands each to CreateProxy, which reads
 * the block's name, type code and id through the CORE. The key's prefix picks the code table that
 * translates the code into a KvProxyType, and NewProxy finds the class of that type by binary
 * search and constructs it. A new block type therefore needs a row in a code table and a class in
 * FactoryClasses, at its place in type order.
 */
#include "Proxy/KvProxyFactory.h"

#include <iterator>

#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Af/KvProxyCollection.h"
#include "Proxy/Dma/KvProxyACCUFIFO.h"
#include "Proxy/Rf/KvProxyAD9789ITF.h"
#include "Proxy/Asi/KvProxyASIRX.h"
#include "Proxy/Asi/KvProxyASITXG.h"
#include "Proxy/Asi/KvProxyASITXSER.h"
#include "Proxy/Dma/KvProxyBURSTFIFO.h"
#include "Proxy/Dma/KvProxyCDMAC.h"
#include "Proxy/Sdi/KvProxyCHSDIRX.h"
#include "Proxy/Sdi/KvProxyCHSDIRXPHYONLY.h"
#include "Proxy/Board/KvProxyCLKCNT.h"
#include "Proxy/Dma/KvProxyCONSTSINK.h"
#include "Proxy/Dma/KvProxyCONSTSOURCE.h"
#include "Proxy/Rf/KvProxyDISEQC.h"
#include "Proxy/Dma/KvProxyDATAC.h"
#include "Proxy/Dma/KvProxyDATACDC.h"
#include "Proxy/Dma/KvProxyDATAFIFO.h"
#include "Proxy/Dma/KvProxyDDRFIFO.h"
#include "Proxy/Dma/KvProxyDDRFRONT.h"
#include "Proxy/Board/KvProxyGENLOCKCTRL.h"
#include "Proxy/Board/KvProxyGPIO.h"
#include "Proxy/Board/KvProxyGPSTIME.h"
#include "Proxy/Board/KvProxyI2CM.h"
#include "Proxy/Asi/KvProxyIOPARIN.h"
#include "Proxy/Asi/KvProxyIOSERIN.h"
#include "Proxy/Iq/KvProxyIQAGC.h"
#include "Proxy/Iq/KvProxyIQDEMOD.h"
#include "Proxy/Iq/KvProxyIQDOWNSRC.h"
#include "Proxy/Iq/KvProxyIQFIR.h"
#include "Proxy/Iq/KvProxyIQFIR2XCLK.h"
#include "Proxy/Iq/KvProxyIQINV.h"
#include "Proxy/Iq/KvProxyIQJESD.h"
#include "Proxy/Iq/KvProxyIQMISC.h"
#include "Proxy/Iq/KvProxyIQNOISE.h"
#include "Proxy/Iq/KvProxyIQPWR.h"
#include "Proxy/Iq/KvProxyIQSYNC.h"
#include "Proxy/Iq/KvProxyIQUNPCK.h"
#include "Proxy/Iq/KvProxyIQUP.h"
#include "Proxy/Board/KvProxyKA.h"
#include "Proxy/Board/KvProxyLEDB.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Proxy/Board/KvProxyLMH1981.h"
#include "Proxy/Board/KvProxyMBCREBOOT.h"
#include "Proxy/Board/KvProxyREBOOT.h"
#include "Proxy/Sdi/KvProxyS12GTO3G.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"
#include "Proxy/Sdi/KvProxySDIDMX12G.h"
#include "Proxy/Sdi/KvProxySDIMUX12G.h"
#include "Proxy/Sdi/KvProxySDIRX.h"
#include "Proxy/Sdi/KvProxySDIRXF.h"
#include "Proxy/Sdi/KvProxySDIRXP.h"
#include "Proxy/Sdi/KvProxySDITXF.h"
#include "Proxy/Sdi/KvProxySDITXP.h"
#include "Proxy/Sdi/KvProxySDIXCFG.h"
#include "Proxy/Board/KvProxySENSTEMP.h"
#include "Proxy/Rf/KvProxySI2166ITF.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Proxy/Board/KvProxySPIMF.h"
#include "Proxy/Board/KvProxySPIPROM.h"
#include "Proxy/Sdi/KvProxyST425LR.h"
#include "Proxy/Dma/KvProxySWITCH.h"
#include "Proxy/Board/KvProxyTEMPFANMGR.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"
#include "Proxy/Asi/KvProxyTSRXFMT.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Proxy/Rf/KvProxyATTNCTRL_5807.h"
#include "Proxy/Rf/KvProxyAD5320_5923.h"
#include "Proxy/Rf/KvProxyADS4246_5923.h"
#include "Proxy/Rf/KvProxyDATASTMUX_5923.h"
#include "Proxy/Rf/KvProxyIQFIR_5923.h"
#include "Proxy/Rf/KvProxyIQCGRAB_5923.h"
#include "Proxy/Rf/KvProxyIQPWR_5923.h"
#include "Proxy/Rf/KvProxyIQSRC5923_5923.h"
#include "Proxy/Rf/KvProxyLNBH25_5923.h"
#include "Proxy/Rf/KvProxyS2STATS_5923.h"
#include "Proxy/Rf/KvProxyS2CRDEMOD_5923.h"

namespace Kvapi {

namespace {

// One row of a code table. Lookup takes the first row that matches, so a code must appear once per
// table or its later row is never reached.
struct CodeRow
{
    int32_t m_code;
    KvProxyType m_type;  ///< None: known to the driver, no proxy here
};

// Building-block codes ("BC_" keys) and driver-function codes ("DF_" keys) are separate
// spaces: BC 22 and DF 22 are different blocks.
constexpr CodeRow kBcCodes[] = {
    {2, KvProxyType::ASITXG},
    {3, KvProxyType::ASITXSER},
    {4, KvProxyType::CDMAC},
    {8, KvProxyType::I2CM},
    {10, KvProxyType::KA},
    {11, KvProxyType::LEDB},
    {13, KvProxyType::REBOOT},
    {14, KvProxyType::SDIRXF},
    {15, KvProxyType::SDIRXP},
    {17, KvProxyType::SDITXF},
    {18, KvProxyType::SDITXP},
    {21, KvProxyType::SDIXCFG},
    {22, KvProxyType::SPIM},
    {24, KvProxyType::SPIMF},
    {25, KvProxyType::SWITCH},
    {27, KvProxyType::TSRXFMT},
    {29, KvProxyType::CONSTSINK},
    {30, KvProxyType::CONSTSOURCE},
    {31, KvProxyType::ACCUFIFO},
    {32, KvProxyType::BURSTFIFO},
    {33, KvProxyType::LMH1981},
    {35, KvProxyType::SDIDMX12G},
    {36, KvProxyType::SDIMUX12G},
    {37, KvProxyType::ST425LR},
    {38, KvProxyType::S12GTO3G},
    {39, KvProxyType::IOSERIN},
    {40, KvProxyType::SI2166ITF},
    {46, KvProxyType::DDRFRONT},
    {50, KvProxyType::DISEQC},
    {51, KvProxyType::DATACDC},
    {52, KvProxyType::DDRFIFO},
    {54, KvProxyType::GPSTIME},
    {55, KvProxyType::IQUNPCK},
    {56, KvProxyType::IQFIR},
    {57, KvProxyType::IQNOISE},
    {58, KvProxyType::IQMISC},
    {59, KvProxyType::IQSYNC},
    {60, KvProxyType::IQUP},
    {61, KvProxyType::IQJESD},
    {63, KvProxyType::DATAC},
    {64, KvProxyType::IOPARIN},
    {65, KvProxyType::IQAGC},
    {66, KvProxyType::IQDEMOD},
    {67, KvProxyType::IQDOWNSRC},
    {68, KvProxyType::IQFIR2XCLK},
    {69, KvProxyType::IQINV},
    {70, KvProxyType::IQPWR},
    {71, KvProxyType::AD9789ITF},
    {72, KvProxyType::CLKCNT},
    {74, KvProxyType::GPIO},
    {580701, KvProxyType::ATTNCTRL_5807},
    {580702, KvProxyType::IO_5807},
    {592301, KvProxyType::AD5320_5923},
    {592302, KvProxyType::ADS4246_5923},
    {592303, KvProxyType::LNBH25_5923},
    {592304, KvProxyType::S2STATS_5923},
    {592305, KvProxyType::IQFIR_5923},
    {592306, KvProxyType::IQCGRAB_5923},
    {592307, KvProxyType::IQPWR_5923},
    {592310, KvProxyType::IQSRC5923_5923},
    {592311, KvProxyType::DATASTMUX_5923},
};

// Codes 7, 9 and 24 carry None, which Lookup answers with the same result as an absent code. Two
// codes may share a type: 62 here and building-block code 24 both give SPIMF. The reverse also
// occurs, as 592307 is S2CRDEMOD_5923 here but IQPWR_5923 in kBcCodes.
constexpr CodeRow kDfCodes[] = {
    {7, KvProxyType::None},
    {8, KvProxyType::ASIRX},
    {9, KvProxyType::None},
    {19, KvProxyType::SDIRX},
    {20, KvProxyType::SDITXPHY},
    {22, KvProxyType::SENSTEMP},
    {24, KvProxyType::None},
    {25, KvProxyType::SPIPROM},
    {26, KvProxyType::TEMPFANMGR},
    {32, KvProxyType::GENLOCKCTRL},
    {43, KvProxyType::TODCLKCTRL},
    {46, KvProxyType::Nw},
    {54, KvProxyType::DATAFIFO},
    {55, KvProxyType::CHSDIRX},
    {56, KvProxyType::CHSDIRXPHYONLY},
    {62, KvProxyType::SPIMF},
    {64, KvProxyType::MBCREBOOT},
    {592307, KvProxyType::S2CRDEMOD_5923},
};

// Scans the rows from begin up to, but not including, end. The tables need no sorting for this.
KVAPI_RESULT Lookup(const CodeRow* begin, const CodeRow* end, int code, KvProxyType& type)
{
    // Reset first, so a code that is not found cannot leave the caller with a type from an earlier
    // call.
    type = KvProxyType::None;
    for (const CodeRow* row = begin; row != end; ++row) {
        if (row->m_code == code) {
            type = row->m_type;
            return type == KvProxyType::None ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
        }
    }
    return KVAPI_E_NOT_SUPPORTED;
}

using Maker = KvProxy* (*)(IXpDriver*, const std::string&, int32_t, uint32_t);

// Wraps a constructor in a plain function, since C++ gives no pointer to a constructor. Every
// instantiation has the Maker signature and can sit in one table.
template <class P>
KvProxy* Make(IXpDriver* driver, const std::string& name, int32_t port, uint32_t id)
{
    return new P(driver, name, port, id);
}

// Expands one class list into two parallel arrays, so that index i means the same class in both.
// ClassIndex searches m_types, and NewProxy uses the result in m_makers.
template <class... P>
struct ProxyClasses
{
    static constexpr Maker m_makers[] = {&Make<P>...};
    // The type is read from the class itself, so it cannot disagree with the constructor at the
    // same index.
    static constexpr KvProxyType m_types[] = {P::Type...};
};

// Every class the factory makes, one per type from 7 on, in type order.
using FactoryClasses = ProxyClasses<
    KvProxyACCUFIFO,
    KvProxyAD9789ITF,
    KvProxyASIRX,
    KvProxyASITXG,
    KvProxyASITXSER,
    KvProxyBURSTFIFO,
    KvProxyCDMAC,
    KvProxyCHSDIRX,
    KvProxyCHSDIRXPHYONLY,
    KvProxyCLKCNT,
    KvProxyCONSTSINK,
    KvProxyCONSTSOURCE,
    KvProxyDISEQC,
    KvProxyDATAC,
    KvProxyDATACDC,
    KvProxyDATAFIFO,
    KvProxyDDRFIFO,
    KvProxyDDRFRONT,
    KvProxyGENLOCKCTRL,
    KvProxyGPIO,
    KvProxyGPSTIME,
    KvProxyI2CM,
    KvProxyIOPARIN,
    KvProxyIOSERIN,
    KvProxyIQAGC,
    KvProxyIQDEMOD,
    KvProxyIQDOWNSRC,
    KvProxyIQFIR,
    KvProxyIQFIR2XCLK,
    KvProxyIQINV,
    KvProxyIQJESD,
    KvProxyIQMISC,
    KvProxyIQNOISE,
    KvProxyIQPWR,
    KvProxyIQSYNC,
    KvProxyIQUNPCK,
    KvProxyIQUP,
    KvProxyKA,
    KvProxyLEDB,
    KvProxyNw,
    KvProxyLMH1981,
    KvProxyMBCREBOOT,
    KvProxyREBOOT,
    KvProxyS12GTO3G,
    KvProxySDITXPHY,
    KvProxySDIDMX12G,
    KvProxySDIMUX12G,
    KvProxySDIRX,
    KvProxySDIRXF,
    KvProxySDIRXP,
    KvProxySDITXF,
    KvProxySDITXP,
    KvProxySDIXCFG,
    KvProxySENSTEMP,
    KvProxySI2166ITF,
    KvProxySPIM,
    KvProxySPIMF,
    KvProxySPIPROM,
    KvProxyST425LR,
    KvProxySWITCH,
    KvProxyTEMPFANMGR,
    KvProxyTODCLKCTRL,
    KvProxyTSRXFMT,
    KvProxyIO_5807,
    KvProxyATTNCTRL_5807,
    KvProxyAD5320_5923,
    KvProxyADS4246_5923,
    KvProxyDATASTMUX_5923,
    KvProxyIQFIR_5923,
    KvProxyIQCGRAB_5923,
    KvProxyIQPWR_5923,
    KvProxyIQSRC5923_5923,
    KvProxyLNBH25_5923,
    KvProxyS2STATS_5923,
    KvProxyS2CRDEMOD_5923>;

constexpr int kFactoryClassCount = int(std::size(FactoryClasses::m_types));

// Evaluated at compile time for the assertion below. The test is >=, so two classes with the same
// type fail it just as a swapped pair does.
constexpr bool InTypeOrder()
{
    // Starts at 1 because each entry is compared with the one before it.
    for (int i = 1; i < kFactoryClassCount; ++i)
        if (FactoryClasses::m_types[i - 1] >= FactoryClasses::m_types[i])
            return false;
    return true;
}
// ClassIndex finds nothing reliably in an unsorted list, so a misplaced class stops the build
// here. The count catches a class dropped by accident and has to be raised by hand when one is
// added.
static_assert(kFactoryClassCount == 75 && InTypeOrder());
// Pins the front of the list: a class placed before ACCUFIFO fails to compile even if it is in
// order.
static_assert(FactoryClasses::m_types[0] == KvProxyType::ACCUFIFO);

// The position of a type's class; -1 for types made elsewhere and numbers that are no type.
int ClassIndex(KvProxyType type)
{
    // Both bounds are inclusive, which is why the loop runs while lo <= hi and a list of 75 starts
    // with 0 and 74. The first probe is then 37, KvProxyKA; a search for ACCUFIFO goes on through
    // 18, 8, 3 and 1 to 0.
    int lo = 0;
    int hi = kFactoryClassCount - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (FactoryClasses::m_types[mid] == type)
            return mid;
        // Compares the enumerators by their underlying numbers, the same order that InTypeOrder
        // checks.
        if (FactoryClasses::m_types[mid] < type)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

bool HasPrefix(const std::string& text, const char* prefix)
{
    // Looks at the first three characters of text, so prefix must be exactly three long, as "BC_"
    // is. A shorter text, even an empty one, simply compares unequal.
    return text.compare(0, 3, prefix) == 0;
}

} // namespace

KvProxy* KvProxyFactory::NewProxy(KvProxyType type, IXpDriver* driver, const std::string& fbName,
                                  int32_t portIndex, uint32_t fbId)
{
    const int i = ClassIndex(type);
    // The index must be tested before it is used, as -1 would read in front of m_makers.
    if (i < 0)
        return nullptr;
    return FactoryClasses::m_makers[i](driver, fbName, portIndex, fbId);
}

// Searches the building-block table only: code 22 gives SPIM here but SENSTEMP in
// DfCodeToProxyType.
KVAPI_RESULT KvProxyFactory::BcCodeToProxyType(int code, KvProxyType& type)
{
    return Lookup(std::begin(kBcCodes), std::end(kBcCodes), code, type);
}

// Searches the driver-function table only: code 8 gives ASIRX here but I2CM in BcCodeToProxyType.
KVAPI_RESULT KvProxyFactory::DfCodeToProxyType(int code, KvProxyType& type)
{
    return Lookup(std::begin(kDfCodes), std::end(kDfCodes), code, type);
}

// Ends either with KVAPI_OK and every block that could be made, or with an error after DeleteAll,
// so the caller gets no half-read list.
KVAPI_RESULT KvProxyFactory::CreateProxies(const std::string& instanceProperty, int portIndex,
                                           KvProxyCollection& proxies)
{
    proxies.Clear();
    // Numbering starts at 1 and has no upper limit; the first number without a property ends it.
    // With blocks 1, 2 and 4 present, block 4 is not reached.
    for (int m = 1;; ++m) {
        std::string key;
        const KVAPI_RESULT r = GetFbKey(instanceProperty + ".", m, portIndex, key);
        if (r == KVAPI_E_NOT_FOUND)
            return KVAPI_OK;  // the list is complete
        // Anything but KVAPI_OK counts as failure here, warnings included, because the key cannot
        // then be relied on.
        if (r != KVAPI_OK) {
            proxies.DeleteAll();
            return r;
        }
        KvProxyKey proxyKey;
        KvProxy* proxy = nullptr;
        // Any failure of a single block skips just that block, whether its type is unknown or its
        // name or id could not be read.
        if (CreateProxy(key, portIndex, proxyKey, &proxy) != KVAPI_OK)
            continue;  // a block without a proxy here
        proxies.Add(proxyKey, proxy);
    }
}

// The output pointer is cleared first and set last, so it is non-null only when KVAPI_OK is
// returned. The key is filled in before construction and may hold a value even when no proxy was
// made.
KVAPI_RESULT KvProxyFactory::CreateProxy(const std::string& fbKey, int portIndex, KvProxyKey& key,
                                         KvProxy** proxy)
{
    if (proxy == nullptr)
        return KVAPI_E_INVALID_ARG;
    *proxy = nullptr;
    std::string name;
    // Results below 0x1000 do not stop the block, so a warning about the name is tolerated,
    // whereas the type below must read with a plain KVAPI_OK.
    if (auto r = GetFbName(fbKey, portIndex, name); r >= 0x1000)
        return r;
    KvProxyType type = KvProxyType::None;
    if (auto r = GetProxyType(fbKey, portIndex, type); r != KVAPI_OK)
        return r;
    uint32_t id = 0;
    // GetFbId already turns results below 0x1000 into KVAPI_OK, so this test stops only on real
    // errors.
    if (auto r = GetFbId(fbKey, portIndex, id); r != KVAPI_OK)
        return r;
    key = KvProxyKey{type, name};
    KvProxy* made = NewProxy(type, m_core != nullptr ? m_core->GetDriver() : nullptr, name,
                             portIndex, id);
    // The code had a row in its table, but the type has no class in FactoryClasses.
    if (made == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    *proxy = made;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyFactory::GetFbKey(const std::string& prefix, int m, int portIndex,
                                      std::string& key)
{
    KvAfUtility utility(m_core);
    // Adds only the number, so the prefix must bring its own separator: CreateProxies passes the
    // instance name with a dot, and "X." with 3 reads property "X.3".
    return utility.GetStringProperty(prefix + std::to_string(m), portIndex, &key);
}

// The name is stored under the bare key, while the type and the id use the key with "_TYPE" and
// "_UUID" appended.
KVAPI_RESULT KvProxyFactory::GetFbName(const std::string& fbKey, int portIndex, std::string& name)
{
    KvAfUtility utility(m_core);
    return utility.GetStringProperty(fbKey, portIndex, &name);
}

// Reads the block's numeric code, then lets the key's prefix decide which of the two code spaces
// it belongs to.
KVAPI_RESULT KvProxyFactory::GetProxyType(const std::string& fbKey, int portIndex,
                                          KvProxyType& type)
{
    if (m_core == nullptr || m_core->GetProps() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int64_t value = 0;
    // Warnings too: a type the driver is unsure of is no type to build on.
    if (m_core->GetProps()->GetProperty(fbKey + "_TYPE", portIndex, &value) != KVAPI_OK)
        return KVAPI_E_NOT_SUPPORTED;
    // Keeps the low 32 bits of the 64-bit property, reinterpreted as signed: 0x100000016 becomes
    // 0x16, code 22.
    const int code = static_cast<int32_t>(uint32_t(uint64_t(value)));
    if (HasPrefix(fbKey, "BC_"))
        return BcCodeToProxyType(code, type);
    if (HasPrefix(fbKey, "DF_"))
        return DfCodeToProxyType(code, type);
    // A key with neither prefix belongs to no code space, so its number cannot be interpreted.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvProxyFactory::GetFbId(const std::string& fbKey, int portIndex, uint32_t& id)
{
    if (m_core == nullptr || m_core->GetProps() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    int64_t value = 0;
    // Unlike the type, an id read with a warning is accepted; value starts at 0, so the id is
    // defined even if the read left it alone.
    if (auto r = m_core->GetProps()->GetProperty(fbKey + "_UUID", portIndex, &value); r >= 0x1000)
        return r;
    // Going through unsigned types keeps the low 32 bits as they are, so -1 becomes 0xFFFFFFFF.
    id = uint32_t(uint64_t(value));
    return KVAPI_OK;
}

} // namespace Kvapi
