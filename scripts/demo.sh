#!/usr/bin/env bash
# Runs the agent on the dev stack: a control plane on loopback (so the relay address derives to
# 127.0.0.1:9090), the relay with its public OpenAI-compatible endpoint, a mock model server on
# 127.0.0.1:11434 unless something already listens there, and the agent itself: the window when a
# display is there (DISPLAY or WAYLAND_DISPLAY), veldrin-headless otherwise. Ctrl-C stops all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/release
devstack=$bin/tools/devstack/veldrin-devstack
headless=$bin/src/headless/veldrin-headless
window=$bin/src/shell/veldrin
desktop=""
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && desktop=1
agent=$headless
[[ -n "$desktop" ]] && agent=$window
for b in "$devstack" "$agent"; do
  [[ -x "$b" ]] || { echo "missing $b: run 'make release' first" >&2; exit 1; }
done

# The demo keeps its state apart from the user's own: its own config dir and, without a desktop
# session, a private keyring.
state=$root/build/demo
rm -rf "$state"  # each demo starts clean: the keyring below is throw-away
mkdir -p "$state/config" "$state/data"
chmod 700 "$state" "$state/config" "$state/data"
export XDG_CONFIG_HOME=$state/config
export VELDRIN_CONTROL_PLANE_URL=http://127.0.0.1:8080
unset VELDRIN_RELAY_GRPC_ADDR
demo_password=${VELDRIN_DEMO_PASSWORD:-demo-password}
export VELDRIN_DEMO_PASSWORD=$demo_password

pids=()
bus_pid=""
cleanup() {
  trap - INT TERM EXIT
  # Last started first: the agent, then the dev stack; the private bus (not our child) at the end.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z "$bus_pid" ]] || kill -TERM "$bus_pid" 2>/dev/null || true
}
trap cleanup INT TERM EXIT

# Waits for a line matching $2 in log file $1 from process $3.
wait_line() {
  local log=$1 pattern=$2 pid=$3
  for _ in $(seq 1 300); do
    grep -Eq "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

stack_log=$state/devstack.log
"$devstack" all --controlplane 127.0.0.1:8080 --relay 127.0.0.1:9090 --public 127.0.0.1:8081 \
  --mockmodel 127.0.0.1:11434 --mock-if-free >"$stack_log" 2>&1 &
pids+=($!)
wait_line "$stack_log" '^devstack ready' "${pids[-1]}"
cat "$stack_log"

agent_log=$state/agent.log
start_private_keyring() {
  # A private bus with a throw-away keyring kept under build/demo. The keyring daemon leaves when
  # its bus does.
  export XDG_DATA_HOME=$state/data
  eval "$(dbus-launch --sh-syntax)"
  bus_pid=$DBUS_SESSION_BUS_PID
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

if [[ -n "$desktop" ]]; then
  # The window always gets the private bus: the demo's tokens stay out of the user's own keyring,
  # and a veldrin the user already runs (one per session bus) is left alone.
  export NO_AT_BRIDGE=1 XDG_CACHE_HOME=$state/cache
  start_private_keyring
  "$window" >"$agent_log" 2>&1 &
  pids+=($!)
  cat <<EOT

Veldrin's window is open on the dev stack.
  Demo sign-in:   user "demo", password "$demo_password"
  Control plane:  http://127.0.0.1:8080    relay: 127.0.0.1:9090
  Mock models:    http://127.0.0.1:11434 (provider "ollama", models mock-small and mock-large)

Then stream a chat completion of a published model through the public endpoint:
  curl -N http://127.0.0.1:8081/v1/chat/completions -H 'Content-Type: application/json' \\
    -d '{"model":"mock-small","stream":true,"messages":[{"role":"user","content":"Hello"}]}'

Close the window or press Ctrl-C to stop everything.
EOT
  wait -n "${pids[@]}" || true
  kill -0 "${pids[-1]}" 2>/dev/null || cat "$agent_log" >&2
  exit 0
fi

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  # No desktop session: keep the secrets in a private keyring.
  start_private_keyring
fi
"$headless" --listen 127.0.0.1:34115 >"$agent_log" 2>&1 &
pids+=($!)
wait_line "$agent_log" '^Veldrin is serving on ' "${pids[-1]}"
url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/#token=[^[:space:]]+' "$agent_log" | head -n 1)
base=${url%%#*}
# The address carries the token percent-encoded where it needs it (a set VELDRIN_BRIDGE_TOKEN may hold "+").
encoded=${url##*token=}
token=$(printf '%b' "${encoded//%/\\x}")

cat <<EOT

Veldrin is running on the dev stack.
  Page (open in a browser):  $url
  Demo sign-in:              user "demo", password "$demo_password"
  Control plane:             http://127.0.0.1:8080    relay: 127.0.0.1:9090

Sign in, add a model served at http://127.0.0.1:11434 (provider "ollama"), detect and publish it:
  b() { curl -s -X POST -H "Authorization: Bearer $token" -d "\$2" ${base}bridge/\$1; echo; }
  b Login '["demo","$demo_password"]'
  b SaveModelDraft '[{"name":"Mock","modelId":"mock-small","providerId":"ollama","url":"http://127.0.0.1:11434"}]'
  b DetectModel '[{"id":"<id from the answer above>"}]'
  b PublishModel '["<id>"]'

Then stream a chat completion through the public endpoint:
  curl -N http://127.0.0.1:8081/v1/chat/completions -H 'Content-Type: application/json' \\
    -d '{"model":"mock-small","stream":true,"messages":[{"role":"user","content":"Hello"}]}'

Press Ctrl-C to stop everything.
EOT
wait -n "${pids[@]}" || true
