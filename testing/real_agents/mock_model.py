#!/usr/bin/env python3
"""A mock model on 127.0.0.1 for scripts/test-real-agents.

Serves an OpenAI-style Responses endpoint (POST /v1/responses) and an
Anthropic-style Messages endpoint (POST /v1/messages), both as server-sent
events. The reply depends on the latest user text of a request that offers
tools (side requests without tools always get "hello"):
  KV-WRITE: <path> [KV-CONTENT: <JSON string>]
                  (Anthropic only) a Write tool call making <path>, with that
                  content if given; once its result is back, as for KV-RUN
  KV-RUN: <cmd>   a shell tool call running <cmd>; once its result is back,
                  a text reply quoting the result. A <cmd> that starts with a
                  double quote is a JSON string (it may hold line breaks);
                  "KV-IN: <dir>" before it names the call's folder (Codex's
                  workdir)
  KV-SLOW         a reply that stalls (the interrupt scenario)
  KV-FAIL         a model failure
  KV-HUGE         a text reply of 20 MiB (past the runner's line cap)
  KV-RECALL       the text "recall: " and every user text of the request, so
                  a turn shows what conversation it was given
  anything else   the text "hello"
Usage: mock_model.py PORT_FILE   (binds an ephemeral port and writes it there)
"""
import http.server
import json
import sys
import time


def text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(b.get("text", "") for b in content if isinstance(b, dict))
    return ""


def latest_user(messages):
    """(text, tool_result) of the latest user turn."""
    for m in reversed(messages or []):
        if m.get("type") in ("function_call_output",):
            return None, str(m.get("output"))
        role = m.get("role")
        if role != "user":
            continue
        content = m.get("content")
        if isinstance(content, list):
            for b in content:
                if isinstance(b, dict) and b.get("type") == "tool_result":
                    return None, text_of(b.get("content"))
            # A user message that got no answer (a model failure) is folded
            # into the next one: only its last text block is the new prompt
            # (tagged blocks are context the program adds, not the prompt).
            texts = [b.get("text", "") for b in content if isinstance(b, dict) and
                     b.get("type") in ("text", "input_text")]
            prompts = [t for t in texts if not t.lstrip().startswith("<")]
            return (prompts[-1] if prompts else text_of(content)), None
        return text_of(content), None
    return "", None


def user_texts(messages):
    out = []
    for m in messages or []:
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, list):
            out += [b.get("text", "") for b in content if isinstance(b, dict) and
                    b.get("type") in ("text", "input_text") and
                    not b.get("text", "").lstrip().startswith("<")]
        elif isinstance(content, str):
            out.append(content)
    return out


