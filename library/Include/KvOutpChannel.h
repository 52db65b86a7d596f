// The application's handle on one transmitting port of an attached classic device. It owns
// one implementation, chosen at attach from the port's capabilities and the kind of device,
// and forwards each call to it inside a usage guard; FIFO and transmit-configuration
// changes also hold the implementation's lock. The operations are virtual so that internal
// extensions can override them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "HwFunctionDescriptor.h"
#include "IoConfigRecord.h"
#include "KvChannelCodes.h"
#include "KvFraction.h"
#include "KvModRecords.h"
#include "KvapiIpPars.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class OutpChannel;

class KvOutpChannel
{
public:
    KvOutpChannel();
    /// Detaches with flags 1. Should calls stay in flight, it waits for them in bounded
    /// steps before freeing anything.
    virtual ~KvOutpChannel();
    KvOutpChannel(const KvOutpChannel&) = delete;
    KvOutpChannel& operator=(const KvOutpChannel&) = delete;

    /// Port 1-based; new-generation devices are not supported. probeOnly only tells whether
    /// the port could be attached; nothing is created.
    virtual KVAPI_RESULT Attach(KvDevice* device, int port, bool probeOnly = false);
    /// Reset(0) of the FIFO.
    virtual KVAPI_RESULT ClearFifo();
    /// Clears the given KVAPI_TX_FLAG_ bits of the latched word.
    virtual KVAPI_RESULT ClearFlags(int flags);
    virtual KVAPI_RESULT ClearSfnFlags();
    /// Flags bit 0: discard the FIFO, bit 1: wait until it has drained (not both).
    /// KVAPI_E_TIMEOUT when calls stay in flight for about 100 ms; the channel then stays
    /// attached.
    virtual KVAPI_RESULT Detach(int flags);
    /// A limit of the modulator by id (KVAPI_MODLIMIT_, KvModTypes.h); the second form for
    /// the given settings.
    virtual KVAPI_RESULT GetModLimit(int id, int& value);
    virtual KVAPI_RESULT GetModLimitForPars(int id, const ModParsData& settings, int& value);
    /// No guard.
    virtual KVAPI_RESULT GetDescriptor(HwFunctionDescriptor& descriptor);
    virtual KVAPI_RESULT GetExtTsRateBps(int& bps);
    virtual KVAPI_RESULT GetFailsafeAlive(bool& alive);
    virtual KVAPI_RESULT GetFailsafeConfig(bool& enable, int& timeout);
    virtual KVAPI_RESULT GetFifoLoad(int& bytes);
    virtual KVAPI_RESULT GetFifoSize(int& bytes);
    virtual KVAPI_RESULT GetMaxFifoSize(int& bytes);
    virtual KVAPI_RESULT GetDefaultFifoSize(int& bytes);
    /// KVAPI_TX_FLAG_ bits, current and latched.
    virtual KVAPI_RESULT GetFlags(int& flags, int& latched);
    virtual KVAPI_RESULT GetIoConfig(int group, int& value);
    virtual KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue);
    virtual KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0);
    /// Group, value and sub-value are IOCONFIG_ indices (IoConfigRecord.h). Outputs preset to
    /// -1; a group the port cannot have is KVAPI_E_NOT_SUPPORTED, and so is the group IODIR
    /// while the port is an input.
    virtual KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                                     int64_t& par1);
    // IP outputs; a failed read leaves the caller's record untouched. The parameter words are
    // named in KvapiIpPars.h (KVAPI_IPPAR_ ...).
    virtual KVAPI_RESULT GetIpPars(IpParsFixed* pars);
    virtual KVAPI_RESULT GetIpPars(IpPars* pars);
    /// Modulation type, three extra parameters and the standard record the modulator holds.
    virtual KVAPI_RESULT GetModControl(int& modType, int& parXtra0, int& parXtra1, int& parXtra2,
                                       const void*& pars);
    /// In 0.1 dBm.
    virtual KVAPI_RESULT GetOutputLevel(int& level);
    /// RF frequency in Hz and lock state; the integer forms truncate toward zero (and
    /// saturate).
    virtual KVAPI_RESULT GetRfControl(int64_t& hz, int& lock);
    virtual KVAPI_RESULT GetRfControl(int& hz, int& lock);
    virtual KVAPI_RESULT GetRfControl(double& hz, int& lock);
    // Single-frequency network timing (ports with TX_SFN).
    virtual KVAPI_RESULT GetSfnControl(int& mode, int& offset);
    virtual KVAPI_RESULT GetSfnTimeDiff(int& diff);
    /// The time num/den is reduced, with the sign on the numerator.
    virtual KVAPI_RESULT GetSfnInfo(int64_t num, int64_t den, int& value);
    virtual KVAPI_RESULT GetSfnDelay(int& ns);
    virtual KVAPI_RESULT GetSfnStatus(int& status, int& errors);
    virtual KVAPI_RESULT GetSpiClock(int& hz);
    virtual KVAPI_RESULT QueryPortState(int& state, int& value);
    virtual KVAPI_RESULT GetTsRateBps(int& bps);
    virtual KVAPI_RESULT GetTsRateBps(KvFraction& bps);
    /// KVAPI_TXCTRL_IDLE, _HOLD or _SEND.
    virtual KVAPI_RESULT GetTxControl(int& state);
    /// A KVAPI_TXMODE_ format (or an SDI mode) and the stuffing switch.
    virtual KVAPI_RESULT GetTxMode(int& mode, int& stuffing);
    /// 0, 1, 2, 3 or 5; ports with both directions only.
    virtual KVAPI_RESULT LedControl(int state);
    virtual KVAPI_RESULT Reset(int mode);
    virtual KVAPI_RESULT SetChannelModelling(bool enable, const KvCmPars& model);
    /// At most 64 taps.
    virtual KVAPI_RESULT SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& taps);
    virtual KVAPI_RESULT SetFailsafeAlive();
    virtual KVAPI_RESULT SetFailsafeConfig(bool enable, int timeout);
    /// At least 16, a multiple of 16 and at most the largest size.
    virtual KVAPI_RESULT SetFifoSize(int bytes);
    virtual KVAPI_RESULT SetFifoSizeMax();
    virtual KVAPI_RESULT SetDefaultFifoSize();
    virtual KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                                     int64_t par1);
    virtual KVAPI_RESULT SetIpPars(const IpParsFixed* pars);
    virtual KVAPI_RESULT SetIpPars(const IpPars* pars);
    /// One form per standard's record. ATSC 3.0 and ISDB-Tmm need the multi-PLP output
    /// channel: KVAPI_E_NOT_SUPPORTED here.
    virtual KVAPI_RESULT SetModControl(const KvAtsc3Pars& pars);
    virtual KVAPI_RESULT SetModControl(const KvAtsc3StltpPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvCmmbPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDrmPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDvbC2Pars& pars);
    /// Carrier identity: without given identity words the device's are written back.
    virtual KVAPI_RESULT SetModControl(KvCidPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDvbS2MisPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDvbS2ModPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDvbTPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvDvbT2Pars& pars);
    virtual KVAPI_RESULT SetModControl(const KvIqDirectPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvIsdbsPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvIsdbs3Pars& pars);
    virtual KVAPI_RESULT SetModControl(const KvIsdbtPars& pars);
    virtual KVAPI_RESULT SetModControl(const KvIsdbTmmPars& pars);
    /// A KVAPI_MOD_ type and its three extra parameters (their fields in KvModTypes.h).
    virtual KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2);
    /// 12 bytes.
    virtual KVAPI_RESULT SetModTag(const uint8_t* tag);
    /// 1 to 4 channels side by side, spacing in Hz.
    virtual KVAPI_RESULT SetMultiModConfig(int channels, int spacing);
    virtual KVAPI_RESULT SetOutputLevel(int level);
    virtual KVAPI_RESULT SetSampleRate(const KvFraction& hz);
    /// 0 or 1; one device type only.
    virtual KVAPI_RESULT SetSpiOption(int option);
    virtual KVAPI_RESULT SetRfControl(int64_t hz);
    virtual KVAPI_RESULT SetRfControl(double hz);
    virtual KVAPI_RESULT SetRfControl(int hz);
    virtual KVAPI_RESULT SetRfMode(int mode);
    virtual KVAPI_RESULT SetRfModeItem(int selector, int value);
    virtual KVAPI_RESULT SetSfnAllowedTimeDiff(int diff);
    virtual KVAPI_RESULT SetSfnControl(int mode, int offset);
    /// Noise mode and SNR in 0.1 dB.
    virtual KVAPI_RESULT SetSnr(int mode, int snr);
    virtual KVAPI_RESULT SetSpiClock(int hz);
    virtual KVAPI_RESULT SetTsRateBps(int bps);
    /// The rate num/den, reduced with the sign on the numerator; den 0 is refused.
    virtual KVAPI_RESULT SetTsRateBps(int64_t num, int64_t den);
    virtual KVAPI_RESULT SetTsRateRatio(int a, int b);
    /// KVAPI_TXCTRL_IDLE (1), KVAPI_TXCTRL_HOLD (2) or KVAPI_TXCTRL_SEND (3).
    virtual KVAPI_RESULT SetTxControl(int state);
    /// A KVAPI_TXMODE_ format (or an SDI mode) and the stuffing switch.
    virtual KVAPI_RESULT SetTxMode(int mode, int stuffing);
    virtual KVAPI_RESULT SetTxPolarity(int polarity);
    /// KVAPI_E_IDLE while the transmitter is idle. high is the high word of a 64-bit count.
    virtual KVAPI_RESULT Write(const uint8_t* buffer, int count, int high = 0);
    virtual KVAPI_RESULT WriteEx(const uint8_t* value, int count, int third);
    /// Whether the software modulation engine is in use, then its buffer values.
    virtual KVAPI_RESULT GetSwModBufferStatus(bool& engine, int& a, int& b, int& c);
    virtual KVAPI_RESULT GetSwModBufferStatusNow(bool& engine, int& a, int& b, int& c, int& d);

    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

protected:
    /// Runs call on the implementation inside the guard, under its lock when locked.
    template <class F>
    KVAPI_RESULT Forward(bool locked, F&& call);
    bool IsAttached() const { return m_Impl != nullptr; }

    HwFunctionDescriptor m_Function{};
    std::unique_ptr<OutpChannel> m_Impl;
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::atomic<bool> m_Detaching{false};
};

} // namespace Kvapi
