#!/usr/bin/env bash
# The checker's --remote against a registry stand-in on 127.0.0.1 that
# answers in one chosen way (fault_server.py): logins, and every bad answer
# a registry can give. Each must end in a clear finding, quickly, in bounded
# memory. Usage: remote_e2e.sh REPUBLISH_CHECK CASE
set -u
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"

check=$(realpath "$1")
case_name=$2
work=$(mktemp -d)
server_pid=
other_pids=()
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  local pid
  for pid in "${other_pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# No login of the caller's own is read, and no proxy is asked.
export DOCKER_CONFIG=$work/docker HOME=$work
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
mkdir -p "$DOCKER_CONFIG"

# serve MODE: starts the stand-in; sets port, R, and log (its requests).
serve() {
  [ -n "$server_pid" ] && kill "$server_pid" && wait "$server_pid" 2>/dev/null
  rm -f "$work/port" "$work/port.log"
  python3 "$here/fault_server.py" "$1" "$work/port" &
  server_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  port=$(cat "$work/port")
  R=127.0.0.1:$port
  log=$work/port.log
}

# serve_other MODE: a second stand-in beside the first; sets R2.
serve_other() {
  python3 "$here/fault_server.py" "$1" "$work/port2" &
  other_pids+=($!)
  local i
  for i in $(seq 100); do
    [ -s "$work/port2" ] && break
    sleep 0.1
  done
  R2=127.0.0.1:$(cat "$work/port2")
}

# list TAG...: an images.yaml with one image from the stand-in.
list() {
  {
    echo "target: $R/mirror"
    echo "images:"
    echo "  - name: app"
    echo "    from: $R/src/app"
    echo "    tags:"
    local t
    for t in "$@"; do
      echo "      - tag: \"$t\""
      echo "        platforms: [linux/amd64, linux/arm64]"
    done
  } >images.yaml
}

# run_check ARG...: $out, $err, $status, $seconds, $rss (KiB, the largest
# resident size the checker reached). A check still running after 150 s is
# killed, with the status 124. $out leaves out the notes on each tag's digest
# ([digest]), which tests/builder checks against real buildx.
run_check() {
  local start=$SECONDS
  rss=$(python3 -c '
import resource, subprocess, sys
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "wb") as err:
    child = subprocess.Popen(sys.argv[3:], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    try:
        code = child.wait(timeout=150)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        code = 124
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code)
' "$work/out" "$work/err" "$check" "$@")
  status=${rss#* }
  rss=${rss% *}
  seconds=$((SECONDS - start))
  out=$(grep -v ' \[digest\]$' "$work/out")
  err=$(cat "$work/err")
}

# expect_line PATTERN: some line of $out matches the extended regex.
expect_line() {
  grep -Eq -- "$1" <<<"$out" || fail "no line matches: $1"$'\n'"$out"
}

# login USER SECRET: the Docker client's config.json with that login for $R.
login() {
  local auth
  auth=$(printf '%s:%s' "$1" "$2" | base64 -w0)
  printf '{"auths": {"%s": {"auth": "%s"}}}\n' "$R" "$auth" >"$DOCKER_CONFIG/config.json"
}

# No secret of the stand-in's, nor the token, shows in anything printed.
expect_no_secret() {
  case "$out$err" in
    *s3cret* | *t0ken* | *dXNlcjpz* | *r3fresh*) fail "a credential shows: $out $err" ;;
  esac
}

case_ok_counts_gets() {
  serve ok
  list 1.0 missing
  run_check --remote images.yaml
  expect_eq status 1 "$status"
  expect_line "^images.yaml:8:14: error: $R/src/app:missing is not in $R: HTTP 404 MANIFEST_UNKNOWN \[source-missing\]$"
  expect_eq "last line" "manifest GETs by registry: $R 2" "$(tail -n1 <<<"$out")"
  expect_eq "findings" 2 "$(wc -l <<<"$out")"
  # As JSON the command names the mode; --stale alone asks as --remote does.
  local schema=$here/../../schema/verdict.schema.json mode
  for mode in remote stale; do
    run_check "--$mode" --format=json images.yaml
    printf '%s\n' "$out" >"$work/$mode.json"
    expect_eq "--$mode as JSON" "1 $mode $R" "$status $(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d["command"], *d["manifestGets"])' <"$work/$mode.json")"
  done
  python3 "$here/../check/verdict_valid.py" "$schema" "$work/remote.json" "$work/stale.json" >&2 ||
    fail "a document the schema refuses"
}

