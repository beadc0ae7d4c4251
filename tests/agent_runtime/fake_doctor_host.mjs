// A stand-in for host.mjs that only knows --doctor. Its behaviour comes from "doctor.json" beside
// it ({"fail": N} fails the first N runs, {"hang": true} never ends, {"print": N} writes N bytes to
// standard output before it passes); each run appends the names of its environment variables to
// "doctor-runs.log" there.
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const behaviour = existsSync(join(here, "doctor.json")) ? JSON.parse(readFileSync(join(here, "doctor.json"), "utf8")) : {};
const log = join(here, "doctor-runs.log");
const earlier = existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).length : 0;
appendFileSync(log, `${JSON.stringify({ pid: process.pid, args: process.argv.slice(2), env: Object.keys(process.env).sort() })}\n`);

if (behaviour.hang) {
  setInterval(() => {}, 1000);
} else if (earlier < (behaviour.fail ?? 0)) {
  process.stderr.write(`doctor run ${earlier} failed\n`, () => process.exit(1));
} else if (behaviour.print) {
  process.stdout.write("d".repeat(behaviour.print), () => process.exit(0));
} else {
  process.exit(0);
}