def decide(body, messages):
    text, tool_result = latest_user(messages)
    if text and "KV-RECALL" in text:
        return "text", "recall: " + " | ".join(user_texts(messages))
    if tool_result is not None:
        return "text", "tool said: " + tool_result[:200]
    if body.get("tools"):
        if "KV-WRITE:" in text:
            return "write", text.split("KV-WRITE:", 1)[1].strip().splitlines()[0]
        if "KV-RUN:" in text:
            head, rest = text.split("KV-RUN:", 1)
            rest = rest.strip()
            if rest.startswith('"'):
                command = json.JSONDecoder().raw_decode(rest)[0]
            else:
                command = rest.splitlines()[0]
            workdir = head.split("KV-IN:", 1)[1].strip() if "KV-IN:" in head else None
            return "tool", (command, workdir)
        if "KV-SLOW" in text:
            return "slow", None
        if "KV-FAIL" in text:
            return "fail", None
        if "KV-HUGE" in text:
            return "text", "x" * (20 << 20)
    return "text", "hello"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("mock_model: " + (fmt % args) + "\n")

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(n) or b"{}")

    def send_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def event(self, name, data):
        self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
        self.wfile.flush()

    def stall(self):
        try:
            for _ in range(60):
                time.sleep(1)
                self.wfile.write(b": still thinking\n\n")
                self.wfile.flush()
        except OSError:
            pass  # the client went away: the interrupt

    def do_GET(self):
        self.send_json(404, {"error": "not found"})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        body = self.body()
        if path.endswith("/responses"):
            return self.openai_responses(body)
        if path.endswith("/messages/count_tokens"):
            return self.send_json(200, {"input_tokens": 10})
        if path.endswith("/messages"):
            return self.anthropic_messages(body)
        self.send_json(404, {"error": "not found"})

    # OpenAI-style Responses.
    def openai_responses(self, body):
        kind, arg = decide(body, body.get("input"))
        rid = "resp_%d" % time.time_ns()
        usage = {"input_tokens": 5, "output_tokens": 2, "total_tokens": 7}
        self.start_sse()
        self.event("response.created", {"type": "response.created", "response": {"id": rid}})
        if kind == "slow":
            return self.stall()
        if kind == "fail":
            return self.event("response.failed", {"type": "response.failed", "response": {
                "id": rid, "error": {"code": "server_error", "message": "mock model failure"}}})
        if kind == "tool":
            item = {"type": "function_call", "id": "fc_" + rid, "call_id": "call_" + rid,
                    "name": "exec_command", "arguments": json.dumps(
                        {"cmd": arg[0], **({"workdir": arg[1]} if arg[1] else {})})}
            self.event("response.output_item.done", {"type": "response.output_item.done", "item": item})
        else:
            mid = "msg_" + rid
            self.event("response.output_item.added", {"type": "response.output_item.added", "item": {
                "type": "message", "role": "assistant", "id": mid, "content": []}})
            self.event("response.output_text.delta", {"type": "response.output_text.delta",
                                                      "item_id": mid, "delta": arg})
            self.event("response.output_item.done", {"type": "response.output_item.done", "item": {
                "type": "message", "role": "assistant", "id": mid,
                "content": [{"type": "output_text", "text": arg}]}})
        self.event("response.completed", {"type": "response.completed",
                                          "response": {"id": rid, "usage": usage}})

    # Anthropic-style Messages.
    def anthropic_messages(self, body):
        kind, arg = decide(body, body.get("messages"))
        if kind == "fail":
            return self.send_json(400, {"type": "error", "error": {
                "type": "invalid_request_error", "message": "mock model failure"}})
        mid = "msg_%d" % time.time_ns()
        model = body.get("model", "claude-mock")
        if kind == "tool":
            block = {"type": "tool_use", "id": "toolu_" + mid, "name": "Bash",
                     "input": {"command": arg[0], "description": "run it"}}
            stop = "tool_use"
        elif kind == "write":
            path, content = arg, "written by the mock model\n"
            if " KV-CONTENT: " in arg:
                path, content = arg.split(" KV-CONTENT: ", 1)
                content = json.loads(content)
            block = {"type": "tool_use", "id": "toolu_" + mid, "name": "Write",
                     "input": {"file_path": path, "content": content}}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": arg or ""}
            stop = "end_turn"
        if not body.get("stream"):
            return self.send_json(200, {"id": mid, "type": "message", "role": "assistant",
                                        "model": model, "content": [block], "stop_reason": stop,
                                        "stop_sequence": None,
                                        "usage": {"input_tokens": 5, "output_tokens": 2}})
        self.start_sse()
        self.event("message_start", {"type": "message_start", "message": {
            "id": mid, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 5, "output_tokens": 1}}})
        if kind == "slow":
            return self.stall()
        if block["type"] == "tool_use":
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": dict(block, input={})})
            self.event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(block["input"])}})
        else:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            # In pieces, as a model streams a long reply.
            for at in range(0, max(len(arg), 1), 1 << 16):
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta",
                                                             "text": arg[at:at + (1 << 16)]}})
        self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 2}})
        self.event("message_stop", {"type": "message_stop"})


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