case_token_flow() {
  serve token
  list 1.0
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "good login" "0 manifest GETs by registry: $R 1" "$status $out"
  expect_no_secret
  login user wrong
  list 1.0 1.1 1.2
  run_check --remote images.yaml
  expect_eq status 1 "$status"
  expect_eq "one finding for the registry" \
    "images.yaml: error: $R refused the Docker client's token request (HTTP 401 UNAUTHORIZED) [registry-auth]" \
    "$(head -n1 <<<"$out")"
  expect_eq "lines" 2 "$(wc -l <<<"$out")"
  expect_no_secret
}

# A token that expires mid-check is renewed once and the request sent
# again; a refused renewal is one finding for the registry.
case_token_expiry() {
  serve expiring
  list 1.0 1.1
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "renewed" "0 manifest GETs by registry: $R 3" "$status $out"
  expect_eq "token requests: the login and one renewal" 2 "$(grep -c '^GET /token' "$log")"
  expect_no_secret
  serve norenew
  list 1.0 1.1
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "a refused renewal" "1 images.yaml: error: $R refused the Docker client's renewal of an expired token (HTTP 403 DENIED) [registry-auth]" \
    "$status $(head -n1 <<<"$out")"
  expect_eq "one finding" 1 "$(grep -c '\[' <<<"$out")"
  expect_no_secret
}

# RateLimit headers: what remains against the pulls a run makes (each tag's
# index and each platform: 3 for a tag of two platforms), a note, or a
# warning when the run would take more than is left.
case_pull_budget() {
  local remaining
  for remaining in 100 5 "5;w=nope" 18446744073709551615 "-3" ""; do
    REMAINING=$remaining serve ratelimit
    list 1.0 1.1
    run_check --remote images.yaml
    case $remaining in
    100) expect_eq "100 left" "0 images.yaml: note: $R has 100 of 100 manifest pulls left per 21600 s; a run pulls 6 manifests from it [pull-budget]" \
      "$status $(head -n1 <<<"$out")" ;;
    5*) expect_eq "$remaining left" "0 images.yaml: warning: $R has 5 of 100 manifest pulls left per 21600 s; a run pulls 6 manifests from it, more than are left [pull-budget]" \
      "$status $(head -n1 <<<"$out")" ;;
    # A number too long, a negative one, none: no budget is told.
    *) expect_eq "remaining '$remaining'" "0 manifest GETs by registry: $R 2" "$status $out" ;;
    esac
  done
}

# A target repository that is not there is told from a tag that is not.
case_missing_repository() {
  serve norepo
  list 1.0 1.1
  run_check --remote --stale images.yaml
  expect_eq "status" 0 "$status"
  expect_eq "one warning for the repository" \
    "images.yaml:6:14: warning: $R/mirror/app is not a repository of $R (HTTP 404 NAME_UNKNOWN): a run's push must create it, which some registries do not do [target-repository-missing]" \
    "$(grep -F '[target-repository-missing]' <<<"$out")"
  expect_eq "tags stale: missing" 2 "$(grep -c 'is stale: missing \[stale\]' <<<"$out")"
  expect_eq "its tag list asked once" 1 "$(grep -c '^GET /v2/mirror/app/tags/list' "$log")"
  # A tag missing in a repository that is there (its list answers with
  # another code): stale, no warning.
  serve ok
  list 1.0 missing
  run_check --remote --stale images.yaml
  expect_eq "a missing tag" "$R/mirror/app:missing is stale: missing [stale]" \
    "$(grep -o "$R/mirror/app:missing.*" <<<"$out")"
  expect_eq "a repository that is there: no warning" "" \
    "$(grep -F '[target-repository-missing]' <<<"$out")"
}

