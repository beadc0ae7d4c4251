#!/usr/bin/env python3
"""The reference for the MCP tool-call benchmark: the same server, spoken to directly.

mcp_bare_rpc.py CALLS COMMAND [ARGS...]
Starts COMMAND, initializes it, then writes CALLS tools/call lines for "echo" one after the other,
each after the answer to the one before, and prints {"median_us", "p99_us", "total_s"} as JSON.
"""
import json
import subprocess
import sys
import time

calls = int(sys.argv[1])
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
server.stdin.close()
server.kill()
server.wait()
micros.sort()
print(json.dumps({"median_us": micros[len(micros) // 2], "p99_us": micros[min(len(micros) - 1, len(micros) * 99 // 100)],
                  "total_s": total}))
