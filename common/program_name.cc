/*
 * Cuts the executable's path down in steps: ProgramTitle hands it to ProgramBaseName, which starts
 * from the result of ProgramName.
 */
#include "common/program_name.h"

#include "common/version.h"
#include "platform/exe_path.h"

std::string ProgramName(const std::string& Path) {
  std::size_t Separator = Path.find_last_of("/\\");
  // A Path that ends in a separator gives an empty name.
  return Separator == std::string::npos ? Path : Path.substr(Separator + 1);
}

std::string ProgramBaseName(const std::string& Path) {
  std::string Name = ProgramName(Path);
  std::size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || Dot == 0) return Name;
  const std::string Extension = Name.substr(Dot);
  Name.erase(Name.find(Extension), Extension.size());
  return Name;
}

std::string ProgramTitle() {
  return ProgramBaseName(ExecutablePath()) + " v" + GetFileVersion();
}