# HTTPS is asked first on loopback too. A server that refuses the TLS
# handshake (an alert) and answers plain HTTP with 400, as a TLS server
# does, speaks TLS: one registry-tls finding, and the plain request carries
# no credential. (A plain-HTTP registry is every other case here.)
case_tls_refused_handshake() {
  python3 - "$work/port" <<'PY' &
import socket, sys, threading
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def serve(conn):
    with conn:
        first = conn.recv(4096)
        with open(sys.argv[1] + ".log", "a") as log:
            log.write(("tls" if first[:1] == b"\x16" else first.split(b"\r\n")[0].decode()) +
                      (" auth" if b"Authorization" in first else "") + "\n")
        if first[:1] == b"\x16":
            conn.sendall(b"\x15\x03\x03\x00\x02\x02\x28")  # alert: handshake failure
        else:
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
  other_pids+=($!)
  local i
  for i in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  R=127.0.0.1:$(cat "$work/port")
  list 1.0
  login user s3cret-pass
  run_check --remote images.yaml
  # OpenSSL's words, after its version.
  expect_eq "one finding" "1 1 images.yaml: error: $R is refused over TLS: TLS handshake failed: <OpenSSL>alert handshake failure [registry-tls]" \
    "$status $(grep -c '\[' <<<"$out") $(head -n1 <<<"$out" | sed 's/failed: .*alert/failed: <OpenSSL>alert/')"
  expect_eq "HTTPS, then plain HTTP without a credential" "tls
GET /v2/ HTTP/1.1" "$(cat "$work/port.log")"
}

case_credential_helper() {
  serve token
  list 1.0
  mkdir -p bin
  # The helper is asked for the registry on its standard input.
  cat >bin/docker-credential-fake <<HELPER
#!/bin/sh
read -r server
[ "\$1" = get ] && [ "\$server" = "$R" ] || exit 1
printf '{"ServerURL":"%s","Username":"user","Secret":"s3cret-pass"}' "\$server"
HELPER
  chmod +x bin/docker-credential-fake
  printf '{"credHelpers": {"%s": "fake"}, "auths": {"%s": {"auth": "eDp5"}}}\n' "$R" "$R" \
    >"$DOCKER_CONFIG/config.json"
  PATH=$work/bin:$PATH run_check --remote images.yaml
  expect_eq "helper's login" "0 manifest GETs by registry: $R 1" "$status $out"
  printf '{"credsStore": "../../bin/sh"}\n' >"$DOCKER_CONFIG/config.json"
  PATH=$work/bin:$PATH run_check --remote images.yaml
  expect_line "credential helper's name is not made of"
  expect_no_secret
}

# A login kept as an identity token is traded for a token with a refresh
# grant, from "auths" or from a helper that answers with the user <token>.
case_identity_token() {
  serve token
  list 1.0
  printf '{"auths": {"%s": {"auth": "", "identitytoken": "r3fresh-tok"}}}\n' "$R" \
    >"$DOCKER_CONFIG/config.json"
  run_check --remote images.yaml
  expect_eq "from auths" "0 manifest GETs by registry: $R 1" "$status $out"
  mkdir -p bin
  printf '#!/bin/sh\nprintf %s\n' \
    "'{\"ServerURL\":\"x\",\"Username\":\"<token>\",\"Secret\":\"r3fresh-tok\"}'" \
    >bin/docker-credential-fake
  chmod +x bin/docker-credential-fake
  printf '{"credsStore": "fake"}\n' >"$DOCKER_CONFIG/config.json"
  PATH=$work/bin:$PATH run_check --remote images.yaml
  expect_eq "from a helper" "0 manifest GETs by registry: $R 1" "$status $out"
  printf '{"auths": {"%s": {"identitytoken": "stale"}}}\n' "$R" >"$DOCKER_CONFIG/config.json"
  run_check --remote images.yaml
  expect_eq "a refused identity token" \
    "images.yaml: error: $R refused the Docker client's token request (HTTP 401 UNAUTHORIZED) [registry-auth]" \
    "$(head -n1 <<<"$out")"
  expect_no_secret
}

