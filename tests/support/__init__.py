"""Helpers shared by the pytest suites (tests/python, tests/soak, tests/usb)
and the benchmarks.

pytest finds this package through the `pythonpath` setting in
pyproject.toml; bench/run puts tests/ on PYTHONPATH for the benchmark
scripts.

- `wire_peer`: the independent frame codec the peers speak
- `waiting`: waiting for a condition with a deadline
- `pty_device`: a pseudo-terminal standing in for the USB device
- `flow_check`: self-checking frames and the account of one direction
  (delivered, lost inside or outside fault windows, damaged)
- `child_reader`: a Reader in a child interpreter, for process-wide faults
- `recordings`: recordings made from known frames, the command line
- `fixtures`: the fixture that makes Readers and stops them
"""
