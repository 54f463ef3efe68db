"""Runs every benchmark of the project and prints one table.

Called by bench/run after the builds; see bench/README.md for the rows.
Each row: the figure, our measured value, its target, the alternative a
user would otherwise use and the limit of the link (both measured in the
same run), the ratio the target is about, and PASS/MISS.

    .venv/bin/python bench/run_all.py [--quick] [--out DIR]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = sys.executable
SIZES = (16, 256, 1024, 4096)
CONSUMERS = ("raw", "pyserial", "reader")


class Plan:
    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.gbench_min_time = 0.05 if quick else 0.5
        self.deframe_args = ["--frames", "20000", "--repeat", "2"] if quick else []
        self.tp_rounds = 2 if quick else 3
        self.tp_seconds = 0.6 if quick else 2.0
        self.warmup = 0.3 if quick else 0.5
        self.lat_seconds = 0.6 if quick else 3.0
        self.lat_rounds = 2 if quick else 3
        self.lat_rate = 10_000
        self.gil_seconds = 1.0 if quick else 3.0
        self.gil_rate = 50_000
        self.gil_rounds = 1 if quick else 3
        self.mem_t = (3, 10) if quick else (10, 60)
        self.fd_bench_timeout = 120 if quick else 300
        self.dev_rounds = 1 if quick else 2
        self.dev_seconds = 1.0 if quick else 2.0
        self.dev_paced_rate = 8_000


def log(msg: str) -> None:
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def run_json_lines(cmd: list[str], timeout: float | None = None) -> list[dict]:
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=timeout, cwd=ROOT)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def load_average() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------- C++ benches


def is_google_benchmark(path: str) -> bool:
    # Executables that use the library reference its (mangled) namespace.
    with open(path, "rb") as f:
        return b"_ZN9benchmark" in f.read()


def cxx_benches(plan: Plan, bindir: str) -> tuple[dict, dict]:
    """Returns ({benchmark name: entry} of the Google Benchmark executables,
    {executable: stdout} of the others)."""
    gb: dict[str, dict] = {}
    other: dict[str, str] = {}
    if not os.path.isdir(bindir):
        log(f"no {bindir}: C++ benchmarks not built")
        return gb, other
    for name in sorted(os.listdir(bindir)):
        path = os.path.join(bindir, name)
        if not name.endswith("_bench") or not os.access(path, os.X_OK):
            continue
        log(f"{name}")
        if is_google_benchmark(path):
            out = subprocess.run(
                [path, "--benchmark_format=json", f"--benchmark_min_time={plan.gbench_min_time}"],
                check=True, capture_output=True, text=True)
            for b in json.loads(out.stdout)["benchmarks"]:
                gb[b["name"]] = b
        else:
            try:
                out = subprocess.run([path], capture_output=True, text=True,
                                     timeout=plan.fd_bench_timeout)
                other[name] = out.stdout + (f"(exit {out.returncode})\n" if out.returncode else "")
            except subprocess.TimeoutExpired:
                other[name] = f"(timed out after {plan.fd_bench_timeout} s)\n"
    return gb, other


def parse_framed_fd(text: str) -> dict:
    """The table of framed_fd_bench: (link, dir, payload) -> row, and the
    wake-up medians by link."""
    rows, wake = {}, {}
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 7 and f[1] in ("in", "out") and f[2].isdigit():
            try:
                rows[(f[0], f[1], int(f[2]))] = {
                    "msgs_per_s": float(f[3]), "mb_per_s": float(f[4]),
                    "raw_mb_per_s": float(f[5]), "ratio_pct": float(f[6].rstrip("%"))}
            except ValueError:
                pass
        elif line.startswith("wake-up median") and len(f) >= 4:
            try:
                wake[f[2]] = float(f[3])
            except ValueError:
                pass
    return {"rows": rows, "wake": wake}


# ------------------------------------------------------------ Python benches


def side_by_side(plan: Plan) -> dict:
    tp: dict[tuple[str, int], list[dict]] = {}
    script = os.path.join(HERE, "pty_side_by_side.py")
    common = ["--warmup", str(plan.warmup)]
    # Rounds interleave the consumers so that a burst of load from elsewhere
    # hits all of them alike; the best round of each is kept.
    for rnd in range(plan.tp_rounds):
        for size in SIZES:
            for c in CONSUMERS:
                log(f"throughput round {rnd + 1}/{plan.tp_rounds}: {c} {size} B")
                r = run_json_lines([PY, script, "throughput", c, "--size", str(size),
                                    "--seconds", str(plan.tp_seconds), *common])[0]
                tp.setdefault((c, size), []).append(r)
    # A p99 swings with the load of the moment (see "Where the latency tail
    # comes from" in README.md): rounds interleave the consumers like the
    # throughput rounds, and each round's p99 is compared with the plain
    # loop's of the same round.
    lat_runs: dict[tuple[str, int], list[dict]] = {}
    for rnd in range(plan.lat_rounds):
        for size in SIZES:
            for c in CONSUMERS:
                log(f"latency round {rnd + 1}/{plan.lat_rounds} at {plan.lat_rate}/s: {c} {size} B")
                r = run_json_lines([PY, script, "latency", c, "--size", str(size),
                                    "--seconds", str(plan.lat_seconds),
                                    "--rate", str(plan.lat_rate), *common])[0]
                lat_runs.setdefault((c, size), []).append(r)
    lat = {key: median_latency(runs, lat_runs[("raw", key[1])]) for key, runs in lat_runs.items()}
    return {"throughput": tp, "latency": lat}


def counting_loop(plan: Plan) -> dict:
    """A pure-Python counting loop beside each consumer: its rate kept."""
    script = os.path.join(HERE, "pty_side_by_side.py")
    common = ["--warmup", str(plan.warmup)]
    gil: dict[str, list[dict]] = {}
    # Rounds interleave the variants; each figure is the median of its rounds.
    for rnd in range(plan.gil_rounds):
        for name, extra in GIL_VARIANTS:
            log(f"counting loop round {rnd + 1}/{plan.gil_rounds} at {plan.gil_rate}/s: {name}")
            gil.setdefault(name, []).append(run_json_lines(
                [PY, script, "gil", *extra, "--size", "16", "--seconds", str(plan.gil_seconds),
                 "--rate", str(plan.gil_rate), *common])[0])
    return {k: median_gil(v) for k, v in gil.items()}


# The counting loop's companions: (name, arguments of pty_side_by_side.py
# gil). "one core": the consumer process on one CPU, its writer on the
# others, as on a one-core board; "coalesced": the Reader and its poll given
# a millisecond (coalesce_us and linger_us).
GIL_VARIANTS = (
    ("reader", ["reader"]),
    ("pyserial", ["pyserial"]),
    ("reader one core", ["reader", "--one-core"]),
    ("reader one core coalesced", ["reader", "--one-core", "--coalesce-us", "1000", "--linger-us", "1000"]),
    ("pyserial one core", ["pyserial", "--one-core"]),
)


def median_gil(runs: list[dict]) -> dict:
    out = dict(runs[0])
    for k in ("kept", "kept_per_cpu", "busy_core_share", "idle_core_share", "frames_per_s"):
        out[k] = statistics.median(r[k] for r in runs)
    out["rounds_kept"] = [r["kept"] for r in runs]
    return out


def devices(plan: Plan) -> dict:
    """One process serving 1 and 16 devices, rounds interleaved: every
    writer flooding, and the writers sharing a paced rate."""
    script = os.path.join(HERE, "pty_side_by_side.py")
    out: dict[tuple[str, int], list[dict]] = {}
    for rnd in range(plan.dev_rounds):
        for mode, rate in (("flood", 0), ("paced", plan.dev_paced_rate)):
            for count in (1, 16):
                log(f"devices round {rnd + 1}/{plan.dev_rounds}: {count} x 256 B, {mode}")
                r = run_json_lines([PY, script, "devices", "reader", "--count", str(count), "--size", "256",
                                    "--rate", str(rate), "--seconds", str(plan.dev_seconds),
                                    "--warmup", str(plan.warmup)])[0]
                out.setdefault((mode, count), []).append(r)
    return out


def median_latency(runs: list[dict], raw_runs: list[dict]) -> dict:
    """Median and p99 as the medians of the rounds, and the p99 over the
    plain loop's p99 of the same round, each round and their median."""
    out = dict(runs[0])
    for k in ("median_us", "p99_us", "max_us"):
        out[k] = statistics.median(r[k] for r in runs)
    out["rounds_p99_us"] = [r["p99_us"] for r in runs]
    out["rounds_p99_vs_raw"] = [r["p99_us"] / w["p99_us"] for r, w in zip(runs, raw_runs)]
    out["p99_vs_raw"] = statistics.median(out["rounds_p99_vs_raw"])
    return out


