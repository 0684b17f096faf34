// Applying the refined corrections and the correction summary.
#pragma once

#include <iosfwd>

namespace velno {

void CORRECT_DATA(int NDATA);
void WRITE_CORRECT_SUMMARY(std::ostream& out, int indent);
void LOG_CORRECT_SUMMARY();
void PRINT_CORRECT_SUMMARY();

}  // namespace velno
