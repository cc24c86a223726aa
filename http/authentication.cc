/*
 * Checks a request's credentials against the server's and prepares the 401 answer.
 */
#include "http/authentication.h"

#include "http/server/http_listener.h"

namespace {

const char* const kRealm = "VoloCtl";

}  // namespace

bool IsAuthorized(const THTTPRequest& Request, const std::string& UserName, const std::string& Password) {
  if (!UserName.empty() && !Password.empty() && !Request.AuthExists) return false;
  // With both server values empty, a request that carries a non-empty name is still refused.
  return Request.AuthUsername == UserName && Request.AuthPassword == Password;
}

void AskForCredentials(THTTPResponse& Response) {
  Response.SetAuthRealm(kRealm);
  Response.SetResponseNo(401);
}
