// SPDX-License-Identifier: BSD-3-Clause
// The web player's figures in headless chromium (not a test: it only
// measures). Builds nothing: run `scripts/web build` and build rqvplay first.
//
//   node bench/web_bench.mjs [--site build/web/site] [--rqvplay build/linux/rqvplay] [--runs 5]
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'web/package.json'));
const puppeteer = require('puppeteer-core');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const site = path.resolve(option('--site', path.join(root, 'build/web/site')));
const rqvplay = path.resolve(option('--rqvplay', path.join(root, 'build/linux/rqvplay')));
const runs = Number(option('--runs', '5'));
const song = path.join(root, 'songs/DEMO03.RQV');
const font = '/usr/share/sounds/sf2/TimGM6mb.sf2';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function serve() {
  return new Promise((resolve) => {
    const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', site], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    server.stdout.on('data', (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (m) resolve({ server, url: `http://127.0.0.1:${m[1]}/` });
    });
  });
}

// Resident memory of the browser and every process under it, in MiB.
function treeRssMiB(pid) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,rss=']).toString().trim().split('\n')
    .map((l) => l.trim().split(/\s+/).map(Number));
  const children = new Map();
  for (const [p, pp] of rows) children.set(pp, [...(children.get(pp) || []), p]);
  const rss = new Map(rows.map(([p, , r]) => [p, r]));
  let total = 0;
  const walk = (p) => {
    total += rss.get(p) || 0;
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return total / 1024;
}

async function dropSong(page, file) {
  const bytes = [...readFileSync(file)];
  await page.evaluate((name, data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, path.basename(file), bytes);
}

const { server, url } = await serve();
const browser = await puppeteer.launch({
  executablePath: process.env.RQV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
});
const temp = mkdtempSync(path.join(tmpdir(), 'rqv-web-bench-'));
try {
  const ready = [];
  const firstSound = [];
  const leadIn = [];
  const dropToPlay = [];
  let transfer = null;
  let memory = null;
  for (let run = 0; run < runs; ++run) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const sizes = new Map();
    const urls = new Map();
    cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, e.response.url));
    cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
    await page.goto(url);
    await page.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
    ready.push(await page.evaluate(() => rqvPlayer.state.readyAt));
    await dropSong(page, song);
    const sound = await (async () => {
      for (let i = 0; i < 400; ++i) {
        const s = await page.evaluate(() => rqvPlayer.state.firstSoundMs !== null && [rqvPlayer.state.firstSoundMs, rqvPlayer.state.firstSoundFrame]);
        if (s) return s;
        await sleep(10);
      }
      throw new Error('no sound');
    })();
    firstSound.push(sound[0]);
    // The song's own silence before its first note is not the page's.
    leadIn.push((sound[1] / 44100) * 1000);
    dropToPlay.push(sound[0] - leadIn.at(-1));
    if (run === 0) {
      await sleep(2000);
      const byKind = {};
      for (const [id, size] of sizes) {
        const u = urls.get(id) || '';
        // The synthesizer's wasm, inlined in its script, came with it.
        if (u.startsWith('data:')) continue;
        const kind = /\.wasm$/.test(u) ? 'wasm' : /\.sf2$/.test(u) ? 'font' : /\.m?js$/.test(u) ? 'js' : 'html, css';
        byKind[kind] = (byKind[kind] || 0) + size;
      }
      transfer = byKind;
      const metrics = Object.fromEntries((await cdp.send('Performance.enable').then(() => cdp.send('Performance.getMetrics'))).metrics.map((m) => [m.name, m.value]));
      memory = { jsHeapMiB: metrics.JSHeapUsedSize / 2 ** 20, browserRssMiB: treeRssMiB(browser.process().pid) };
    }
    await context.close();
  }

  // Offline render: the Save-as-WAV path in the page against rqvplay
  // --render --threads 1, the same song, font and settings (2 loops, 8 s fade).
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-ready=yes]');
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: temp });
  await dropSong(page, song);
  await page.waitForFunction(() => rqvPlayer.state.songs.length === 1);
  await page.evaluate(() => rqvPlayer.playPause());
  const web = [];
  let frames = 0;
  for (let run = 0; run < runs; ++run) {
    await page.evaluate(() => { rqvPlayer.state.lastRender = null; });
    await page.click('#saveWav');
    await page.waitForFunction(() => rqvPlayer.state.lastRender, { timeout: 120000 });
    const r = await page.evaluate(() => rqvPlayer.state.lastRender);
    web.push(r.ms);
    frames = r.frames;
  }
  const native = [];
  for (let run = 0; run < runs; ++run) {
    const began = process.hrtime.bigint();
    const out = spawnSync(rqvplay, ['--render', path.join(temp, 'native.wav'), '--force', '--soundfont', font, '--threads', '1', song]);
    if (out.status !== 0) throw new Error(`rqvplay: ${out.stderr}`);
    native.push(Number(process.hrtime.bigint() - began) / 1e6);
  }
  const seconds = frames / 44100;
  const report = {
    runs,
    pageReadyMs: median(ready),
    dropToFirstSoundMs: median(firstSound),
    songLeadInMs: median(leadIn),
    dropToPlayingMs: median(dropToPlay),
    offlineRender: {
      song: 'DEMO03.RQV (2 loops, 8 s fade)', audioSeconds: seconds,
      webMs: median(web), nativeThreads1Ms: median(native), ratio: median(web) / median(native),
      webRealtimeFactor: seconds / (median(web) / 1000),
    },
    transferBytes: transfer,
    memory,
  };
  console.log(JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  server.kill();
  rmSync(temp, { recursive: true, force: true });
}
