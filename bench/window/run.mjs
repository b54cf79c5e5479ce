// The window bench: the real `veldrin` on its own Xvfb against the dev stack.
//
//   node bench/window/run.mjs [BUILD_DIR] [--runs N] [--models N] [--load N] [--shots DIR] [--first-only]
//
// Run it inside a private session bus with a keyring (tests/keychain/run-with-keyring.sh), as
// `make bench-window` does. For each of N runs (default 3), with a fresh home each time:
//   1. first page: window_probe starts veldrin and reports the time from exec to the first frame
//      showing the sign-in card's text, and the CPU time spent until then;
//   2. the PSS (from /proc/<pid>/smaps_rollup) of veldrin and every process below it, once the
//      sign-in screen has settled;
//   3. after sign-in: veldrin started by WebKitWebDriver signs in through the page as the demo
//      user, who owns --models models (default 20); once the list shows them all and the page has
//      settled, the PSS of the same process tree.
// It prints every run and the medians. --load N runs N busy processes beside phase 1, for the
// figure "with a compile running beside it". --shots DIR keeps the first frame of each run (PPM);
// --first-only skips the sign-in phase.
import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import {
  children, eventually, describe, descendants, freshHome, launch, mb, median, processTable, pss, startAccessibilityBus,
  startDevstack, startXvfb, stop, veldrinEnv, waitGone, waitLine, webDriverSession,
  takeOption,
} from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => takeOption(args, name, fallback);
const runs = Number(option('--runs', 3));
const modelCount = Number(option('--models', 20));
const load = Number(option('--load', 0));
const shots = option('--shots', '');
const firstOnly = args.includes('--first-only');
if (firstOnly) args.splice(args.indexOf('--first-only'), 1);
const buildDir = resolve(args[0] ?? 'build/release');
const veldrinBin = join(buildDir, 'src/shell/veldrin');
const probeBin = join(buildDir, 'bench/window/window_probe');
const devstackBin = join(buildDir, 'tools/devstack/veldrin-devstack');
// The sign-in screen is measured this long after its first frame, the workspace this long after the
// list shows every model: the page's own start-up work (fonts, images, the first timers) is done.
const settleMs = 4000;

// Processes that keep the CPUs busy, as a compile beside the window would.
function startLoad(n) {
  const burners = [];
  for (let i = 0; i < n; ++i) burners.push(launch(process.execPath, ['-e', 'for(;;){}']));
  return burners;
}

// --- phase 1: first page and PSS at the sign-in screen ---

async function signInScreen(env, run) {
  const save = shots ? ['--save', join(shots, `first-frame-${run}.ppm`)] : [];
  const probe = launch(probeBin, ['--timeout', '60', ...save, '--', veldrinBin], env);
  let tree = [];
  try {
    const [, ms] = await waitLine(probe, /^first-frame-ms (\S+)/, 90000);
    if (ms === 'timeout') throw new Error(`no text frame within 60 s:\n${probe.output}`);
    const [, cpu] = await waitLine(probe, /^first-frame-cpu-ms (\d+)/);
    await delay(settleMs);
    tree = descendants(probe.pid);
    const veldrin = tree.find((pid) => pid !== probe.pid && processTable().get(pid)?.comm === 'veldrin');
    return { ms: Number(ms), cpu: Number(cpu), pss: pss(veldrin ?? probe.pid) };
  } finally {
    await stop(probe);
    await waitGone(tree);
  }
}

// --- phase 2: PSS after sign-in with the models listed ---

async function afterSignIn(env) {
  const session = await webDriverSession(veldrinBin, env);
  try {
    await session.signIn();
    await eventually(async () => (await session.exec("return document.querySelectorAll('.list-row').length")) === modelCount,
      `${modelCount} models in the list`);
    await delay(settleMs);
    const veldrin = descendants(session.driver.pid).find((pid) => processTable().get(pid)?.comm === 'veldrin');
    if (!veldrin) throw new Error('no veldrin process under the driver');
    return { pss: pss(veldrin) };
  } finally {
    await session.close();
  }
}

async function main() {
  if (shots) mkdirSync(shots, { recursive: true });
  await startAccessibilityBus();
  const { child: xvfb, display } = await startXvfb();
  const devstack = await startDevstack(devstackBin, modelCount);
  const { controlPlaneURL, relayPort } = devstack;

  const first = [];
  const signedIn = [];
  try {
    const burners = startLoad(load);
    try {
      for (let i = 1; i <= runs; ++i) {
        const home = freshHome();
        try {
          const r = await signInScreen(veldrinEnv(home, display, controlPlaneURL, relayPort), i);
          first.push(r);
          console.log(`run ${i}: first page ${r.ms} ms (CPU ${r.cpu} ms), sign-in screen PSS ${mb(r.pss.total)} MB (${describe(r.pss)})`);
        } finally {
          rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
        }
      }
    } finally {
      await Promise.all(burners.map((b) => stop(b, 'SIGKILL')));
    }
    for (let i = 1; i <= (firstOnly ? 0 : runs); ++i) {
      const home = freshHome();
      try {
        const r = await afterSignIn(veldrinEnv(home, display, controlPlaneURL, relayPort));
        signedIn.push(r);
        console.log(`run ${i}: after sign-in with ${modelCount} models PSS ${mb(r.pss.total)} MB (${describe(r.pss)})`);
      } finally {
        rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      }
    }
  } finally {
    await devstack.stop();
    await stop(xvfb);
  }
  const loadNote = load ? ` with ${load} busy process(es) beside it` : '';
  console.log(`median of ${runs}: first page ${median(first.map((r) => r.ms))} ms${loadNote} ` +
    `(CPU ${median(first.map((r) => r.cpu))} ms); PSS at sign-in ${mb(median(first.map((r) => r.pss.total)))} MB; ` +
    (firstOnly ? '' : `after sign-in with ${modelCount} models ${mb(median(signedIn.map((r) => r.pss.total)))} MB`));
}

main().catch(async (e) => {
  console.error(`bench-window: ${e.stack ?? e}`);
  await Promise.all([...children].map((c) => stop(c, 'SIGKILL')));
  process.exit(1);
});
