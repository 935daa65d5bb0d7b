// The pinned tsc of this folder's package-lock.json, with a plain message when it is missing.
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const here = dirname(fileURLToPath(import.meta.url));

if (!existsSync(join(here, "node_modules", "typescript")) || !existsSync(join(here, "node_modules", "ajv"))) {
  console.log("FAIL: tests/page_api/node_modules is missing: run scripts/setup.sh (it runs npm ci there)");
  process.exit(1);
}

export const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
