// Screenshots of the real window, to look at: the sign-in screen and the workspace with its models, in
// both themes, at the default size and in a narrow window.
//
//   node bench/window/shots.mjs [BUILD_DIR] [--out DIR] [--models N]
//
// Run it like the bench, inside tests/keychain/run-with-keyring.sh. VELDRIN_RENDERING=software or
// hardware in the environment picks the look to see (on Xvfb the window chooses software).
// Writes <screen>-<theme>-<size>.png into DIR (default BUILD_DIR/window-shots).
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { children, eventually, freshHome, startAccessibilityBus, startDevstack, startXvfb, stop, veldrinEnv, takeOption, webDriverSession } from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => takeOption(args, name, fallback);
const modelCount = Number(option('--models', 20));
const buildDir = resolve(args[0] ?? 'build/release');
const out = resolve(option('--out', join(buildDir, 'window-shots')));
const veldrinBin = join(buildDir, 'src/shell/veldrin');
const devstackBin = join(buildDir, 'tools/devstack/veldrin-devstack');

async function main() {
  mkdirSync(out, { recursive: true });
  await startAccessibilityBus();
  const { child: xvfb, display } = await startXvfb();
  const devstack = await startDevstack(devstackBin, modelCount);
  const home = freshHome();
  const session = await webDriverSession(veldrinBin, veldrinEnv(home, display, devstack.controlPlaneURL, devstack.relayPort));
  try {
    const rendering = await session.exec('return window.veldrin.runtime.rendering');
    const shoot = async (screen) => {
      // Text shows once its fonts are in; two frames later the window shows it.
      await session.exec('return document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))');
      const theme = await session.exec("return document.documentElement.getAttribute('data-theme')");
      const width = await session.exec('return window.innerWidth');
      const name = `${screen}-${theme}-${width < 600 ? 'narrow' : 'wide'}.png`;
      writeFileSync(join(out, name), await session.screenshot());
      console.log(`${join(out, name)} (rendering ${rendering})`);
    };
    const toggleTheme = () => session.click('.theme-toggle');
    const bothThemes = async (screen) => {
      await shoot(screen);
      await toggleTheme();
      await shoot(screen);
      await toggleTheme();
    };

    await eventually(() => session.find('#username'), 'the sign-in form');
    await bothThemes('signin');
    await session.setSize(440, 760);
    await eventually(async () => (await session.exec('return window.innerWidth')) < 600, 'the narrow window');
    await bothThemes('signin');
    await session.setSize(1024, 768);
    await eventually(async () => (await session.exec('return window.innerWidth')) >= 1000, 'the wide window');

    await session.signIn();
    await eventually(async () => (await session.exec("return document.querySelectorAll('.list-row').length")) === modelCount,
      `${modelCount} models in the list`);
    await session.click('.list-row-main');
    await bothThemes('workspace');
    await session.setSize(440, 760);
    await eventually(async () => (await session.exec('return window.innerWidth')) < 600, 'the narrow window');
    await bothThemes('workspace');
  } finally {
    await session.close();
    await devstack.stop();
    await stop(xvfb);
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
}

main().catch(async (e) => {
  console.error(`window shots: ${e.stack ?? e}`);
  await Promise.all([...children].map((c) => stop(c, 'SIGKILL')));
  process.exit(1);
});
