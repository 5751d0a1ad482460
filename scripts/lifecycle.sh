#!/usr/bin/env bash
# The service lifecycle under a real systemd: builds the Debian package, boots a Debian container
# (systemd-nspawn, private network) from a cached root file system, installs the package there and
# drives install/start/stop/restart/uninstall and the package's removal, checking systemd's view
# after each step. Needs root. Prints one PASS/FAIL line per check and exits non-zero on any FAIL.
#
#   bash scripts/lifecycle.sh                 # builds build-pkg/*.deb first (scripts/package.sh)
#   LIFECYCLE_DEB=path.deb bash scripts/lifecycle.sh
#   LIFECYCLE_IDLE_FD=N   writes "idle" to descriptor N once the package is built: what is left
#                         mostly waits, chiefly for the packaged agent's first maintenance pass
#                         (scripts/test.sh runs the next stages beside it then)
#
# Where the unit stage's build is there ($LIFECYCLE_UNIT_BUILD, else $BUILD_DIR, else build-test),
# the unit tests of what depends on systemd running (programs started in scopes of their own, a
# system broker answering on 5672) run inside the booted container too, from that build.
#
# Cache: $LIFECYCLE_CACHE (default /var/cache/oriqsteward-test) holds rootfs-bookworm-<key>, the
# debootstrapped base plus the package's Depends and the tools below, keyed by those (see
# scripts/container.sh, shared with scripts/booted-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/container.sh
. scripts/container.sh

# curl for GET /test; rabbitmq-server and amqp-tools for the shutdown command; python3 for the fake
# platform that serves an update; the sanitizer runtimes and ip(8) for the unit tests run inside.
extra_packages=(curl rabbitmq-server amqp-tools python3 libasan8 libubsan1 iproute2)
started=$SECONDS

