// The Basic authentication of the HTTP control server (realm "VoloCtl"):
// which requests may be served, and the answer to those that may not.
//
// Pure functions; any thread may call them.
#ifndef VOLO_HTTP_AUTHENTICATION_H_
#define VOLO_HTTP_AUTHENTICATION_H_

#include <string>

class THTTPResponse;
struct THTTPRequest;

// True when Request may be served by a server that asks for UserName and
// Password: it carries exactly these, and carries Basic credentials at all
// when both are set. A server without credentials (both empty) serves a
// request without them, and one with empty ones.
bool IsAuthorized(const THTTPRequest& Request, const std::string& UserName, const std::string& Password);

// Sets Response to 401 with the realm "VoloCtl", which makes a browser ask
// for the credentials; the caller writes it.
void AskForCredentials(THTTPResponse& Response);

#endif  // VOLO_HTTP_AUTHENTICATION_H_
