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
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# No login of the caller's own is read, and no proxy is asked.
export DOCKER_CONFIG=$work/docker HOME=$work
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
mkdir -p "$DOCKER_CONFIG"

# serve MODE: starts the stand-in; sets port.
serve() {
  python3 "$here/fault_server.py" "$1" "$work/port" &
  server_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  port=$(cat "$work/port")
  R=127.0.0.1:$port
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
# resident size the checker reached).
run_check() {
  local start=$SECONDS
  rss=$(python3 -c '
import resource, subprocess, sys
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "wb") as err:
    code = subprocess.call(sys.argv[3:], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code)
' "$work/out" "$work/err" "$check" "$@")
  status=${rss#* }
  rss=${rss% *}
  seconds=$((SECONDS - start))
  out=$(cat "$work/out")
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
    [ -n "$server_pid" ] && kill "$server_pid" && wait "$server_pid" 2>/dev/null
    rm -f "$work/port"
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

run_case remote "$case_name"
