/*
 * Recovers bytes from slots of complex samples and counts deviations from the expected signal,
 * using fixed positions and a known amplitude instead of estimating timing or gain. Decode moves
 * one running sample position through a slot, sorts the cells of 53 symbols into bit planes, then
 * reorders each plane into 9216-bit codewords. It checks parity but corrects nothing, using the
 * rows and column order that the Receiver constructor loaded. BlockRx gathers such bytes across
 * calls and corrects them column by column, so its caller must pass them in order and mark where a
 * block starts.
 */
#include "CmmbRx.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fec/rs.h"

namespace cmmb_rx {

namespace {

// Returns one vector per line, skipping empty lines and those starting with '#'. Parsing of a line
// stops at the first token that is not an integer.
std::vector<std::vector<int>> ReadLines(const std::string& name)
{
    const std::string path = std::string(KV_LDPC_TABLE_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<int>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::vector<int> v;
        for (int x; f >> x;)
            v.push_back(x);
        out.push_back(v);
    }
    return out;
}

struct Tables {
    std::vector<uint8_t> txid8, txid2;
    std::vector<uint16_t> cont8, cont2, info8, info2;
    cmmb_tables view{};

    Tables()
    {
        // A fixed seed makes the filler rows the same on every run.
        uint32_t x = 12345;
        auto next = [&] { x = x * 1103515245u + 12345u; return static_cast<uint8_t>(x >> 16); };
        txid8.resize(256 * 24);
        txid2.resize(256 * 5);
        for (auto& b : txid8)
            b = next();
        for (auto& b : txid2)
            b = next();
        const uint8_t row0[8] = {0x13, 0xD4, 0xD8, 0xC5, 0x40, 0x24, 0xC3, 0x94};
        std::copy(row0, row0 + 8, txid8.begin());
        // Row 128 repeats the first 8 bytes of row 0 and inverts the other 16, so the two can only
        // be told apart by the later bits.
        for (int i = 0; i < 24; ++i)
            txid8[128 * 24 + i] = i < 8 ? row0[i] : static_cast<uint8_t>(~txid8[i]);
        const uint8_t row2[5] = {0x05, 0xB1, 0xD0, 0xD7, 0x3D};
        std::copy(row2, row2 + 5, txid2.begin());

        Build(cont8, info8, {0, 22, 78, 92, 168, 1537, 1538, 3052, 3075},
              {22, 650, 1860, 2466, 78, 688, 1916, 2510, 92, 712, 1948, 2574}, 82, 64, 44);
        Build(cont2, info2, {0, 20, 32, 72, 88, 606, 627},
              {20, 32, 72, 88, 128, 146, 154, 156, 470, 472, 480, 498, 538, 554, 594, 606}, 28, 16, 24);
        // The view points into this object's own vectors, so they must not be resized after this
        // and must live as long as the view is used.
        view = {txid8.data(), txid2.data(), cont8.data(), cont2.data(), info8.data(), info2.data(), 0};
    }

    // Fills the known entries up to the counts with even cells (never scattered pilots).
    static void Build(std::vector<uint16_t>& cont, std::vector<uint16_t>& info, std::vector<int> known,
                      std::vector<int> known_info, int ncont, int ninfo, int step)
    {
        // The set merges cells named in both lists and later yields cont in ascending order. For
        // the wide table 9 + 12 entries share 3, leaving 18, so 64 extras are needed to reach 82.
        std::set<int> all(known.begin(), known.end());
        all.insert(known_info.begin(), known_info.end());
        std::vector<int> extra;
        for (int c = 200; static_cast<int>(all.size() + extra.size()) < ncont; c += step)
            if (!all.count(c))
                extra.push_back(c);
        // The order of info matters, because Decode takes consecutive entries as one bit. It is
        // therefore kept as given and never sorted; extras only follow the known entries.
        info.assign(known_info.begin(), known_info.end());
        for (size_t i = 0; static_cast<int>(info.size()) < ninfo; ++i)
            info.push_back(static_cast<uint16_t>(extra.at(i)));
        all.insert(extra.begin(), extra.end());
        cont.assign(all.begin(), all.end());
    }
};

// Bit 0 of r negates the real part and bit 1 the imaginary part. The magnitude is 1, so
// multiplying by the conjugate undoes it.
sigmd_cf32 Mult(int r)
{
    const float a = static_cast<float>(1 / std::sqrt(2.0));
    return {r & 1 ? -a : a, r & 2 ? -a : a};
}

std::vector<sigmd_cf32> Spectrum(const fft_context* fft, const sigmd_cf32* in, int n)
{
    std::vector<sigmd_cf32> t(in, in + n), out(n);
    fft_calc(fft, out.data(), t.data(), nullptr);
    for (auto& v : out)
        v = {v.re / n, v.im / n};
    return out;
}

// Picks the nearest of -3, -1, 1 and 3, with decision limits at -2, 0 and 2.
int Level16(float x)
{
    return x > 2 ? 3 : x > 0 ? 1 : x > -2 ? -1 : -3;
}

} // namespace

const cmmb_tables& TestTables()
{
    static const Tables t;
    return t.view;
}

// A 12-stage shift register gives one value from 0 to 3 per cell. Mode must be 0 to 7. In mode 0
// the single set bit needs eight shifts to reach stage 8, so the first eight values are 0 and the
// ninth is 2.
std::vector<uint8_t> Scrambling(int mode, int n)
{
    static const int start[8] = {1, 147, 76, 691, 1860, 76, 365, 691};
    int reg[12];
    for (int i = 0; i < 12; ++i)
        reg[i] = start[mode] >> i & 1;
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(2 * reg[8] + reg[11]);
        const int b = reg[11] ^ reg[10] ^ reg[7] ^ reg[5];
        for (int j = 11; j > 0; --j)
            reg[j] = reg[j - 1];
        reg[0] = b;
    }
    return out;
}

