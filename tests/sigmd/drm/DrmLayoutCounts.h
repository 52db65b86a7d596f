// Cells per symbol of every (mode, spectrum occupancy, frame, symbol).
#pragma once

struct DrmLayoutRow {
    int mode, so, frame, symbol, reference, fac, sdc, msc;
};

extern const DrmLayoutRow kDrmLayoutRows[];
extern const int kDrmLayoutRowCount;
