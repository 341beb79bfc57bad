// SPDX-License-Identifier: BSD-3-Clause
// The web player in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, on the built page served over loopback.
//
//   node tests/web/web_test.mjs SITE --rqvplay RQVPLAY [--shots DIR]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync, readdirSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'web/package.json'));
const puppeteer = require('puppeteer-core');

const args = process.argv.slice(2);
const site = path.resolve(args[0]);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const rqvplay = option('--rqvplay') && path.resolve(option('--rqvplay'));
const shots = option('--shots') || path.join(root, 'build/web');
const only = option('--only');
const songs = path.join(root, 'songs');
const font = '/usr/share/sounds/sf2/TimGM6mb.sf2';
const demos = ['DEMO01.RQV', 'DEMO02.RQV', 'DEMO03.RQV', 'DEMO04.RQV', 'DEMO05.RQV'];

const temp = mkdtempSync(path.join(tmpdir(), 'rqv-web-test-'));
let server;
let browser;
let passed = 0;
let failed = 0;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, test, ms = 15000, tell = async () => '') {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${await tell()}`);
    await sleep(50);
  }
}

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', site], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server.on('error', reject);
    server.stdout.on('data', (data) => {
      const match = /port (\d+)/.exec(String(data));
      if (match) resolve(`http://127.0.0.1:${match[1]}/`);
    });
  });
}

// A page with everything it logs and every request that failed.
async function openPage(url) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready=yes]', { timeout: 20000 });
  return { page, problems };
}

async function upload(page, files) {
  const input = await page.$('#files');
  await input.uploadFile(...files);
}

