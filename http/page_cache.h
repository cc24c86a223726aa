// TPageCache: the help page and the MAC page of the HTTP control server
// (http/pages.h), built once for each MAC text they show and kept; the page
// title once per process.
//
// Thread-safety: any thread may ask for a page; the pages are built under
// the cache's lock, and the first page reads the version record for its
// title there, so a page may wait for that once.
#ifndef VOLO_HTTP_PAGE_CACHE_H_
#define VOLO_HTTP_PAGE_CACHE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/mutex.h"

class TPageCache {
 public:
  // Port is what the help page shows.
  explicit TPageCache(int32_t Port) : Port(Port) {}
  TPageCache(const TPageCache&) = delete;
  TPageCache& operator=(const TPageCache&) = delete;

  // The page for Mac, the MAC text the application knows now (empty for
  // none). A title that cannot be read is an error that passes on (500),
  // and is read again for the next page.
  std::string HelpPageFor(const std::string& Mac) EXCLUDES(Lock);
  std::string MacPageFor(const std::string& Mac) EXCLUDES(Lock);

 private:
  // Builds the pages for Mac unless they are kept.
  void Build(const std::string& Mac) REQUIRES(Lock);

  const int32_t Port;

  TMutex Lock;
  std::optional<std::string> Title GUARDED_BY(Lock);    // set once it could be read
  std::optional<std::string> PageMac GUARDED_BY(Lock);  // the MAC text of the pages kept
  std::string HelpText GUARDED_BY(Lock);
  std::string MacText GUARDED_BY(Lock);
};

#endif  // VOLO_HTTP_PAGE_CACHE_H_
