"""A command in a real terminal emulator: one tmux server of the test's own
(so no test touches a user's sessions), one window of a fixed size, driven
with keys and read back as a person would read it."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
from collections.abc import Callable

from support.waiting import wait_for

TMUX = shutil.which("tmux")


class Terminal:
    """``command`` in a ``width`` x ``height`` window; when it ends, the
    window shows ``exit status N`` and stays."""

    def __init__(self, socket_dir, width: int, height: int, command: list[str], env: dict[str, str]) -> None:
        assert TMUX is not None
        self.width = width
        self._base = [TMUX, "-S", str(socket_dir / "tmux.sock"), "-f", os.devnull]
        shell = " ".join(shlex.quote(a) for a in command) + '; echo "exit status $?"; exec sleep 3600'
        env_args = [f"{k}={v}" for k, v in {"TERM": "xterm-256color", "LANG": "C.UTF-8", **env}.items()]
        # LINES and COLUMNS, when tmux's environment has them, would override
        # the window's size for programs that read them (rich does).
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "env", "-u", "LINES", "-u", "COLUMNS",
                   *env_args, "sh", "-c", shell)

    def _tmux(self, *args: str) -> str:
        return subprocess.run([*self._base, *args], check=True, capture_output=True, text=True, timeout=30).stdout

    def screen(self, *, escapes: bool = False) -> str:
        """What the window shows; with ``escapes``, its colours and styles
        as escape sequences. -J joins wrapped lines, so a line that wrapped
        reads longer than the window."""
        return self._tmux("capture-pane", "-p", "-J", *(["-e"] if escapes else []))

    def scrollback(self) -> str:
        return self._tmux("capture-pane", "-p", "-J", "-S", "-")

    def keys(self, *keys: str) -> None:
        self._tmux("send-keys", *keys)

    def type(self, text: str) -> None:
        """``text`` typed literally (no key names), without Enter."""
        self._tmux("send-keys", "-l", "--", text)

    def wait_for_text(self, text: str, timeout: float = 20.0) -> str:
        """The first screen that shows ``text``."""
        return self.wait_for_screen(lambda screen: text in screen, f"{text!r} not on the screen", timeout)

    def wait_for_screen(self, ready: Callable[[str], bool], what: str = "the screen never got ready",
                        timeout: float = 20.0) -> str:
        """The first screen ``ready`` accepts (the very capture it judged:
        a program may redraw between two captures)."""
        seen = [""]

        def check() -> bool:
            seen[0] = self.screen()
            return ready(seen[0])

        assert wait_for(check, timeout=timeout), f"{what}:\n{seen[0]}"
        return seen[0]

    def command_pid(self) -> int | None:
        """The process of ``command`` (the window's shell's child), None once it ended."""
        shell = self._tmux("display-message", "-p", "#{pane_pid}").strip()
        try:
            with open(f"/proc/{shell}/task/{shell}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def close(self) -> None:
        subprocess.run([*self._base, "kill-server"], capture_output=True, timeout=30)
