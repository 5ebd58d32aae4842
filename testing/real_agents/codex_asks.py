#!/usr/bin/env python3
"""Sits between the Codex adapter and the real `codex app-server` and passes
every byte through unchanged. With KORVEL_CODEX_WIRE_LOG set, it also appends
each line, both ways, to that file ("> " what the adapter sent, "< " what the
app server wrote), so a try can show what the program asked and what it was
told. Usage: codex_asks.py REAL_CODEX app-server"""
import os
import subprocess
import sys
import threading

log_path = os.environ.get("KORVEL_CODEX_WIRE_LOG")
log = open(log_path, "ab", buffering=0) if log_path else None
lock = threading.Lock()


def note(prefix, line):
    if log is None:
        return
    with lock:
        log.write(prefix + line if line.endswith(b"\n") else prefix + line + b"\n")


child = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def forward_in():
    for line in sys.stdin.buffer:
        note(b"> ", line)
        child.stdin.write(line)
        child.stdin.flush()
    child.stdin.close()


def forward_out():
    for line in child.stdout:
        note(b"< ", line)
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()


threading.Thread(target=forward_in, daemon=True).start()
out = threading.Thread(target=forward_out, daemon=True)
out.start()
status = child.wait()
out.join(timeout=5)
sys.exit(status)