case_basic_auth() {
  serve basic
  list 1.0
  run_check --remote images.yaml
  expect_eq "no login" \
    "1 images.yaml: error: $R asks for a login and the Docker client has none for it (docker login $R) [registry-auth]" \
    "$status $(head -n1 <<<"$out")"
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "login" "0 manifest GETs by registry: $R 1" "$status $out"
  login user nope
  run_check --remote images.yaml
  expect_line "^images.yaml: error: $R refused the Docker client's login \(HTTP 401 UNAUTHORIZED\) \[registry-auth\]$"
  expect_no_secret
  # A redirect that is followed while a login is in use takes no login
  # along, even on the same host.
  serve moved
  list 1.0
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "a redirect followed" "0 manifest GETs by registry: $R 2" "$status $out"
  expect_eq "the login stays behind" "GET /moved/v2/src/app/manifests/1.0 -
GET /v2/src/app/manifests/1.0 auth" "$(grep manifests "$log" | sort -u)"
}

case_retry_after() {
  serve once429
  list 1.0
  run_check --remote images.yaml
  expect_eq "retried once" "0 manifest GETs by registry: $R 2" "$status $out"
}

# bad_answer MODE: the finding each mode of the stand-in must give, as an
# extended regex; $R and $port are the running stand-in's.
bad_answer() {
  local none="$R gave no usable answer to 2 requests \\(the first:"
  case $1 in
    noreal) echo "$R asks for authentication \\(HTTP 401\\) without a challenge.*\\[registry-auth\\]$" ;;
    always429) echo "$none HTTP 429\\) \\[registry-unreachable\\]$" ;;
    error500) echo "$none HTTP 500 INTERNAL\\) \\[registry-unreachable\\]$" ;;
    slow) echo "$none Operation timed out after 3[0-9]{3} milliseconds.*\\[registry-unreachable\\]$" ;;
    huge) echo "$none an answer larger than 4096 KiB was not read\\) \\[registry-unreachable\\]$" ;;
    badjson) echo "$R answered for $R/src/app:1.0 with a manifest that cannot be read: not JSON \\[bad-manifest\\]$" ;;
    redirhost) echo "$none a redirect to https://127.0.0.2:$port is not followed \\(another host\\)\\) \\[registry-unreachable\\]$" ;;
    redirhttp) echo "$none a redirect to http://registry.invalid is not followed \\(plain HTTP\\)\\) \\[registry-unreachable\\]$" ;;
    reset) echo "$none .*(reset|Empty reply|Recv failure).*\\[registry-unreachable\\]$" ;;
  esac
}

# Each bad answer: one finding naming the registry, within the time-out, in
# bounded memory, with nothing on standard error.
case_bad_answers() {
  local mode want
  for mode in noreal always429 error500 slow huge badjson redirhost redirhttp reset; do
    serve "$mode"
    want=$(bad_answer "$mode")
    list 1.0 1.1
    run_check --remote --timeout 3 images.yaml
    [ "$status" = 1 ] || fail "$mode: status $status"
    grep -Eq -- "^images.yaml(:[0-9]+:[0-9]+)?: error: $want" <<<"$out" ||
      fail "$mode: no finding like $want"$'\n'"$out"$'\n'"$err"
    [ "$seconds" -le 20 ] || fail "$mode: took $seconds s"
    [ "$rss" -le 65536 ] || fail "$mode: $rss KiB resident"
    [ -z "$err" ] || fail "$mode: standard error: $err"
  done
}

case_unreachable_once() {
  R=127.0.0.1:1
  list 1.0 1.1 1.2
  run_check --remote images.yaml
  expect_eq status 1 "$status"
  expect_line "^images.yaml: error: 127.0.0.1:1 cannot be reached: .*\[registry-unreachable\]$"
  expect_eq "one finding" 2 "$(wc -l <<<"$out")"
  expect_eq "no GETs" "manifest GETs by registry: none" "$(tail -n1 <<<"$out")"
}

