#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows (x86_64-w64-mingw32), the libraries the agent links, from
# Debian's own source packages, small and static, and proves them under Wine. Safe to run more
# than once: the libraries are rebuilt only when they are missing or their recipe changed, so a
# second run takes seconds.
#
#   bash scripts/windows.sh
#
# What it does, in order:
#   - turns on the source lists of the configured mirror (deb-src in the Types of
#     /etc/apt/sources.list.d/debian.sources), and installs the MinGW-w64 compilers, zlib for them
#     and Wine (scripts/setup.sh windows);
#   - builds OpenSSL's libcrypto (no libssl: curl speaks TLS through Schannel), libcurl over
#     Schannel for HTTP and HTTPS only, rabbitmq-c without TLS (the agent's AMQP is plain),
#     libzip over the cross zlib and fmt, into the cache below, and links the header-only
#     libraries of the build machine into it;
#   - builds cmake/windows-check, which links all of them statically the way the agent's
#     CMakeLists finds them, and runs it under Wine.
#
# The cache lives outside the clone, in ${ORIQ_WINDOWS_CACHE:-/var/cache/oriqsteward-windows}:
#   prefix/          include/, lib/ (static archives only), lib/pkgconfig/, lib/cmake/: what
#                    cmake/mingw-w64.cmake and the `windows` preset find
#   prefix/RECIPE    the recipe's hash, written last: a prefix without it is half-built
#   sources/         the source packages as apt-get source unpacked them, one folder per version
#   check/           the check's build tree;  wine/  the Wine prefix it runs in
# ORIQ_WINDOWS_JOBS sets the parallel jobs of the library builds (default: all processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${ORIQ_WINDOWS_CACHE:-/var/cache/oriqsteward-windows}
jobs=${ORIQ_WINDOWS_JOBS:-$(nproc)}
prefix=$cache/prefix
host=x86_64-w64-mingw32
wine=/usr/lib/wine/wine64
log() { printf 'windows.sh: %s\n' "$*" >&2; }

# --- toolchain and source lists ---------------------------------------------------------------
sources=/etc/apt/sources.list.d/debian.sources
if [ ! -f "$sources" ]; then
  log "no $sources: cannot turn on the mirror's source lists"
  exit 1
fi
if grep -E '^Types:' "$sources" | grep -Evq '(^|[[:space:]])deb-src([[:space:]]|$)'; then
  sed -i -E '/^Types:/{/(^|[[:space:]])deb-src([[:space:]]|$)/!s/$/ deb-src/}' "$sources"
  log "source lists turned on in $sources"
  apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null
fi
bash "$root/scripts/setup.sh" windows

# The source packages whose libraries the agent links (zlib comes built, as libz-mingw-w64-dev).
packages=(openssl curl librabbitmq libzip fmtlib)
if [ -z "$(apt-cache showsrc --only-source openssl 2>/dev/null)" ]; then
  # Source lists turned on (by hand, or by a run that stopped) but never fetched.
  apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null
fi
declare -A version
for p in "${packages[@]}"; do
  best=
  for v in $(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -n "$best" ] || {
    log "no source package $p"
    exit 1
  }
  version[$p]=$best
done

# The recipe: the build section below, the toolchain file it builds with, the source versions and
# the compilers. Anything else in this script can change without a rebuild.
recipe=$(
  sed -n '/^# --- recipe: begin/,/^# --- recipe: end/p' "${BASH_SOURCE[0]}"
  cat "$root/cmake/mingw-w64.cmake" "$root/cmake/mingw-w64-static.cmake"
  for p in "${packages[@]}"; do echo "$p=${version[$p]}"; done
  dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev libz-mingw-w64-dev
)
hash=$(sha256sum <<<"$recipe" | cut -c1-16)

# --- recipe: begin ----------------------------------------------------------------------------
work=$cache/work

