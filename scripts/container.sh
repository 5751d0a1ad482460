# shellcheck shell=bash
# Sourced by scripts/lifecycle.sh and scripts/booted-test.sh: Debian root file systems cached under
# $ct_cache, made from the Debian mirror this machine's apt uses, and one of them booted with
# systemd-nspawn. The caller defines say and die, and runs as root.
#
# Cache ($LIFECYCLE_CACHE, default /var/cache/oriqsteward-test): base-<suite>-<key> is the
# debootstrap result, keyed by suite, mirror and the packages it includes; each caller derives
# trees of its own from a copy of it (<name>-<suite>-<key>, keyed by the base and what is added).
# A tree is built under a temporary name and renamed when complete, so a half-made one is never
# used. $ct_cache/lock is held while trees are built or pruned (minutes at most); a run that boots a
# tree holds <tree>.lock shared until it ends, and pruning passes over a tree that is in use. Every
# run boots an overlay (or a copy) of the cached tree, so it starts clean and leaves the cache as
# it was.

ct_suite=bookworm
ct_base_include=systemd,systemd-sysv,dbus
ct_cache=${LIFECYCLE_CACHE:-/var/cache/oriqsteward-test}
ct_path=/usr/sbin:/usr/bin:/sbin:/bin

# The Debian mirror the host's apt uses (deb822 sources first, then one-line sources).
ct_mirror() {
  local mirror=${LIFECYCLE_MIRROR:-}
  if [ -z "$mirror" ]; then
    mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
  fi
  if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list 2>/dev/null | head -n 1 || true)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

ct_key() { sha256sum <<<"$*" | cut -c1-16; }

ct_lock() {
  mkdir -p "$ct_cache"
  exec 9>"$ct_cache/lock"
  flock 9
}
ct_unlock() { exec 9>&-; }

# Keeps TREE from being pruned while this process runs (call it under ct_lock).
ct_hold() {
  local fd
  exec {fd}>"$1.lock"
  flock -s "$fd"
}

# Sets ct_base_tree to the base tree, debootstrapping it first when it is missing (under ct_lock).
ct_base_tree=
ct_base() {
  local mirror base tmp
  mirror=$(ct_mirror)
  base=$ct_cache/base-$ct_suite-$(ct_key "$ct_suite $mirror $ct_base_include")
  if [ ! -d "$base" ]; then
    say "debootstrap $ct_suite from $mirror (cold cache)"
    rm -rf "$ct_cache"/.tmp-base.*
    tmp=$(mktemp -d "$ct_cache/.tmp-base.XXXXXX")
    if ! debootstrap --variant=minbase --include="$ct_base_include" "$ct_suite" "$tmp/root" \
      "$mirror" >"$tmp.log" 2>&1; then
      tail -n 30 "$tmp.log" >&2
      die "debootstrap failed"
    fi
    mv "$tmp/root" "$base"
    rm -rf "$tmp" "$tmp.log"
  fi
  ct_base_tree=$base
}

# ct_derive BASE DEST HOOK PACKAGES...: DEST becomes a copy of BASE with HOOK (a function, called
# with the copy's path; ":" for none) run on it and PACKAGES installed from the mirror (under ct_lock).
ct_derive() {
  local base=$1 dest=$2 hook=$3 tmp name
  shift 3
  name=$(basename "$dest")
  rm -rf "$ct_cache/.tmp-$name".*
  tmp=$(mktemp -d "$ct_cache/.tmp-$name.XXXXXX")
  say "installing $* into a copy of $(basename "$base")"
  cp -a --reflink=auto "$base" "$tmp/root"
  "$hook" "$tmp/root"
  # Not booted: apt runs in the container with the host's network.
  if ! systemd-nspawn -q -D "$tmp/root" --register=no --keep-unit --pipe \
    /usr/bin/env -i PATH="$ct_path" DEBIAN_FRONTEND=noninteractive /bin/sh -c \
    'apt-get update -q && apt-get install -y -q --no-install-recommends "$@" && apt-get clean' \
    sh "$@" >"$tmp.log" 2>&1; then
    tail -n 30 "$tmp.log" >&2
    die "installing $* failed"
  fi
  mv "$tmp/root" "$dest"
  rm -rf "$tmp" "$tmp.log"
}

