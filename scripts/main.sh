#!/usr/bin/env bash
# The main job: a real paper-trading session, offline.
#
# Starts the local market replay (tools/market_replay) on a free loopback port
# with compressed time (one virtual minute per second) and the market forced
# open, runs `talvex-paper` with a built-in strategy template over a few PSX
# symbols against it for a few one-minute bar cycles, stops the replay, prints
# where the run's records are and ends with the run's result read from its
# ledger (scripts/run_result.py). Builds the environment first when it is
# missing (scripts/setup.sh). The bot keeps its books from one run to the
# next; the replay's clock continues after the bot's last fill.
#
# One job runs the bot at a time: the bot's lock decides (talvex-paper holds
# user_data/locks/main-paper.lock while it runs). A job started while another
# runs in the same folder has its bot refused; it then prints why and no
# result, exits non-zero, and leaves the running job's records and replay log
# as they are: its replay writes to a log of the job's own, which becomes
# replay.log only once the job's bot holds the lock.
#
# Stopping the job (Ctrl-C, SIGTERM, SIGHUP) stops the bot as Ctrl-C stops
# talvex-paper (it closes its books and says so), then the replay; the script
# then exits with 128 + the signal's number and leaves no process behind.
# talvex-paper and the replay run in process groups of their own, so that a
# Ctrl-C or hang-up of the terminal reaches them only through this script, in
# that order, once.
#
# Settings (environment):
#   TALVEX_MAIN_DIR     directory of the run's records (default: runs/main)
#   TALVEX_MAIN_CYCLES  bar cycles to run, a whole number from 1 (default: 20)
#   TALVEX_PYTHON, TALVEX_VENV  interpreter and virtual environment (scripts/python_env.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

CYCLES="${TALVEX_MAIN_CYCLES:-20}"
if ! [[ "$CYCLES" =~ ^[0-9]+$ ]] || [[ "$CYCLES" =~ ^0+$ ]]; then
  echo "error: TALVEX_MAIN_CYCLES must be a whole number of cycles from 1, got '$CYCLES'" >&2
  exit 2
fi
CYCLES="$(echo "$CYCLES" | sed 's/^0*//')"
source scripts/python_env.sh
PY="$VENV/bin/python"
if [ ! -x "$PY" ] || [ ! -x "$VENV/bin/talvex-paper" ] || ! "$PY" -c 'import talvex.trader' >/dev/null 2>&1; then
  bash scripts/setup.sh
fi
PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"
PAPER="$(dirname "$PY")/talvex-paper"

WORK="${TALVEX_MAIN_DIR:-runs/main}"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"

# A token of this run directory only: the replay accepts it and nothing else. It
# is kept (readable by its owner alone) because the bot's account file is named
# after a user id derived from the token: the next run of the bot continues the
# same account.
TOKEN_FILE="$WORK/replay.token"
if [ ! -s "$TOKEN_FILE" ]; then
  (umask 077 && "$PY" -c 'import secrets; print("offline-" + secrets.token_hex(8))' >"$TOKEN_FILE")
fi
TOKEN="$(cat "$TOKEN_FILE")"

LEDGER="$WORK/user_data/portfolios/main-paper.db"
# The replay's clock runs 60 times faster than the wall clock, so an earlier
# run of the bot may have booked fills stamped later than now: the replay
# then starts its clock after the bot's last fill, so that the bot's ledger
# stays in time order from one run to the next.
LAST_FILL_TIME="$("$PY" scripts/run_result.py "$LEDGER" --last-fill-time)"

# Runs a command in a process group of its own (it replaces the interpreter,
# keeping its process id).
OWN_GROUP='import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])'

REPLAY_LOG="$WORK/replay.log"
JOB_LOG="$WORK/replay.log.$$"      # the replay's log until the job's bot runs
BOT_LOCK="$WORK/user_data/locks/main-paper.lock"

REPLAY_PID=""
PAPER_PID=""
STOP_SIGNAL=""
STOP_COUNT=0
stop_replay() {
  if [ -n "$REPLAY_PID" ] && kill -0 "$REPLAY_PID" 2>/dev/null; then
    kill "$REPLAY_PID" 2>/dev/null || true
    wait "$REPLAY_PID" 2>/dev/null || true
  fi
}
on_exit() {
  stop_replay
  rm -f "$JOB_LOG"   # gone already when it became replay.log
}
# Whether this job's talvex-paper holds the bot's lock: the lock file names
# its holder's process id, and keeps the last holder's after it ends.
holds_bot() {
  local holder=""
  read -r holder 2>/dev/null <"$BOT_LOCK" || true
  [ -n "$PAPER_PID" ] && [ "$holder" = "$PAPER_PID" ]
}
OWNS_BOT=""
adopt_replay_log() {
  OWNS_BOT=1
  mv -f "$JOB_LOG" "$REPLAY_LOG"   # the replay writes on into the renamed file
}
# A stop while the bot runs is handed to it (SIGTERM: talvex-paper stops as on
# Ctrl-C) and the script goes on when it has ended; at any other moment the
# script ends at once, its exit trap stopping the replay.
on_stop() {
  STOP_SIGNAL="$1"
  STOP_COUNT=$((STOP_COUNT + 1))
  if [ -n "$PAPER_PID" ]; then
    kill -TERM "$PAPER_PID" 2>/dev/null || true
  else
    exit $((128 + $(kill -l "$1")))
  fi
}
trap on_exit EXIT
for sig in INT TERM HUP; do
  trap "on_stop $sig" "$sig"
