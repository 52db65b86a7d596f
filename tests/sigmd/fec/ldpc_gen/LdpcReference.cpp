/*
 * Slow, table-driven encoders and parity checks that the generated LDPC kernels are compared with.
 * Both code classes load text tables in their constructors and throw on an unknown rate or an
 * unreadable file; after that their methods only read what was loaded. The DTMB side multiplies
 * information circulants by generator rows and tests code words against separately loaded
 * check-matrix blocks. The CMMB side has no generator: it expands the check matrix from a few base
 * rows and solves it for the parity bits by elimination.
 */
#include "LdpcReference.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ldpc_reference {

std::vector<std::vector<std::string>> ReadTable(const std::string& name)
{
    const std::string path = std::string(KV_LDPC_TABLE_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; fields >> x;)
            f.push_back(x);
        lines.push_back(f);
    }
    return lines;
}

// The leading digit's top bit is position 0, so digit n covers positions 4n to 4n + 3: an 8 as
// second digit sets position 4. 32 digits hold 128 bits, one more than a circulant, so the last
// digit must be even.
Circulant CirculantFromHex(const std::string& hex)
{
    const std::string digits = hex.rfind("0x", 0) == 0 ? hex.substr(2) : hex;
    if (digits.size() != 32)
        throw std::runtime_error("bad circulant " + hex);
    Circulant c;
    for (int n = 0; n < 32; ++n) {
        const int v = std::stoi(digits.substr(n, 1), nullptr, 16);
        for (int b = 0; b < 4; ++b) {
            const int m = 4 * n + b;
            if (!(v >> (3 - b) & 1))
                continue;
            if (m == 127)
                throw std::runtime_error("spare bit set in " + hex);
            c.set(m);
        }
    }
    return c;
}

namespace {

// Towards later positions: v[m] = u[(m - t) mod 127].
Circulant Rotate(const Circulant& u, int t)
{
    // The left shift drops the bits that pass position 126 and the right shift brings them back at
    // the start: with t = 1, position 126 lands on 0.
    return t == 0 ? u : (u << t) | (u >> (127 - t));
}

} // namespace

DtmbCode::DtmbCode(const std::string& rate)
{
    m_k = rate == "r04" ? 24 : rate == "r06" ? 36 : rate == "r08" ? 48 : 0;
    if (!m_k)
        throw std::runtime_error("unknown rate " + rate);
    m_rows.resize(static_cast<size_t>(m_k * c()));
    std::vector<bool> seen(m_rows.size());
    for (const auto& f : ReadTable("dtmb_ldpc_gen_" + rate + ".txt")) {
        const int i = std::stoi(f.at(0)), j = std::stoi(f.at(1));
        // The range tests come first so that seen is indexed only with a valid pair; a second line
        // for the same pair is refused.
        if (i < 0 || i >= m_k || j < 0 || j >= c() || seen[i * c() + j])
            throw std::runtime_error("bad generator line");
        seen[i * c() + j] = true;
        m_rows[i * c() + j] = CirculantFromHex(f.at(2));
    }
    for (const auto& f : ReadTable("dtmb_ldpc_h_" + rate + ".txt")) {
        m_blocks.push_back({std::stoi(f.at(0)), std::stoi(f.at(1)), std::stoi(f.at(2))});
        m_blockRows = std::max(m_blockRows, m_blocks.back().row + 1);
    }
}

// A one at position t of information circulant i selects row t of each G(i, j), which is its first
// row rotated by t. Sums are modulo 2, and u needs at least m_k circulants.
std::vector<Circulant> DtmbCode::Parity(const std::vector<Circulant>& u) const
{
    std::vector<Circulant> parity(static_cast<size_t>(c()));
    for (int i = 0; i < m_k; ++i)
        for (int t = 0; t < 127; ++t)
            if (u[i][t])
                for (int j = 0; j < c(); ++j)
                    parity[j] ^= Rotate(FirstRow(i, j), t);
    return parity;
}

int DtmbCode::FailedChecks(const std::vector<Circulant>& word) const
{
    int failed = 0;
    for (int br = 0; br < m_blockRows; ++br)
        for (int t = 0; t < 127; ++t) {
            bool sum = false;
            // Check t of a block row reads one bit per block, at t plus the shift: t = 100 with
            // shift 50 reads position 23 of that column's circulant.
            for (const auto& b : m_blocks)
                if (b.row == br)
                    sum ^= word[b.col][(t + b.shift) % 127];
            failed += sum;
        }
    return failed;
}

CmmbCode::CmmbCode(const std::string& rate)
{
    std::vector<std::vector<int>> base;
    for (const auto& f : ReadTable("cmmb_ldpc_" + rate + "_base.txt")) {
        std::vector<int> b;
        for (size_t x = 1; x < f.size(); ++x)
            b.push_back(std::stoi(f[x]));
        base.push_back(b);
    }
    const int groups = static_cast<int>(base.size());
    for (int r = 0; r < 256 * groups; ++r) {
        std::vector<int> row;
        for (int b : base[r % groups])
            row.push_back((b + 36 * (r / groups)) % 9216);
        m_rows.push_back(row);
    }
    m_columns.assign(9216, 0);
    for (const auto& f : ReadTable("cmmb_ldpc_" + rate + "_columns.txt"))
        m_columns.at(std::stoul(f.at(0))) = static_cast<uint16_t>(std::stoi(f.at(1)));
}

