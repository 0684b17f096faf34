// The program driver: banners, run mode, the fixed order of the stages and the finish.
#pragma once

namespace velno {

inline constexpr const char* LOG_FILE_NAME = "velno.lis";
inline constexpr const char* SUITE_INPUT_FILE = "___orvex_velno.in";
inline constexpr const char* SUITE_DELETE_FLAG_FILE = "___orvex_delete_files.in";

void WRITE_BANNERS();
// 1 = suite mode, 2 = interactive mode; stops when neither is possible.
int GET_RUN_MODE();
// Stages 1 to 20, in their fixed order.
void RUN_STAGES(int run_mode);
void FINISH_FILES(int run_mode);

// The whole run: returns the process exit status (0 normal end, 1 stop).
int run_velno(int argc, char** argv);

}  // namespace velno
