#!/usr/bin/env bash
# Transfers: the agent uploading a large meeting-client log, and unpacking an update package.
#
#   bash bench/transfer.sh BUILD_DIR [UPLOAD_MIB] [PACKAGE_MB] [RUNS]
#
# Upload: the real agent's maintenance cycle (timers scaled by ORIQSTEWARD_TEST_TIMER_SCALE) asks a
# fake platform on 127.0.0.1 (python) which logs it wants, is told "today's web log", and uploads
# it as a multipart form: a sparse UPLOAD_MIB (default 1024) file under a temporary
# XDG_CONFIG_HOME. Reported: the time of the upload request and the agent's peak resident memory
# (VmHWM) before and after.
# Unpack: util::Unzip (through the driver oriq_bench_unzip, built here with
# -DORIQSTEWARD_BUILD_BENCH=ON when missing) next to `unzip -o -q` on the same zip of about
# PACKAGE_MB (default 200) of mixed content (random blocks, log text, many small files), timed
# with hyperfine over RUNS runs (default 3), each into an emptied directory.
# Update: the whole update of the same package by the driver's --update (DownFile from a python
# server on 127.0.0.1, then the transaction: stage, carry over, syncfs, exchange) over an installed
# tree of the same files, next to curl + `unzip -o` over that tree.
# UPLOAD_MIB or PACKAGE_MB 0 leaves that part out. Peak memory of the unpacking is read with GNU
# time when /usr/bin/time exists. Needs python3, zip, unzip, hyperfine (scripts/setup.sh). Prints
# one table.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/transfer.sh BUILD_DIR [UPLOAD_MIB] [PACKAGE_MB] [RUNS]}
upload_mib=${2:-1024}
package_mb=${3:-200}
runs=${4:-3}
bench_need python3 zip unzip hyperfine curl
build=$(cd "$build" && pwd)
bin=$(bench_agent_bin "$build")

driver="$build/bin/oriq_bench_unzip"
if [ ! -x "$driver" ]; then
  echo "building $driver (-DORIQSTEWARD_BUILD_BENCH=ON)" >&2
  cmake -DORIQSTEWARD_BUILD_BENCH=ON "$build" >/dev/null
  cmake --build "$build" --target oriq_bench_unzip -j"$(nproc)" >/dev/null
fi

rows=()
# ------------------------------------------------------------------ upload
if [ "$upload_mib" -gt 0 ]; then
dir="$bench_work/agent"
mkdir -p "$dir"
bench_agent_root "$dir"
platform_port=$(bench_free_port)
# As a launch request leaves it: the platform page's address, no line break.
printf 'http://127.0.0.1:%s?clienttype=1' "$platform_port" >"$dir/updateurl.txt"
xdg="$bench_work/xdg"
logdir="$xdg/oriqwebclient-meeting/meetlogs/weblogs"
mkdir -p "$logdir"
today=$(date +%F)
truncate -s "${upload_mib}M" "$logdir/web-$today.log"

# The fake platform: one log request, then none; the upload's body is read and dropped.
python3 - "$platform_port" "$today" "$bench_work/upload.result" <<'EOF' &
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, today, result = int(sys.argv[1]), sys.argv[2], sys.argv[3]
asked = False

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(200, {})

    def do_POST(self):
        global asked
        length = int(self.headers.get("Content-Length", "0"))
        if self.path.endswith("/getUploadFileInfo"):
            self.rfile.read(length)
            items = [] if asked else [{"operatetime": today + " 10:00:00", "filetype": "1",
                                       "operateguid": "bench"}]
            code = 0 if asked else 1
            asked = True
            self.reply(200, {"custom": {"code": code, "uploadinfo": items, "text": ""},
                             "status": {"code": 200, "text": "ok"}})
        elif self.path.endswith("/uploadClientLog"):
            start = time.perf_counter()
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                left -= len(chunk)
            took = time.perf_counter() - start
            self.reply(200, {"status": {"code": 200, "text": "ok"}})
            with open(result, "w") as f:
                f.write(f"{length - left} {took:.3f}\n")
        else:
            self.rfile.read(length)
            self.reply(404, {})

ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
EOF
bench_pids+=("$!")
bench_wait_http "http://127.0.0.1:$platform_port/"

# 300 s cycle wait -> 3 s: time to read the memory before the first upload.
bench_exec_agent "$bin" "$dir" ORIQSTEWARD_TEST_TIMER_SCALE=0.01 XDG_CONFIG_HOME="$xdg"
bench_wait_http "http://127.0.0.1:$agent_port/test"
sleep 1
hwm_before=$(bench_kb "$agent_pid" VmHWM)
for _ in $(seq 1 1200); do
  [ -s "$bench_work/upload.result" ] && break
  sleep 0.1
done
sleep 0.5
hwm_after=$(bench_kb "$agent_pid" VmHWM)
upload_row="upload client log (agent)|${upload_mib} MiB|-|-|-|-|$(bench_mib "$hwm_before") -> $(bench_mib "$hwm_after")|peak RSS <= 32 MiB"
if [ -s "$bench_work/upload.result" ]; then
  read -r got secs <"$bench_work/upload.result"
  upload_row="upload client log (agent)|$((got / 1048576)) MiB sent|$secs|-|-|-|$(bench_mib "$hwm_before") -> $(bench_mib "$hwm_after")|peak RSS <= 32 MiB"
else
  upload_row="upload client log (agent)|NOT uploaded|-|-|-|-|$(bench_mib "$hwm_before") -> $(bench_mib "$hwm_after")|peak RSS <= 32 MiB"
