// Names of the cases of table tests, for the name generator of
// INSTANTIATE_TEST_SUITE_P: readable in a failure report and in `ctest -N`,
// the same on every run, and unique within a table. A name is the case's
// position in its table, two digits, then the words of a text that tells the
// case apart: "09_o_AB" for the arguments "-o AB" of the tenth case. Letters
// and digits are kept, every other run of bytes becomes one "_", and the
// words are cut after 48 characters.
//
//   INSTANTIATE_TEST_SUITE_P(Table, OptionCheck, testing::Values(...),
//                            [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });
//
// Pure functions; any thread may call them.
#ifndef VOLO_TESTS_SUPPORT_TEST_NAMES_H_
#define VOLO_TESTS_SUPPORT_TEST_NAMES_H_

#include <cstddef>
#include <string>
#include <vector>

std::string CaseName(std::size_t Index, const std::string& Text);
// The words joined by blanks, then as above.
std::string CaseName(std::size_t Index, const std::vector<std::string>& Words);

#endif  // VOLO_TESTS_SUPPORT_TEST_NAMES_H_
