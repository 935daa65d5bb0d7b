// The render manifest's JSON Schema against the shell's decoder, case by case:
//   node check_manifest_schema.mjs MANIFEST_VERDICT SCHEMA SHOWCASE_JSON
// Each case of manifest_cases.txt gets the decoder's verdict (from the manifest_verdict
// program) and ajv's; they must match the table's, and so each other.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { here } from "./tools.mjs";

const [verdictProgram, schemaPath, showcasePath] = process.argv.slice(2);

const cases = readFileSync(join(here, "manifest_cases.txt"), "utf8")
  .split("\n")
  .filter((line) => line && !line.startsWith("#"))
  .map((line) => {
    const [verdict, what, json] = line.split("\t");
    return { verdict, what, json };
  });
cases.push({ verdict: "accept", what: "the showcase edit", json: JSON.stringify(JSON.parse(readFileSync(showcasePath, "utf8"))) });

const work = mkdtempSync(join(tmpdir(), "qv-manifest-verdicts-"));
let decoder;
try {
  writeFileSync(join(work, "cases"), cases.map((c) => c.json).join("\n") + "\n");
  decoder = execFileSync(verdictProgram, [join(work, "cases")], { encoding: "utf8" }).split("\n");
} finally {
  rmSync(work, { recursive: true, force: true });
}

const { default: Ajv2020 } = await import("ajv/dist/2020.js");
// Strict, so the schema may use no keyword ajv does not know; but records read as arrays
// may leave out a tail of defaulted fields, a tuple shorter than its prefixItems.
const ajv = new Ajv2020({ strict: true, strictTuples: false });
const validate = ajv.compile(JSON.parse(readFileSync(schemaPath, "utf8")));

let passed = 0;
let failed = 0;
cases.forEach((c, i) => {
  const shell = decoder[i].startsWith("accept") ? "accept" : "reject";
  let schema;
  try {
    schema = validate(JSON.parse(c.json)) ? "accept" : "reject";
  } catch (error) {
    schema = `unreadable (${error.message})`;
  }
  const wantShell = c.verdict === "accept" ? "accept" : "reject";
  const wantSchema = c.verdict === "reject" ? "reject" : "accept";
  if (shell === wantShell && schema === wantSchema) {
    ++passed;
  } else {
    ++failed;
    console.log(`FAIL: ${c.what}: expected shell ${wantShell} and schema ${wantSchema}, ` +
      `got shell ${decoder[i]} and schema ${schema}` +
      (validate.errors ? ` ${JSON.stringify(validate.errors[0])}` : ""));
  }
});
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
