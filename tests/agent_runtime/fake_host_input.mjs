// Standard input of the stand-in hosts, read as the runtime host reads it: started as a spare
// (--spare), the first line is the session's settings ({"cwd", "env", "control", "resourcePaths"}), applied before
// the stand-in begins; every line after it is a command. Shipped beside the stand-in.
import { createInterface } from "node:readline";

export async function hostInput() {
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
