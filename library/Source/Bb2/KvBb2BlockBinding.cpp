/*
 * Resolves names against a device's description once, so that later register operations can be
 * queued by position. BindBlock and the two Bind methods take the same path: the owner's
 * namespace, a name lookup in it, the check that the owner is linked to the entry found, then the
 * device's register object, with m_Bound set last. The queue methods use the tables BindBlock
 * filled and only append to the caller's batch; nothing is sent to the device here.
 */
#include "Bb2/KvBb2BlockBinding.h"

#include <new>

#include "Bb2/IDevice2.h"
#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2Description.h"

namespace Kvapi {

namespace {

// The namespace in which the owner instance looks names up; false for a position outside
// the instance table.
bool OwnerNamespace(const KvBb2Description& description, int owner, int* ns)
{
    if (owner < 0 || size_t(owner) >= description.m_Blocks.size())
        return false;
    *ns = description.m_Blocks[size_t(owner)].m_Namespace;
    return true;
}

// Null both for a device without an access layer and for one whose layer is closed; the callers
// answer KVAPI_E_DEV_DRIVER to either.
KvDal_Brp* RegisterObject(const IDevice2& device)
{
    const IKvDal* dal = device.GetDal();
    return dal != nullptr ? dal->GetBrp() : nullptr;
}

} // namespace

KVAPI_RESULT BindBlock(KvBb2BlockBinding& binding, IDevice2& device, const std::string& blockName,
                       int owner, const KvBb2FieldNames& fields, const KvBb2EnumFields& enums)
{
    const KvBb2Description& d = device.GetDescription();
    int ns;
    if (!OwnerNamespace(d, owner, &ns))
        return KVAPI_E_INVALID_ARG;
    int blockType;
    if (!d.FindBlockTypeIndex(ns, blockName, &blockType))
        return KVAPI_E_NOT_FOUND;
    // Failures above leave an earlier binding untouched. From here on the tables are being
    // replaced, so the binding stays unbound until the end and the queue methods refuse a
    // half-filled one.
    binding.m_Bound = false;
    binding.m_BlockType = blockType;
    if (!d.ContainsPair(owner, BB2_REL_BLOCK_TYPE, blockType))
        return KVAPI_E_CONFIG;
    const int registers = d.m_BlockTypes[size_t(blockType)].m_RegisterNamespace;

    try {
        binding.m_FieldPositions.assign(fields.size(), -1);
        for (size_t i = 0; i < fields.size(); ++i)
            d.FindFieldIndex(registers, fields[i], &binding.m_FieldPositions[i]);

        // The settings of all fields share one flat list. With two fields of 3 and 2 settings it
        // has 5 slots, and the second field's settings sit at positions 3 and 4.
        size_t settings = 0;
        for (const KvBb2EnumField& e : enums)
            settings += e.m_Settings.size();
        binding.m_Values.assign(settings, KvBb2FieldValue{});
        size_t next = 0;
        for (const KvBb2EnumField& e : enums) {
            // A field the description lacks leaves this at -1 and binding goes on; a field that
            // exists without an enumeration ends the call.
            int enumIndex = -1;
            int field;
            if (d.FindFieldIndex(registers, e.m_Field, &field)) {
                enumIndex = d.m_Fields[size_t(field)].m_EnumIndex;
                if (enumIndex == -1)
                    return KVAPI_E_NOT_FOUND;  // the driver needs its settings by name
            }
            for (const std::string& setting : e.m_Settings) {
                KvBb2EnumValue value;
                if (d.FindEnumValue(enumIndex, setting, &value))
                    binding.m_Values[next] = {value.m_Value, true};
                // Advances for settings that were not found too, otherwise every later setting
                // would move away from the position the driver uses for it.
                ++next;
            }
        }
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }

    // Borrowed from the access layer, whose areas live only while it is open; the pointer must not
    // be used after the layer closes.
    binding.m_Brp = RegisterObject(device);
    if (binding.m_Brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    binding.m_Bound = true;
    return KVAPI_OK;
}

// The setting is a position in the flat list across all enumerated fields, not within the given
// field, so the caller has to pair the two. In the 3 and 2 example of BindBlock, the second
// field's first setting is 3, not 0.
void KvBb2BlockBinding::QueueFieldWrite(std::vector<KvBb2BrpOp>& batch, int field, int setting) const
{
    if (!m_Bound || m_BlockType == -1 || field < 0 || size_t(field) >= m_FieldPositions.size() ||
        m_FieldPositions[size_t(field)] == -1 || setting < 0 || size_t(setting) >= m_Values.size() ||
        !m_Values[size_t(setting)].m_Found)
        return;
    // The driver reads the block and field positions from the address and mask words.
    KvBb2BrpOp op = KvBb2BrpOp::MaskedWrite(m_BlockType, m_FieldPositions[size_t(field)],
                                            int(m_Values[size_t(setting)].m_Value));
    batch.push_back(std::move(op));
}

// The returned position is that of the operation just added: on a batch that already holds two, it
// is 2. Inserting or removing earlier operations afterwards makes it point at another result.
int KvBb2BlockBinding::QueueFieldRead(std::vector<KvBb2BrpOp>& batch, int field) const
{
    if (!m_Bound || m_BlockType == -1 || field < 0 || size_t(field) >= m_FieldPositions.size() ||
        m_FieldPositions[size_t(field)] == -1)
        return -1;
    batch.push_back(KvBb2BrpOp::MaskedRead(m_BlockType, m_FieldPositions[size_t(field)]));
    return int(batch.size()) - 1;
}

KVAPI_RESULT KvBb2LinkedEntry1Ref::Bind(IDevice2& device, const std::string& name, int owner)
{
    const KvBb2Description& d = device.GetDescription();
    int ns, entry;
    // A bad owner position and an unknown name both give KVAPI_E_CONFIG here, whereas BindBlock
    // tells them apart.
    if (!OwnerNamespace(d, owner, &ns) || !d.FindLinkedEntry1Index(ns, name, &entry))
        return KVAPI_E_CONFIG;
    m_Entry = entry;
    if (!d.ContainsPair(owner, BB2_REL_ENTRY1, entry))
        return KVAPI_E_CONFIG;
    m_Brp = RegisterObject(device);
    if (m_Brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    m_Bound = true;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2LinkedEntry2Ref::Bind(IDevice2& device, const std::string& name, int owner)
{
    const KvBb2Description& d = device.GetDescription();
    int ns;
    if (!OwnerNamespace(d, owner, &ns))
        return KVAPI_E_CONFIG;
    const auto it = d.m_Entry2Map.find(KvBb2NameKey{ns, name});
    if (it == d.m_Entry2Map.end())
        return KVAPI_E_CONFIG;
    const int entry = it->second;
    m_Entry = entry;
    if (!d.ContainsPair(owner, BB2_REL_ENTRY2, entry))
        return KVAPI_E_CONFIG;
    const KvBb2LinkedEntry2& e = d.m_Entries2[size_t(entry)];
    // Doubling in 64 bits keeps the range check meaningful: a word of 1000 gives 2000, while
    // 1500000000 gives 3000000000, which does not fit an int and is refused. With a non-zero flag
    // m_Size is not written.
    if (e.m_Flag == 0) {
        const int64_t size = 2 * int64_t(e.m_WordA);
        if (size < INT32_MIN || size > INT32_MAX)
            return KVAPI_E_CONFIG;
        m_Size = int(size);
    }
    m_Brp = RegisterObject(device);
    if (m_Brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    m_Bound = true;
    return KVAPI_OK;
}

} // namespace Kvapi
