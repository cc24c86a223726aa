#!/bin/sh
# Lists the sockets, then reads one socket's state and switches it on and off
# through VoloCtl's HTTP mode.
#   curl.sh [URL [MAC [USER:PASSWORD]]]
# Leave USER:PASSWORD out when VoloCtl runs without -a: it refuses requests
# that carry credentials it does not expect.
set -eu
url=${1:-http://192.0.2.1:8080}
mac=${2:-7A-76-19-0B-94-28}
auth=${3:-}

# Prints the answer to one request; curl fails on a 401 or 500.
request() {
  if [ -n "$auth" ]; then
    curl -fsS -u "$auth" "$url$1"
  else
    curl -fsS "$url$1"
  fi
  echo
}

# {"result": true, "sockets": [{"ip": "...", "mac": "...", "state": "on"}, ...]}
request /sockets
# {"result": true, "ip": "...", "mac": "MAC", "state": "off"}; {"result": false}
# when the socket did not answer within VoloCtl's -t seconds.
request "/state/$mac"
# {"result": true} once the socket confirms; {"result": false} when it did
# not answer within VoloCtl's -t seconds.
request "/on/$mac"
request "/off/$mac"
