// A HAL family with no driver: it supplies only the register primitives, over RAM blocks
// (general, GPS, MOD, RF, RX, TX), and the properties the capability probe reads. It logs
// every primitive call, can fail the n-th one, lack a block, and run a hook before each
// read so that tests can make hardware state change between reads.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Device/Hal/KvHal.h"

// Register calls of all six blocks funnel into four private helpers, Read, ReadField, Write and
// WriteField. Each of them calls Enter first and touches the block's RAM only when Enter answers
// KVAPI_OK, so logging, injected failures, absent blocks and offset checks work the same for every
// block. A test presets words through Word and arranges failures in the public fields, runs the
// code under test, then inspects m_Log or Reads. The log and the RAM build up over the object's
// life and nothing here resets them.
class TestHal : public Kvapi::KvHal
{
public:
    using RegBlock = Kvapi::KvHal::RegBlock;

    // The entry is made before the outcome is known, so failed and refused calls appear here too.
    struct Access
    {
        RegBlock m_Block;
        int m_Offset;
        bool m_Write;
        // Reads leave 0 here because the word is not yet fetched when the entry is made. A masked
        // write stores the value as passed, before the shift.
        uint32_t m_Value;  ///< written value, or the field value of a masked write
        uint32_t m_Mask;   ///< 0 for whole words
    };

    // Result and value are independent: the value is handed out even when m_Result is a failure
    // code.
    struct Property
    {
        KVAPI_RESULT m_Result;
        int64_t m_Value;
    };

    TestHal() = default;
    explicit TestHal(std::unique_ptr<Kvapi::IDemodSvcClient> client)
        : KvHal(std::move(client))
    {
    }

    // The base's state, for tests to arrange and inspect.
    using KvHal::m_DvbRaw10b;
    using KvHal::m_HasGpsRegs;
    using KvHal::m_RxLoopbackWordMode;
    using KvHal::m_SdiTime;
    using KvHal::m_Timestamp64;
    using KvHal::m_TxLoopbackWordMode;
    using KvHal::m_TxNull;
    using KvHal::m_TxOnTime;
    using KvHal::m_TypeNumber;

    // Takes a byte offset, so offset 8 is word 2. Access through here is neither logged nor
    // failed, which makes it the way to preset or check RAM, also from m_BeforeRead. An offset
    // past the block makes at() throw.
    uint32_t& Word(RegBlock block, int offset) { return m_Ram[block].at(size_t(offset) / 4); }

    std::vector<Access> m_Log;
    // Counted by the length of m_Log, so reads and writes of all blocks share one count, and
    // clearing m_Log starts it again.
    int m_FailAt = 0;  ///< 1-based primitive call that fails; 0 none
    KVAPI_RESULT m_Failure = KVAPI_E_DEV_DRIVER;
    // Returned only after the data has moved. It does not affect GetPropertyValue.
    KVAPI_RESULT m_Success = KVAPI_OK;  ///< what a successful primitive answers
    // Primitives on these blocks answer KVAPI_E_NOT_SUPPORTED, yet their RAM still exists and Word
    // still reaches it.
    std::set<RegBlock> m_Missing;
    // Receives the block and byte offset of the coming read. A hook that reads through a primitive
    // would enter itself again, so it should use Word.
    std::function<void(RegBlock, int)> m_BeforeRead;
    std::map<std::string, Property> m_Properties;  ///< absent: KVAPI_E_NOT_FOUND
    // Names in call order, including those not found. Entry i belongs to the key at index i of
    // m_PropertyKeys.
    std::vector<std::string> m_PropertyReads;
    std::vector<Kvapi::KvHalPropKey> m_PropertyKeys;

    // Whole-word and field reads count alike because the mask is ignored, and so do reads that
    // failed.
    int Reads(RegBlock block, int offset) const
    {
        int n = 0;
        for (const Access& a : m_Log)
            n += !a.m_Write && a.m_Block == block && a.m_Offset == offset;
        return n;
    }

    // The operations every family implements itself.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>*, int, uint8_t) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT DetachDevice() override { return KVAPI_OK; }
    int GetVpdMaxItemSize() override { return 63; }
    int GetVpdMaxLongItemSize() override { return 0xFFFF; }
    // Looks up by name alone; the key is recorded but does not select the answer. An unknown name
    // leaves *value untouched.
    KVAPI_RESULT GetPropertyValue(const char* name, const Kvapi::KvHalPropKey& key, int,
                                  int64_t* value) override
    {
        m_PropertyReads.push_back(name);
        m_PropertyKeys.push_back(key);
        const auto it = m_Properties.find(name);
        if (it == m_Properties.end())
            return KVAPI_E_NOT_FOUND;
        *value = it->second.m_Value;
        return it->second.m_Result;
    }

