// The render manifest's JSON Schema, loose and strict, against the shell's decoder, case by
// case:
//   node check_manifest_schema.mjs MANIFEST_VERDICT SCHEMA STRICT_SCHEMA SHOWCASE_JSON
// Each case of manifest_cases.txt gets the decoder's verdict (from the manifest_verdict
// program) and ajv's with either schema; all three must be the ones its verdict names.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { here } from "./tools.mjs";

const [verdictProgram, schemaPath, strictSchemaPath, showcasePath] = process.argv.slice(2);

// What the shell, the loose schema and the strict one say to a case of each verdict.
const expectations = {
  "accept": ["accept", "accept", "accept"],
  "reject": ["reject", "reject", "reject"],
  "shell-rejects": ["reject", "accept", "accept"],
  "strict-rejects": ["accept", "accept", "reject"],
};

const cases = readFileSync(join(here, "manifest_cases.txt"), "utf8")
  .split("\n")
  .filter((line) => line && !line.startsWith("#"))
  .map((line) => {
    const [verdict, what, json] = line.split("\t");
    if (!expectations[verdict]) throw new Error(`manifest_cases.txt: unknown verdict ${verdict} (${what})`);
    return { verdict, what, json };
  });
cases.push({ verdict: "accept", what: "the showcase edit", json: JSON.stringify(JSON.parse(readFileSync(showcasePath, "utf8"))) });
cases.push({
  verdict: "accept",
  what: "every name of every vocabulary, every key written",
  json: execFileSync(verdictProgram, ["--every-name"], { encoding: "utf8" }).trim(),
});

const work = mkdtempSync(join(tmpdir(), "qv-manifest-verdicts-"));
let decoder;
try {
  writeFileSync(join(work, "cases"), cases.map((c) => c.json).join("\n") + "\n");
  decoder = execFileSync(verdictProgram, [join(work, "cases")], { encoding: "utf8" }).split("\n");
} finally {
  rmSync(work, { recursive: true, force: true });
}

const { default: Ajv2020 } = await import("ajv/dist/2020.js");
// Strict, so the schemas may use no keyword ajv does not know; but records read as arrays
// may leave out a tail of defaulted fields, a tuple shorter than its prefixItems.
const compile = (path) => new Ajv2020({ strict: true, strictTuples: false }).compile(JSON.parse(readFileSync(path, "utf8")));
const schemas = [compile(schemaPath), compile(strictSchemaPath)];
const verdictOf = (validate, json) => {
  try {
    return validate(JSON.parse(json)) ? "accept" : "reject";
  } catch (error) {
    return `unreadable (${error.message})`;
  }
};

let passed = 0;
let failed = 0;
cases.forEach((c, i) => {
  const got = [decoder[i].startsWith("accept") ? "accept" : "reject", ...schemas.map((v) => verdictOf(v, c.json))];
  const want = expectations[c.verdict];
  if (got.every((verdict, k) => verdict === want[k])) {
    ++passed;
  } else {
    ++failed;
    const errors = schemas.map((v) => v.errors).find((e) => e);
    console.log(`FAIL: ${c.what}: expected shell, schema and strict schema ${want.join(", ")}; ` +
      `got ${got.join(", ")}` + (decoder[i].startsWith("reject") ? ` (${decoder[i]})` : "") +
      (errors ? ` ${JSON.stringify(errors[0])}` : ""));
  }
});
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
