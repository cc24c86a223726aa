/*
 * Keeps one pair of pages, rebuilt together when the MAC text asked for differs from that of the
 * pair kept; callers get copies made under the lock.
 */
#include "http/page_cache.h"

#include "common/program_name.h"
#include "http/pages.h"

std::string TPageCache::HelpPageFor(const std::string& Mac) {
  TMutexLock Guard(Lock);
  Build(Mac);
  return HelpText;
}

std::string TPageCache::MacPageFor(const std::string& Mac) {
  TMutexLock Guard(Lock);
  Build(Mac);
  return MacText;
}

void TPageCache::Build(const std::string& Mac) {
  if (!Title) Title = ProgramTitle();  // its failure passes on: 500
  // An unset PageMac equals no text, not even an empty one, so the first call builds the pages
  // even when no MAC is known.
  if (PageMac == Mac) return;
  HelpText = HelpPage(*Title, Port, Mac);
  MacText = MacPage(*Title, Mac);
  PageMac = Mac;
}
