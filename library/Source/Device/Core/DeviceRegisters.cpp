// Register access of a device: the HAL's internal view, or the CORE's debug requests.
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHalInt.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"

namespace Kvapi {

namespace {

// A null core gives a null debug block, so callers cover a missing core and a missing block with
// one check.
KvProxyCORE_DEBUG* Debug(KvPcieProxyCORE* core)
{
    return core != nullptr ? core->GetDebug() : nullptr;
}

// One read request of the core's debug block; the core has no sub-devices.
KVAPI_RESULT ReadCorePairs(KvPcieProxyCORE* core, const std::vector<uint32_t>& offsets,
                           int subDevice, std::vector<KvRegisterValue>* pairs)
{
    KvProxyCORE_DEBUG* debug = Debug(core);
    // A negative subDevice means the device itself. An index of 0 or above names a sub-device and
    // is refused before any request goes out.
    if (debug == nullptr || subDevice >= 0)
        return KVAPI_E_NOT_SUPPORTED;
    return debug->ReadRegisters(offsets, pairs);
}

} // namespace

// The HAL answers when there is one. Otherwise the core is sent a list holding this one offset,
// and *value is written only once a valid answer is back.
KVAPI_RESULT Device::ReadRegister(int offset, uint32_t* value)
{
    if (IKvHalInt* hal = HalInt())
        return hal->ReadRegister(offset, value);
    KvProxyCORE_DEBUG* debug = Debug(m_Core);
    if (debug == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<KvRegisterValue> pairs;
    if (const KVAPI_RESULT r = debug->ReadRegisters({uint32_t(offset)}, &pairs); KvapiFailed(r))
        return r;
    // One offset was asked for, so exactly one pair must come back. An empty answer would make the
    // access to pairs[0] below invalid, and a longer one does not fit the question; both count as
    // a driver error.
    if (pairs.size() != 1)
        return KVAPI_E_DEV_DRIVER;
    *value = pairs[0].m_value;
    return KVAPI_OK;
}

// Unlike ReadRegister there is no way round through the core, so a device without the internal HAL
// view reports KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT Device::ReadSubDvcRegister(int offset, uint32_t* value, int subDevice)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->ReadSubDvcRegister(offset, value, subDevice)
                          : KVAPI_E_NOT_SUPPORTED;
}

// The mask is given at the field's place in the register, not shifted down to bit 0. Without a HAL
// the whole word is read, masked and then shifted: with word 0xABCD, mask 0xF0 and shift 4, the
// masked word is 0xC0 and the result 0xC. The shift must lie between 0 and 31.
KVAPI_RESULT Device::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    if (IKvHalInt* hal = HalInt())
        return hal->ReadRegisterField(offset, mask, shift, value);
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadRegister(offset, &word); KvapiFailed(r))
        return r;
    *value = (word & mask) >> shift;
    return KVAPI_OK;
}

KVAPI_RESULT Device::ReadSubDvcRegisterField(int offset, uint32_t mask, int shift,
                                             uint32_t* value, int subDevice)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->ReadSubDvcRegisterField(offset, mask, shift, value, subDevice)
                          : KVAPI_E_NOT_SUPPORTED;
}

// Takes the same choice of path as ReadRegister. The core path sends a list of one address and
// value pair.
KVAPI_RESULT Device::WriteRegister(int offset, uint32_t value)
{
    if (IKvHalInt* hal = HalInt())
        return hal->WriteRegister(offset, value);
    KvProxyCORE_DEBUG* debug = Debug(m_Core);
    if (debug == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return debug->WriteRegisters({KvRegisterValue{uint32_t(offset), value}});
}

KVAPI_RESULT Device::WriteSubDvcRegister(int offset, uint32_t value, int subDevice)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->WriteSubDvcRegister(offset, value, subDevice)
                          : KVAPI_E_NOT_SUPPORTED;
}

// Changes only the field under the mask. Without a HAL this takes a read and then a write: with
// word 0xABCD, mask 0xF0, shift 4 and value 5, the rest is 0xAB0D and 0xAB5D is written. The
// shifted value is not cut to the mask, so the caller must pass one that fits the field.
KVAPI_RESULT Device::WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value)
{
    if (IKvHalInt* hal = HalInt())
        return hal->WriteRegisterMasked(offset, mask, shift, value);
    // Read the bits outside the field, or in the value, write the word back.
    uint32_t rest = 0;
    // The inverted mask with a shift of 0 keeps the other bits at their own places, ready to be
    // combined with the new field. When the read fails nothing is written.
    if (const KVAPI_RESULT r = ReadRegisterField(offset, ~mask, 0, &rest); KvapiFailed(r))
        return r;
    return WriteRegister(offset, rest | (value << shift));
}