    // The register primitives.
    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override { return Read(RegBlock::General, o, v); }
    KVAPI_RESULT ReadRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::General, o, m, s, v);
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override
    {
        return Write(RegBlock::General, o, v);
    }
    KVAPI_RESULT WriteRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::General, o, m, s, v);
    }
    KVAPI_RESULT ReadGpsRegister(int o, uint32_t* v) override { return Read(RegBlock::Gps, o, v); }
    KVAPI_RESULT ReadGpsRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::Gps, o, m, s, v);
    }
    KVAPI_RESULT WriteGpsRegister(int o, uint32_t v) override { return Write(RegBlock::Gps, o, v); }
    KVAPI_RESULT WriteGpsRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::Gps, o, m, s, v);
    }
    KVAPI_RESULT ReadModRegister(int o, uint32_t* v) override { return Read(RegBlock::Mod, o, v); }
    KVAPI_RESULT ReadModRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::Mod, o, m, s, v);
    }
    KVAPI_RESULT WriteModRegister(int o, uint32_t v) override { return Write(RegBlock::Mod, o, v); }
    KVAPI_RESULT WriteModRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::Mod, o, m, s, v);
    }
    KVAPI_RESULT ReadRfRegister(int o, uint32_t* v) override { return Read(RegBlock::Rf, o, v); }
    KVAPI_RESULT ReadRfRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::Rf, o, m, s, v);
    }
    KVAPI_RESULT WriteRfRegister(int o, uint32_t v) override { return Write(RegBlock::Rf, o, v); }
    KVAPI_RESULT WriteRfRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::Rf, o, m, s, v);
    }
    KVAPI_RESULT ReadRxRegister(int o, uint32_t* v) override { return Read(RegBlock::Rx, o, v); }
    KVAPI_RESULT ReadRxRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::Rx, o, m, s, v);
    }
    KVAPI_RESULT WriteRxRegister(int o, uint32_t v) override { return Write(RegBlock::Rx, o, v); }
    KVAPI_RESULT WriteRxRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::Rx, o, m, s, v);
    }
    KVAPI_RESULT ReadTxRegister(int o, uint32_t* v) override { return Read(RegBlock::Tx, o, v); }
    KVAPI_RESULT ReadTxRegisterField(int o, uint32_t m, int s, uint32_t* v) override
    {
        return ReadField(RegBlock::Tx, o, m, s, v);
    }
    KVAPI_RESULT WriteTxRegister(int o, uint32_t v) override { return Write(RegBlock::Tx, o, v); }
    KVAPI_RESULT WriteTxRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return WriteField(RegBlock::Tx, o, m, s, v);
    }

private:
    static constexpr size_t kWords = 64;

    // Logs the access; the failure or absence it meets, else KVAPI_OK.
    KVAPI_RESULT Enter(RegBlock block, int offset, bool write, uint32_t value, uint32_t mask)
    {
        // Runs before the log entry and before the caller fetches the word, so a change the hook
        // makes is what this very read returns.
        if (!write && m_BeforeRead)
            m_BeforeRead(block, offset);
        m_Log.push_back({block, offset, write, value, mask});
        // The entry is already pushed, so with m_FailAt 3 the third call fails and the fourth
        // works again. The size is at least 1 here, so 0 never matches. An injected failure takes
        // precedence over a missing block or a bad offset.
        if (int(m_Log.size()) == m_FailAt)
            return m_Failure;
        if (m_Missing.count(block) != 0)
            return KVAPI_E_NOT_SUPPORTED;
        // Accepts multiples of 4 from 0 to 252, since 64 words span 256 bytes. Refusing the rest
        // here keeps at() in Word from throwing.
        if (offset < 0 || offset % 4 != 0 || size_t(offset) / 4 >= kWords)
            return KVAPI_E_INVALID_ARG;
        return KVAPI_OK;
    }
    KVAPI_RESULT Read(RegBlock b, int o, uint32_t* v)
    {
        if (const KVAPI_RESULT r = Enter(b, o, false, 0, 0); r != KVAPI_OK)
            return r;
        *v = Word(b, o);
        return m_Success;
    }
    // Masks first, then shifts: word 0xAB with mask 0xF0 and shift 4 gives 0xA.
    KVAPI_RESULT ReadField(RegBlock b, int o, uint32_t m, int s, uint32_t* v)
    {
        if (const KVAPI_RESULT r = Enter(b, o, false, 0, m); r != KVAPI_OK)
            return r;
        *v = (Word(b, o) & m) >> s;
        return m_Success;
    }
    KVAPI_RESULT Write(RegBlock b, int o, uint32_t v)
    {
        if (const KVAPI_RESULT r = Enter(b, o, true, v, 0); r != KVAPI_OK)
            return r;
        Word(b, o) = v;
        return m_Success;
    }
    // As the hardware's masked write: the value is not cut to the field.
    KVAPI_RESULT WriteField(RegBlock b, int o, uint32_t m, int s, uint32_t v)
    {
        if (const KVAPI_RESULT r = Enter(b, o, true, v, m); r != KVAPI_OK)
            return r;
        // With word 0, mask 0xF0, shift 4 and value 0x1F the word becomes 0x1F0, so bit 8 outside
        // the field is set too. Excess bits can set neighbours but not clear them.
        Word(b, o) = (Word(b, o) & ~m) | (v << s);
        return m_Success;
    }

    // Every block starts as 64 zero words.
    std::map<RegBlock, std::array<uint32_t, kWords>> m_Ram{
        {RegBlock::General, {}}, {RegBlock::Gps, {}}, {RegBlock::Mod, {}},
        {RegBlock::Rf, {}},      {RegBlock::Rx, {}},  {RegBlock::Tx, {}}};
};
