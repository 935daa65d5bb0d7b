// The page's build as the tests run it: tsc --strict against the shell's generated qv.d.ts
// (a changed command fails here), then Vite's bundle into OUT_DIR.
//   node page/build.mjs OUT_DIR
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.log("usage: node page/build.mjs OUT_DIR");
  process.exit(2);
}
if (!existsSync(join(here, "node_modules", "typescript")) || !existsSync(join(here, "node_modules", "vite"))) {
  console.log("FAIL: page/node_modules is missing: run scripts/setup.sh (it runs npm ci there)");
  process.exit(1);
}
const require = createRequire(import.meta.url);
const steps = [
  ["tsc", [require.resolve("typescript/bin/tsc"), "--noEmit", "-p", here, "--pretty", "false"]],
  ["vite build", [join(here, "node_modules", "vite", "bin", "vite.js"), "build", here, "--outDir", resolve(out), "--emptyOutDir", "--logLevel", "warn"]],
];
for (const [name, args] of steps) {
  const run = spawnSync(process.execPath, args, { cwd: here, encoding: "utf8" });
  if (run.status !== 0) {
    console.log(`FAIL: ${name}:\n${run.stdout}${run.stderr}`);
    process.exit(1);
  }
}
console.log("1 passed, 0 failed");