say() { printf 'lifecycle: %s\n' "$*"; }
die() { printf 'lifecycle: FAIL: %s\n' "$*" >&2; exit 1; }
phase_start=$SECONDS
phase() { say "$1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

[ "$(id -u)" = 0 ] || die "needs root (debootstrap, overlay mounts, systemd-nspawn)"

# On a cold cache the base tree is debootstrapped (mostly a download) while the package builds.
base_job=
if command -v debootstrap >/dev/null; then
  base_log=$(mktemp /tmp/oriqsteward-lifecycle-base.XXXXXX)
  (ct_lock && ct_base) >"$base_log" 2>&1 &
  base_job=$!
fi

# The package ---------------------------------------------------------------------------------
if [ -n "${LIFECYCLE_DEB:-}" ]; then
  deb=$LIFECYCLE_DEB
  bash scripts/setup.sh
else
  deb=$(bash scripts/package.sh | tail -n 1)
fi
[ -f "$deb" ] || die "no package at '$deb'"
deb=$(readlink -f "$deb")
for tool in debootstrap systemd-nspawn nsenter dpkg-deb flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
say "package $deb"
phase "package build"
# From here on this run mostly waits (for the mirror on a cold cache, for systemd, and about five
# minutes for the first maintenance pass): whoever started it beside other work (scripts/test.sh)
# is told through the descriptor it named, and may use the cores meanwhile.
if [ -n "${LIFECYCLE_IDLE_FD:-}" ]; then
  echo idle >&"$LIFECYCLE_IDLE_FD"
  exec {LIFECYCLE_IDLE_FD}>&-
fi

# Runtime packages: the names in the package's Depends (first of each alternative) plus curl.
depends=$(dpkg-deb -f "$deb" Depends)
mapfile -t runtime < <(tr ',' '\n' <<<"$depends" | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' \
  | grep -v '^$')
runtime+=("${extra_packages[@]}")

# The cached root file system -----------------------------------------------------------------
if [ -n "$base_job" ]; then
  base_rc=0
  wait "$base_job" || base_rc=$?
  cat "$base_log"
  rm -f "$base_log"
  [ "$base_rc" = 0 ] || die "the base tree could not be made"
fi
ct_lock
ct_base
rootfs=$ct_cache/rootfs-$ct_suite-$(ct_key "${ct_base_tree##*-} $depends ${extra_packages[*]}")
cold=0
if [ ! -d "$rootfs" ]; then
  cold=1
  ct_derive "$ct_base_tree" "$rootfs" : "${runtime[@]}"
  # Older trees for other package lists are of no further use.
  ct_prune "rootfs-$ct_suite-*" "$rootfs"
  ct_prune "base-$ct_suite-*" "$ct_base_tree"
fi
ct_hold "$rootfs"
ct_unlock
say "root file system $rootfs ($([ "$cold" = 1 ] && echo cold: built now || echo warm: cached))"
phase "root file system"

# The per-run tree and the container ----------------------------------------------------------
work=$(mktemp -d /tmp/oriqsteward-lifecycle.XXXXXX)
machine=oriq-lc-$$

cleanup() {
  local rc=$?
  set +e
  ct_poweroff
  ct_unmount
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ct_overlay "$rootfs" "$work"
tree=$ct_tree
# /tmp in the booted container is a fresh tmpfs, so the package goes to /root.
cp "$deb" "$tree/root/oriqsteward.deb"

pass=0
fail=0
check() {  # check NAME COMMAND...: runs the command, prints PASS/FAIL NAME
  local name=$1
  shift
  if "$@"; then
    printf 'PASS: %s\n' "$name"
    pass=$((pass + 1))
  else
    printf 'FAIL: %s\n' "$name"
    fail=$((fail + 1))
  fi
}
ct_nonboot() {  # runs a command in the tree without booting it (no systemd running)
  systemd-nspawn -q -D "$tree" --register=no --keep-unit --private-network --pipe \
    /usr/bin/env -i PATH="$ct_path" LANG=C.UTF-8 "$@"
}
quote() { grep -v 'Attempted to remove disk file system' | sed 's/^/  | /' || true; }  # shows command output

# Without a running systemd the maintainer scripts only say what to do.
out=$(ct_nonboot dpkg -i /root/oriqsteward.deb 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | quote
check "dpkg -i without a running systemd exits 0" test "$rc" = 0
check "postinst says systemd is not running" grep -q "systemd is not running" <<<"$out"
check "no unit file without systemd" test ! -e "$tree/etc/systemd/system/oriqsteward.service"
check "the worker's system user exists without systemd too" \
  eval 'ct_nonboot getent passwd oriqsteward >/dev/null'
out=$(ct_nonboot dpkg --purge oriqsteward 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | quote
check "dpkg --purge without a running systemd exits 0" test "$rc" = 0
check "prerm says systemd is not running" grep -q "systemd is not running" <<<"$out"
check "after purge without systemd: the worker's user and group are gone" \
  eval '! ct_nonboot getent passwd oriqsteward >/dev/null && ! ct_nonboot getent group oriqsteward >/dev/null'
phase "package without systemd"

# The unit tests need their build and sources at the same paths inside.
unit_build=${LIFECYCLE_UNIT_BUILD:-${BUILD_DIR:-build-test}}
unit_suites=(
  "test_util StartOutlivingTest.*"
  "test_server LaunchApiTest.*:LaunchAsRequesterTest.*"
  "test_amqp BootstrapTest.*"
)
binds=()
unit_build_ok=0
if [ -d "$unit_build/bin" ]; then
  unit_build=$(cd "$unit_build" && pwd)
  unit_build_ok=1
  for suite in "${unit_suites[@]}"; do [ -x "$unit_build/bin/${suite%% *}" ] || unit_build_ok=0; done
  [ "$unit_build_ok" = 1 ] && binds=(--bind-ro="$(pwd)" --bind-ro="$unit_build")
fi

ct_boot "$machine" "$work/nspawn.log" --private-network "${binds[@]}"
phase "boot"

# Unit tests under a running systemd, before the package is there: whatever this machine runs
# (systemd, a broker on 5672, the rabbitmq-server of the container's own packages) must not
# change their outcome.
if [ "$unit_build_ok" = 1 ]; then
  check "unit tests see systemd running here" ct test -d /run/systemd/system
  for suite in "${unit_suites[@]}"; do
    bin=${suite%% *}
    filter=${suite#* }
    out=$(ct ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$unit_build/bin/$bin" --gtest_filter="$filter" 2>&1) && rc=0 || rc=$?
    printf '%s\n' "$out" | grep -E '^\[  (PASSED|FAILED|SKIPPED) ' | quote
    [ "$rc" = 0 ] || printf '%s\n' "$out" | tail -n 40 | quote
    check "unit tests under systemd: $bin $filter" test "$rc" = 0
  done
  phase "unit tests under systemd"
else
  say "no unit-test build in $unit_build: the unit tests under systemd are not run"
fi

agent=/opt/oriqsteward/bin/oriqsteward
unit=/etc/systemd/system/oriqsteward.service
prop() { ct systemctl show -p "$1" --value oriqsteward 2>/dev/null; }
is_enabled() { [ "$(ct systemctl is-enabled oriqsteward 2>/dev/null)" = "$1" ]; }
is_active() { [ "$(ct systemctl is-active oriqsteward 2>/dev/null)" = "$1" ]; }
prop_is() { [ "$(prop "$1")" = "$2" ]; }
unit_gone() {
  ct test ! -e "$unit" && ct test ! -e /etc/systemd/system/multi-user.target.wants/oriqsteward.service &&
    ! ct systemctl is-enabled oriqsteward >/dev/null 2>&1 && prop_is LoadState not-found
}
answers() {  # GET /test on the launch API (default port 30222) answers 200 within 15 s
  local body
  for _ in $(seq 1 30); do
    body=$(ct curl -fsS -m 2 http://127.0.0.1:30222/test 2>/dev/null) &&
      grep -q '"code":200' <<<"$body" && return 0
    sleep 0.5
  done
  return 1
}
new_pid() { [ -n "$2" ] && [ "$2" != 0 ] && [ "$2" != "$1" ]; }
journal_has() { ct journalctl -u oriqsteward --no-pager 2>/dev/null | grep -qF "$1"; }
refuses() { ! ct curl -sS -m 2 -o /dev/null http://127.0.0.1:30222/test 2>/dev/null; }
action() {  # action WORD: runs `oriqsteward WORD` in the container and checks its exit status
  local out rc
  out=$(ct "$agent" "$1" 2>&1) && rc=0 || rc=$?
  printf '%s\n' "$out" | tail -n 3 | quote
  check "oriqsteward $1 exits 0" test "$rc" = 0
}
show() { say "systemd: $(ct systemctl show -p ActiveState -p SubState -p UnitFileState -p MainPID \
  -p ExecMainStatus oriqsteward 2>/dev/null | tr '\n' ' ')"; }

# Installation: postinst registers and starts the service.
out=$(ct dpkg -i /root/oriqsteward.deb 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | tail -n 4 | quote
check "dpkg -i exits 0" test "$rc" = 0
show
check "after dpkg -i: is-enabled enabled" is_enabled enabled
check "after dpkg -i: is-active active" is_active active
check "unit file runs ExecStart=$agent" ct grep -qx "ExecStart=$agent" "$unit"
check "unit file is wanted by multi-user.target" ct grep -qx "WantedBy=multi-user.target" "$unit"
check "after dpkg -i: GET /test answers" answers
today=$(ct date +%F)
check "the daily log /opt/oriqsteward/logs/log_$today.log is written" \
  ct test -s "/opt/oriqsteward/logs/log_$today.log"
check "journalctl -u oriqsteward shows the agent" journal_has "Oriqsteward Start"
check "/usr/sbin/oriqsteward links to $agent" test "$(ct readlink /usr/sbin/oriqsteward)" = "$agent"
check "oriqsteward status, found on PATH, answers" ct oriqsteward status
# The worker's system user: a system uid, its own group, no home and no login shell.
worker_account() {
  local entry uid home shell
  entry=$(ct getent passwd oriqsteward) || return 1
  IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
  [ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] &&
    [ "$(ct id -gn oriqsteward)" = oriqsteward ] && [ ! -e "$tree/nonexistent" ]
}
check "the worker's system user oriqsteward: system uid, own group, no home, nologin" worker_account

# Daily logs age out through the package's tmpfiles.d rule (systemd-tmpfiles-clean.timer runs the
# same --clean once a day): a log not written for 181 days goes, one of 179 days and today's stay.
tmpfiles_rule=/usr/lib/tmpfiles.d/oriqsteward.conf
check "tmpfiles: $tmpfiles_rule is installed" ct test -s "$tmpfiles_rule"
ct touch -d '181 days ago' /opt/oriqsteward/logs/log_2000-01-01.log
ct touch -d '179 days ago' /opt/oriqsteward/logs/log_2000-01-03.log
ct systemd-tmpfiles --clean "$tmpfiles_rule"
check "tmpfiles: a log of 181 days is removed" ct test ! -e /opt/oriqsteward/logs/log_2000-01-01.log
check "tmpfiles: a log of 179 days is kept" ct test -e /opt/oriqsteward/logs/log_2000-01-03.log
check "tmpfiles: today's log is kept" ct test -s "/opt/oriqsteward/logs/log_$today.log"
check "tmpfiles: the log directory keeps mode 750" \
  test "$(ct stat -c %a /opt/oriqsteward/logs)" = 750
ct rm -f /opt/oriqsteward/logs/log_2000-01-03.log

# The settings pages sign administrators in through PAM with the package's service file: a
# throwaway account in group sudo saves the settings; a wrong password gets 401 and saves nothing.
pam_file=/etc/pam.d/oriqsteward
check "PAM: $pam_file is installed" ct grep -qx '@include common-auth' "$pam_file"
check "PAM: $pam_file uses common-account" ct grep -qx '@include common-account' "$pam_file"
check "PAM: $pam_file is a conffile" \
  ct grep -qx "$pam_file" /var/lib/dpkg/info/oriqsteward.conffiles
lc_user=oriqlcadmin
lc_pw=Lc-$$-$RANDOM-pw
ct useradd -M -s /usr/sbin/nologin -G sudo "$lc_user"
printf '%s:%s\n' "$lc_user" "$lc_pw" | ct chpasswd
save_status() {  # save_status USER:PASSWORD TOKENID: the HTTP status of a settings save
  ct curl -sS -m 20 -o /dev/null -w '%{http_code}' -u "$1" \
    -d "tokenid=$2&admingroup=sudo&webport=40222&serverport=30222&yqport=10086&checkport=40224&rserverport=1883&transtimeout=5" \
    http://127.0.0.1:40222/updateConf 2>/dev/null || true
}
saved() { ct grep -q "\"tokenid\":\"$1\"" /opt/oriqsteward/config.json 2>/dev/null; }
check "settings: no credentials get 401" \
  test "$(ct curl -sS -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:40222/config)" = 401
check "settings: a wrong password gets 401" test "$(save_status "$lc_user:wrong" lc-wrong)" = 401
check "settings: the refused save left config.json alone" eval '! saved lc-wrong'
check "settings: a save as $lc_user (group sudo) answers 200" \
  test "$(save_status "$lc_user:$lc_pw" lc-saved)" = 200
check "settings: the save changed config.json" saved lc-saved
check "settings: the status page needs no credentials" \
  test "$(ct curl -sS -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:40222/status)" = 200
ct userdel "$lc_user"

# The unit's settings as systemd loaded them, and the exposure they leave, beside a unit with only
# the settings the agent had before (ExecStart, Restart, RestartSec).
for setting in UMask=0022 LimitNOFILE=65536 ProtectKernelModules=yes ProtectKernelTunables=yes \
  ProtectControlGroups=yes LockPersonality=yes RestrictSUIDSGID=yes ProtectSystem=full \
  PrivateMounts=yes ProtectClock=yes ProtectKernelLogs=yes DevicePolicy=closed \
  SystemCallArchitectures=native; do
  check "unit: $setting" prop_is "${setting%%=*}" "${setting#*=}"
done
check "unit: no NoNewPrivileges (sudo must work)" prop_is NoNewPrivileges no
# CHOWN DAC_OVERRIDE DAC_READ_SEARCH FOWNER KILL SETGID SETUID SETPCAP SYS_CHROOT SYS_PTRACE
# SYS_ADMIN SYS_RESOURCE AUDIT_WRITE, as the kernel holds them for the unit's main process: those
# of them the container's own init has (a container may start with fewer).
cap_of() { ct sed -n 's/^CapBnd:[[:space:]]*//p' "/proc/$1/status"; }
cap_bounding() {
  local want
  want=$(printf '%016x' $((0x212c01ef & 0x$(cap_of 1))))
  [ "$(cap_of "$(prop MainPID)")" = "$want" ]
}
check "unit: the main process's bounding set is the unit's" cap_bounding
# The real sudo (the shutdown command's) under every setting of the unit's [Service] section but
# ExecStart and the restart policy: as root and as another user.
mapfile -t unit_props < <(ct sed -n '/^\[Service\]/,/^\[/{/^\(ExecStart\|Restart\|RestartSec\)=/d;/=/p}' "$unit")
under_unit() {
  local p args=()
  for p in "${unit_props[@]}"; do args+=(-p "$p"); done
  ct systemd-run --quiet --wait --pipe --collect "${args[@]}" "$@" 2>/dev/null
}
check "unit: the real sudo runs a command as root under the unit's settings" \
  test "$(under_unit /usr/bin/sudo -n /usr/bin/id -un)" = root
check "unit: the real sudo runs a command as another user under the unit's settings" \
  test "$(under_unit /usr/bin/sudo -n -u nobody /usr/bin/id -un)" = nobody
ct sh -c "printf '[Service]\nExecStart=$agent\nRestart=always\nRestartSec=10\n' \
  > /etc/systemd/system/oriq-baseline.service && systemctl daemon-reload"
exposure() { ct systemd-analyze security --no-pager "$1" 2>/dev/null | tail -n 1 | sed 's/^→ *//'; }
say "systemd-analyze security before: $(exposure oriq-baseline.service)"
say "systemd-analyze security after:  $(exposure oriqsteward.service)"
ct sh -c 'rm -f /etc/systemd/system/oriq-baseline.service && systemctl daemon-reload'

# Every feature under the hardened unit: a launch through a stand-in meeting client, the shutdown
# command from the broker through a sudo stand-in, and a signed update from a fake platform
# unpacked. Loopback is never a platform host, so the fake platform listens on a test address
# (198.18.0.0/15) put on the container's lo with the host's ip(8), and config.json trusts it. The
# package is signed on the host side with the openssl commands of the README's "Signed updates",
# and the container's config.json carries the public key.
app=/usr/lib/oriqwebclient-meeting/resources/app
platform_ip=198.18.0.10
ct sh -c "mkdir -p $app /usr/local/bin && echo '{\"version\":\"1.0.0\"}' > $app/package.json"
ct sh -c 'printf "#!/bin/sh\necho \"\$\$ \$*\" >> /root/client.calls\nexec sleep 100000\n" \
  > /usr/bin/oriqwebclient-meeting && chmod 755 /usr/bin/oriqwebclient-meeting'
ct sh -c 'printf "#!/bin/sh\necho \"\$*\" >> /root/sudo.calls\n" > /usr/local/bin/sudo &&
  chmod 755 /usr/local/bin/sudo'
nsenter -t "$ct_init_pid" -n ip addr add "$platform_ip/32" dev lo
python3 - "$tree/root/update.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("package.json", '{"version":"2.0.0"}')
    z.writestr("updated.txt", "unpacked by the agent\n")
PY
openssl genpkey -algorithm ed25519 -out "$work/key.pem"
update_key=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64)
openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$tree/root/update.zip" | base64 -w0 \
  >"$tree/root/update.sig"
cat >"$tree/root/platform.py" <<PY
import http.server, json, os
ZIP = "/root/update.zip"
HOST = "$platform_ip"
class Platform(http.server.BaseHTTPRequestHandler):
    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        answer = {}
        if self.path.endswith("/rest/videomeeting/IsUpdate"):
            answer = {"custom": {"url": "http://%s:8099/update.zip" % HOST,
                                 "attachsize": str(os.path.getsize(ZIP)),
                                 "signature": open("/root/update.sig").read()},
                      "status": {"code": 1}}
        self.reply(json.dumps(answer).encode(), "application/json")
    def do_GET(self):
        self.reply(open(ZIP, "rb").read(), "application/zip")
http.server.HTTPServer((HOST, 8099), Platform).serve_forever()
PY
ct systemd-run --unit=oriq-fake-platform --quiet python3 /root/platform.py
printf '{"RM":{"rserverip":"127.0.0.1","rserverport":5672,"rusername":"guest","rpassword":"guest"},"trustedhosts":"%s","updatekey":"%s"}\n' \
  "$platform_ip" "$update_key" >"$tree/opt/oriqsteward/config.json"
ct chmod 600 /opt/oriqsteward/config.json
ct systemctl restart oriqsteward
update_due=$((SECONDS + 300))  # the maintenance cycle's first pass follows its 300 s wait
check "after restart with broker settings: GET /test answers" answers
launched=$(ct curl -sS -m 5 -X POST -H 'Content-Type: application/json' \
  -d '{"roomid":"r1","username":"u1","password":"p1","serverip":"http://'"$platform_ip"':8099/oriq"}' \
  http://127.0.0.1:30222/OpenNewClient 2>&1 || true)
printf '%s\n' "$launched" | quote
client_pid() { ct sh -c 'tail -n 1 /root/client.calls 2>/dev/null' | cut -d' ' -f1; }
waitfor() { local i; for i in $(seq 1 "$1"); do "${@:2}" && return 0; sleep 1; done; return 1; }
has_client() { [ -n "$(client_pid)" ]; }
check "launch: the stand-in client runs" waitfor 15 has_client
cpid=$(client_pid)
in_scope() { ct grep -q '\.scope$' "/proc/$1/cgroup"; }
check "launch: the client ($cpid) runs in a scope of its own, not in oriqsteward.service" \
  in_scope "$cpid"
# No network interface but loopback in the container, so no MAC address in the queue's name.
consuming() { journal_has "队列名称：mqtt-subscription-qos1"; }
check "broker: the agent consumes its queue" waitfor 90 consuming
sleep 2
check "broker: the shutdown command is published" ct amqp-publish \
  -u amqp://guest:guest@127.0.0.1:5672 -r mqtt-subscription-qos1 -b '{"status":"0"}'
sudo_called() { ct grep -qx 'shutdown -h now' /root/sudo.calls 2>/dev/null; }
check "broker: the shutdown command ran sudo shutdown -h now (stand-in)" waitfor 30 sudo_called
say "waiting for the maintenance cycle's first pass (about $((update_due - SECONDS)) s)"
unpacked() { ct test -s "$app/updated.txt" && journal_has "更新成功"; }
check "update: the signed package from the fake platform is unpacked" \
  waitfor $((update_due - SECONDS + 90)) unpacked
verified() { ct "$agent" status 2>/dev/null | grep -Eq '^maintenance\.signature\.outcome +verified$'; }
check "update: the status says its signature verified" verified
ct systemctl restart oriqsteward
check "after systemctl restart oriqsteward: the client ($cpid) still runs" \
  ct grep -qx sleep "/proc/$cpid/comm"
check "after systemctl restart oriqsteward: GET /test answers" answers
ct sh -c "kill $cpid" 2>/dev/null || true
ct systemctl stop oriq-fake-platform 2>/dev/null || true
ct rm -f /opt/oriqsteward/config.json
ct systemctl restart oriqsteward
# Until main has blocked SIGTERM (the dynamic loader runs first) the signal's default action
# applies, so the stop below waits for the agent to answer.
check "after restart with the default settings: GET /test answers" answers

# stop: SIGTERM from systemctl ends the agent with exit status 0.
action stop
show
check "after stop: is-active inactive" is_active inactive
check "after stop: ExecMainCode exited" prop_is ExecMainCode 1
check "after stop: ExecMainStatus 0" prop_is ExecMainStatus 0
check "after stop: Result success" prop_is Result success
check "after stop: still enabled" is_enabled enabled
check "after stop: GET /test refused" refuses

action start
show
check "after start: is-active active" is_active active
check "after start: GET /test answers" answers
pid_before=$(prop MainPID)

action restart
show
pid_after=$(prop MainPID)
check "after restart: is-active active" is_active active
check "after restart: new MainPID ($pid_before -> $pid_after)" new_pid "$pid_before" "$pid_after"
check "after restart: ExecMainStatus 0" prop_is ExecMainStatus 0
check "after restart: GET /test answers" answers

action uninstall
show
check "after uninstall: unit file and enablement gone (is-enabled not-found)" unit_gone
check "after uninstall: is-active inactive" is_active inactive
check "after uninstall: GET /test refused" refuses

action install
action start
show
check "after install+start: is-enabled enabled" is_enabled enabled
check "after install+start: is-active active" is_active active
check "after install+start: GET /test answers" answers

# Installing over the installed package (an upgrade): postinst restarts the service.
pid_before=$(prop MainPID)
out=$(ct dpkg -i /root/oriqsteward.deb 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | tail -n 2 | quote
check "dpkg -i over the installed package exits 0" test "$rc" = 0
show
pid_after=$(prop MainPID)
check "after upgrade: restarted (MainPID $pid_before -> $pid_after)" new_pid "$pid_before" "$pid_after"
check "after upgrade: is-enabled enabled" is_enabled enabled
check "after upgrade: is-active active" is_active active
check "after upgrade: GET /test answers" answers

# Removal: prerm stops and unregisters the service; remove keeps the settings and the logs, purge
# removes them. (The settings page writes config.json; a stand-in will do here.)
ct sh -c 'echo "{}" > /opt/oriqsteward/config.json'
out=$(ct dpkg -r oriqsteward 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | tail -n 3 | quote
check "dpkg -r exits 0" test "$rc" = 0
show
check "after dpkg -r: unit file and enablement gone (is-enabled not-found)" unit_gone
check "after dpkg -r: is-active inactive" is_active inactive
check "after dpkg -r: GET /test refused" refuses
check "after dpkg -r: executable gone" ct test ! -e "$agent"
check "after dpkg -r: /usr/sbin/oriqsteward gone" ct test ! -L /usr/sbin/oriqsteward
check "after dpkg -r: $pam_file kept (a conffile)" ct test -s "$pam_file"
check "after dpkg -r: config.json and logs kept" \
  ct test -s /opt/oriqsteward/config.json -a -s "/opt/oriqsteward/logs/log_$today.log"
check "after dpkg -r: the worker's user kept" eval 'ct getent passwd oriqsteward >/dev/null'
out=$(ct dpkg --purge oriqsteward 2>&1) && rc=0 || rc=$?
check "dpkg --purge exits 0" test "$rc" = 0
check "after purge: /opt/oriqsteward gone" ct test ! -e /opt/oriqsteward
check "after purge: $pam_file gone" ct test ! -e "$pam_file"
check "after purge: the worker's user and group are gone" \
  eval '! ct getent passwd oriqsteward >/dev/null && ! ct getent group oriqsteward >/dev/null'
phase "lifecycle checks"
ct_poweroff

say "total $((SECONDS - started)) s ($([ "$cold" = 1 ] && echo cold || echo warm) cache)"
echo "lifecycle: $pass passed, $fail failed"
[ "$fail" = 0 ]
