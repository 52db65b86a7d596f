// Test receiver of DRM frames taken at known timing: OFDM demodulation through the
// library's transform, the cell layout rebuilt from the tables, reference-cell checks,
// FAC, SDC and MSC demapping, de-interleaving and a soft Viterbi decoder of the
// rate-1/6 mother code of its own.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

struct DrmRxConfig {
    int mode = 0;  ///< 0..4 = A..E
    int so = 3;
    int oversampling = 1;
    int depth = 5;     ///< cell-interleaver frames
    int msc_code = 0;  ///< 0 64-QAM, 1 HMmix, 2 HMsym, 3 16-QAM, 4 4-QAM
    int sdc_mode = 0;
    int prot_a = 0, prot_b = 0;
    int len_a[4] = {};  ///< SDCI part A bytes per stream (hierarchical: stream 0's top two bits
                        ///< are the VSPP protection level)
    int len_b[4] = {};
    bool inversion = false;
};

struct DrmRxFrame {
    std::vector<uint8_t> fac;     ///< the FAC bits decoded, packed (9 or 15 bytes, last bits 0)
    std::vector<uint8_t> sdc;     ///< frame 0 of a super frame: the SDC bits, packed from bit 4
    std::vector<uint8_t> msc;     ///< the multiplex frame's data bytes (part A then part B;
                                  ///< hierarchical: stream 0 first)
    bool msc_decoded = false;
    int reference_errors = 0;     ///< reference cells off their phase or amplitude
    int sdc_cells = 0, msc_cells = 0;
};

/// Decodes frames of complex float samples (one per frame index from 0); msc of a
/// frame is filled once the interleaver depth has passed.
std::vector<DrmRxFrame> drm_receive(const DrmRxConfig& c, const std::vector<std::complex<float>>& samples, float level);

/// MSC bits a frame carries (L_mux; hierarchical: the SPP bits) for the configuration's
/// part A lengths; n1 out.
int drm_rx_msc_capacity(const DrmRxConfig& c, int* n1);
/// VSPP bits of a hierarchical configuration.
int drm_rx_vspp_capacity(const DrmRxConfig& c);
/// SDC bits of frame 0.
int drm_rx_sdc_capacity(const DrmRxConfig& c);

/// MSC cells the receiver's layout gives per symbol of frame f (for the count tests).
std::vector<int> drm_rx_msc_cells_per_symbol(int mode, int so, int frame);
