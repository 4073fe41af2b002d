#!/usr/bin/env bash
# Starts or stops a private PulseAudio server for tests: its own runtime folder,
# a null sink (what "system audio" records from, through its monitor) and a
# microphone: a source remapped from a second null sink that a 440 Hz sine
# generator plays into, so it delivers a steady tone at the server's pace. Works as root (as CI runs)
# and as a normal user; nothing of the machine's own sound setup is touched.
#
#   scripts/ci/pulseaudio.sh start DIR   start it in DIR (created if missing);
#                                        prints PULSE_SERVER=unix:DIR/native
#   scripts/ci/pulseaudio.sh stop DIR    stop the server started in DIR
#
# Clients reach it with the environment variable PULSE_SERVER it prints. A
# server left behind by a crashed test exits after five minutes without clients.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd="$1"
dir="$2"

case "$cmd" in
  start)
    command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
    mkdir -p "$dir"
    chmod 700 "$dir"
    dir="$(cd "$dir" && pwd)"
    cat > "$dir/default.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=bm_null_sink rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=bm_mic_feed rate=44100 channels=1 sink_properties=device.description=Microphone-feed
load-module module-sine sink=bm_mic_feed frequency=440
load-module module-remap-source source_name=bm_test_mic master=bm_mic_feed.monitor source_properties="device.description='Test Microphone'"
load-module module-null-sink sink_name=bm_quiet sink_properties=device.description=Quiet
load-module module-loopback source=bm_quiet.monitor sink=bm_null_sink latency_msec=40
load-module module-loopback source=bm_quiet.monitor sink=bm_mic_feed latency_msec=40
set-default-sink bm_null_sink
set-default-source bm_test_mic
PA
    # A private HOME and runtime folder keep it away from any other server and
    # from the invoking user's configuration; no D-Bus, no autospawn.
    HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
      PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir/state" \
      pulseaudio --daemonize=no -n -F "$dir/default.pa" --exit-idle-time=300 \
        --use-pid-file=no --system=false --disallow-module-loading=no \
        --log-target=file:"$dir/server.log" --log-level=notice \
        </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/server.pid"
    for _ in $(seq 1 100); do
      if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
        if ! PULSE_SERVER="unix:$dir/native" pactl list short sources | grep -q bm_test_mic; then
          echo "pulseaudio started without the test devices; see $dir/server.log" >&2
          kill "$(cat "$dir/server.pid")" 2>/dev/null || true
          exit 1
        fi
        # The first stream on a new server waits for the sinks to settle on a
        # short latency; take that wait here, once, so every test's stream
        # sees audio at once.
        for src in bm_null_sink.monitor bm_test_mic; do
          PULSE_SERVER="unix:$dir/native" timeout 10 parec --device="$src" --latency-msec=20 \
            2>/dev/null | head -c 4096 >/dev/null || true
        done
        echo "PULSE_SERVER=unix:$dir/native"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
        echo "pulseaudio exited at start; see $dir/server.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "pulseaudio did not answer within 10 seconds; see $dir/server.log" >&2
    kill "$(cat "$dir/server.pid")" 2>/dev/null || true
    exit 1
    ;;
  stop)
    [ -f "$dir/server.pid" ] || exit 0
    pid="$(cat "$dir/server.pid")"
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/server.pid"
    ;;
  *)
    usage
    ;;
esac
