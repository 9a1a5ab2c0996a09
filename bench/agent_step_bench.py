#!/usr/bin/env python3
"""The agent's own CPU per model/tool step, through the binary.

Runs `tarnwick --task` against a minimal model server written with Python's
standard library: every answer but the last asks for the get_current_time
tool, so each step is one model request and one tool call. The agent's CPU
per step is the difference between a long and a short task divided by the
extra steps (start-up cancels out); the reference is the CPU the Python
server spends per request in the same run (as it counts it itself): it
reads and decodes the request, as a server must to answer it, and writes a
canned answer. Standard output goes to a pipe, as when a script runs the agent.

The floor of a step is measured the same way: agent_step_floor (built beside
the binary, under bench/) sends the request bodies the agent sent, keeping the
history as text, and does nothing else. What the agent spends above it is its
own work: the tool, the chat record, the log, the bookkeeping.

Usage: bench/agent_step_bench.py path/to/tarnwick [steps] [--busy] [--floor path/to/agent_step_floor]
"""
import json
import os
import socket
import shutil
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def serve(port_file):
    """The model server: a tool call per request until the script's end."""
    state = {"left": 0, "last": {}}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body leave at once, with no delayed-ACK wait

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/script":
                state["left"] = int(body)
                self.reply({})
                return
            if self.path == "/cpu":
                self.reply({"cpu": time.process_time()})
                return
            if self.path == "/last":  # the last model request, for the floor
                self.reply(state["last"])
                return
            state["last"] = json.loads(body)
            state["left"] -= 1
            if state["left"] > 0:
                message = {"role": "assistant", "content": None, "tool_calls": [{
                    "id": "call_%d" % state["left"], "type": "function",
                    "function": {"name": "get_current_time", "arguments": "{}"}}]}
                finish = "tool_calls"
            else:
                message = {"role": "assistant", "content": "done"}
                finish = "stop"
            self.reply({"id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": "bench",
                        "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                        "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}})

        def reply(self, payload):
            data = json.dumps(payload).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = HTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def post(port, path, body):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (path.encode(), len(body), body))
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])


def server_cpu(port):
    """The server's own CPU seconds, as it counts them."""
    return post(port, "/cpu", b"")["cpu"]


def run_task(command, workdir, port, steps):
    """The client's CPU seconds and the server's for one task of so many steps."""
    post(port, "/script", str(steps).encode())
    server_before = server_cpu(port)
    start = time.monotonic()
    client = subprocess.Popen(command(steps), cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = client.stdout.read()
    _, status, usage = os.wait4(client.pid, 0)
    if status != 0:
        sys.exit("the task failed (status %d): %s" % (status, out[-500:].decode(errors="replace")))
    wall = time.monotonic() - start
    return usage.ru_utime + usage.ru_stime, server_cpu(port) - server_before, wall


def measure(commands, workdir, port, steps):
    """For each client: its CPU per step, the server's per request, and the
    short task's CPU and wall time. Short and long tasks of every client
    take turns, so a change in the machine's load reaches each alike; each
    figure is the median of five."""
    short = [[] for _ in commands]
    long = [[] for _ in commands]
    for _ in range(5):
        for i, command in enumerate(commands):
            short[i].append(run_task(command, workdir, port, 2))
            long[i].append(run_task(command, workdir, port, steps + 2))
    median = lambda runs, i: sorted(r[i] for r in runs)[len(runs) // 2]
    figures = []
    for i in range(len(commands)):
        short_client, short_server, short_wall = (median(short[i], k) for k in range(3))
        client_us = (median(long[i], 0) - short_client) / steps * 1e6
        server_us = (median(long[i], 1) - short_server) / steps * 1e6
        figures.append((client_us, server_us, short_client, short_wall))
    return figures


def floor_input(port, workdir):
    """The agent's last request as the floor's input: its messages, one a
    line, and what followed them."""
    last = post(port, "/last", b"")
    messages = last.pop("messages")
    last.pop("model")
    encode = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    paths = os.path.join(workdir, "messages.jsonl"), os.path.join(workdir, "tail.json")
    with open(paths[0], "w") as f:
        f.writelines(encode(m) + "\n" for m in messages)
    with open(paths[1], "w") as f:
        f.write("]" + ("," + encode(last)[1:] if last else "}"))
    return paths


def main():
    binary = os.path.abspath(sys.argv[1])
    options = sys.argv[2:]
    floor = os.path.join(os.path.dirname(binary), "bench", "agent_step_floor")
    if "--floor" in options:
        floor = os.path.abspath(options.pop(options.index("--floor") + 1))
    args = [a for a in options if not a.startswith("--")]
    steps = int(args[0]) if args else 1000
    busy = "--busy" in options
    workdir = tempfile.mkdtemp(prefix="step-bench-")
    port_file = os.path.join(workdir, "port")
    global SERVER
    SERVER = subprocess.Popen([sys.executable, __file__, "--serve", port_file])
    hogs = []
    try:
        while not os.path.exists(port_file):
            time.sleep(0.01)
        port = int(open(port_file).read())
        os.mkdir(os.path.join(workdir, ".tarnwick"))  # the tasks' chat records stay in the scratch directory
        with open(os.path.join(workdir, "tarnwick.toml"), "w") as f:
            f.write('[llm]\nbase_url = "http://127.0.0.1:%d/v1"\napi_key = "bench"\nmodel = "bench"\n'
                    'max_iterations = %d\n\n[[mcp.servers]]\nname = "time"\nendpoint = "time"\n'
                    % (port, steps + 10))
        if busy:
            hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]
        agent = lambda n: [binary, "--task", "What time is it?"]
        run_task(agent, workdir, port, steps + 2)  # warms the page cache; its last request feeds the floor
        commands = [agent]
        if os.path.exists(floor):
            messages, tail = floor_input(port, workdir)
            url = "http://127.0.0.1:%d/v1/chat/completions" % port
            commands.append(lambda n: [floor, url, messages, tail, str(n)])
        figures = measure(commands, workdir, port, steps)
        agent_us, server_us, short_cpu, short_wall = figures[0]
        print("%s, %d steps per task" % ("with a CPU hog on each core" if busy else "idle machine", steps))
        print("agent (tarnwick --task)          %7.1f us CPU per step   (a task of two steps: %.1f ms CPU, %.0f ms)"
              % (agent_us, short_cpu * 1e3, short_wall * 1e3))
        if len(figures) > 1:
            floor_us = figures[1][0]
            print("floor (the same bodies, libcurl) %7.1f us CPU per step" % floor_us)
        else:
            print("floor: %s not found (build the agent_step_floor target)" % floor)
        print("model server (Python stdlib)     %7.1f us CPU per request" % server_us)
        print("agent / server: %.2fx" % (agent_us / server_us))
        if len(figures) > 1:
            print("agent / floor: %.2fx   floor / server: %.2fx" % (agent_us / floor_us, floor_us / server_us))
    finally:
        for h in hogs:
            h.kill()
        SERVER.kill()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
    else:
        main()
