// sample_page.ts must compile with `tsc --noEmit --strict` against the API it imports, and
// call every command and listen to every event that API names.
//   node check_sample_page.mjs QV_D_TS
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { here, tsc } from "./tools.mjs";

const api = readFileSync(process.argv[2], "utf8");
const page = readFileSync(join(here, "sample_page.ts"), "utf8");
let failed = 0;

const run = spawnSync(process.execPath, [tsc, "-p", "tsconfig.json", "--pretty", "false"], { cwd: here, encoding: "utf8" });
if (run.status !== 0) {
  console.log(`FAIL: tsc rejected sample_page.ts:\n${run.stdout}${run.stderr}`);
  ++failed;
}
const names = (pattern) => [...api.matchAll(pattern)].map((m) => m[1]);
for (const command of names(/^ {2}invoke\(command: ("[^"]+")/gm)) {
  if (!page.includes(`invoke(${command}`)) {
    console.log(`FAIL: sample_page.ts never invokes ${command}`);
    ++failed;
  }
}
for (const event of names(/^ {2}listen\(event: ("[^"]+")/gm)) {
  if (!page.includes(`listen(${event}`)) {
    console.log(`FAIL: sample_page.ts never listens to ${event}`);
    ++failed;
  }
}
console.log(failed ? `0 passed, ${failed} failed` : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
