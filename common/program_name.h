// The program's name as the usage text and the HTTP pages show it.
// Pure functions of the executable path; reentrant.
#ifndef VOLO_COMMON_PROGRAM_NAME_H_
#define VOLO_COMMON_PROGRAM_NAME_H_

#include <string>

// Everything after the last "/" or "\" of Path.
std::string ProgramName(const std::string& Path);

// ProgramName with its extension removed. The extension runs from the last "."
// after the last directory separator to the end, unless that "." is the first
// character of the file name; its first occurrence in the name is deleted.
std::string ProgramBaseName(const std::string& Path);

// ProgramBaseName of the running executable, " v", and GetFileVersion().
// Errors of GetFileVersion pass to the caller.
std::string ProgramTitle();

#endif  // VOLO_COMMON_PROGRAM_NAME_H_
