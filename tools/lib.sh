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

# ensure_emulation: qemu-user-static, binfmt_misc and debootstrap, so that
# arm64 programs run here and Debian roots can be made (root only).
ensure_emulation() {
  local p missing=()
  for p in qemu-user-static binfmt-support debootstrap; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "emulation: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 >/dev/null
  fi
}

# in_root ROOT CMD...: runs CMD chrooted in ROOT, in a private mount namespace
# with /dev, /dev/pts, /proc and /sys (which tells a device's kind), so that
# nothing stays mounted afterwards.
in_root() {
  local root=$1; shift
  unshare --mount --propagation private -- sh -c '
    r=$1; shift
    mount --bind /dev "$r/dev" && mount --bind /dev/pts "$r/dev/pts" && mount -t proc proc "$r/proc" \
      && mount --bind /sys "$r/sys" \
      && exec chroot "$r" "$@"' in_root "$root" "$@"
}

# find_pyenv_python X.Y: the newest pyenv CPython X.Y (a GIL build), if any.
find_pyenv_python() {
  local v c
  command -v pyenv >/dev/null 2>&1 || return 1
  v=$(pyenv versions --bare 2>/dev/null | grep -E "^${1//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1)
  [ -n "$v" ] || return 1
  c=$(pyenv root)/versions/$v/bin/python$1
  [ -x "$c" ] && echo "$c"
}