# Content fetched by digest is hashed before it is believed: a target whose
# HEAD names one digest and whose GET of it sends other content is not
# judged, and --emit keeps it; a "digest" that climbs out of its repository
# is never asked for.
case_content_digests() {
  serve content
  list 1.0 2.0
  local zero real
  zero=sha256:$(printf '0%.0s' $(seq 64))
  real=sha256:$(python3 -c 'import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1]).read().hex())' "http://$R/v2/src/app/manifests/1.0" |
    xxd -r -p | sha256sum | cut -d' ' -f1)
  run_check --remote --stale images.yaml
  expect_eq status 1 "$status"
  expect_line "^images.yaml:6:14: error: $R/mirror/app:1.0: $R sent content whose digest is $real for $zero \[registry-content\]$"
  expect_line "^images.yaml:6:9: note: $R/mirror/app:1.0 is unknown: a registry sent content that does not match its digest \[stale\]$"
  expect_line "^images.yaml:8:14: error: $R answered for $R/src/app:2.0 with a manifest that cannot be read: an index entry without a sha256 or sha512 digest \[bad-manifest\]$"
  ! grep -q "other/thing" "$log" || fail "a request left the repository: $(grep other/thing "$log")"
  run_check --remote --stale --emit images.yaml
  grep -q '^  *- tag: "\?1\.0"\?$' <<<"$out" || fail "--emit dropped the tag not judged: $out"
}

# An image's config is believed only once its bytes hash to the digest
# its manifest names: 2.0's do not, and its platform is not judged.
case_config_digests() {
  serve config
  {
    echo "target: $R/mirror"
    echo "images:"
    echo "  - name: app"
    echo "    from: $R/src/app"
    echo "    tags:"
    echo "      - tag: \"1.0\""
    echo "        platforms: [linux/amd64]"
    echo "      - tag: \"2.0\""
    echo "        platforms: [linux/amd64]"
  } >images.yaml
  local config other
  config=sha256:$(printf '%s' '{"os": "linux", "architecture": "amd64", "rootfs": {}}' |
    sha256sum | cut -d' ' -f1)
  other=sha256:$(printf 'another config' | sha256sum | cut -d' ' -f1)
  run_check --remote images.yaml
  expect_eq status 1 "$status"
  expect_eq findings "images.yaml:8:14: error: $R/src/app:2.0: $R sent an image config whose digest is $config for $other [registry-content]
manifest GETs by registry: $R 2" "$out"
}

# A tag that names a platform twice asks for it once: its target, the
# source's very index, is current, not "platforms differ".
case_stale_platforms_once() {
  serve ok
  list 1.0
  sed -i 's/platforms: \[linux\/amd64, linux\/arm64\]/platforms: [linux\/amd64, linux\/arm64, linux\/amd64]/' images.yaml
  run_check --remote --stale images.yaml
  expect_line "^images.yaml:6:9: note: $R/mirror/app:1.0 is current \[current\]$"
}

