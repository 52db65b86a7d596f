// Plain encoders and parity checks built in the test straight from the committed tables,
// independent of the generated code.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace ldpc_reference {

// Data lines of a table under tools/ldpc_tables, split at spaces; throws when unreadable.
std::vector<std::vector<std::string>> ReadTable(const std::string& name);

// Bit m = position m of a 127-bit circulant.
using Circulant = std::bitset<127>;

// "0x" + 32 hex digits, position 0 the most significant bit, the 128th bit spare.
Circulant CirculantFromHex(const std::string& hex);

class DtmbCode {
public:
    explicit DtmbCode(const std::string& rate);  // "r04", "r06", "r08"

    int k() const { return m_k; }
    int c() const { return 59 - m_k; }
    const Circulant& FirstRow(int i, int j) const { return m_rows[i * c() + j]; }

    // Parity circulants of the information circulants u, by the generator rows alone:
    // parity j = XOR over i and the ones t of u_i of row t of G(i, j).
    std::vector<Circulant> Parity(const std::vector<Circulant>& u) const;

    // Rows of H that fail for the 59 circulants of a code word, parity first.
    int FailedChecks(const std::vector<Circulant>& word) const;

private:
    int m_k = 0;
    std::vector<Circulant> m_rows;
    struct Block { int row, col, shift; };
    std::vector<Block> m_blocks;
    int m_blockRows = 0;
};

class CmmbCode {
public:
    explicit CmmbCode(const std::string& rate);  // "r12", "r34"

    int parity() const { return static_cast<int>(m_rows.size()); }
    int info() const { return 9216 - parity(); }
    const std::vector<uint16_t>& columns() const { return m_columns; }

    // Rows of H whose XOR over the code word bytes is not zero.
    int FailedChecks(const uint8_t* codeword) const;

    // Code words (one bit per byte) of up to 128 information words: the information bits
    // at their columns, the parity by Gaussian elimination of the parity part of H.
    std::vector<std::vector<uint8_t>> Encode(const std::vector<std::vector<uint8_t>>& infos) const;

private:
    std::vector<std::vector<int>> m_rows;
    std::vector<uint16_t> m_columns;
};

} // namespace ldpc_reference
