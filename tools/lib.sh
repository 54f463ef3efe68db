# Shared by the tools/ scripts and bench/run; source it, do not run it.
#
#   ensure_setup             runs tools/setup unless the calling script was
#                            started by one that already did (QS_SETUP_DONE=1)
#   cmake_build DIR [TARGET...] -- CMAKE_ARGS...
#                            configures DIR with Ninja and builds it (or only
#                            the TARGETs); logs go to DIR.configure.log and
#                            DIR.build.log, and on failure their tail is
#                            printed and the function fails.

ensure_setup() {
  if [ "${QS_SETUP_DONE:-0}" = 1 ]; then return 0; fi
  tools/setup || return 1
  export QS_SETUP_DONE=1
}

cmake_build() {
  local dir=$1; shift
  local targets=() cmake_args=()
  while (($#)) && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  shift || true
  cmake_args=("$@")
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" "${targets[@]}" -j "$(nproc)" >"$dir.build.log" 2>&1 \
    || { tail -n 60 "$dir.build.log"; return 1; }
}
