#!/usr/bin/env python3
"""The reference for the MCP tool-call benchmark: the same server, spoken to directly.

mcp_bare_rpc.py CALLS COMMAND [ARGS...]
mcp_bare_rpc.py CALLS --http URL
Starts COMMAND (or speaks streamable HTTP to URL over one kept-alive connection, with the
session header), initializes it, then makes CALLS tools/call requests for "echo" one after the
other, each after the answer to the one before, and prints {"median_us", "p99_us", "total_s"}
as JSON.
"""
import http.client
import json
import subprocess
import sys
import time
import urllib.parse

calls = int(sys.argv[1])
over_http = sys.argv[2] == "--http"

if over_http:
    target = urllib.parse.urlsplit(sys.argv[3])
    connection = http.client.HTTPConnection(target.hostname, target.port)
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
    pending = []

    def send(message):
        connection.request("POST", target.path, json.dumps(message, separators=(",", ":")), headers)
        response = connection.getresponse()
        body = response.read().decode()
        session = response.getheader("Mcp-Session-Id")
        if session:
            headers["Mcp-Session-Id"] = session
        if response.status >= 300:
            sys.exit(f"HTTP {response.status}")
        if response.getheader("Content-Type", "").startswith("text/event-stream"):
            pending.extend(json.loads(line[5:].strip()) for line in body.splitlines() if line.startswith("data:"))
        elif body:
            pending.append(json.loads(body))

    def answer(expected_id):
        while pending:
            message = pending.pop(0)
            if message.get("id") == expected_id:
                if expected_id == 0:
                    headers["MCP-Protocol-Version"] = message["result"]["protocolVersion"]
                return message
        sys.exit("no answer")
else:
    server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(message):
        server.stdin.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        server.stdin.flush()

    def answer(expected_id):
        while True:
            line = server.stdout.readline()
            if not line:
                sys.exit("the server ended")
            message = json.loads(line)
            if message.get("id") == expected_id:
                return message


send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
      "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bare", "version": "1"}}})
answer(0)
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
micros = []
started = time.perf_counter()
for i in range(1, calls + 1):
    begun = time.perf_counter()
    send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
          "params": {"name": "echo", "arguments": {"message": "hello"}}})
    answer(i)
    micros.append((time.perf_counter() - begun) * 1e6)
total = time.perf_counter() - started
if over_http:
    connection.close()
else:
    server.stdin.close()
    server.kill()
    server.wait()
micros.sort()
print(json.dumps({"median_us": micros[len(micros) // 2], "p99_us": micros[min(len(micros) - 1, len(micros) * 99 // 100)],
                  "total_s": total}))