// Files dropped on the page as a listener drops them.
async function drop(page, files) {
  const payload = files.map((f) => ({ name: path.basename(f), bytes: [...readFileSync(f)] }));
  await page.evaluate((items) => {
    const transfer = new DataTransfer();
    for (const item of items) transfer.items.add(new File([new Uint8Array(item.bytes)], item.name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, payload);
}

const reports = (page) => page.evaluate(() => rqvPlayer.state.reports.slice());
const lastReport = async (page) => (await reports(page)).at(-1);

// Waits for the worklet to report sound of song `index` after `since`.
function soundOf(page, index, since = 0) {
  return until(`sound from song ${index}`, async () => {
    const all = await reports(page);
    return all.find((r) => r.song === index && r.at > since && r.peak > 0.001);
  }, 15000, async () => JSON.stringify({ status: await page.$eval('#status', (e) => e.textContent), last: (await reports(page)).slice(-2) }));
}

function runNative(args_, cwd) {
  return spawnSync(rqvplay, args_, { cwd, encoding: 'utf8' });
}

// ---- WAV comparison -----------------------------------------------------

function readWav(file) {
  const b = readFileSync(file);
  let at = 12;
  let rate = 0;
  while (at < b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
    if (id === 'data') {
      const frames = Math.floor(size / 4);
      const left = new Float64Array(frames);
      const right = new Float64Array(frames);
      for (let i = 0; i < frames; ++i) {
        left[i] = b.readInt16LE(at + 8 + i * 4) / 32767;
        right[i] = b.readInt16LE(at + 10 + i * 4) / 32767;
      }
      return { rate, frames, left, right };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data`);
}

function envelope(w, windowFrames) {
  const out = [];
  for (let start = 0; start + windowFrames <= w.frames; start += windowFrames) {
    let sum = 0;
    for (let i = start; i < start + windowFrames; ++i) sum += w.left[i] ** 2 + w.right[i] ** 2;
    out.push(Math.sqrt(sum / (2 * windowFrames)));
  }
  return out;
}

function correlation(a, b) {
  const n = Math.min(a.length, b.length);
  let ma = 0;
  let mb = 0;
  for (let i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  let sab = 0;
  let saa = 0;
  let sbb = 0;
  for (let i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) ** 2;
    sbb += (b[i] - mb) ** 2;
  }
  return sab / Math.sqrt(saa * sbb);
}

export function compareWavs(web, native) {
  const a = readWav(web);
  const b = readWav(native);
  const windowFrames = Math.round(a.rate * 0.05);
  const r = correlation(envelope(a, windowFrames), envelope(b, windowFrames));
  let peak = 0;
  let diff = 0;
  for (let i = 0; i < Math.min(a.frames, b.frames); ++i) {
    peak = Math.max(peak, Math.abs(b.left[i]), Math.abs(b.right[i]));
    diff = Math.max(diff, Math.abs(a.left[i] - b.left[i]), Math.abs(a.right[i] - b.right[i]));
  }
  let tail = 0;
  for (let i = b.frames; i < a.frames; ++i) tail = Math.max(tail, Math.abs(a.left[i]), Math.abs(a.right[i]));
  return {
    framesWeb: a.frames, framesNative: b.frames, r, diffDb: 20 * Math.log10(diff / Math.max(peak, 1e-9)),
    tailSteps: Math.round(tail * 32767),
  };
}

// ---- The tests ----------------------------------------------------------

const tests = [];
const test = (name, body) => tests.push({ name, body });

test('the page loads with no console error or failed request', async (url) => {
  const { page, problems } = await openPage(url);
  const status = await page.$eval('#status', (e) => e.textContent);
  check(/^Ready/.test(status), `status: ${status}`);
  await sleep(300);
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('each demo song shows the info lines of rqvplay --info', async (url) => {
  const { page, problems } = await openPage(url);
  await upload(page, demos.map((d) => path.join(songs, d)));
  await until('five songs', () => page.evaluate(() => rqvPlayer.state.songs.length === 5));
  for (let i = 0; i < demos.length; ++i) {
    await page.click(`#playlist li[data-index="${i}"]`);
    await until(`song ${i} shown`, () => page.evaluate((n) => rqvPlayer.state.current === n, i));
    const shown = await page.$eval('#info', (e) => e.textContent);
    const native = runNative(['--info', demos[i]], songs);
    check(native.status === 0, `rqvplay --info ${demos[i]}: ${native.stderr}`);
    check(`${shown}\n` === native.stdout, `${demos[i]}: page\n${shown}\nrqvplay\n${native.stdout}`);
  }
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('a folder chosen gives its songs, named by their paths', async (url) => {
  const { page, problems } = await openPage(url);
  await (await page.$('#folder')).uploadFile(songs);
  await until('the folder\'s songs', () => page.evaluate(() => rqvPlayer.state.songs.length === 5));
  const names = await page.evaluate(() => rqvPlayer.state.songs.map((s) => s.name));
  check(names.join() === demos.map((d) => `songs/${d}`).join(), `the playlist: ${names}`);
  const shown = await page.$eval('#info', (e) => e.textContent);
  const native = runNative(['--info', 'songs/DEMO01.RQV'], root);
  check(`${shown}\n` === native.stdout, `page\n${shown}\nrqvplay\n${native.stdout}`);
  await soundOf(page, 0);
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('bad files show rqvplay\'s reason and the next song plays', async (url) => {
  const bad = path.join(temp, 'bad');
  mkdirSync(bad);
  const whole = readFileSync(path.join(songs, 'DEMO02.RQV'));
  const files = {
    'truncated.rqv': whole.subarray(0, Math.floor(whole.length / 2)),
    'not-rqv.rqv': Buffer.from('This is a text file, not a song.\n'),
    'empty.rqv': Buffer.alloc(0),
    'noise.rqv': Buffer.from(Array.from({ length: 5 * 1024 * 1024 }, (_, i) => (i * 2654435761) >>> 24)),
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(path.join(bad, name), bytes);
  copyFileSync(path.join(songs, 'DEMO01.RQV'), path.join(bad, 'DEMO01.RQV'));
  const { page, problems } = await openPage(url);
  const names = [...Object.keys(files), 'DEMO01.RQV'];
  await drop(page, names.map((n) => path.join(bad, n)));
  await until('the dropped files', () => page.evaluate((n) => rqvPlayer.state.songs.length === n, names.length));
  for (let i = 0; i < Object.keys(files).length; ++i) {
    const native = runNative(['--info', names[i]], bad);
    const prefix = `rqvplay: ${names[i]}: `;
    check(native.status !== 0 && native.stderr.startsWith(prefix), `rqvplay --info ${names[i]}: ${native.stderr}`);
    const reason = native.stderr.slice(prefix.length).trim();
    const shown = await page.$eval(`#playlist li[data-index="${i}"] .reason`, (e) => e.textContent);
    check(shown === reason, `${names[i]}: the page says "${shown}", rqvplay "${reason}"`);
  }
  // The first good song is chosen and plays.
  await soundOf(page, names.length - 1);
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('an M3U list dropped with its songs orders them', async (url) => {
  const dir = path.join(temp, 'list');
  mkdirSync(dir);
  writeFileSync(path.join(dir, 'list.m3u'), '#EXTM3U\nsongs/DEMO03.RQV\nDEMO05.RQV\r\nDEMO01.RQV\n');
  for (const d of ['DEMO01.RQV', 'DEMO05.RQV', 'DEMO03.RQV']) copyFileSync(path.join(songs, d), path.join(dir, d));
  const { page, problems } = await openPage(url);
  await drop(page, ['DEMO01.RQV', 'list.m3u', 'DEMO05.RQV', 'DEMO03.RQV'].map((n) => path.join(dir, n)));
  await until('three songs', () => page.evaluate(() => rqvPlayer.state.songs.length === 3));
  const order = await page.$$eval('#playlist li .name', (items) => items.map((i) => i.textContent));
  check(order.join() === 'DEMO03.RQV,DEMO05.RQV,DEMO01.RQV', `the playlist: ${order}`);
  await soundOf(page, 0);
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('play, pause, seek and next change what the worklet renders', async (url) => {
  const { page } = await openPage(url);
  await upload(page, ['DEMO02.RQV', 'DEMO03.RQV'].map((d) => path.join(songs, d)));
  await soundOf(page, 0);
  // Paused, the worklet renders nothing more.
  await page.keyboard.press('Space');
  await sleep(300);
  const paused = await lastReport(page);
  await sleep(600);
  check((await lastReport(page)).rendered === paused.rendered, 'the worklet went on rendering while paused');
  check(await page.$eval('#play', (e) => e.textContent === 'Play'), 'the button does not offer to play');
  // Played again, it goes on from the same frame.
  const before = Date.now();
  await page.keyboard.press('Space');
  const resumed = await until('rendering again', async () => {
    const r = await lastReport(page);
    return r.rendered > paused.rendered && r;
  });
  check(resumed.frame - paused.frame < 44100 * ((Date.now() - before) / 1000 + 0.5), 'play did not go on from the pause');
  // A seek 10 s on (the right arrow) moves the worklet's position there.
  const from = (await lastReport(page)).frame;
  const seekAt = await page.evaluate(() => performance.now());
  await page.keyboard.press('ArrowRight');
  const sought = await until('the seek', async () => {
    const r = await lastReport(page);
    return r.frame >= from + 10 * 44100 && r;
  });
  check(sought.frame < from + 12 * 44100, `the seek went to frame ${sought.frame} from ${from}`);
  await soundOf(page, 0, seekAt);
  // Shift+left: 1 s back.
  const ahead = (await lastReport(page)).frame;
  const backAt = await page.evaluate(() => performance.now());
  await page.keyboard.down('Shift');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.up('Shift');
  await until('the short seek back', async () => (await reports(page)).find(
    (r) => r.song === 0 && r.at > backAt && r.frame < ahead && r.frame > ahead - 2 * 44100));
  // "Fade out and go to the next song": quieter and quieter, then the next.
  await page.$eval('#fade', (e) => { e.value = '1'; });
  const fadeAt = await page.evaluate(() => performance.now());
  const loud = Math.max(...(await reports(page)).filter((r) => r.song === 0 && r.at > fadeAt - 1000).map((r) => r.peak));
  await page.click('#fadeNext');
  await soundOf(page, 1, fadeAt);
  // Its last stretch, at the fade's end, is next to silent.
  const faded = (await reports(page)).filter((r) => r.song === 0 && r.at > fadeAt);
  check(faded.length > 0 && faded.at(-1).peak < loud / 10,
    `the song did not fade out before the next: ${loud} before, ${faded.map((r) => r.peak)} after`);
  // The previous song plays (p), and the next again (n).
  for (const [key, index] of [['p', 0], ['n', 1]]) {
    const at = await page.evaluate(() => performance.now());
    await page.keyboard.press(key);
    await soundOf(page, index, at);
    check(await page.evaluate((n) => rqvPlayer.state.current === n, index), `${key} did not go to song ${index}`);
  }
  // A seek on and back again, as clicks on the seek bar do.
  await page.evaluate(() => rqvPlayer.seekTo(10 * 44100));
  await until('the seek on', async () => (await lastReport(page)).frame >= 10 * 44100);
  const seekBackAt = await page.evaluate(() => performance.now());
  await page.evaluate(() => rqvPlayer.seekTo(44100));
  await until('the seek back', async () => (await reports(page)).find(
    (r) => r.song === 1 && r.at > seekBackAt && r.frame < 3 * 44100));
  await page.close();
});

test('the endless loop plays on past two passes', async (url) => {
  const { page } = await openPage(url);
  await page.click('#endless');
  await upload(page, [path.join(songs, 'DEMO03.RQV')]);
  await soundOf(page, 0);
  const facts = await page.evaluate(() => rqvPlayer.state.songs[0].facts);
  // Shortly before the end of the third pass, past what was planned at the start.
  const target = Math.floor(((facts.loopStartUs + 3 * facts.loopLengthUs) / 1e6 - 1) * 44100);
  await page.evaluate((f) => rqvPlayer.seekTo(f), target);
  // 7 s on: past what the page read of the library's stream at the seek.
  const beyond = Math.ceil(((facts.loopStartUs + 3 * facts.loopLengthUs) / 1e6 + 6) * 44100);
  const later = await until('the fourth pass', async () => {
    const r = await lastReport(page);
    return r.frame > beyond && r;
  });
  check(later.peak > 0.001, 'the fourth pass is silent');
  check(await page.evaluate(() => rqvPlayer.state.live.fedUs > rqvPlayer.state.position / 44100 * 1e6 + 2e6),
    'the page did not read on ahead of the worklet');
  const shown = await page.$eval('#position', (e) => e.textContent);
  check(/pass 4/.test(shown), `the position shows "${shown}"`);
  await page.close();
});

test('a sound font chosen is kept for the next visit', async (url) => {
  const mine = path.join(temp, 'MyFont.sf2');
  copyFileSync(font, mine);
  const { page, problems } = await openPage(url);
  await (await page.$('#font')).uploadFile(mine);
  await until('the font taken', () => page.evaluate(() => rqvPlayer.state.fontName === 'MyFont.sf2'));
  await sleep(200);
  await page.reload();
  await page.waitForSelector('body[data-ready=yes]');
  const status = await page.$eval('#status', (e) => e.textContent);
  check(/font MyFont\.sf2/.test(status), `after a reload: ${status}`);
  await upload(page, [path.join(songs, 'DEMO03.RQV')]);
  await soundOf(page, 0);
  await page.evaluate(() => rqvPlayer.forgetUserFont());
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('the map draws the blocks and the link back of rqvplay --map', async (url) => {
  check(rqvplay, 'no --rqvplay given');
  const { page, problems } = await openPage(url);
  await upload(page, demos.map((d) => path.join(songs, d)));
  await until('five songs', () => page.evaluate(() => rqvPlayer.state.songs.length === 5));
  let looping = 0;
  for (let i = 0; i < demos.length; ++i) {
    await page.evaluate((n) => rqvPlayer.choose(n, false), i);
    const drawn = await until(`the map of ${demos[i]}`, () => page.evaluate((n) => rqvPlayer.state.mapDrawn?.song === n && rqvPlayer.state.mapDrawn, i));
    const svg = path.join(temp, `map-${i}.svg`);
    const run = runNative(['--map', demos[i], svg], songs);
    check(run.status === 0, `rqvplay --map ${demos[i]}: ${run.stderr}`);
    const text = readFileSync(svg, 'utf8');
    const native = { intro: 0, loop: 0 };
    for (const m of text.matchAll(/class="block (intro|loop)" data-blocks="(\d+)"/g)) native[m[1]] += Number(m[2]);
    const web = { intro: 0, loop: 0 };
    for (const b of drawn.blocks) web[b.kind] += b.blocks;
    check(web.intro === native.intro && web.loop === native.loop,
      `${demos[i]}: blocks drawn ${JSON.stringify(web)}, rqvplay ${JSON.stringify(native)}`);
    check(web.intro + web.loop > 0, `${demos[i]}: no blocks drawn`);
    const backs = drawn.arcs.filter((a) => a.kind === 'back').map((a) => a.label);
    const nativeBacks = [...text.matchAll(/>(back to \d+)</g)].map((m) => m[1]);
    check(backs.join() === nativeBacks.join(), `${demos[i]}: links back ${backs}, rqvplay ${nativeBacks}`);
    const loops = await page.evaluate((n) => rqvPlayer.state.songs[n].facts.loops, i);
    if (loops) {
      looping++;
      check(backs.length === 1 && web.loop > 0, `${demos[i]} loops, but the map shows ${backs.length} links back, ${web.loop} loop blocks`);
    }
  }
  check(looping > 0, 'no demo song loops');
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

test('a screenshot of the page playing', async (url) => {
  const { page } = await openPage(url);
  await page.setViewport({ width: 1000, height: 1100 });
  await upload(page, ['DEMO02.RQV', 'DEMO03.RQV', 'DEMO05.RQV'].map((d) => path.join(songs, d)));
  await soundOf(page, 0);
  await sleep(1500);
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, 'web-playing.png');
  await page.screenshot({ path: file });
  check(readFileSync(file).length > 10000, 'the screenshot is empty');
  // A click on the map three quarters along seeks there (DEMO02: one pass is 33.666 s).
  const box = await (await page.$('#map')).boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  const target = 0.75 * 33.666 * 44100;
  await until('the seek from the map', async () => Math.abs((await lastReport(page)).frame - target) < 2 * 44100);
  console.log(`# screenshot: ${path.relative(root, file)}`);
  await page.close();
});

test('Save as WAV gives the music of rqvplay --render', async (url) => {
  check(rqvplay, 'no --rqvplay given');
  const { page, problems } = await openPage(url);
  const downloads = path.join(temp, 'downloads');
  mkdirSync(downloads);
  const client = await page.createCDPSession();
  await client.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  // A pass of each loop and a 2 s fade keep the renders short.
  await page.$eval('#loops', (e) => { e.value = '1'; });
  await page.$eval('#fade', (e) => { e.value = '2'; });
  await upload(page, demos.map((d) => path.join(songs, d)));
  await until('five songs', () => page.evaluate(() => rqvPlayer.state.songs.length === 5));
  await page.evaluate(() => rqvPlayer.playPause());
  for (let i = 0; i < demos.length; ++i) {
    await page.evaluate((n) => rqvPlayer.choose(n, false), i);
    await page.click('#saveWav');
    const name = demos[i].replace(/\.RQV$/, '.wav');
    const file = path.join(downloads, name);
    await until(`${name} downloaded`, () => existsSync(file) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload')), 60000);
    const native = path.join(temp, `native-${name}`);
    const run = runNative(['--render', native, '--soundfont', font, '--loops', '1', '--fade', '2', demos[i]], songs);
    check(run.status === 0, `rqvplay --render ${demos[i]}: ${run.stderr}`);
    const c = compareWavs(file, native);
    console.log(`# ${demos[i]}: frames web ${c.framesWeb} native ${c.framesNative}, envelope r ${c.r.toFixed(5)}, peak difference ${c.diffDb.toFixed(1)} dB, web's tail beyond native ${c.tailSteps} steps`);
    check(Math.abs(c.framesWeb - c.framesNative) <= 1, `${demos[i]}: ${c.framesWeb} frames, rqvplay ${c.framesNative}`);
    check(c.r >= 0.99, `${demos[i]}: envelopes correlated ${c.r}`);
    // The same placement of every message gives the same samples, but for
    // rounding between FluidSynth 2.3.0 in WebAssembly and Debian's 2.3.1.
    check(c.diffDb < -60, `${demos[i]}: samples differ by ${c.diffDb.toFixed(1)} dB`);
  }
  // Save as MIDI: the file rqvplay --export-smf writes.
  await page.click('#saveMidi');
  const midi = path.join(downloads, 'DEMO05.mid');
  await until('DEMO05.mid downloaded', () => existsSync(midi));
  const native = path.join(temp, 'native.mid');
  const run = runNative(['--export-smf', native, '--loops', '1', 'DEMO05.RQV'], songs);
  check(run.status === 0, `rqvplay --export-smf: ${run.stderr}`);
  check(readFileSync(midi).equals(readFileSync(native)), 'the MIDI files differ');
  check(problems.length === 0, problems.join('; '));
  await page.close();
});

try {
  const url = await startServer();
  browser = await puppeteer.launch({
    executablePath: process.env.RQV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const began = Date.now();
    try {
      await t.body(url);
      passed++;
      console.log(`ok - ${t.name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed++;
      console.log(`not ok - ${t.name}: ${error.message}`);
    }
  }
} finally {
  if (browser) await browser.close();
  if (server) server.kill();
  rmSync(temp, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