Receiver::Receiver(int bandwidth_mode, float output_level) : m_wide(bandwidth_mode == 1)
{
    m_n = m_wide ? 4096 : 1024;
    m_used = m_wide ? 3076 : 628;
    m_cells = m_wide ? 2610 : 522;
    m_cw = m_wide ? 15 : 3;
    // Only m_used of the m_n bins carry power, so their amplitude is raised to keep the mean
    // output at output_level.
    m_level = output_level * std::sqrt(static_cast<double>(m_n) / m_used);
    m_fft = fft_init(m_n, FFT_FLAG_OUT_OF_PLACE);
    m_fft_txid = fft_init(m_n / 16, FFT_FLAG_OUT_OF_PLACE);
    m_fft_sync = fft_init(m_n / 2, FFT_FLAG_OUT_OF_PLACE);
    for (int rate = 0; rate < 2; ++rate) {
        const std::string r = rate ? "r34" : "r12";
        const auto base = ReadLines("cmmb_ldpc_" + r + "_base.txt");
        const int groups = static_cast<int>(base.size());
        for (int row = 0; row < 256 * groups; ++row) {
            std::vector<int> cols;
            // The first number of a base line is skipped. Each further group of rows shifts the
            // columns by 36, wrapping at the codeword length: 9200 in the second group becomes
            // 9236 - 9216 = 20. The 256 shifts go round exactly once, as 256 * 36 = 9216.
            for (size_t j = 1; j < base[row % groups].size(); ++j)
                cols.push_back((base[row % groups][j] + 36 * (row / groups)) % 9216);
            m_rows[rate].push_back(cols);
        }
        m_columns[rate].assign(9216, 0);
        // Maps a position in parity-first order to its bit in the codeword; at() throws on a short
        // line or a position past 9215.
        for (const auto& l : ReadLines("cmmb_ldpc_" + r + "_columns.txt"))
            m_columns[rate].at(l.at(0)) = l.at(1);
    }
}

Receiver::~Receiver()
{
    fft_end(m_fft);
    fft_end(m_fft_txid);
    fft_end(m_fft_sync);
}

