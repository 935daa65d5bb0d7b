// Runs tsc on bad_page.ts and checks that it reports exactly the errors the page's lines
// name ("// error TSnnnn"), each on its own line, and no other.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { here, tsc } from "./tools.mjs";

const expected = new Map();
readFileSync(join(here, "bad_page.ts"), "utf8").split("\n").forEach((line, i) => {
  const mark = line.match(/\/\/ error (TS\d+)$/);
  if (mark) expected.set(i + 1, mark[1]);
});

let output = "";
try {
  execFileSync(process.execPath, [tsc, "-p", "tsconfig.bad.json", "--pretty", "false"], { cwd: here, encoding: "utf8" });
  console.log("FAIL: tsc accepted bad_page.ts");
  process.exit(1);
} catch (error) {
  output = String(error.stdout);
}

const found = new Map();
for (const line of output.split("\n")) {
  const error = line.match(/^bad_page\.ts\((\d+),\d+\): error (TS\d+):/);
  if (error) {
    const at = Number(error[1]);
    found.set(at, [...(found.get(at) || []), error[2]]);
  } else if (/error TS\d+/.test(line)) {
    console.log(`FAIL: error outside bad_page.ts: ${line}`);
    found.set(-1, ["elsewhere"]);
  }
}

let failed = 0;
for (const [line, code] of expected) {
  const codes = found.get(line) || [];
  if (codes.length !== 1 || codes[0] !== code) {
    console.log(`FAIL: bad_page.ts:${line}: expected ${code}, tsc reported ${codes.join(", ") || "nothing"}`);
    ++failed;
  }
}
for (const [line, codes] of found) {
  if (!expected.has(line)) {
    console.log(`FAIL: bad_page.ts:${line}: unexpected ${codes.join(", ")}`);
    ++failed;
  }
}
console.log(`${expected.size - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
