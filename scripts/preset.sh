# Sourced by the scripts that build: the build directories and their options are the presets of
# CMakePresets.json, named here only by preset.
#
#   build=$(preset_configure asan)    # configures build-test/ and prints its absolute path

# Configures the preset (extra arguments go to cmake), showing cmake's output only when it fails,
# and prints the build directory the preset names.
preset_configure() {
  local out
  if ! out=$(cmake --preset "$@"); then
    printf '%s\n' "$out" >&2
    return 1
  fi
  sed -n 's/^-- Build files have been written to: //p' <<<"$out"
}