def best_throughput(runs: list[dict]) -> dict:
    """The round with the most frames/s, with CPU per frame as the median of
    all rounds (CPU time per frame depends less on the load than speed)."""
    best = dict(max(runs, key=lambda r: r["frames_per_s"]))
    for k in ("cpu_us_per_frame", "thread_cpu_us_per_frame"):
        best[k] = statistics.median(r[k] for r in runs)
    best["rounds_frames_per_s"] = [r["frames_per_s"] for r in runs]
    return best


def memory(plan: Plan) -> list[dict]:
    t1, t2 = plan.mem_t
    log(f"memory under flood, no polling: RSS at {t1} s and {t2} s (both depths at once)")
    script = os.path.join(HERE, "reader_memory.py")
    with concurrent.futures.ThreadPoolExecutor(2) as ex:
        futs = [ex.submit(run_json_lines, [PY, script, "--depth", str(d), "--size", "1024",
                                           "--t1", str(t1), "--t2", str(t2)])
                for d in (4096, 65536)]
        return [f.result()[0] for f in futs]


# -------------------------------------------------------------------- table


def si(x: float, unit: str = "") -> str:
    if x != x:  # nan
        return "-"
    for div, pre in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= div:
            return f"{x / div:.3g}{pre}{unit}"
    return f"{x:.3g}{unit}"


