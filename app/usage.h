// The usage text that the help mode prints.
#ifndef VOLO_APP_USAGE_H_
#define VOLO_APP_USAGE_H_

#include <string>

// Writes the 31-line usage text to standard output in one WriteOut. The title
// line shows ProgramBaseName(ExecutablePath) and the version read by
// GetFileVersion; the call form and the examples show
// ProgramName(ExecutablePath).
//
// Errors pass to the caller: an EInOutError after what was written, and an
// error of GetFileVersion after the empty first line and the title's
// "<base name> v" have been written.
// Called on the main thread only (standard output is process-wide).
void WriteUsage(const std::string& ExecutablePath);

#endif  // VOLO_APP_USAGE_H_
