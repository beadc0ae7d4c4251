// The line client of the desktop program's agent control channel: one JSON request and one
// JSON reply per line over the program's private Unix socket. Requests of one connection are
// answered in order, so a request waiting for a long tool call would hold back everything
// behind it: each request takes an idle connection, or opens another one, for its own turn.

import net from "node:net";

const PROTOCOL_VERSION = 1;
const ENDPOINT_PREFIX = "unix://";

// A refusal of the program, carrying only its public code ("forbidden", "invalid_request", ...).
export class ControlError extends Error {
  constructor(method, code) {
    super(`agent control request ${method} failed: ${code}`);
    this.name = "ControlError";
    this.method = method;
    this.code = code;
  }
}

function socketPath(endpoint) {
  if (typeof endpoint !== "string" || !endpoint.startsWith(ENDPOINT_PREFIX)) {
    throw new Error("agent control endpoint is not a unix:// endpoint");
  }
  return endpoint.slice(ENDPOINT_PREFIX.length);
}

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = "";
    this.waiting = [];
    this.closed = false;
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      this.buffer += chunk;
      let end;
      while ((end = this.buffer.indexOf("\n")) >= 0) {
        const line = this.buffer.slice(0, end);
        this.buffer = this.buffer.slice(end + 1);
        this.waiting.shift()?.resolve(line);
      }
    });
    const fail = (error) => {
      this.closed = true;
      for (const waiter of this.waiting.splice(0)) {
        waiter.reject(error instanceof Error ? error : new Error("agent control connection closed"));
      }
    };
    socket.on("error", fail);
    socket.on("close", () => fail());
  }

  exchange(line) {
    return new Promise((resolve, reject) => {
      if (this.closed) {
        reject(new Error("agent control connection closed"));
        return;
      }
      this.waiting.push({ resolve, reject });
      this.socket.write(`${line}\n`);
    });
  }

  close() {
    this.closed = true;
    this.socket.destroy();
  }
}

function open(path) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(path);
    socket.once("error", reject);
    socket.once("connect", () => {
      socket.off("error", reject);
      resolve(new Connection(socket));
    });
  });
}

export class ControlClient {
  #path;
  #token;
  #idle = [];
  #next = 1;

  constructor(path, token, first) {
    this.#path = path;
    this.#token = token;
    this.#park(first);
  }

  // The method's result; a ControlError with the public code when the program refuses.
  async request(method, params) {
    const connection = this.#idle.pop() ?? (await open(this.#path));
    connection.socket.ref();
    const frame = { id: `req-${this.#next++}`, protocolVersion: PROTOCOL_VERSION, capabilityToken: this.#token, method };
    if (params !== undefined) {
      frame.params = params;
    }
    let line;
    try {
      line = await connection.exchange(JSON.stringify(frame));
    } catch (error) {
      connection.close();
      throw error;
    }
    this.#park(connection);
    const reply = JSON.parse(line);
    if (reply.ok !== true) {
      throw new ControlError(method, reply.error ?? "operation_failed");
    }
    return reply.result;
  }

  close() {
    for (const connection of this.#idle.splice(0)) {
      connection.close();
    }
  }

  // An idle connection does not keep the process alive.
  #park(connection) {
    if (!connection.closed) {
      connection.socket.unref();
      this.#idle.push(connection);
    }
  }
}

// Connects once (so an unreachable program fails here, not at the first use) and gives the client.
export async function connectControl({ endpoint, token }) {
  if (typeof token !== "string" || token === "") {
    throw new Error("agent control token is missing");
  }
  const path = socketPath(endpoint);
  const first = await open(path);
  return new ControlClient(path, token, first);
}
