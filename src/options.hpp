// Processing options: defaults and the options file "velno.opt".
#pragma once

namespace velno {

void SET_DEFAULT_OPTIONS();
void CREATE_OPTIONS_FILE();
void READ_OPTIONS_FILE();
void READ_OPTIONS_FILE_V2();
// Stops the run when an option sizes a table beyond its capacity (the spline points and the
// efficiency order), which the suite input file and the options file do not check.
void CHECK_OPTION_LIMITS();

}  // namespace velno
