# Sourced by the helper's end-to-end scripts: the loopback service double as a process of the
# script, with one session and one shelf.
#
# start_double BUNDLE APP DIR: starts the double running APP at its door on three ports in a row,
# its files in DIR; sets double_pid, api, control and token, or answers 1 having printed why.
# control NAME JSON: calls one of the double's controls. stop_double: ends it.

session="u1.e2e_session-held"
shelf="0ABCDEFGHJKMN"
double_pid=""

start_double() {
  local bundle=$1 app=$2 dir=$3 line=""
  # The double serves until its standard input closes: a pipe held open here, so that it ends
  # with the script even when the test's own standard input is closed.
  mkfifo "$dir/stdin"
  node "$bundle" --port 0 --next-ports --app "$app" --session "$session=u1" --shelf "$shelf:u1:owner" \
    <"$dir/stdin" >"$dir/double.out" 2>"$dir/double.err" &
  double_pid=$!
  exec 3>"$dir/stdin"
  for _ in $(seq 1 600); do
    line=$(sed -n 1p "$dir/double.out")
    [ -n "$line" ] && break
    kill -0 "$double_pid" 2>/dev/null || break
    sleep 0.1
  done
  api=$(printf '%s' "$line" | sed -n 's/.*"api":"\([^"]*\)".*/\1/p')
  control=$(printf '%s' "$line" | sed -n 's/.*"control":"\([^"]*\)".*/\1/p')
  token=$(printf '%s' "$line" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  if [ -z "$api" ]; then
    echo "the service double did not start:"
    cat "$dir/double.out" "$dir/double.err"
    return 1
  fi
}

control() {
  curl -sS -f -X POST -H "authorization: Bearer $token" -H "content-type: application/json" \
    --data "$2" "$control/$1" >/dev/null
}

stop_double() {
  exec 3>&- 2>/dev/null
  if [ -n "$double_pid" ]; then
    kill "$double_pid" 2>/dev/null
    wait "$double_pid" 2>/dev/null
  fi
  double_pid=""
}
