#!/bin/sh
# Scans, then switches one socket on and off through VoloCtl's HTTP mode.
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

# {"result": true, "ip": "...", "mac": "...", "state": "on"}
request /scan
# {"result": true} once the socket confirms; {"result": false} when it did
# not answer within VoloCtl's -t seconds.
request "/on/$mac"
request "/off/$mac"
