// The two HTML pages of the HTTP control server.
//
// The help page describes the commands and links to them; it loads the MAC
// page into an invisible frame, and the MAC page hands the MAC text of the
// last scanned socket to the help page's links (or reloads itself every 2
// seconds while there is none). Both are plain ASCII unless Title is not;
// each line ends with a line feed, the last one included.
//
// All functions are pure and thread-safe.
#ifndef VOLO_HTTP_PAGES_H_
#define VOLO_HTTP_PAGES_H_

#include <cstdint>
#include <string>

// The product's home page address, linked from the help page: the build
// setting VOLO_HOME_PAGE, as on the usage text.
const char* HomePageAddress();

// The help page (57 lines) for a server on Port. Title is the program's name
// and version ("VoloCtl v1.0.0.0"); MacAddress is the stored MAC text, empty
// for none, when the links carry the word "MacAddress" instead.
std::string HelpPage(const std::string& Title, int32_t Port, const std::string& MacAddress);

// The MAC page (20 lines); Title and MacAddress as for HelpPage.
std::string MacPage(const std::string& Title, const std::string& MacAddress);

#endif  // VOLO_HTTP_PAGES_H_
