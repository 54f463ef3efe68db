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
  ensure_recent_qemu
  ensure_arm_in_chroots
}

# ensure_arm_in_chroots: 32-bit ARM (armhf) programs run inside chroots too.
# Debian registers qemu-arm without F, so the kernel looks for the emulator
# inside the chroot at each exec; entry "creader-arm" opens this machine's
# qemu-arm-static once, at registration (the older entry is disabled). Its
# QEMU 7.2 serves the one armhf root, bookworm (glibc 2.36, older than the
# terminal ioctls that need QEMU 10).
ensure_arm_in_chroots() {
  local reg=/proc/sys/fs/binfmt_misc
  [ -e "$reg/creader-arm" ] && grep -q '^enabled' "$reg/creader-arm" && return 0
  [ -x /usr/bin/qemu-arm-static ] || { echo "emulation: no /usr/bin/qemu-arm-static" >&2; return 1; }
  [ -e "$reg/qemu-arm" ] && echo 0 >"$reg/qemu-arm"
  [ -e "$reg/creader-arm" ] && echo -1 >"$reg/creader-arm"
  printf '%s' ':creader-arm:M:0:\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm-static:F' >"$reg/register"
}

# ensure_recent_qemu: arm64 programs run by QEMU 10 or newer. Debian 12's
# QEMU 7.2 answers the terminal ioctls that newer C libraries use (termios2,
# glibc 2.42 and later, as in sid) with ENOSYS, so a sid root's Python
# cannot set up a terminal under it. Where the registered emulator is
# older, Debian 13's static one is fetched once into $CREADER_CACHE/qemu and
# registered in its place (binfmt_misc entry "creader-aarch64"; the older
# entry is disabled, not removed).
ensure_recent_qemu() {
  local reg=/proc/sys/fs/binfmt_misc cache=${CREADER_CACHE:-/var/cache/creader}/qemu
  local current version
  [ -e "$reg/creader-aarch64" ] && grep -q '^enabled' "$reg/creader-aarch64" && return 0
  # Debian's binfmt entry names a wrapper that only runs under binfmt_misc;
  # the emulator behind it is the package's qemu-aarch64-static.
  current=$(readlink -f "$(awk '/^interpreter/ {print $2}' "$reg/qemu-aarch64" 2>/dev/null)")
  [ -x "$current" ] || current=$(command -v qemu-aarch64-static)
  version=$("$current" --version 2>/dev/null | awk 'NR == 1 {print $3}')
  if [ -n "$version" ] && [ "${version%%.*}" -ge 10 ]; then return 0; fi
  if [ ! -x "$cache/qemu-aarch64" ]; then
    echo "emulation: fetching QEMU 10 (Debian 13) for arm64 programs; this machine's is ${version:-missing}" >&2
    local apt=$cache/apt
    rm -rf "$apt" && mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    echo "deb http://deb.debian.org/debian trixie main" >"$apt/sources.list"
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
                -o APT::Architecture=amd64 -o APT::Architectures::=amd64 -o APT::Sandbox::User=root)
    apt-get -qq "${opts[@]}" update >&2 || return 1
    (cd "$apt" && apt-get -qq "${opts[@]}" download qemu-user >&2) || return 1
    dpkg-deb -x "$apt"/qemu-user_*.deb "$apt/root" || return 1
    cp "$apt/root/usr/bin/qemu-aarch64" "$cache/qemu-aarch64.partial" && mv "$cache/qemu-aarch64.partial" "$cache/qemu-aarch64"
    rm -rf "$apt"
  fi
  # The aarch64 ELF magic and mask, as Debian registers them; F: the
  # emulator is opened now, so it also serves inside chroots.
  [ -e "$reg/qemu-aarch64" ] && echo 0 >"$reg/qemu-aarch64"
  [ -e "$reg/creader-aarch64" ] && echo -1 >"$reg/creader-aarch64"
  printf '%s' ':creader-aarch64:M:0:\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$cache/qemu-aarch64"':F' >"$reg/register"
}

# in_root ROOT CMD...: runs CMD chrooted in ROOT, in a private mount namespace
# with /dev, /dev/pts, /proc and /sys (which tells a device's kind), so that
# nothing stays mounted afterwards. Bytecode is written, so that later runs
# under emulation skip compiling what they import.
in_root() {
  local root=$1; shift
  unshare --mount --propagation private -- sh -c '
    r=$1; shift
    mount --bind /dev "$r/dev" && mount --bind /dev/pts "$r/dev/pts" && mount -t proc proc "$r/proc" \
      && mount --bind /sys "$r/sys" \
      && exec chroot "$r" env -u PYTHONDONTWRITEBYTECODE "$@"' in_root "$root" "$@"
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