# Every URL a registry sends is read by libcurl, and a login goes to a
# token realm only over HTTPS or to a plain-HTTP host, never to one that a
# user-info part hides: the realm shapes refused, with what the stand-in
# saw of them; then redirects.
case_registry_urls() {
  local shape want
  while IFS='|' read -r shape want; do
    REALM=$shape serve realm
    list 1.0
    login user s3cret-pass
    run_check --remote --timeout 5 images.yaml
    [ "$status" = 1 ] || fail "$shape: status $status: $out"
    grep -Eq -- "^images.yaml: error: $R's token realm $want \[registry-auth\]$" <<<"$out" ||
      fail "$shape: no finding like $want"$'\n'"$out"
    ! grep -Ev '^[A-Z]+ /v2/' "$log" | grep -q . || fail "$shape: the realm was asked: $(cat "$log")"
    expect_no_secret
  done <<'SHAPES'
http://127.0.0.1:1@localhost:{port}/token|is a URL that holds user-info, which is not followed
http://127.0.0.1:{port}\@localhost:{port}/token|is a URL that holds user-info, which is not followed
HTTP://localhost:{port}/token|is not an HTTPS URL \(plain HTTP only on loopback and --insecure-registry hosts\)
http://[::ffff:127.0.0.1]:{port}/token|is not an HTTPS URL \(plain HTTP only on loopback and --insecure-registry hosts\)
http://127.0.0.1.:{port}/token|is not an HTTPS URL \(plain HTTP only on loopback and --insecure-registry hosts\)
http://%6cocalhost:{port}/token|is not an HTTPS URL \(plain HTTP only on loopback and --insecure-registry hosts\)
http://127.0.0.1:%31{port}/token|is a URL that cannot be read, which is not followed
http://[::1%25lo]:{port}/token|is a URL that names an IPv6 zone, which is not followed
SHAPES
  # A loopback realm as libcurl reads it is one, however it is written.
  REALM='HTTP://%31%32%37.0.0.1:{port}/token?x=1#part' serve realm
  list 1.0
  login user s3cret-pass
  run_check --remote images.yaml
  expect_eq "a loopback realm" "0 manifest GETs by registry: $R 1" "$status $out"
  while IFS='|' read -r shape want; do
    LOCATION=$shape serve redirect
    want=${want//\{port\}/$port}
    list 1.0
    run_check --remote --timeout 5 images.yaml
    grep -Eq -- "^images.yaml: error: $R gave no usable answer to 1 request \(the first: $want\) \[registry-unreachable\]$" <<<"$out" ||
      fail "redirect to $shape: no finding like $want"$'\n'"$out"
    expect_eq "redirect to $shape: requests" 2 "$(wc -l <"$log")"
  done <<'SHAPES'
http://user:pw@127.0.0.1:{port}/v2/x|a redirect to a URL that holds user-info is not followed
HTTP://LOCALHOST:{port}/v2/x|a redirect to http://localhost:{port} is not followed \(plain HTTP\)
http://[::1]:{port}/v2/x|a redirect to http://\[::1\]:{port} is not followed \(another host\)
http://127.0.0.1.:{port}/v2/x|a redirect to http://127.0.0.1\.:{port} is not followed \(plain HTTP\)
http://127.0.0.1:%31/v2/x|a redirect to a URL that cannot be read is not followed
SHAPES
}

# An error code is shown only in the OCI form: a registry that sends back
# the credential it was given as its "code" gets its HTTP status quoted alone.
case_error_codes() {
  serve echo
  list 1.0
  login user s3cret-pass
  run_check --remote images.yaml
  expect_line "^images.yaml:6:14: error: $R/src/app:1.0 is not in $R: HTTP 404 \[source-missing\]$"
  expect_no_secret
}

# gone PIDFILE: every process named in the file has ended (or is a zombie
# left to init).
gone() {
  local pid
  for pid in $(cat "$1"); do
    [ ! -e "/proc/$pid" ] || grep -q ') Z' "/proc/$pid/stat" || return 1
  done
}

# A credential helper is bounded by --timeout: one that never answers is
# ended with what it started; one that answers and exits is not waited for
# beyond its exit, though a child of its holds its standard output.
case_helper_bounded() {
  serve token
  list 1.0
  mkdir -p bin
  cat >bin/docker-credential-sleepy <<HELPER
#!/bin/sh
echo \$\$ >$work/sleepy.pids
sleep 600 &
echo \$! >>$work/sleepy.pids
wait
HELPER
  cat >bin/docker-credential-lingering <<HELPER
#!/bin/sh
read -r server
printf '{"ServerURL":"%s","Username":"user","Secret":"s3cret-pass"}' "\$server"
sleep 600 &
echo \$! >$work/lingering.pids
HELPER
  chmod +x bin/docker-credential-*
  printf '{"credsStore": "sleepy"}\n' >"$DOCKER_CONFIG/config.json"
  PATH=$work/bin:$PATH run_check --remote --timeout 2 images.yaml
  expect_eq "a helper that never answers" \
    "1 images.yaml: error: $R: the Docker client's credentials cannot be read: docker-credential-sleepy get: no answer within 2 s (--timeout); it was ended [registry-auth]" \
    "$status $(head -n1 <<<"$out")"
  [ "$seconds" -le 10 ] || fail "the silent helper held the check $seconds s"
  gone "$work/sleepy.pids" || fail "the helper's processes live on: $(cat "$work/sleepy.pids")"
  printf '{"credsStore": "lingering"}\n' >"$DOCKER_CONFIG/config.json"
  PATH=$work/bin:$PATH run_check --remote images.yaml
  other_pids+=($(cat "$work/lingering.pids"))
  expect_eq "a helper whose child lingers" "0 manifest GETs by registry: $R 1" "$status $out"
  [ "$seconds" -le 20 ] || fail "the lingering child held the check $seconds s"
  expect_no_secret
}

# After a registry's first time-out nothing more is asked of it: 500 tags
# on a registry that answers /v2/ and then nothing end in about twice
# --timeout, with one finding for it, and the other registry is judged.
case_silent_registry() {
  serve silent
  serve_other ok
  {
    echo "target: $R2/mirror"
    echo "images:"
    echo "  - name: quiet"
    echo "    from: $R/src/app"
    echo "    tags:"
    local i
    for i in $(seq 500); do
      echo "      - tag: \"t$i\""
      echo "        platforms: [linux/amd64]"
    done
    echo "  - name: app"
    echo "    from: $R2/src/app"
    echo "    tags:"
    echo "      - tag: \"missing\""
    echo "        platforms: [linux/amd64]"
  } >images.yaml
  run_check --remote --timeout 3 images.yaml
  expect_eq status 1 "$status"
  expect_line "^images.yaml: error: $R gave no usable answer to [0-9]+ requests \(the first: Operation timed out after 3[0-9]{3} milliseconds.*\); [0-9]+ more requests were not sent to it, as an earlier request timed out \[registry-unreachable\]$"
  expect_eq "findings for the silent registry" 1 "$(grep -c " error: .*$R[/ ]" <<<"$out")"
  expect_line "^images.yaml:[0-9]+:14: error: $R2/src/app:missing is not in $R2: HTTP 404 MANIFEST_UNKNOWN \[source-missing\]$"
  [ "$seconds" -le 7 ] || fail "500 tags on a silent registry took $seconds s"
  [ "$rss" -le 65536 ] || fail "$rss KiB resident"
}

# The waits after 429 of one registry are bounded as a whole (--retry-budget),
# after which nothing more is sent to it.
case_retry_budget() {
  RETRY_AFTER=4 serve always429
  list $(seq -f 't%g' 64)
  run_check --remote --retry-budget 5 images.yaml
  expect_eq status 1 "$status"
  expect_line "^images.yaml: error: $R gave no usable answer to [0-9]+ requests? \(the first: HTTP 429\); [0-9]+ more requests? (was|were) not sent to it, as its waits after 429 came to the retry budget of 5 s \[registry-unreachable\]$"
  [ "$seconds" -le 10 ] || fail "64 tags took $seconds s"
  run_check --remote --retry-budget soon images.yaml
  expect_eq "a budget that is no number" 2 "$status"
}

# An index of as many platforms as 4 MiB can hold is refused by its size
# in entries, quickly; one at the bound is judged, and its platforms are
# named up to a bound. (bench/remote.sh measures 8 tags of each.)
case_wide_index() {
  PLATFORMS=31000 serve wide
  list t1 t2
  run_check --remote images.yaml
  expect_eq status 1 "$status"
  expect_eq "refused indexes" 2 "$(grep -c 'manifest that cannot be read: an index of more than 4096 entries \[bad-manifest\]$' <<<"$out")"
  [ "$seconds" -le 90 ] || fail "2 wide indexes took $seconds s"
  [ "$rss" -le 524288 ] || fail "$rss KiB resident"
  PLATFORMS=4096 serve wide
  list t1 t2
  run_check --remote images.yaml
  expect_line "^images.yaml:7:21: error: $R/src/app:t1 has no linux/amd64 \(it has l/p0, l/p1, .*, l/p15 and 4080 more\) \[platform-missing\]$"
  [ "$(wc -L <<<"$out")" -le 400 ] || fail "a finding of $(wc -L <<<"$out") characters"
  [ "$seconds" -le 90 ] || fail "2 indexes of 4096 platforms took $seconds s"
}

run_case remote "$case_name"