KVAPI_RESULT Device::WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift,
                                               uint32_t value, int subDevice)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->WriteSubDvcRegisterMasked(offset, mask, shift, value, subDevice)
                          : KVAPI_E_NOT_SUPPORTED;
}

// Reads the first count offsets. With a HAL they are read one by one up to the first failure,
// which leaves the values read so far in the array. The core gets all of them in one request.
KVAPI_RESULT Device::ReadRegisters(const std::vector<uint32_t>& offsets, int count,
                                   std::vector<uint32_t>* values, int subDevice)
{
    // count may be smaller than the list but not larger, since both paths below take offsets up to
    // that position.
    if (count < 0 || size_t(count) > offsets.size())
        return KVAPI_E_INVALID_ARG;
    if (m_Hal != nullptr) {
        // Sized before the loop, because each read writes straight into its own element.
        values->resize(size_t(count));
        for (size_t i = 0; i < size_t(count); i++) {
            const KVAPI_RESULT r =
                subDevice < 0 ? ReadRegister(int(offsets[i]), &(*values)[i])
                              : ReadSubDvcRegister(int(offsets[i]), &(*values)[i], subDevice);
            if (KvapiFailed(r))
                return r;
        }
        return KVAPI_OK;
    }
    std::vector<KvRegisterValue> pairs;
    const std::vector<uint32_t> asked(offsets.begin(), offsets.begin() + count);
    if (const KVAPI_RESULT r = ReadCorePairs(m_Core, asked, subDevice, &pairs); KvapiFailed(r))
        return r;
    // Cleared only after the request succeeded, so a failure on this path leaves the caller's
    // values as they were. The number and order of the values follow the core's answer.
    values->clear();
    for (const KvRegisterValue& p : pairs)
        values->push_back(p.m_value);
    return KVAPI_OK;
}

// With a HAL each offset is paired with the value at the same index. On the core path the address
// comes from the answer itself, so a pair stays right whatever order the answer has.
KVAPI_RESULT Device::ReadRegisterPairs(const std::vector<uint32_t>& offsets,
                                       std::vector<std::pair<uint32_t, uint32_t>>* pairs,
                                       int subDevice)
{
    if (m_Hal != nullptr) {
        std::vector<uint32_t> values;
        // The values go into a local array first, so a read that fails halfway leaves the caller's
        // pairs untouched.
        if (const KVAPI_RESULT r = ReadRegisters(offsets, int(offsets.size()), &values, subDevice);
            KvapiFailed(r))
            return r;
        pairs->clear();
        for (size_t i = 0; i < offsets.size(); i++)
            pairs->emplace_back(offsets[i], values[i]);
        return KVAPI_OK;
    }
    std::vector<KvRegisterValue> read;
    if (const KVAPI_RESULT r = ReadCorePairs(m_Core, offsets, subDevice, &read); KvapiFailed(r))
        return r;
    pairs->clear();
    for (const KvRegisterValue& p : read)
        pairs->emplace_back(p.m_address, p.m_value);
    return KVAPI_OK;
}

// With a HAL the pairs are written in list order and the first failure ends the loop; writes
// already made are not undone. The core receives the whole list as one request.
KVAPI_RESULT Device::WriteRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                    int subDevice)
{
    if (m_Hal != nullptr) {
        for (const auto& [offset, value] : pairs) {
            const KVAPI_RESULT r = subDevice < 0
                                       ? WriteRegister(int(offset), value)
                                       : WriteSubDvcRegister(int(offset), value, subDevice);
            if (KvapiFailed(r))
                return r;
        }
        return KVAPI_OK;
    }
    KvProxyCORE_DEBUG* debug = Debug(m_Core);
    // The same rule as in ReadCorePairs: the core path serves the device itself, and only when it
    // has a debug block.
    if (debug == nullptr || subDevice >= 0)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<KvRegisterValue> list;
    for (const auto& [offset, value] : pairs)
        list.push_back({offset, value});
    return debug->WriteRegisters(list);
}

} // namespace Kvapi
