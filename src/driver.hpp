// The program driver: banners, run mode, the fixed order of the stages and the finish.
#pragma once

#include <string>
#include <vector>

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

// What the command line asks for.
enum class CommandAction { run, help, version, refuse };
struct CommandLine {
  CommandAction action = CommandAction::run;
  std::string complaint;  // the ERROR line of a refused command line
};
// Sorts the arguments into flags (G.FLAGS) and file names (G.COMMAND_ARGS); reads no file but
// checks that an options file named by --options exists.
CommandLine parse_command_line(const std::vector<std::string>& args);
// The text of --help: run modes, flags, files read and written.
std::string usage_text();
// The text of --version: name, version and build date.
std::string version_text();

// Writes the closing list of the files this run wrote to the screen and the log.
void list_files_written();

// The whole run: returns the process exit status (0 normal end, 1 stop).
int run_velno(int argc, char** argv);

}  // namespace velno