fi
bench_stop "$agent_pid"
rm -f "$logdir/web-$today.log"
rows+=("$upload_row")
fi

# ------------------------------------------------------------------ unpack
if [ "$package_mb" -gt 0 ]; then
pkg="$bench_work/pkg"
mkdir -p "$pkg/src/resources/app/assets" "$pkg/src/resources/app/logs"
python3 - "$pkg/src/resources/app" "$package_mb" <<'EOF'
import os, random, sys
root, target = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
rng = random.Random(7)
# Sized so that the zip comes out near the target: incompressible blocks (media, binaries) make
# about 85 % of it, log-like text (about 1:6) and many small script files the rest.
for i in range(int(target * 0.85) // (5 << 20) + 1):
    with open(f"{root}/assets/blob{i:03}.bin", "wb") as f:
        f.write(os.urandom(5 << 20))
words = ["meeting", "client", "room", "video", "audio", "join", "leave", "error", "info", "debug"]
for i in range(int(target * 0.6) // (10 << 20) + 1):
    with open(f"{root}/logs/text{i:03}.log", "w") as f:
        for n in range((10 << 20) // 64):
            f.write(f"{n:08} {rng.choice(words)} {rng.choice(words)} {rng.randrange(1 << 30):010}\n")
for i in range(int(target * 0.1) // (16 << 10) + 1):
    os.makedirs(f"{root}/assets/dir{i // 200:03}", exist_ok=True)
    with open(f"{root}/assets/dir{i // 200:03}/file{i:05}.js", "w") as f:
        f.write(("var x%d = %d;\n" % (i, rng.randrange(1 << 30))) * 700)
        f.write(os.urandom(3 << 10).hex())
EOF
# The version file an update checks in the staged tree.
echo '{"name":"bench","version":"2.0.0"}' >"$pkg/src/package.json"
(cd "$pkg/src" && zip -q -r "$pkg/package.zip" .)
zip_mb=$(( $(stat -c %s "$pkg/package.zip") / 1000000 ))
raw_mb=$(( $(du -sb "$pkg/src" | cut -f1) / 1000000 ))
files=$(unzip -Z1 "$pkg/package.zip" | wc -l)
rm -rf "$pkg/src"

# Mean and deviation of the runs named agent and unzip in a hyperfine export, and their ratio:
# sets a_mean a_sd u_mean u_sd ratio.
means() {
  read -r a_mean a_sd u_mean u_sd < <(python3 - "$1" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print(" ".join(f"{r[n]['mean']:.3f} {r[n]['stddev'] or 0:.3f}" for n in ("agent", "unzip")))
EOF
)
  ratio=$(awk -v a="$a_mean" -v u="$u_mean" 'BEGIN {printf "%.2f", a / u}')
}

hyperfine --style none --runs "$runs" --warmup 1 --export-json "$bench_work/unzip.json" \
  --prepare "rm -rf $pkg/out && mkdir -p $pkg/out" \
  -n agent "$driver $pkg/package.zip $pkg/out" \
  -n unzip "unzip -o -q $pkg/package.zip -d $pkg/out" >/dev/null 2>&1
means "$bench_work/unzip.json"
# Peak resident memory of one run of each, by GNU time when it is there.
peak() {
  rm -rf "$pkg/out" && mkdir -p "$pkg/out"
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
  else
    "$@" >/dev/null && echo ""
  fi
}
agent_peak=$(peak "$driver" "$pkg/package.zip" "$pkg/out")
unzip_peak=$(peak unzip -o -q "$pkg/package.zip" -d "$pkg/out")
peaks="-"
[ -n "$agent_peak" ] && peaks="$(bench_mib "$agent_peak") (unzip $(bench_mib "$unzip_peak"))"
rows+=("unpack update package ($raw_mb MB, $files entries)|$zip_mb MB zip|$a_mean +- $a_sd|unzip -o|$u_mean +- $u_sd|$ratio|$peaks|no slower than unzip")

# The whole update, from the download (a python server on 127.0.0.1) to the exchange, over an
# installed tree of the same files (stage, carry over, syncfs, exchange, previous kept), next to
# curl and `unzip -o` over the same tree.
mv "$pkg/out" "$pkg/installed"
pkg_port=$(bench_free_port)
(cd "$pkg" && exec python3 -m http.server "$pkg_port" --bind 127.0.0.1) >/dev/null 2>&1 &
bench_pids+=("$!")
bench_wait_http "http://127.0.0.1:$pkg_port/"
url="http://127.0.0.1:$pkg_port/package.zip"
hyperfine --style none --runs "$runs" --warmup 1 --export-json "$bench_work/update.json" \
  --prepare "rm -rf $pkg/app $pkg/app.previous $pkg/app.staging $pkg/app.zip $pkg/ref.zip && cp -a $pkg/installed $pkg/app && sync" \
  -n agent "$driver --update $url $pkg/app" \
  -n unzip "curl -sf -o $pkg/ref.zip $url && unzip -o -q $pkg/ref.zip -d $pkg/app" >/dev/null 2>&1
means "$bench_work/update.json"
rows+=("update: download to exchange|$zip_mb MB zip over $files files|$a_mean +- $a_sd|curl + unzip -o|$u_mean +- $u_sd|$ratio|-|whole tree or none")
rm -rf "$pkg"
fi

echo "# transfer: $runs unpack runs, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_table "task|data|agent s|reference|reference s|agent/reference|agent peak RSS MiB|target" "${rows[@]}"