int CmmbCode::FailedChecks(const uint8_t* codeword) const
{
    int failed = 0;
    for (const auto& row : m_rows) {
        uint8_t sum = 0;
        for (int q : row)
            sum ^= codeword[q];
        failed += sum != 0;
    }
    return failed;
}

// Moves the known information bits to the right-hand side and solves for the parity bits, up to
// 128 words in one elimination because the matrix is the same for all of them.
std::vector<std::vector<uint8_t>> CmmbCode::Encode(const std::vector<std::vector<uint8_t>>& infos) const
{
    const int n = parity();
    const size_t words = infos.size();
    if (words > 128)
        throw std::runtime_error("at most 128 words at once");
    std::vector<int> parityIndex(9216, -1), infoIndex(9216, -1);
    for (int x = 0; x < n; ++x)
        parityIndex[m_columns[x]] = x;
    for (int i = 0; i < info(); ++i)
        infoIndex[m_columns[n + i]] = i;

    // Each row: the parity part as bits, then one right-hand-side bit per word.
    const int pw = (n + 63) / 64;
    // Two 64-bit words of right-hand sides follow the parity part, hence the limit of 128. For
    // 4608 parity bits a row takes 72 + 2 words.
    const int stride = pw + 2;
    std::vector<uint64_t> m(static_cast<size_t>(n) * stride, 0);
    for (int r = 0; r < n; ++r) {
        uint64_t* row = &m[static_cast<size_t>(r) * stride];
        for (int q : m_rows[r]) {
            if (parityIndex[q] >= 0) {
                row[parityIndex[q] / 64] |= uint64_t{1} << (parityIndex[q] % 64);
                continue;
            }
            for (size_t w = 0; w < words; ++w)
                if (infos[w][infoIndex[q]] & 1)
                    row[pw + w / 64] ^= uint64_t{1} << (w % 64);
        }
    }
    // Forward elimination to an upper triangle, then back substitution on the right sides.
    for (int col = 0; col < n; ++col) {
        const int word = col / 64;
        const uint64_t bit = uint64_t{1} << (col % 64);
        int p = col;
        while (p < n && !(m[static_cast<size_t>(p) * stride + word] & bit))
            ++p;
        if (p == n)
            throw std::runtime_error("parity part is singular");
        uint64_t* pivot = &m[static_cast<size_t>(col) * stride];
        // Right-hand sides move with their row. Unknowns belong to columns, so the swap doesn't
        // reorder the solution.
        if (p != col)
            for (int x = 0; x < stride; ++x)
                std::swap(pivot[x], m[static_cast<size_t>(p) * stride + x]);
        for (int r = col + 1; r < n; ++r) {
            uint64_t* row = &m[static_cast<size_t>(r) * stride];
            // Starting at word is enough, since earlier columns of the pivot row are already zero.
            if (row[word] & bit)
                for (int x = word; x < stride; ++x)
                    row[x] ^= pivot[x];
        }
    }
    std::vector<uint64_t> solution(static_cast<size_t>(n) * 2, 0);
    for (int col = n - 1; col >= 0; --col) {
        const uint64_t* row = &m[static_cast<size_t>(col) * stride];
        uint64_t s0 = row[pw], s1 = row[pw + 1];
        for (int x = col / 64; x < pw; ++x) {
            uint64_t bits = row[x];
            // Keeps only the columns after the diagonal, whose solutions are already known. The
            // shift is split in two because col % 64 = 63 would otherwise need a shift by 64,
            // which is undefined; here it leaves an empty mask.
            if (x == col / 64)
                bits &= ~uint64_t{0} << (col % 64) << 1;
            while (bits) {
                const int j = 64 * x + __builtin_ctzll(bits);
                bits &= bits - 1;
                s0 ^= solution[2 * j];
                s1 ^= solution[2 * j + 1];
            }
        }
        solution[2 * col] = s0;
        solution[2 * col + 1] = s1;
    }
    std::vector<std::vector<uint8_t>> out(words, std::vector<uint8_t>(9216));
    for (size_t w = 0; w < words; ++w) {
        // Word w sits in half w / 64 at bit w % 64, so word 70 is bit 6 of the second half.
        for (int x = 0; x < n; ++x)
            out[w][m_columns[x]] = static_cast<uint8_t>(solution[2 * x + w / 64] >> (w % 64) & 1);
        for (int i = 0; i < info(); ++i)
            out[w][m_columns[n + i]] = infos[w][i] & 1;
    }
    return out;
}

} // namespace ldpc_reference