done

TALVEX_REPLAY_TOKEN="$TOKEN" "$PY" -c "$OWN_GROUP" "$PY" -m tools.market_replay --port 0 --speed 60 --seed 7 \
  --market open ${LAST_FILL_TIME:+--start-after "$LAST_FILL_TIME"} >"$JOB_LOG" 2>&1 &
REPLAY_PID=$!

URL=""
for _ in $(seq 1 100); do
  URL="$(grep -m1 -o 'http://[0-9.]*:[0-9]*' "$JOB_LOG" || true)"
  [ -n "$URL" ] && break
  kill -0 "$REPLAY_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$URL" ]; then
  echo "error: the local market replay did not start:" >&2
  cat "$JOB_LOG" >&2
  exit 1
fi
CLOCK=""
[ -n "$LAST_FILL_TIME" ] && CLOCK=", clock continuing after the bot's last fill at $LAST_FILL_TIME"
echo "Local market replay at $URL (60x compressed time, market open$CLOCK)"
echo "Paper session: sma_momentum over OGDC, HUBC, PPL, one-minute bars, $CYCLES cycles"
echo

export TALVEX_BACKEND_URL="$URL"          # REST and, derived, the market socket ws://.../ws/market
export PSX_TERMINAL_BASE_URL="$URL"
export TALVEX_VIRTUAL_TICKS=0             # compressed time: bars come from the replay's own ticks
export TALVEX_ALLOW_FAST_CYCLE=1          # one-minute cycles, below the 15-minute PSX bar interval
export PYTHONUNBUFFERED=1

# The bot keeps its books across runs: the result counts the fills after this mark.
LAST_TRADE="$("$PY" scripts/run_result.py "$LEDGER" --last-trade)"
# ... and its paper log: the result reads the strategy's evaluations recorded after this size.
SYSTEM_LOG="$WORK/logs/streams/main-paper/system.jsonl"
LOG_MARK=0
[ -f "$SYSTEM_LOG" ] && LOG_MARK="$(wc -c <"$SYSTEM_LOG" | tr -d ' ')"

# The bot runs in the background so that a stop reaches this script while it
# waits (bash defers traps until a foreground command ends).
(cd "$WORK" && exec "$PY" -c "$OWN_GROUP" "$PAPER" --strategy sma_momentum --config '{"ma_period": 3}' \
  --symbols "OGDC, HUBC, PPL" --token "$TOKEN" --cycle-minutes 1 --max-cycles "$CYCLES" --bot-id main-paper) &
PAPER_PID=$!
# Until the bot holds its lock, the run may still be refused: the replay's log
# stays the job's own.
while kill -0 "$PAPER_PID" 2>/dev/null; do
  if holds_bot; then
    adopt_replay_log
    break
  fi
  sleep 0.1
done
while :; do
  STOPS=$STOP_COUNT
  STATUS=0
  wait "$PAPER_PID" || STATUS=$?
  # wait also returns when a stop came in: wait again while the bot still runs.
  [ "$STOPS" = "$STOP_COUNT" ] && break
  kill -0 "$PAPER_PID" 2>/dev/null || break
done
[ -z "$OWNS_BOT" ] && holds_bot && adopt_replay_log
PAPER_PID=""
stop_replay
if [ -n "$STOP_SIGNAL" ]; then
  exit $((128 + $(kill -l "$STOP_SIGNAL")))
fi

if [ -z "$OWNS_BOT" ]; then
  # Refused (another job runs the bot) or ended before it started: nothing of
  # the bot's records is this job's.
  echo "error: the bot main-paper did not run in this job (talvex-paper said why above); no result" >&2
  [ "$STATUS" -ne 0 ] || STATUS=1
  exit "$STATUS"
fi

echo
echo "Run records (under $WORK):"
for entry in logs/main-paper/sessions.jsonl logs/streams/main-paper/trades.jsonl logs/paper_cli \
    user_data/accounts user_data/portfolios/main-paper.db; do
  [ -e "$WORK/$entry" ] && echo "  $WORK/$entry"
done
echo "  $REPLAY_LOG (the replay's own log)"
echo
if [ ! -f "$LEDGER" ]; then
  # The run ended before its engine opened the bot's books (talvex-paper said why).
  echo "No result: no ledger was written, the run booked nothing."
  exit "$STATUS"
fi
# The run's metrics CSV (its last row marks the open positions at the run's end).
METRICS="$(ls -t "$WORK"/logs/paper_cli/main-paper-*-metrics.csv 2>/dev/null | head -n 1 || true)"
"$PY" scripts/run_result.py "$LEDGER" --after-trade "$LAST_TRADE" ${METRICS:+--marks "$METRICS"} \
  --system-log "$SYSTEM_LOG" --system-log-from "$LOG_MARK"
exit "$STATUS"