// The slot must hold slot_len() samples, since the last transform ends exactly there: wide, 384 +
// 4120 + 53 * 4632 = 250000. Modulation 0, 1 or 2 gives 1, 2 or 4 bits per cell; rate 0 or 1
// selects the r12 or r34 tables.
SlotResult Receiver::Decode(const sigmd_cf32* slot, int modulation, int rate, int scrambling)
{
    SlotResult res;
    const cmmb_tables& t = TestTables();
    const int w = m_wide ? 24 : 6, guard = m_wide ? 512 : 128;
    const int ntx = m_n / 16, gtx = m_wide ? 104 : 26, nsync = m_n / 2;
    int pos = 0;

    // Beacon: transmitter identification, then the synchronisation symbol.
    {
        const auto y = Spectrum(m_fft_txid, slot + pos + gtx + w, ntx);
        const int bits = m_wide ? 192 : 40, first = m_wide ? 1 : 3, split = m_wide ? 96 : 21;
        std::vector<int> got(bits, -1);
        for (int k = first; k < bits; ++k) {
            // Bits below first have no bin and are left out of the comparison. The rest fill both
            // edges of the spectrum around zero: wide, bits 1 to 95 use bins 1 to 95 and bits 96
            // to 191 use bins 160 to 255.
            const int bin = m_wide ? (k < split ? k : k + 64) : (k < split ? k - 2 : k + 24);
            got[k] = y[bin].re < 0;
        }
        const uint8_t* rows = m_wide ? t.txid_8mhz : t.txid_2mhz;
        const int rb = m_wide ? 24 : 5;
        // The first row that agrees in every carried bit wins; table bytes are read from the top
        // bit down.
        for (int row = 0; row < 256 && res.txid < 0; ++row) {
            bool same = true;
            for (int k = first; k < bits && same; ++k)
                same = (rows[row * rb + k / 8] >> (7 - k % 8) & 1) == got[k];
            if (same)
                res.txid = row;
        }
        pos += ntx + gtx + w;
        const auto ys = Spectrum(m_fft_sync, slot + pos + w, nsync);
        uint32_t reg = 941;
        std::vector<int> sync(1536);
        for (int i = 0; i < 1536; ++i) {
            sync[i] = reg >> 10 & 1;
            reg = ((reg << 1) | ((reg >> 10 ^ reg >> 8) & 1)) & 0x7FF;
        }
        const int low = m_wide ? 767 : 156, high = m_wide ? 1280 : 355;
        res.sync_ok = true;
        for (int b = 1; b < nsync; ++b) {
            int k = -1;
            if (b <= low)
                k = b - 1;
            else if (b >= high)
                k = low + 1 + (b - high);
            if (k < 0)
                continue;
            if ((ys[b].re < 0) != (sync[k] == 1))
                res.sync_ok = false;
        }
        // Two transform lengths are passed over, though only the first was examined.
        pos += 2 * nsync + w;
    }

    const int bits = 1 << modulation, plane_bits = m_cw * 9216;
    std::vector<uint8_t> planes(static_cast<size_t>(bits) * plane_bits);
    const auto scr = Scrambling(scrambling, 53 * m_used);
    // h is the expected amplitude of a cell, l its share per axis on a diagonal point, and q the
    // 16-level unit: levels 1 and 3 on both axes have a mean power of 10.
    const double h = m_level / std::sqrt(static_cast<double>(m_n)), l = h / std::sqrt(2.0);
    const double q = h / std::sqrt(10.0);
    const uint16_t* cont = m_wide ? t.continual_8mhz : t.continual_2mhz;
    const int ncont = m_wide ? 82 : 28, group = m_wide ? 4 : 1, half = m_used / 2;
    const uint16_t* info = m_wide ? t.info_8mhz : t.info_2mhz;
    uint32_t word_bits[16] = {};
    for (int m = 0; m < 53; ++m) {
        const auto y = Spectrum(m_fft, slot + pos + guard + w, m_n);
        pos += m_n + guard + w;
        std::vector<sigmd_cf32> cell(m_used);
        std::vector<int> type(m_used, 0);
        for (int c = 0; c < m_used; ++c) {
            // Cells of the lower half sit in bins 1 upward and the upper half in the last bins,
            // leaving bin 0 out. Wide, cell 1537 is bin 1538 and cell 1538 is bin 2558.
            const sigmd_cf32 v = y[c < half ? 1 + c : m_n - half + (c - half)];
            // The scrambling index runs on across symbols and counts pilots too, so it must not
            // restart at each symbol.
            const sigmd_cf32 mu = Mult(scr[m * m_used + c]);
            cell[c] = {v.re * mu.re + v.im * mu.im, v.im * mu.re - v.re * mu.im};
        }
        for (int i = 0; i < ncont; ++i)
            type[cont[i]] = 1;
        // Scattered pilots move by 4 cells on odd symbols. They always fall on odd cells, and with
        // the continual ones they leave exactly m_cells for data: 3076 - 384 - 82 = 2610.
        for (int i = 0; i < 2 * (m_wide ? 192 : 39); ++i)
            type[4 * (m % 2) + (i < (m_wide ? 192 : 39) ? 1 : 3) + 8 * i] = 2;
        std::vector<int> is_info(m_used, -1);
        for (int g = 0; g < 16; ++g)
            for (int j = 0; j < group; ++j)
                is_info[info[group * g + j]] = g;
        // The last symbol is not full: wide, 138240 - 52 * 2610 = 2520 data cells, and the
        // remaining 90 must be near zero.
        const int count = std::min(plane_bits - m_cells * m, m_cells);
        int d = 0;
        for (int c = 0; c < m_used; ++c) {
            const sigmd_cf32 v = cell[c];
            if (type[c] == 2) {
                res.pilot_errors += std::fabs(v.re - h) > 0.3 * h || std::fabs(v.im) > 0.3 * h;
                continue;
            }
            if (type[c] == 1) {
                // Information cells vote on their bit, while any other continual pilot must be 0.
                // Either way the point is then checked against the sign it showed, so a clean 1 in
                // an information cell is no error.
                const bool one = v.re + v.im < 0;
                if (is_info[c] >= 0) {
                    word_bits[is_info[c]] += one;
                } else {
                    res.pilot_errors += one;
                }
                const double e = one ? -l : l;
                res.pilot_errors += std::fabs(v.re - e) > 0.3 * l || std::fabs(v.im - e) > 0.3 * l;
                continue;
            }
            if (d < count) {
                const int j = m_cells * m + d;
                if (modulation == 0) {
                    planes[j] = v.re + v.im < 0;
                } else if (modulation == 1) {
                    planes[j] = v.im < 0;
                    planes[plane_bits + j] = v.re < 0;
                } else {
                    // Example: v = (3q, -q) gives li = 3 and lq = -1, so the planes receive 1, 0,
                    // 1, 0.
                    const int li = Level16(static_cast<float>(v.re / q)), lq = Level16(static_cast<float>(v.im / q));
                    planes[j] = lq == 1 || lq == -1;             // b0
                    planes[plane_bits + j] = li == 1 || li == -1;  // b1
                    planes[2 * plane_bits + j] = lq < 0;           // b2
                    planes[3 * plane_bits + j] = li < 0;           // b3
                }
            } else {
                res.pilot_errors += std::fabs(v.re) > 0.3 * l || std::fabs(v.im) > 0.3 * l;
            }
            ++d;
        }
    }
    // Majority over 53 symbols and the group's cells, first bit on top. Wide has 212 votes, so 107
    // set a bit and a tie at 106 leaves it 0.
    for (int g = 0; g < 16; ++g)
        res.word = static_cast<uint16_t>(res.word | (2 * word_bits[g] > static_cast<uint32_t>(53 * group)) << (15 - g));

    const int rows = m_wide ? 384 : 192, cols = m_wide ? 360 : 144;
    const int kpar = rate ? 2304 : 4608, kinfo = 9216 - kpar;
    std::vector<uint8_t> code(static_cast<size_t>(plane_bits));
    for (int p = 0; p < bits; ++p) {
        const uint8_t* plane = &planes[static_cast<size_t>(p) * plane_bits];
        // The plane was filled column by column and is read row by row, so wide plane[384] becomes
        // code[1]. Rows times cols equals plane_bits in both modes.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                code[r * cols + c] = plane[c * rows + r];
        for (int cw = 0; cw < m_cw; ++cw) {
            const uint8_t* word = &code[static_cast<size_t>(cw) * 9216];
            // One failed check is enough, so a codeword counts at most once; its bytes are still
            // delivered, which keeps the output length fixed.
            for (const auto& row : m_rows[rate]) {
                int sum = 0;
                for (int col : row)
                    sum ^= word[col];
                if (sum) {
                    ++res.ldpc_failures;
                    break;
                }
            }
            std::vector<uint8_t> bytes(static_cast<size_t>(kinfo / 8), 0);
            // Parity occupies the first kpar positions, so information starts after it. Bits fill
            // each byte from the lowest up.
            for (int i = 0; i < kinfo; ++i)
                bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | word[m_columns[rate][kpar + i]] << (i % 8));
            res.bytes.insert(res.bytes.end(), bytes.begin(), bytes.end());
        }
    }
    return res;
}

