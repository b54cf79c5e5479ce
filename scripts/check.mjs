// `make check`, after the incremental debug build: every test that needs no sanitizer, browser,
// display or keyring, and the page's Vitest suite. A test that passed before is run again only
// when something it depends on is newer than that pass, so an unchanged tree checks in seconds.
//   node scripts/check.mjs [--all] [ctest args...]   --all runs everything; ctest args (-R name,
//                                                     -V, ...) run plain ctest with them, no skipping
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const build = path.join(root, "build/debug");
const stamps = path.join(build, "check-passed");
const select = ["-L", "unit", "-LE", "keyring", "-E", "^(frontend-lint|frontend-typecheck|format)$"];
const ctestBase = ["--output-on-failure", "--no-label-summary", "-j", String(os.availableParallelism())];

let args = process.argv.slice(2);
const all = args.includes("--all");
args = args.filter((a) => a !== "--all");
if (args.length > 0) {
  const r = spawnSync("ctest", [...ctestBase, ...select, ...args], { cwd: build, stdio: "inherit" });
  process.exit(r.status ?? 1);
}

// Newest modification time under `p` (a file or a folder), skipping what no test reads.
const skip = new Set(["node_modules", "dist", ".git"]);
function newest(p) {
  let st;
  try {
    st = fs.statSync(p);
  } catch {
    return 0;
  }
  if (!st.isDirectory()) return st.mtimeMs;
  let m = 0;
  for (const e of fs.readdirSync(p)) {
    if (!skip.has(e)) m = Math.max(m, newest(path.join(p, e)));
  }
  return m;
}
const newestOf = (paths) => Math.max(0, ...paths.map(newest));

// What a test may depend on, beyond its own program: every program the tree builds (tests start
// the dev stack and the agent), the shared fixtures; for the page's suite, the page's sources.
const programs = newestOf(["src", "tools"].map((d) => path.join(build, d)));
const fixtures = newestOf(["tests/fixtures", "tests/testutil"].map((d) => path.join(root, d)));
const page = newestOf(
  ["src", "package-lock.json", "vite.config.ts", "tsconfig.json"].map((f) => path.join(root, "frontend", f)),
);
const sources = newestOf(
  ["src", "tests", "tools", "cmake", "data", "proto", "CMakeLists.txt"].map((d) => path.join(root, d)),
);

const listed = JSON.parse(
  execFileSync("ctest", ["--show-only=json-v1", ...select], { cwd: build, encoding: "utf8" }),
);
const inputsNewest = (t) => {
  if (t.name === "frontend-unit") return page;
  const program = t.command?.[0] ?? "";
  if (program.startsWith(build + path.sep)) return Math.max(newest(program), programs, fixtures);
  return Math.max(sources, programs); // scripts and build probes: whatever they read
};
const passedAt = (name) => newest(path.join(stamps, name));

const names = listed.tests.map((t) => t.name);
const due = all ? names : listed.tests.filter((t) => passedAt(t.name) < inputsNewest(t)).map((t) => t.name);
const unchanged = names.length - due.length;
if (due.length === 0) {
  console.log(`check: all ${names.length} tests passed before and nothing they depend on changed`);
  console.log(`${names.length} passed, 0 failed`);
  process.exit(0);
}

const started = Date.now();
fs.rmSync(path.join(build, "Testing/Temporary/LastTestsFailed.log"), { force: true });
const escaped = due.map((n) => n.replace(/[.*+?^${}()|[\]\\-]/g, "\\$&"));
const r = spawnSync("ctest", [...ctestBase, ...select, "-R", `^(${escaped.join("|")})$`], {
  cwd: build,
  stdio: "inherit",
});
let failed = [];
try {
  failed = fs
    .readFileSync(path.join(build, "Testing/Temporary/LastTestsFailed.log"), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => l.replace(/^\d+:/, ""));
} catch {
  // no failures logged
}
if (r.status !== 0 && failed.length === 0) failed = due; // ctest itself failed
fs.mkdirSync(stamps, { recursive: true });
for (const n of due) {
  const stamp = path.join(stamps, n);
  if (failed.includes(n)) {
    fs.rmSync(stamp, { force: true });
  } else {
    // The pass counts from when the run started: a file saved during the run is newer than it.
    fs.writeFileSync(stamp, "");
    fs.utimesSync(stamp, started / 1000, started / 1000);
  }
}
if (unchanged > 0) console.log(`check: ${unchanged} more passed before and nothing they depend on changed`);
console.log(`${names.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length > 0 ? 1 : 0);