fetch() { # package → the unpacked source tree, fetched once per version
  local p=$1 dir=$cache/sources/$1_${version[$1]}
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$cache/sources/$1_"* && mkdir -p "$dir"
    (cd "$dir" && apt-get source -q "$p=${version[$p]}" >fetch.log 2>&1) || {
      cat "$dir/fetch.log" >&2
      return 1
    }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Runs a build step with its output in $work/NAME.log, shown (its end) only when it fails.
logged() { # name, command...
  local name=$1
  shift
  "$@" >>"$work/$name.log" 2>&1 || {
    tail -30 "$work/$name.log" >&2
    log "building $name failed; the whole log: $work/$name.log"
    return 1
  }
}

cmake_library() { # name, source tree, cmake options...
  local name=$1 src=$2
  shift 2
  logged "$name" cmake -S "$src" -B "$work/$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  logged "$name" cmake --build "$work/$name" -j"$jobs" --target install
}

build_openssl() { # source tree; run in the build tree
  # libcrypto alone, every provider built in (no loadable modules, engines or DSOs), and no
  # configuration file read at start: the agent configures nothing through openssl.cnf. The
  # steps are chained: errexit does not hold in a function called on the left of ||.
  CC=gcc-posix "$1/Configure" mingw64 --cross-compile-prefix=$host- --prefix="$prefix" \
    --libdir=lib no-shared no-module no-engine no-dso no-legacy no-tests no-ui-console \
    no-autoload-config no-comp -Os &&
    make -j"$jobs" build_generated &&
    make -j"$jobs" libcrypto.a &&
    mkdir -p "$prefix/include/openssl" &&
    cp "$1"/include/openssl/*.h include/openssl/*.h "$prefix/include/openssl/" &&
    cp libcrypto.a "$prefix/lib/"
}

build_libraries() {
  rm -rf "${prefix:?}" "${work:?}"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work/openssl"

  local p
  local -A src
  for p in "${packages[@]}"; do src[$p]=$(fetch "$p"); done

  (cd "$work/openssl" && logged openssl build_openssl "${src[openssl]}")

  # curl: HTTP and HTTPS over Schannel, and nothing the agent does not ask of it.
  cmake_library curl "${src[curl]}" -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_COOKIES=ON -DENABLE_UNIX_SOCKETS=OFF

  # rabbitmq-c: plain AMQP. On Windows its archive is named as a DLL's import library would be;
  # the name its pkg-config file links is the plain one. That file also lists an empty library
  # (-l) for the thread library Windows does not need, and leaves out the macro without which
  # amqp.h declares its variables as DLL imports (curl's exported target and libzip's zipconf.h
  # say their own).
  cmake_library rabbitmq "${src[librabbitmq]}" -DBUILD_STATIC_LIBS=ON -DENABLE_SSL_SUPPORT=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TOOLS=OFF -DBUILD_TOOLS_DOCS=OFF -DBUILD_TESTS=OFF \
    -DBUILD_API_DOCS=OFF
  mv "$prefix"/lib/liblibrabbitmq.*.a "$prefix/lib/librabbitmq.a"
  sed -i -E -e 's/ -l( |$)/\1/g' -e 's|^(CFlags:.*)$|\1 -DAMQP_STATIC|' \
    "$prefix/lib/pkgconfig/librabbitmq.pc"

  # libzip: deflate through the cross zlib; no bzip2, lzma or encryption.
  cmake_library libzip "${src[libzip]}" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a

  # fmt: Debian builds it as a library, not header-only, and the agent links it as one.
  cmake_library fmt "${src[fmtlib]}" -DFMT_TEST=OFF -DFMT_DOC=OFF

  rm -rf "${prefix:?}/bin" "${prefix:?}/share" "${work:?}"
}
# --- recipe: end ------------------------------------------------------------------------------

if [ "$(cat "$prefix/RECIPE" 2>/dev/null)" != "$hash" ]; then
  log "building the libraries into $prefix (recipe $hash)"
  start=$SECONDS
  build_libraries
  # What the check's configure found (paths of archives) belongs to the old prefix.
  rm -rf "$cache/check"
  echo "$hash" >"$prefix/RECIPE"
  log "libraries built in $((SECONDS - start)) s"
fi

# Boost's parser, nlohmann-json and mustache come as the build machine has them: the prefix links
# to them, so that CMake, which looks for nothing outside the prefix and the cross sysroot, finds
# them there.
for h in boost nlohmann kainjow; do ln -sfn "/usr/include/$h" "$prefix/include/$h"; done
mkdir -p "$prefix/share/cmake"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

# --- the check: every library linked statically, run under Wine -------------------------------
check=$cache/check
if ! out=$(cmake -S "$root/cmake/windows-check" -B "$check" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DORIQ_WINDOWS_PREFIX="$prefix" 2>&1) ||
  ! out=$(cmake --build "$check" -j"$jobs" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
exe=$check/windows-check.exe
# Debian's Wine loads its own PE modules against the cross zlib1.dll, so a program that imports a
# DLL of the cross toolchain still runs under it: the list of imports is what tells.
lower() { tr '[:upper:]' '[:lower:]'; }
shipped=$(find /usr/$host /usr/lib/gcc/$host -iname '*.dll' -printf '%f\n' | lower)
for dll in $($host-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | lower); do
  if grep -qxF "$dll" <<<"$shipped"; then
    log "$(basename "$exe") needs $dll, which Windows does not have: a library was linked as a DLL"
    exit 1
  fi
done
export WINEPREFIX=$cache/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The first start creates the Wine prefix, which says so on stderr; the check's own lines are
# on stdout.
if ! "$wine" "$exe" 2>"$cache/wine.log"; then
  cat "$cache/wine.log" >&2
  log "the check failed under Wine"
  exit 1
fi
log "$(basename "$exe"): $(stat -c %s "$exe") bytes; libraries: $(du -sh "$prefix" | cut -f1)"
