// Crystal symmetry classes and the hkl merging rule.
#pragma once

#include <string>

#include "src/store.hpp"

namespace velno {

// The representative of the equivalence class of hkl under the current merging rule
// (G.opt.ITYPE, G.opt.IFRIEDEL).
Hkl CALC_EQUIV_HKL(const Hkl& hkl);
// Name of the current merging rule, blank-padded to `length` characters.
std::string GET_CELL_TYPE(int length = 40);
// Console dialog that chooses ITYPE and IFRIEDEL.
void ASK_CELL_TYPE();

}  // namespace velno
