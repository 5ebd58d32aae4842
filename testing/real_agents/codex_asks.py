#!/usr/bin/env python3
"""Sits between the Codex adapter and the real `codex app-server`: the adapter
starts threads with approvalPolicy "never", so to see approvals this turns the
thread/start policy into "untrusted" (ask before running commands). Every
other byte passes unchanged. Usage: codex_asks.py REAL_CODEX app-server"""
import json
import subprocess
import sys
import threading

child = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=sys.stdout.buffer)


def forward():
    for line in sys.stdin.buffer:
        try:
            msg = json.loads(line)
            if msg.get("method") == "thread/start":
                msg["params"]["approvalPolicy"] = "untrusted"
                line = (json.dumps(msg) + "\n").encode()
        except (ValueError, AttributeError, KeyError, TypeError):
            pass
        child.stdin.write(line)
        child.stdin.flush()
    child.stdin.close()


threading.Thread(target=forward, daemon=True).start()
sys.exit(child.wait())
