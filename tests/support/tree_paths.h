// Where the trees under test are: the source tree and the build tree that
// built the running test, as absolute paths.
//
// Their values are compiled into tree_paths.cc alone, so that every other
// unit of the tests compiles to the same object in any clone and build
// directory, and a compiler cache shares it between them.
//
// Reentrant; safe from any thread.
#ifndef VOLO_TESTS_SUPPORT_TREE_PATHS_H_
#define VOLO_TESTS_SUPPORT_TREE_PATHS_H_

#include <string>

const std::string& SourceDir();
const std::string& BinaryDir();

#endif  // VOLO_TESTS_SUPPORT_TREE_PATHS_H_
