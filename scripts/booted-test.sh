#!/usr/bin/env bash
# The test command on a fresh machine: boots a Debian 12 container with systemd as PID 1, clones a
# revision of this repository into it and runs `bash scripts/test.sh` there as a new user would,
# then prints the time and outcome of each stage. For developers and CI; needs root. Not part of
# the test command itself.
#
#   bash scripts/booted-test.sh [REVISION]      # default HEAD; a commit on a branch or tag
#
#   BOOTED_STAGES="unit tsan"   the stages to run inside (TEST_STAGES; default: all of them)
#   BOOTED_CPUS=6               CPUs the container may use (nproc inside, so the builds' -j);
#                               0 for all
#   BOOTED_LOG=path             where the whole output goes too (default
#                               $LIFECYCLE_CACHE/booted-test.log)
#   BOOTED_KEEP=1               keep the per-run tree (and the clone's build trees) afterwards
#   LIFECYCLE_CACHE, LIFECYCLE_MIRROR  as for scripts/lifecycle.sh (scripts/container.sh)
#
# The container:
# - its root is booted-bookworm-<key> in the cache: the debootstrapped base that
#   scripts/lifecycle.sh uses too, plus git and ca-certificates, with this machine's apt sources
#   (so it installs from the same mirror), keyed by those; each run boots an overlay of it with a
#   machine id of its own, so every run starts from the same fresh system;
# - it shares the host's network: scripts/setup.sh inside installs from the mirror, and the tests
#   bind only loopback, test-only addresses and network namespaces of their own, as on any machine;
# - it has every capability (--capability=all): the tests make network namespaces, veth pairs and
#   bridges (CAP_NET_ADMIN, which systemd-nspawn withholds when the network is shared), mounts and
#   throwaway accounts, and the lifecycle stage runs systemd-nspawn inside, which needs the
#   capabilities it hands on;
# - downloaded packages are kept in $LIFECYCLE_CACHE/apt-archives (bound to
#   /var/cache/apt/archives), so a second run installs the same packages without fetching them
#   again; what is installed is still installed afresh every run.
# The test command runs as a transient service of the container's systemd (systemd-run --wait
# --pipe) with Delegate=yes: the lifecycle stage boots its own container with systemd-nspawn
# --keep-unit, which needs a cgroup subtree of its own (from outside the container's units,
# nsenter alone, it fails with "Failed to create /../payload subcgroup").
#
# Afterwards the services that scripts/setup.sh's packages bring (rabbitmq-server, epmd, nginx) must
# be neither enabled nor running. At the end the container is powered off, also on failure or
# interruption, and the per-run tree is removed. Exits with the test command's status, or 1 when
# it passed but left one of those services enabled or running.
set -euo pipefail
# One compound command, read whole before it runs: the run takes long, and a checkout meanwhile
# must not change what the rest of it does.
{
cd "$(dirname "$0")/.."
# shellcheck source=scripts/container.sh
. scripts/container.sh

say() { printf 'booted-test: %s\n' "$*"; }
die() { printf 'booted-test: FAIL: %s\n' "$*" >&2; exit 1; }
started=$SECONDS
phase_start=$SECONDS
declare -a times=()
phase() { times+=("$(printf '%-10s %6s s' "$1" $((SECONDS - phase_start)))"); phase_start=$SECONDS; }

[ "$(id -u)" = 0 ] || die "needs root (debootstrap, overlay mounts, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter flock git; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

revision=${1:-HEAD}
commit=$(git rev-parse --verify --quiet "$revision^{commit}") || die "no commit '$revision' here"
gitdir=$(git rev-parse --path-format=absolute --git-common-dir)
# The clone sees only what a branch or tag leads to, as any clone would.
[ -n "$(git for-each-ref --contains "$commit" --count=1 refs/heads refs/tags)" ] ||
  die "commit $commit is on no branch or tag; commit it to a branch first"
stages=${BOOTED_STAGES:-}
cpus=${BOOTED_CPUS:-6}
log=${BOOTED_LOG:-$ct_cache/booted-test.log}
say "revision $revision ($commit), stages: ${stages:-all}"

# The cached root file system -----------------------------------------------------------------
packages=(git ca-certificates)
sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
host_sources() {  # the host's apt sources, unless a mirror was named
  [ -z "${LIFECYCLE_MIRROR:-}" ] || return 0
  local f
  for f in "${sources[@]}"; do [ -f "$f" ] && printf '== %s\n%s\n' "$f" "$(cat "$f")"; done
  return 0
}
use_host_sources() {  # replaces debootstrap's sources.list (the mirror alone) by the host's
  local f
  [ -n "$(host_sources)" ] || return 0
  rm -f "$1/etc/apt/sources.list"
  for f in "${sources[@]}"; do
    if [ -f "$f" ]; then mkdir -p "$1$(dirname "$f")" && cp "$f" "$1$f"; fi
  done
}
ct_lock
ct_base
root=$ct_cache/booted-$ct_suite-$(ct_key "${ct_base_tree##*-} ${packages[*]} $(host_sources)")
cold=0
if [ ! -d "$root" ]; then
  cold=1
  ct_derive "$ct_base_tree" "$root" use_host_sources "${packages[@]}"
  ct_prune "booted-$ct_suite-*" "$root"
fi
ct_hold "$root"
ct_unlock
mkdir -p "$ct_cache/apt-archives/partial"
say "root file system $root ($([ "$cold" = 1 ] && echo cold: built now || echo warm: cached))"
phase "root"

# The container -------------------------------------------------------------------------------
# A run that was killed outright leaves its tree mounted and perhaps its container running: both
# go before a new run starts. (A kept tree has no owner file and stays.)
for old in /var/tmp/oriqsteward-booted.*; do
  [ -f "$old/owner" ] || continue
  owner=$(cat "$old/owner")
  if kill -0 "$owner" 2>/dev/null && grep -qa booted-test "/proc/$owner/cmdline" 2>/dev/null; then
    continue
  fi
  pid=$(cat "$old/nspawn.log.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && grep -qaF "$old/merged" "/proc/$pid/cmdline" 2>/dev/null; then
    say "powering off the container of a run that was killed (systemd-nspawn $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if mountpoint -q "$old/merged"; then umount "$old/merged" || umount -l "$old/merged"; fi
  rm -rf "$old"
done
work=$(mktemp -d /var/tmp/oriqsteward-booted.XXXXXX)
echo $$ >"$work/owner"
machine=oriq-bt-$$
cleanup() {
  local rc=$?
  set +e
  ct_poweroff
  ct_unmount
  if [ "${BOOTED_KEEP:-0}" = 1 ]; then
    rm -f "$work/owner"
    say "kept $work (upper/root/oriqsteward is the clone; remove it with rm -rf)"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ct_overlay "$root" "$work"
tr -d - </proc/sys/kernel/random/uuid >"$ct_tree/etc/machine-id"
options=(--capability=all --resolv-conf=copy-host --bind-ro="$gitdir:/mnt/oriqsteward.git"
  --bind="$ct_cache/apt-archives:/var/cache/apt/archives")
if [ "$cpus" != 0 ] && [ "$cpus" -lt "$(nproc)" ]; then
  options+=(--cpu-affinity="0-$((cpus - 1))")
fi
ct_boot "$machine" "$work/nspawn.log" "${options[@]}"
check_pid1() { [ "$(ct cat /proc/1/comm)" = systemd ] && ct test -d /run/systemd/system; }
check_pid1 || die "PID 1 in the container is not systemd"
say "PID 1: $(ct cat /proc/1/comm), $(ct sh -c '. /etc/os-release && echo "$PRETTY_NAME"'), $(ct systemd-run --wait --pipe --quiet nproc </dev/null) CPUs for its services"
phase "boot"

# A fresh clone -------------------------------------------------------------------------------
clone=/root/oriqsteward
ct env HOME=/root git clone -q --no-local --no-checkout /mnt/oriqsteward.git "$clone" ||
  die "git clone failed"
ct env HOME=/root git -C "$clone" checkout -q --detach "$commit" || die "git checkout failed"
say "cloned $(ct env HOME=/root git -C "$clone" log -1 --format='%h %s')"
phase "clone"

# The test command ----------------------------------------------------------------------------
run=(systemd-run --wait --pipe --quiet --collect --unit="oriq-booted-test-$$" -p Delegate=yes
  -p WorkingDirectory="$clone" --setenv=HOME=/root)
[ -z "$stages" ] || run+=(--setenv=TEST_STAGES="$stages")
mkdir -p "$(dirname "$log")"
say "running bash scripts/test.sh in $clone as a service of the container's systemd (log: $log)"
declare -A took=() outcome=() counts=() skipped=()
order=()
current=
stage_start=$SECONDS
count() { counts[$1]="${counts[$1]:+${counts[$1]}; }$2"; }  # count STAGE TEXT
# Echoes the test command's output and notes each stage's time, outcome and counts.
follow() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      "=== "*" passed in "*)
        # The stage's own figure: the lifecycle stage's output comes whole, after the stages it
        # ran beside.
        outcome[$current]=passed
        took[$current]=${line##* passed in }
        took[$current]=${took[$current]%% *}
        current= ;;
      "=== "*" FAILED"*)
        outcome[$current]=FAILED
        took[$current]=$((SECONDS - stage_start))
        current= ;;
      "=== "*)
        [ ${#order[@]} -gt 0 ] || phase "setup.sh"
        current=${line#=== }
        order+=("$current")
        stage_start=$SECONDS ;;
    esac
    [ -n "$current" ] || continue
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+)$ ]]; then
      count "$current" "ctest ${BASH_REMATCH[2]} tests, ${BASH_REMATCH[1]} failed"
    elif [[ $line =~ ^[[:space:]]+[0-9]+\ -\ .*\ \(Skipped\)$ ]]; then
      skipped[$current]=$((${skipped[$current]:-0} + 1))
    elif [[ $line =~ ^lifecycle:\ ([0-9]+\ passed,\ [0-9]+\ failed)$ ]]; then
      count "$current" "checks: ${BASH_REMATCH[1]}"
    elif [[ $line =~ ^fuzz:\ (.*\ targets\ (ran|failed).*)$ ]]; then
      count "$current" "${BASH_REMATCH[1]}"
    fi
  done
  if [ -n "$current" ]; then
    outcome[$current]=FAILED
    took[$current]=$((SECONDS - stage_start))
  fi
}
follow < <({
  if ct "${run[@]}" bash scripts/test.sh </dev/null 2>&1; then echo 0 >"$work/rc"; else echo $? >"$work/rc"; fi
} | tee "$log")
wait $! 2>/dev/null || true
rc=$(cat "$work/rc" 2>/dev/null || echo 1)
[ ${#order[@]} -gt 0 ] || phase "setup.sh"
# The test command leaves the services its packages bring as a fresh machine had them: absent,
# then neither enabled nor running.
services=()
left=0
for unit in rabbitmq-server.service epmd.service epmd.socket nginx.service; do
  enabled=$(ct systemctl is-enabled "$unit" 2>/dev/null || true)
  active=$(ct systemctl is-active "$unit" 2>/dev/null || true)
  services+=("$unit ${enabled:-not-found}/${active:-inactive}")
  case "$enabled $active" in enabled* | *" active" | *activating) left=$((left + 1)) ;; esac
done
system_state=$(ct systemctl is-system-running 2>/dev/null || true)
phase_start=$SECONDS
ct_poweroff
phase "poweroff"

echo
say "revision $commit, in a booted $ct_suite container (systemd as PID 1), $cpus CPUs, \
$([ "$cold" = 1 ] && echo cold || echo warm) cache"
printf '  %s\n' "${times[@]}"
for s in "${order[@]}"; do
  [ -z "${skipped[$s]:-}" ] || count "$s" "${skipped[$s]} skipped"
  printf '  %-10s %6s s  %s%s\n' "$s" "${took[$s]}" "${outcome[$s]}" "${counts[$s]:+ (${counts[$s]})}"
done
say "afterwards: systemd $system_state; $(IFS=,; echo "${services[*]}" | sed 's/,/, /g')"
say "total $((SECONDS - started)) s; bash scripts/test.sh exited $rc"
if [ "$rc" = 0 ] && [ "$left" -gt 0 ]; then
  say "FAIL: the test command left $left of those services enabled or running"
  rc=1
fi
exit "$rc"
}