BlockRx::BlockRx(int rs_mode, int m) : m_m(m)
{
    static const int kK[4] = {240, 224, 192, 176};
    m_k = kK[rs_mode];
    // With 240 data rows there is no parity and m_rs stays null. Otherwise 15 is added to both
    // lengths: 224 of 240 becomes 239 of 255, still with 16 parity bytes.
    if (m_k < 240)
        m_rs = rs_init(8, m_k + 15, 0x11D, 1, 1);
}

BlockRx::~BlockRx()
{
    if (m_rs)
        rs_end(m_rs);
}

// A block start discards an incomplete block; otherwise leftovers wait for the next call. One call
// may complete several blocks. m_m must be positive, or the block size would be 0 and the loop
// would not end.
void BlockRx::Push(const std::vector<uint8_t>& bytes, bool block_start)
{
    if (block_start)
        m_buf.clear();
    m_buf.insert(m_buf.end(), bytes.begin(), bytes.end());
    const size_t block = static_cast<size_t>(240) * m_m;
    while (m_buf.size() >= block) {
        std::vector<uint8_t> out(static_cast<size_t>(m_k) * m_m);
        uint8_t column[240];
        for (int c = 0; c < m_m; ++c) {
            // Bytes arrive row by row but each column is a codeword: with m_m = 2, byte 3 is row 1
            // of column 1.
            for (int r = 0; r < 240; ++r)
                column[r] = m_buf[static_cast<size_t>(r) * m_m + c];
            // Failures are counted per column, and the column's bytes are still output so that
            // later payload keeps its place.
            if (m_rs && rs_decode(m_rs, nullptr, column, 240, 0, nullptr) < 0)
                ++rs_failures;
            for (int r = 0; r < m_k; ++r)
                out[static_cast<size_t>(r) * m_m + c] = column[r];
        }
        payload.insert(payload.end(), out.begin(), out.end());
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(block));
    }
}

} // namespace cmmb_rx