def mb(x: float) -> str:
    return f"{x:.1f} MB/s" if x == x else "-"


def us(x: float) -> str:
    return "-" if x != x else (f"{x:.2f} us" if x < 10 else f"{x:.0f} us")


class Table:
    HEAD = ("figure", "ours", "target", "alternative", "limit", "ratio", "verdict")

    def __init__(self) -> None:
        self.rows: list[tuple] = []

    def section(self, title: str) -> None:
        self.rows.append(("#", title))

    def add(self, figure, ours, target="-", alt="-", limit="-", ratio="-", ok=None) -> None:
        verdict = "info" if ok is None else ("PASS" if ok else "MISS")
        self.rows.append((figure, ours, target, alt, limit, ratio, verdict))

    def render(self) -> str:
        body = [r for r in self.rows if r[0] != "#"]
        w = [max(len(str(r[i])) for r in body + [self.HEAD]) for i in range(len(self.HEAD))]
        line = lambda r: "  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)).rstrip()
        out = [line(self.HEAD), "  ".join("-" * x for x in w)]
        for r in self.rows:
            out.append(f"-- {r[1]}" if r[0] == "#" else line(r))
        return "\n".join(out)


def x(r: float) -> str:
    # Rounded down, so that a ratio just under a threshold never reads as it.
    return f"{math.floor(r * 100) / 100:.2f}x" if r == r else "-"


def pct(r: float) -> str:
    return f"{math.floor(r * 1000) / 10:.1f}%"


