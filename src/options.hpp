// Processing options: defaults and the options file "velno.opt".
#pragma once

namespace velno {

void SET_DEFAULT_OPTIONS();
void CREATE_OPTIONS_FILE();
void READ_OPTIONS_FILE();
void READ_OPTIONS_FILE_V2();

}  // namespace velno
