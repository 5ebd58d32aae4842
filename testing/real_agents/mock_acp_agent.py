#!/usr/bin/env python3
"""A small Agent Client Protocol agent behind the real acpx, installed as
`openclaw` (acpx runs `openclaw acp`) by scripts/test-real-agents.

It keeps its sessions in a file (MOCK_ACP_STATE, else ~/.mock_acp_sessions.json),
as a real agent keeps its conversations across its own restarts: each new
session gets an id of its own, and session/load finds a session an earlier
process made. It answers by the prompt text:
  KV-RUN: <cmd>   asks for permission (session/request_permission), runs <cmd>
                  in the session's folder when allowed
  KV-SLOW         streams "thinking" and runs until session/cancel, then stops
                  with "cancelled"
  KV-FAIL         fails the prompt with a JSON-RPC error
  KV-RECALL       streams "first: <the session's first prompt> (turn N)"
  anything else   streams "hello (turn N)", N counting this session's prompts
"""
import json
import os
import queue
import subprocess
import sys
import threading
import uuid

out_lock = threading.Lock()
inbox = queue.Queue()
sessions = {}  # id -> {"cwd": ..., "turns": n, "first": text}
state_file = os.environ.get("MOCK_ACP_STATE") or os.path.expanduser("~/.mock_acp_sessions.json")
state_lock = threading.Lock()


def load_sessions():
    try:
        with open(state_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save_session(sid):
    with state_lock:
        kept = load_sessions()
        kept[sid] = sessions[sid]
        tmp = state_file + ".%d" % os.getpid()
        with open(tmp, "w") as f:
            json.dump(kept, f)
        os.replace(tmp, state_file)

cancelled = set()
answers = {}
answer_ready = threading.Condition()


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def reader():
    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if "method" not in msg and "id" in msg:  # an answer to our request
            with answer_ready:
                answers[msg["id"]] = msg
                answer_ready.notify_all()
        elif msg.get("method") == "session/cancel":
            cancelled.add((msg.get("params") or {}).get("sessionId"))
        else:
            inbox.put(msg)
    inbox.put(None)


def chunk(sid, text):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}})


def ask_permission(sid, command):
    rid = "perm-%d" % len(answers)
    send({"jsonrpc": "2.0", "id": rid, "method": "session/request_permission", "params": {
        "sessionId": sid,
        "toolCall": {"toolCallId": rid, "title": command, "kind": "execute", "status": "pending"},
        "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                    {"optionId": "reject", "name": "Reject", "kind": "reject_once"}]}})
    with answer_ready:
        answer_ready.wait_for(lambda: rid in answers, timeout=60)
        answer = answers.get(rid, {})
    outcome = (answer.get("result") or {}).get("outcome") or {}
    return outcome.get("outcome") == "selected" and outcome.get("optionId") == "allow"


def prompt(mid, params):
    sid = params.get("sessionId")
    session = sessions.setdefault(sid, {"cwd": ".", "turns": 0})
    session["turns"] += 1
    text = " ".join(b.get("text", "") for b in params.get("prompt", []) if isinstance(b, dict))
    session.setdefault("first", text)
    save_session(sid)
    if "KV-RECALL" in text:
        chunk(sid, "first: %s (turn %d)" % (session["first"], session["turns"]))
        return send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
    if "KV-FAIL" in text:
        return send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "mock model failure"}})
    if "KV-SLOW" in text:
        chunk(sid, "thinking")
        for _ in range(600):
            if sid in cancelled:
                break
            threading.Event().wait(0.1)
        cancelled.discard(sid)
        return send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "cancelled"}})
    if "KV-RUN:" in text:
        command = text.split("KV-RUN:", 1)[1].strip()
        if ask_permission(sid, command):
            subprocess.run(["sh", "-c", command], cwd=session["cwd"], check=False)
            chunk(sid, "ran it")
        else:
            chunk(sid, "not run")
        return send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
    chunk(sid, "hel")
    chunk(sid, "lo (turn %d)" % session["turns"])
    send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})


def main():
    threading.Thread(target=reader, daemon=True).start()
    while True:
        msg = inbox.get()
        if msg is None:
            return
        method, mid, params = msg.get("method"), msg.get("id"), msg.get("params") or {}
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": 1, "agentCapabilities": {"loadSession": True}}})
        elif method == "session/new":
            sid = "mock-" + uuid.uuid4().hex[:12]
            sessions[sid] = {"cwd": params.get("cwd", "."), "turns": 0}
            save_session(sid)
            send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": sid}})
        elif method == "session/load":
            sid = params.get("sessionId")
            kept = load_sessions().get(sid)
            if kept is None and sid not in sessions:
                send({"jsonrpc": "2.0", "id": mid,
                      "error": {"code": -32002, "message": "session not found: %s" % sid}})
                continue
            sessions[sid] = kept or sessions[sid]
            send({"jsonrpc": "2.0", "id": mid, "result": {}})
        elif method == "session/prompt":
            threading.Thread(target=prompt, args=(mid, params), daemon=True).start()
        elif mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}})


if __name__ == "__main__":
    main()