def build_table(res: dict) -> Table:
    t = Table()
    sbs = res.get("side_by_side")
    if sbs:
        tp = {k: best_throughput(v) for k, v in sbs["throughput"].items()}
        t.section("pty flood, Python polls (ours: _creader.Reader; alternative: pyserial + cobs/crcmod/protobuf; "
                  "limit: plain read loop)")
        for s in SIZES:
            o, a, l = tp[("reader", s)], tp[("pyserial", s)], tp[("raw", s)]
            ratio = o["mb_per_s"] / l["mb_per_s"]
            t.add(f"{s} B: stream MB/s", mb(o["mb_per_s"]), ">= 90% of limit", mb(a["mb_per_s"]),
                  mb(l["mb_per_s"]), f"{pct(ratio)} of limit", ratio >= 0.9)
            fr = o["frames_per_s"] / a["frames_per_s"]
            if s == 16:
                t.add(f"{s} B: frames/s", si(o["frames_per_s"], "/s"), ">= 1M/s",
                      si(a["frames_per_s"], "/s"), si(l["frames_per_s"], "/s"),
                      f"{o['frames_per_s'] / 1e6:.2f}x target", o["frames_per_s"] >= 1e6)
                t.add(f"{s} B: frames/s vs alternative", si(o["frames_per_s"], "/s"), ">= 2x alternative",
                      si(a["frames_per_s"], "/s"), si(l["frames_per_s"], "/s"), x(fr), fr >= 2)
            else:
                t.add(f"{s} B: frames/s", si(o["frames_per_s"], "/s"), "-", si(a["frames_per_s"], "/s"),
                      si(l["frames_per_s"], "/s"), x(fr) + " alt")
            ir = a["thread_cpu_us_per_frame"] / o["thread_cpu_us_per_frame"]
            t.add(f"{s} B: interpreter CPU/frame", us(o["thread_cpu_us_per_frame"]),
                  ">= 10x lower than alt", us(a["thread_cpu_us_per_frame"]),
                  us(l["thread_cpu_us_per_frame"]), f"{ir:.1f}x lower", ir >= 10)
            pr = a["cpu_us_per_frame"] / o["cpu_us_per_frame"]
            t.add(f"{s} B: process CPU/frame", us(o["cpu_us_per_frame"]), "-",
                  us(a["cpu_us_per_frame"]), us(l["cpu_us_per_frame"]), f"{pr:.1f}x lower")
            if o.get("dropped"):
                t.add(f"{s} B: frames dropped by Reader inbox (best round)", si(o["dropped"]), "-")
        t.section(f"latency, peer write -> frame in Python, {int(sbs['latency'][('reader', 16)]['rate'])} frames/s "
                  "(median of rounds; ratio: median of each round's over the limit's)")
        for s in SIZES:
            o, a, l = (sbs["latency"][(c, s)] for c in ("reader", "pyserial", "raw"))
            t.add(f"{s} B: median", us(o["median_us"]), "< 150 us", us(a["median_us"]), us(l["median_us"]),
                  f"{o['median_us'] / l['median_us']:.1f}x limit", o["median_us"] < 150)
            t.add(f"{s} B: p99", us(o["p99_us"]), "< 1000 us", us(a["p99_us"]), us(l["p99_us"]),
                  f"{o['p99_vs_raw']:.1f}x limit", o["p99_us"] < 1000)
        t.section("CPU per frame against the plain read loop (limit), pty flood; latency p99 at "
                  f"{int(sbs['latency'][('reader', 16)]['rate'])} frames/s")
        proc_target = {16: 2.5, 256: 1.3, 1024: 1.3}
        for s in SIZES:
            o, l = tp[("reader", s)], tp[("raw", s)]
            r = o["cpu_us_per_frame"] / l["cpu_us_per_frame"]
            need = proc_target.get(s)
            t.add(f"{s} B: process CPU/frame vs limit", us(o["cpu_us_per_frame"]),
                  f"<= {need}x limit" if need else "-", "-", us(l["cpu_us_per_frame"]),
                  f"{r:.2f}x limit", (r <= need) if need else None)
        for s in SIZES:
            o = tp[("reader", s)]
            t.add(f"{s} B: interpreter CPU/frame", us(o["thread_cpu_us_per_frame"]), "<= 1 us", "-",
                  us(tp[("raw", s)]["thread_cpu_us_per_frame"]), f"{o['thread_cpu_us_per_frame']:.2f}x target",
                  o["thread_cpu_us_per_frame"] <= 1.0)
        for s in SIZES:
            o, l = sbs["latency"][("reader", s)], sbs["latency"][("raw", s)]
            r = o["p99_vs_raw"]
            t.add(f"{s} B: latency p99 vs limit", us(o["p99_us"]), "<= 2x limit", "-", us(l["p99_us"]),
                  f"{r:.1f}x limit (rounds " + " ".join(f"{x:.1f}" for x in o["rounds_p99_vs_raw"]) + ")",
                  r <= 2)
    g = res.get("gil")
    if g:
        rounds = lambda v: " ".join(f"{k:.2f}" for k in v["rounds_kept"])
        t.section(f"pure-Python counting loop on another thread, frames at {int(g['reader']['rate'])}/s "
                  "(median of rounds)")
        t.add("counting rate kept", f"{g['reader']['kept']:.0%}", ">= 90% of idle",
              f"{g['pyserial']['kept']:.0%}", "100% (idle)",
              f"{g['reader']['kept']:.2f} of idle (rounds {rounds(g['reader'])})", g["reader"]["kept"] >= 0.9)
        t.add("counts per CPU-second of the counting thread kept", f"{g['reader']['kept_per_cpu']:.0%}", "-",
              f"{g['pyserial']['kept_per_cpu']:.0%}", "100% (idle)",
              f"core share {g['reader']['busy_core_share']:.2f} busy, {g['reader']['idle_core_share']:.2f} idle")
        t.add("frames/s delivered meanwhile", si(g["reader"]["frames_per_s"], "/s"), "-",
              si(g["pyserial"]["frames_per_s"], "/s"))
        if "reader one core" in g:
            one, co, ps = g["reader one core"], g["reader one core coalesced"], g["pyserial one core"]
            t.add("one core: counting rate kept, Reader as it comes", f"{one['kept']:.0%}", "-",
                  f"{ps['kept']:.0%}", "100% (idle)", f"rounds {rounds(one)}")
            t.add("one core: kept, coalesce_us=1000 and linger_us=1000", f"{co['kept']:.0%}", ">= 90% of idle",
                  f"{ps['kept']:.0%}", "100% (idle)", f"{co['kept']:.2f} of idle (rounds {rounds(co)})",
                  co["kept"] >= 0.9)
    dv = res.get("devices")
    if dv:
        t.section("one process serving 16 devices against 1 device, 256 B, process CPU per frame "
                  "(median of rounds)")
        for mode in ("flood", "paced"):
            one = statistics.median(r["cpu_us_per_frame"] for r in dv[(mode, 1)])
            many = statistics.median(r["cpu_us_per_frame"] for r in dv[(mode, 16)])
            fps = statistics.median(r["frames_per_s"] for r in dv[(mode, 16)])
            drops = sum(r["dropped"] for r in dv[(mode, 16)])
            what = "every writer floods" if mode == "flood" else \
                f"{int(dv[(mode, 16)][0]['rate'])} frames/s shared"
            t.add(f"16 devices, {what}", us(many), "<= 1.3x 1 device" if mode == "flood" else "-",
                  "-", f"{us(one)} (1 device)", f"{many / one:.2f}x 1 device",
                  (many / one <= 1.3) if mode == "flood" else None)
            per_decoded = [statistics.median(r["cpu_us_per_decoded_frame"] for r in dv[(mode, c)]) for c in (1, 16)]
            t.add(f"16 devices, {what}: frames/s; CPU per frame decoded", si(fps, "/s"), "-",
                  f"{si(drops)} dropped", f"{us(per_decoded[0])} (1 device)",
                  f"{per_decoded[1] / per_decoded[0]:.2f}x 1 device")
    mem = res.get("memory")
    if mem:
        m0 = mem[0]
        t.section(f"VmRSS of a process holding a flooded Reader that is not polled (1024 B), "
                  f"{m0['t1']:g} s -> {m0['t2']:g} s")
        for m in mem:
            noise = max(1024, m["rss_t1_kib"] // 50)
            t.add(f"max_depth {m['depth']}: growth", f"{m['growth_kib']:+d} KiB",
                  f"<= noise ({noise} KiB)", "-", f"{m['rss_t1_kib'] / 1024:.1f} MiB at t1",
                  f"{m['rss_t2_kib'] / m['rss_t1_kib']:.3f} t2/t1", m["growth_kib"] <= noise)
    df = res.get("deframe")
    if df:
        t.section("deframe from Python, in memory (alternative: cobs + crcmod + protobuf)")
        for d in df:
            r = d["deframe_frames_per_s"] / d["pypi_frames_per_s"]
            need = {16: 3, 1024: 5}.get(d["size"])
            t.add(f"{d['size']} B: frames/s", si(d["deframe_frames_per_s"], "/s"),
                  f">= {need}x alternative" if need else "-", si(d["pypi_frames_per_s"], "/s"), "-",
                  x(r), (r >= need) if need else None)
    ic = res.get("interpreter_costs")
    if ic:
        t.section("interpreter thread, per frame handed over by poll_batch and per send (alternatives: "
                  "object() in a list comprehension; the pure-Python encoder)")
        for d in ic:
            if d["part"] == "hand_over":
                t.add(f"{d['size']} B: Frame made and dropped, CPU", us(d["frame_ns"] / 1000), "~ object()",
                      f"{us(d['object_ns'] / 1000)} (object())", "-", x(d["frame_ns"] / d["object_ns"]))
            else:
                t.add(f"send {d['size']} B (encode + queue), CPU per call", us(d["send_ns"] / 1000), "-",
                      f"{us(d['pypi_encode_ns'] / 1000)} (encode only)", "-",
                      x(d["pypi_encode_ns"] / d["send_ns"]) + " faster")
    ic = res.get("instr")
    if ic:
        t.section("instructions per frame (callgrind, difference of N and 2N frames over N; "
                  "per byte: of the frame before stuffing)")
        for r in ic:
            per_byte = r["size"] > 16
            ours = f"{r['instr_per_byte']:.2f}/B" if per_byte else f"{r['instr_per_frame']:.0f}"
            t.add(f"{r['what']} {r['size']} B", ours, r["target"], "-", "-",
                  f"{r['instr_per_frame']:.0f}/frame, {r['instr_per_byte']:.2f}/B, "
                  + ("met" if r["met"] else "missed"), r["met"])
    pi = res.get("process_instr")
    if pi:
        t.section("instructions per frame of a whole process, pty flood from a writer process (callgrind, user "
                  "space, all threads; difference of N and 2N frames over N; limit: the plain read loop)")
        raw = {r["size"]: r for r in pi if r["work"] == "process-raw"}
        for r in pi:
            if r["work"] not in ("process-reader", "process-arrays"):
                continue
            lim = raw.get(r["size"])
            t.add(f"{r['what']} {r['size']} B", f"{r['instr_per_frame']:.0f}", r["target"], "-",
                  f"{lim['instr_per_frame']:.0f}" if lim else "-",
                  f"{r['instr_per_frame'] / int(r['target'].split()[1].split('/')[0]):.2f}x target, "
                  + ("met" if r["met"] else "missed") + f", {r['dropped']} dropped", r["met"])
    gb = res.get("gbench") or {}
    if gb:
        t.section("codec (Google Benchmark, one core)")

        def rate(name, key="bytes_per_second"):
            b = gb.get(name)
            return float("nan") if b is None else b.get(key, float("nan"))
        for s in SIZES:
            ef = rate(f"BM_ExtractFrames/{s}")
            crc = rate(f"BM_Crc16/{s}")
            crc_b = rate(f"BM_Crc16Bytewise/{s}")
            crc_s = rate(f"BM_Crc16Sliced/{s}")
            if s == 1024:
                t.add(f"ExtractFrames {s} B: stream bytes/s", si(ef, "B/s"), ">= 1 GB/s",
                      f"{si(crc_b, 'B/s')} (byte-table CRC)", "-", f"{ef / 1e9:.2f}x target", ef >= 1e9)
            efr = rate(f"BM_ExtractFrames/{s}", "frames/s")
            t.add(f"ExtractFrames {s} B: frames/s", si(efr, "/s"), ">= 8M/s" if s == 16 else "-", "-", "-",
                  f"{efr / 8e6:.2f}x target" if s == 16 else "-", (efr >= 8e6) if s == 16 else None)
            t.add(f"Crc16 {s} B vs table fallback", si(crc, "B/s"), "-", f"{si(crc_s, 'B/s')} (sliced)", "-",
                  x(crc / crc_s))
            t.add(f"Crc16 {s} B", si(crc, "B/s"), "-", f"{si(crc_b, 'B/s')} (byte-table)", "-", x(crc / crc_b))
            if s in (16, 1024):
                blk = rate(f"BM_SendCacheSharedBlock/{s}", "frames/s")
                vec = rate(f"BM_SendCacheSharedVector/{s}", "frames/s")
                t.add(f"Send's frame cache {s} B: frames/s", si(blk, "/s"), "-",
                      f"{si(vec, '/s')} (vector in shared_ptr)", "-", x(blk / vec))
        t.section("frame header codec (Google Benchmark, one core; alternative: nanopb alone)")
        for what, ours_name, alt_name, alt in (
                ("encode", "BM_EncodeHeader/fast", "BM_EncodeHeader/nanopb", "pb_encode"),
                ("decode, canonical input", "BM_DecodeHeader/fast_canonical", "BM_DecodeHeader/nanopb_canonical",
                 "pb_decode"),
                ("decode, reordered input (fallback)", "BM_DecodeHeader/fast_reordered",
                 "BM_DecodeHeader/nanopb_reordered", "pb_decode")):
            o, a = rate(ours_name, "headers/s"), rate(alt_name, "headers/s")
            t.add(f"header {what}: headers/s", si(o, "/s"), "-", f"{si(a, '/s')} ({alt})", "-", x(o / a))
        t.section("queues (Google Benchmark, producer and consumer threads)")
        for name, b in gb.items():
            if name.startswith("BM_OutboxEnqueueDrain"):
                v = b["frames/s"]
                mode = "BatchAll" if "batch_all:1" in name else "OneAtATime"
                t.add(f"Outbox Enqueue+Drain ({mode}) frames/s", si(v, "/s"), ">= 5M/s", "-", "-",
                      f"{v / 5e6:.2f}x target", v >= 5e6)
            elif name.startswith("BM_OutboxBatchAllBacklog"):
                v = b["writes/backlog"]
                t.add("BatchAll: write calls for 1000 frames", f"{v:g}", "1", "-", "-", "-", v == 1)
            elif name.startswith("BM_InboxPushPopBatch"):
                v = b["msgs/s"]
                mb_ = name.split("max_batch:")[1].split("/")[0]
                t.add(f"Inbox Push+PopBatch (max_batch {mb_}) msgs/s", si(v, "/s"), ">= 5M/s", "-", "-",
                      f"{v / 5e6:.2f}x target", v >= 5e6)
    rec = res.get("record")
    if rec:
        t.section("recorder keeps up (pty; ours: Reader + MCAP FrameWriter, zstd, to disk; limit: the Reader "
                  "alone, same run)")
        by = {(r["consumer"], r["size"], r["mode"]): r for r in rec}
        for size, target in ((16, 200_000), (1024, 50e6 / 1024)):
            o, l = by[("record", size, "paced")], by[("reader", size, "paced")]
            # Kept up: the target was offered, nothing was dropped, and the
            # frames were taken as fast as they came (a deep inbox can hide a
            # recorder that falls behind for the few seconds of a round).
            ok = (o["dropped"] == 0 and o["received"] == o["sent"] and o["sent"] >= 0.95 * target * o.get("seconds", 0)
                  and o["frames_per_s"] >= 0.95 * target)
            t.add(f"{size} B at {si(target, '/s')} offered: received/sent, dropped",
                  f"{o['received']}/{o['sent']}, {o['dropped']}", "all, 0 dropped", "-",
                  f"{l['received']}/{l['sent']}, {l['dropped']}",
                  f"{si(o['frames_per_s'], '/s')}, {mb(o['payload_mb_per_s'])}", ok)
            of, lf = by[("record", size, "flood")], by[("reader", size, "flood")]
            t.add(f"{size} B flood: frames/s, MB/s (dropped)",
                  f"{si(of['frames_per_s'], '/s')}, {mb(of['payload_mb_per_s'])} ({of['dropped']})", "-", "-",
                  f"{si(lf['frames_per_s'], '/s')}, {mb(lf['payload_mb_per_s'])} ({lf['dropped']})",
                  x(of["frames_per_s"] / lf["frames_per_s"]) + " of limit")
    br = res.get("bridge")
    if br:
        t.section("bus bridge, one device to one subscriber process over tcp/127.0.0.1 (ours: creader bridge, a "
                  "stream's frames of one poll in one sample; alternative: --no-batch, a sample per frame; limit: "
                  "the Reader alone, same run; best of rounds)")
        by = {(r["consumer"], r["size"], r["rate"]): r for r in br}
        for size in (16, 1024):
            o, e, l = (by.get((kind, size, 0.0)) for kind in ("bridge", "bridge-each", "reader"))
            if o and l:
                added = o["cpu_us_per_frame"] - l["cpu_us_per_frame"]
                t.add(f"{size} B flood: frames/s, MB/s", f"{si(o['frames_per_s'], '/s')}, {mb(o['payload_mb_per_s'])}",
                      "-", f"{si(e['frames_per_s'], '/s')}, {mb(e['payload_mb_per_s'])}" if e else "-",
                      f"{si(l['frames_per_s'], '/s')}, {mb(l['payload_mb_per_s'])}",
                      f"{o['lost']} of {o['sent']} lost")
                t.add(f"{size} B flood: process CPU/frame", us(o["cpu_us_per_frame"]),
                      "<= limit + 2 us" if size == 16 else "-", us(e["cpu_us_per_frame"]) if e else "-",
                      us(l["cpu_us_per_frame"]), f"+{us(added)}", (added <= 2.0) if size == 16 else None)
        paced = [r for r in br if r["consumer"] == "bridge" and r["rate"] > 0]
        for o in paced:
            e, l = by.get(("bridge-each", o["size"], o["rate"])), by.get(("reader", o["size"], o["rate"]))
            t.add(f"{o['size']} B at {mb(o['rate'] * o['size'] / 1e6)} offered: received/sent, lost",
                  f"{o['received']}/{o['sent']}, {o['lost']}", ">= 50 MB/s, 0 lost",
                  f"{e['received']}/{e['sent']}, {e['lost']}" if e else "-",
                  f"{l['received']}/{l['sent']}" if l else "-", mb(o["payload_mb_per_s"]),
                  o["lost"] == 0 and o["payload_mb_per_s"] >= 0.95 * 50)
    fd = res.get("framed_fd")
    t.section("framed descriptor endpoint (framed_fd_bench; limit: plain read/write loops)")
    if fd is None:
        t.add("outbound control msgs/s over a socket pair", "not built", ">= 2M/s")
        t.add("wake-up median, Send -> first byte", "not built", "< 100 us")
    else:
        rows, wake = fd["rows"], fd["wake"]
        for (link, d, size), r in sorted(rows.items()):
            target, ok, ratio = "-", None, f"{r['ratio_pct']:.0f}% of limit"
            if link.startswith("socket") and d == "out" and size == 16:
                target, ok, ratio = ">= 2M/s", r["msgs_per_s"] >= 2e6, f"{r['msgs_per_s'] / 2e6:.2f}x target"
            elif link == "pty" and d == "in" and size == 1024:
                target, ok = ">= 90% of limit", r["ratio_pct"] >= 90
            t.add(f"{link} {d} {size} B: msgs/s, MB/s", f"{si(r['msgs_per_s'], '/s')}, {mb(r['mb_per_s'])}",
                  target, "-", mb(r["raw_mb_per_s"]), ratio, ok)
        for link, v in wake.items():
            t.add(f"wake-up median {link}, Send -> first byte", us(v), "< 100 us", "-", "-",
                  f"{v / 100:.2f}x target", v < 100)
    return t


def side_by_side_detail(res: dict) -> str:
    """Every consumer's figures, one line each (the rows above pick from these)."""
    sbs = res.get("side_by_side")
    if not sbs:
        return ""
    lines = [f"{'consumer':<9} {'payload':>7} {'frames/s':>9} {'MB/s':>7} {'proc CPU/frame':>14} "
             f"{'interp CPU/frame':>16} {'proc cores':>10} {'I/O thr cores':>13} {'frames/call':>11} "
             f"{'lat med':>8} {'lat p99':>8}  rounds frames/s"]
    for s in SIZES:
        for c in CONSUMERS:
            b = best_throughput(sbs["throughput"][(c, s)])
            lt = sbs["latency"][(c, s)]
            lines.append(
                f"{c:<9} {s:>7} {si(b['frames_per_s']):>9} {b['mb_per_s']:>7.1f} {us(b['cpu_us_per_frame']):>14} "
                f"{us(b['thread_cpu_us_per_frame']):>16} {b['process_cpu_cores']:>10.2f} "
                f"{b.get('io_thread_cpu_cores', 0):>13.2f} {b['frames_per_call']:>11.1f} "
                f"{us(lt['median_us']):>8} {us(lt['p99_us']):>8}  "
                + " ".join(si(v) for v in b["rounds_frames_per_s"]))
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="shorter runs; about four minutes")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--only", default="cxx,instr,deframe,interp,pty,gil,devices,memory,record,bridge",
                    help="comma-separated parts to run (default: all)")
    a, _ = ap.parse_known_args()
    plan = Plan(a.quick)
    parts = set(a.only.split(","))
    t_start = time.monotonic()
    res: dict = {"machine": {
        "cpus": os.cpu_count(), "kernel": platform.release(), "python": platform.python_version(),
        "load_before": load_average(), "quick": a.quick,
        "started": time.strftime("%Y-%m-%d %H:%M:%S"),
    }}
    try:
        with open("/proc/cpuinfo") as f:
            res["machine"]["cpu"] = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except StopIteration:
        pass
    if "cxx" in parts:
        gb, other = cxx_benches(plan, os.path.join(a.out, "bench"))
        res["gbench"] = gb
        res["other_benches"] = other
        if "framed_fd_bench" in other:
            res["framed_fd"] = parse_framed_fd(other["framed_fd_bench"])
    if "instr" in parts:
        log("instr_count under callgrind: instructions per frame")
        res["instr"] = run_json_lines([PY, os.path.join(HERE, "instr_count.py"), "--json",
                                       "--bin", os.path.join(a.out, "bench", "instr_count")])
        log("process_instr_count under callgrind: instructions per frame of a whole consuming process")
        res["process_instr"] = run_json_lines([PY, os.path.join(HERE, "process_instr_count.py"), "--json"])
    if "deframe" in parts:
        log("deframe_vs_pypi")
        res["deframe"] = run_json_lines([PY, os.path.join(HERE, "deframe_vs_pypi.py"), "--json",
                                         *plan.deframe_args])
    if "interp" in parts:
        log("interpreter_costs")
        res["interpreter_costs"] = run_json_lines([PY, os.path.join(HERE, "interpreter_costs.py"), "--json",
                                                   *(["--quick"] if plan.quick else [])])
    if "pty" in parts:
        res["side_by_side"] = side_by_side(plan)
    if "gil" in parts:
        res["gil"] = counting_loop(plan)
    if "devices" in parts:
        res["devices"] = devices(plan)
    if "memory" in parts:
        res["memory"] = memory(plan)
    if "record" in parts:
        log("record_bench: the recorder beside the Reader alone")
        res["record"] = json.loads(subprocess.run(
            [PY, os.path.join(HERE, "record_bench.py"), "all", "--json", *(["--quick"] if plan.quick else [])],
            check=True, capture_output=True, text=True, cwd=ROOT).stdout.strip().splitlines()[-1])
    if "bridge" in parts:
        log("bridge_bench: the bus bridge beside the Reader alone")
        res["bridge"] = json.loads(subprocess.run(
            [PY, os.path.join(HERE, "bridge_bench.py"), "all", "--json", *(["--quick"] if plan.quick else [])],
            check=True, capture_output=True, text=True, cwd=ROOT).stdout.strip().splitlines()[-1])
    res["machine"]["load_after"] = load_average()
    res["machine"]["seconds"] = round(time.monotonic() - t_start)

    m = res["machine"]
    header = (f"{m['started']}  {m.get('cpu', '?')}, {m['cpus']} CPUs, Linux {m['kernel']}, "
              f"Python {m['python']}; load average before {m['load_before']}, after {m['load_after']}; "
              f"{'quick' if a.quick else 'full'} run, {m['seconds']} s")
    table = build_table(res).render()
    detail = side_by_side_detail(res)
    text = header + "\n\n" + table + "\n"
    if detail:
        text += "\nSide by side, every consumer (best round; CPU per frame and latency: median of rounds):\n" + detail + "\n"
    for name, out in res.get("other_benches", {}).items():
        text += f"\n{name} output:\n{out}"
    print(text)
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "table.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(_jsonable(res), f, indent=1)
    return 0


def _jsonable(o):
    if isinstance(o, dict):
        return {(k if isinstance(k, str) else "/".join(map(str, k))): _jsonable(v) for k, v in o.items()}
    if isinstance(o, list):
        return [_jsonable(v) for v in o]
    return o


if __name__ == "__main__":
    raise SystemExit(main())