# ct_prune PATTERN KEEP...: removes the cached trees matching PATTERN other than KEEP, except those
# a running run holds (under ct_lock).
ct_prune() {
  local pattern=$1 old keep skip
  shift
  for old in "$ct_cache"/$pattern; do
    [ -d "$old" ] || continue
    skip=0
    for keep in "$@"; do [ "$old" = "$keep" ] && skip=1; done
    [ "$skip" = 0 ] || continue
    if (flock -n 8 && rm -rf "$old") 8>"$old.lock"; then rm -f "$old.lock"; fi
  done
}

# ct_overlay LOWER WORKDIR: the per-run tree ($ct_tree), an overlay of LOWER with its upper layer
# in WORKDIR, or a copy where overlays cannot be mounted (an overlay as the upper layer).
ct_tree=
ct_mounted=0
ct_overlay() {
  local lower=$1 work=$2
  ct_tree=$work/merged
  mkdir -p "$work"/{upper,ovlwork,merged}
  if mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/ovlwork" \
    "$ct_tree" 2>/dev/null; then
    ct_mounted=1
  else
    say "overlay mount not available; copying the root file system"
    rmdir "$ct_tree"
    cp -a --reflink=auto "$lower" "$ct_tree"
  fi
}
ct_unmount() {
  if [ "$ct_mounted" = 1 ]; then umount "$ct_tree" || umount -l "$ct_tree"; fi
  ct_mounted=0
}

# ct_boot MACHINE LOG NSPAWN-OPTIONS...: boots $ct_tree with systemd-nspawn --boot and waits until
# its systemd is running (or degraded: the failed units are listed). Sets ct_nspawn_pid (also
# written to LOG.pid) and ct_init_pid; dies with the log's tail when the container does not come up.
ct_nspawn_pid=
ct_init_pid=
ct_boot() {
  local machine=$1 log=$2 state=
  shift 2
  setsid systemd-nspawn -q -D "$ct_tree" --boot --register=no --keep-unit --machine="$machine" \
    "$@" </dev/null >"$log" 2>&1 &
  ct_nspawn_pid=$!
  echo "$ct_nspawn_pid" >"$log.pid"
  for _ in $(seq 1 300); do
    ct_init_pid=$(ct_find_init)
    [ -n "$ct_init_pid" ] && break
    kill -0 "$ct_nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ct_init_pid" ]; then
    tail -n 30 "$log" >&2
    die "the container did not start"
  fi
  for _ in $(seq 1 120); do
    state=$(ct systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) break ;; esac
    sleep 0.5
  done
  say "container $machine (systemd-nspawn $ct_nspawn_pid, init $ct_init_pid): $state"
  case "$state" in
    running) ;;
    degraded) ct systemctl --failed --no-pager --no-legend || true ;;
    *) tail -n 30 "$log" >&2; die "systemd in the container is '$state', not running" ;;
  esac
}

# The container's init is the child of systemd-nspawn that is PID 1 in its own PID namespace
# (systemd-nspawn first has a short-lived helper child).
ct_find_init() {
  local child
  for child in $(cat /proc/"$ct_nspawn_pid"/task/*/children 2>/dev/null); do
    if awk '$1 == "NSpid:" && $NF == 1 { found = 1 } END { exit !found }' \
      /proc/"$child"/status 2>/dev/null; then
      echo "$child"
      return
    fi
  done
}

# Runs a command in the booted container, outside its units.
ct() { nsenter -t "$ct_init_pid" -a /usr/bin/env -i PATH="$ct_path" LANG=C.UTF-8 "$@"; }

# systemctl poweroff inside; systemd-nspawn is ended by its id after 20 s.
ct_poweroff() {
  [ -n "$ct_nspawn_pid" ] || return 0
  if kill -0 "$ct_nspawn_pid" 2>/dev/null; then
    if [ -n "$ct_init_pid" ]; then ct systemctl poweroff --no-block >/dev/null 2>&1; fi
    for _ in $(seq 1 100); do kill -0 "$ct_nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$ct_nspawn_pid" 2>/dev/null; then
      say "the container did not power off within 20 s; terminating systemd-nspawn ($ct_nspawn_pid)"
      kill -TERM "$ct_nspawn_pid" 2>/dev/null
      for _ in $(seq 1 25); do kill -0 "$ct_nspawn_pid" 2>/dev/null || break; sleep 0.2; done
      kill -KILL "$ct_nspawn_pid" 2>/dev/null
    fi
  fi
  wait "$ct_nspawn_pid" 2>/dev/null
  say "container powered off"
  ct_nspawn_pid=
  ct_init_pid=
}
