// Standard input of the stand-in hosts, read as the runtime host reads it: started as a spare
// (--spare), the first line is the session's settings ({"cwd", "env", "control", "resourcePaths"}), applied before
// the stand-in begins; every line after it is a command. Shipped beside the stand-in.
//
// A spare loads the coding agent before it reads anything: "spareLoadMs" in fake-host.json of the
// data folder, read at its start, is how long that takes.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

export async function hostInput() {
  if (process.argv.includes("--spare")) {
    const file = join(process.env.TARVEX_AGENT_DATA_DIR, "fake-host.json");
    const loadMs = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).spareLoadMs : undefined;
    if (loadMs) await new Promise((resolve) => setTimeout(resolve, loadMs));
  }
  const waiting = [];
  let take = (line) => waiting.push(line);
  createInterface({ input: process.stdin }).on("line", (line) => take(line));
  let handover;
  if (process.argv.includes("--spare")) {
    handover = await new Promise((resolve) => {
      take = (line) => {
        take = (next) => waiting.push(next);
        resolve(JSON.parse(line));
      };
    });
    process.chdir(handover.cwd);
    Object.assign(process.env, handover.env);
  }
  return {
    control: handover?.control,
    resourcePaths: handover?.resourcePaths,
    onLine(handler) {
      take = handler;
      for (const line of waiting.splice(0)) handler(line);
    },
  };
}
