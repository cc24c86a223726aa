// The usage text that the help mode prints.
#ifndef VOLO_APP_USAGE_H_
#define VOLO_APP_USAGE_H_

#include <string>

// Writes the 31-line usage text to standard output, piece after piece, each
// with WriteOut. The title line shows ProgramBaseName(ExecutablePath) and the
// version read by GetFileVersion; the call form and the examples show
// ProgramName(ExecutablePath).
//
// Errors pass to the caller: an EInOutError stops at the piece that failed,
// and an error of GetFileVersion stops after the empty first line and the
// title's "<base name> v". What was written before stays written.
// Called on the main thread only (standard output is process-wide).
void WriteUsage(const std::string& ExecutablePath);

#endif  // VOLO_APP_USAGE_H_
