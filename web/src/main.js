// SPDX-License-Identifier: BSD-3-Clause
// The page: the playlist, the controls and the keys, on librqv (core.js)
// and the worklet's synthesizer.
import * as core from './core.js';
import { bankSelectMode, CUT_FADE_US, frameAtUs, planSteps } from './device.js';
import { renderOffline, wavFile } from './render.js';
import { forgetUserFont, loadUserFont, storeUserFont } from './fonts.js';
import { drawMap, mapOfStructure } from './map.js';

const RATE = 44100;
const GAIN = 0.2;
const SEEK_STEP_S = 10;
const SHORT_SEEK_STEP_S = 1;
const $ = (id) => document.getElementById(id);

const state = {
  songs: [],
  current: -1,
  playing: false,
  position: 0, // frames
  lengthFrames: 0,
  font: null,
  fontName: '',
  context: null,
  node: null,
  reports: [],
  volume: 1,
  fontReady: null,
  pageReadyMs: 0,
  firstSoundMs: null,
};

function setStatus(text) {
  $('status').textContent = text;
}

function formatTime(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, '0')}`;
}

function settings() {
  const loops = Math.min(1000, Math.max(1, Math.round(Number($('loops').value) || 2)));
  const fade = Math.min(3600, Math.max(0, Number($('fade').value)));
  return { loops, fade: Number.isFinite(fade) ? fade : 8, endless: $('endless').checked };
}

function typeOf(lines) {
  const match = /^ TYPE : (.*)$/m.exec(lines);
  return match ? match[1] : '';
}

// How a rendering of the song with these settings is planned, in frames:
// where its fade starts and it ends (a looping song), where the player
// stops it (a song that ends), or no end (endless play).
function planOf(entry, chosen, rate) {
  const f = entry.facts;
  const song = entry.song;
  const length = core.renderLength(song, rate, chosen.loops, chosen.fade);
  if (length.code) return { error: core.errorText(length.code) };
  let plan;
  if (f.loops && chosen.endless) {
    plan = { loops: true, endless: true, endFrame: Infinity, fadeStartFrame: Infinity };
  } else if (f.loops) {
    const fadeStart = core.renderLength(song, rate, chosen.loops, 0);
    plan = {
      loops: true, endFrame: length.frames, fadeStartFrame: fadeStart.frames,
      endIsCut: Math.round(chosen.fade * 1e6) < CUT_FADE_US,
      horizonUs: Math.ceil(((length.frames + 1) * 1e6) / rate),
    };
  } else {
    plan = { loops: false, stopFrame: length.frames };
  }
  return { plan, frames: length.frames, framesAtMost: length.framesAtMost };
}

// What a rendering of the song with these settings plays, from its start:
// the plan, the steps at their frames and how the synthesizer reads bank
// selects (the offline render: every event at once).
export function songJob(entry, chosen, rate) {
  const planned = planOf(entry, chosen, rate);
  if (planned.error) return planned;
  const { plan } = planned;
  const got = core.songEvents(entry.song, plan.loops ? plan.horizonUs + 1 : -1);
  if (got.code) return { error: core.errorText(got.code) };
  return { ...planned, rate, gain: GAIN, steps: planSteps(got.events, rate, plan), bankSelect: entry.bankSelect };
}

// ---- Live play: the library's event stream, read ahead of the worklet ----

const LOOKAHEAD_US = 6e6;
const LOW_WATER_US = 3e6;
let generation = 0;

// The earliest time that falls in a frame, so that the frame is the seek's.
function usOfFrame(frame) {
  return Math.ceil((frame * 1e6) / RATE);
}

// The stream's next steps, up to `untilUs`, with the end once it has come.
function feed(live, untilUs) {
  const got = core.streamRead(live.song, untilUs);
  if (got.code) {
    setStatus(core.errorText(got.code));
    return [];
  }
  const steps = planSteps(got.events, RATE, { ...live.plan, endless: true });
  live.fedUs = untilUs;
  if (core.streamEnded(live.song)) {
    live.ended = true;
    if (live.plan.loops) steps.push({ frame: live.plan.endFrame, end: true });
    else steps.push({ frame: live.plan.stopFrame, stop: true });
  }
  return steps;
}

// ---- Songs and the playlist ---------------------------------------------

async function addFiles(files) {
  const lists = files.filter((f) => /\.m3u8?$/i.test(f.name));
  let songs = files.filter((f) => !/\.m3u8?$/i.test(f.name));
  // A list dropped with its songs orders them; the others follow.
  for (const list of lists) {
    const names = (await list.text()).split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
    const base = (n) => n.split(/[\\/]/).pop().toLowerCase();
    const ordered = [];
    for (const name of names) {
      const i = songs.findIndex((f) => base(f.path || f.name) === base(name));
      if (i >= 0) ordered.push(...songs.splice(i, 1));
    }
    songs = ordered.concat(songs);
  }
  const first = state.songs.length;
  for (const file of songs) {
    const name = file.path || file.name;
    const bytes = new Uint8Array(await file.arrayBuffer());
    const opened = core.openSong(bytes, name);
    state.songs.push({ name, ...opened });
  }
  drawPlaylist();
  if (state.current < 0 || !state.playing) {
    const playable = state.songs.findIndex((s, i) => i >= first && s.song);
    if (playable >= 0) await choose(playable, true);
  }
}

function drawPlaylist() {
  const list = $('playlist');
  list.replaceChildren();
  state.songs.forEach((s, i) => {
    const item = document.createElement('li');
    item.dataset.index = i;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = s.name;
    item.append(name);
    if (!s.song) {
      const reason = document.createElement('span');
      reason.className = 'reason';
      reason.textContent = s.reason;
      item.append(reason);
    }
    if (i === state.current) item.classList.add('current');
    item.addEventListener('click', () => choose(i, true));
    list.append(item);
  });
}

function showSong(entry) {
  $('info').textContent = entry.lines.replace(/\n$/, '');
  const f = entry.facts;
  $('total').textContent = formatTime(f.totalMs / 1000);
  $('loopStart').textContent = f.loops ? formatTime(f.loopStartUs / 1e6) : '–';
  $('loopLength').textContent = f.loops ? formatTime(f.loopLengthUs / 1e6) : '–';
  if (entry.map === undefined) {
    const endUs = f.loops ? f.loopStartUs + f.loopLengthUs : f.totalMs * 1000;
    const got = core.songEvents(entry.song, endUs);
    entry.bankSelect = bankSelectMode(got.events || [], typeOf(entry.lines));
    // One pass, as rqvplay --map draws it; a song the library cannot walk
    // has no map.
    const structure = core.songStructure(entry.song, 1);
    entry.map = structure.code === undefined ? mapOfStructure(structure) : null;
    if (!entry.map) console.warn(`${entry.name}: no map: ${core.errorText(structure.code)}`);
  }
  const title = /^TITLE : (.*)$/m.exec(entry.lines)?.[1] || entry.name;
  const game = /^ GAME : (.*)$/m.exec(entry.lines)?.[1] || '';
  document.title = `${title} – RQV Player`;
  if ('mediaSession' in navigator) {
    navigator.mediaSession.metadata = new MediaMetadata({ title, artist: game, album: game });
  }
}

// ---- The audio ----------------------------------------------------------

// One context and one worklet for the page, however many starts ask at once.
function ensureAudio() {
  if (!state.audio) state.audio = makeAudio();
  return state.audio;
}

async function makeAudio() {
  const context = new AudioContext({ sampleRate: RATE, latencyHint: 'playback' });
  await context.audioWorklet.addModule('vendor/libfluidsynth-2.3.0-with-libsndfile.js');
  await context.audioWorklet.addModule('vendor/js-synthesizer.worklet.min.js');
  await context.audioWorklet.addModule('src/worklet.js');
  const node = new AudioWorkletNode(context, 'rqv-player', { numberOfInputs: 0, outputChannelCount: [2] });
  node.connect(context.destination);
  node.port.onmessage = (e) => heard(e.data);
  state.context = context;
  state.node = node;
  node.port.postMessage({ type: 'volume', volume: state.volume });
}

function heard(m) {
  if (m.type === 'error') {
    console.error(`The synthesizer: ${m.text}`);
    setStatus(`The synthesizer failed: ${m.text}`);
    return;
  }
  if (m.song !== state.current) return;
  if (m.type === 'position') {
    state.position = m.frame;
    feedAhead(m.frame);
    state.reports.push({ ...m, at: performance.now() });
    if (state.reports.length > 2000) state.reports.splice(0, 1000);
    drawPosition();
  } else if (m.type === 'sound') {
    if (state.firstSoundMs === null && state.dropAt) {
      state.firstSoundMs = performance.now() - state.dropAt;
      state.firstSoundFrame = m.frame;
    }
  } else if (m.type === 'ended') {
    state.playing = false;
    drawButtons();
    if (state.current + 1 < state.songs.length) next(1, true);
  }
}

function drawPosition() {
  const seconds = state.position / RATE;
  const entry = state.songs[state.current];
  let text = formatTime(seconds);
  if (entry?.facts.loops && seconds * 1e6 >= entry.facts.loopStartUs) {
    const pass = Math.floor((seconds * 1e6 - entry.facts.loopStartUs) / entry.facts.loopLengthUs) + 1;
    text += ` (pass ${pass})`;
  }
  $('position').textContent = text;
  if (entry?.map) state.mapDrawn = { song: state.current, ...drawMap($('map'), entry.map, entry.facts, (state.position / RATE) * 1e6) };
  if (!state.dragging && state.lengthFrames) $('seek').value = Math.min(1000, Math.round((1000 * state.position) / state.lengthFrames));
  if ('mediaSession' in navigator && state.lengthFrames && navigator.mediaSession.setPositionState) {
    const duration = state.lengthFrames / RATE;
    navigator.mediaSession.setPositionState({ duration, position: Math.min(duration, seconds), playbackRate: 1 });
  }
}

function drawButtons() {
  $('play').textContent = state.playing ? 'Pause' : 'Play';
  if ('mediaSession' in navigator) navigator.mediaSession.playbackState = state.playing ? 'playing' : 'paused';
}

async function choose(index, play) {
  const entry = state.songs[index];
  state.current = index;
  drawPlaylist();
  if (!entry || !entry.song) {
    $('info').textContent = entry ? `${entry.name}\n${entry.reason}` : '';
    if (state.node) state.node.port.postMessage({ type: 'pause' });
    state.playing = false;
    drawButtons();
    return;
  }
  showSong(entry);
  await start(play, 0);
}

async function start(play, startFrame) {
  const entry = state.songs[state.current];
  if (!entry?.song) return;
  await state.fontReady;
  const chosen = settings();
  const planned = planOf(entry, chosen, RATE);
  if (planned.error) {
    setStatus(planned.error);
    return;
  }
  const endless = chosen.endless && entry.facts.loops;
  const code = core.streamStart(entry.song, endless ? 0 : chosen.loops, chosen.fade);
  if (code) {
    setStatus(core.errorText(code));
    return;
  }
  if (startFrame) core.streamSeek(entry.song, usOfFrame(startFrame));
  const live = { song: entry.song, plan: planned.plan, gen: ++generation, fedUs: 0, ended: false };
  state.live = live;
  const steps = feed(live, usOfFrame(startFrame) + LOOKAHEAD_US);
  state.lengthFrames = Number.isFinite(planned.frames) ? planned.frames : 0;
  $('seek').disabled = false;
  await ensureAudio();
  state.position = startFrame;
  state.node.port.postMessage({
    type: 'load', song: state.current, gen: live.gen, steps, plan: live.plan, gain: GAIN,
    bankSelect: entry.bankSelect, font: state.fontSent === state.font ? null : state.font, play, startFrame,
  });
  state.fontSent = state.font;
  state.playing = play;
  if (play) await state.context.resume();
  drawButtons();
  drawPosition();
  setStatus(play ? 'Playing' : 'Ready');
}

// Reads on ahead of what the worklet has reached.
function feedAhead(frame) {
  const live = state.live;
  if (!live || live.ended || live.fedUs - (frame * 1e6) / RATE > LOW_WATER_US) return;
  const steps = feed(live, (frame * 1e6) / RATE + LOOKAHEAD_US);
  state.node.port.postMessage({ type: 'more', gen: live.gen, steps });
}

async function playPause() {
  if (state.current < 0 || !state.songs[state.current]?.song) return;
  if (!state.node) {
    await start(true, 0);
    return;
  }
  state.playing = !state.playing;
  state.node.port.postMessage({ type: state.playing ? 'play' : 'pause' });
  if (state.playing) await state.context.resume();
  drawButtons();
}

function stop() {
  if (!state.node) return;
  state.playing = false;
  state.node.port.postMessage({ type: 'pause' });
  seekTo(0);
  drawButtons();
}

function seekTo(frame) {
  if (!state.node || state.current < 0) return;
  const entry = state.songs[state.current];
  const limit = settings().endless && entry.facts.loops ? Infinity : state.lengthFrames || Infinity;
  const target = Math.max(0, Math.min(Math.round(frame), limit));
  // A seek past the end of a song that ends goes to the next.
  if (!entry.facts.loops && target >= limit && state.current + 1 < state.songs.length) {
    next(1, true);
    return;
  }
  const live = state.live;
  if (!live) return;
  const code = core.streamSeek(live.song, usOfFrame(target));
  if (code) {
    setStatus(core.errorText(code));
    return;
  }
  live.gen = ++generation;
  live.ended = false;
  const steps = feed(live, usOfFrame(target) + LOOKAHEAD_US);
  state.position = target;
  state.node.port.postMessage({ type: 'replace', gen: live.gen, frame: target, steps });
  drawPosition();
}

function seekBy(seconds) {
  seekTo(state.position + seconds * RATE);
}

async function next(step, play = state.playing) {
  for (let i = state.current + step; i >= 0 && i < state.songs.length; i += step) {
    if (state.songs[i].song) {
      await choose(i, play);
      return;
    }
  }
}

function setVolume(percent) {
  const v = Math.max(0, Math.min(150, percent));
  $('volume').value = v;
  $('volumeText').textContent = `${v} %`;
  state.volume = v / 100;
  if (state.node) state.node.port.postMessage({ type: 'volume', volume: state.volume });
}

function fadeToNext() {
  if (!state.node || !state.playing) {
    next(1, true);
    return;
  }
  state.node.port.postMessage({ type: 'fade', seconds: Math.max(0.02, settings().fade) });
}

// ---- Files out ----------------------------------------------------------

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function stem(name) {
  return name.split(/[\\/]/).pop().replace(/\.[^.]*$/, '');
}

async function saveWav() {
  const entry = state.songs[state.current];
  if (!entry?.song) return;
  await state.fontReady;
  const chosen = { ...settings(), endless: false };
  const job = songJob(entry, chosen, RATE);
  if (job.error) {
    setStatus(job.error);
    return;
  }
  const began = performance.now();
  const out = await renderOffline({ ...job, font: state.font }, (p) => setStatus(`Rendering… ${Math.round(p * 100)} %`));
  state.lastRender = { frames: out.frames, ms: performance.now() - began };
  download(wavFile(out.left, out.right, RATE), `${stem(entry.name)}.wav`);
  setStatus(`Saved ${stem(entry.name)}.wav`);
}

function saveMidi() {
  const entry = state.songs[state.current];
  if (!entry?.song) return;
  const out = core.exportMidi(entry.song, settings().loops);
  if (out.code) {
    setStatus(core.errorText(out.code));
    return;
  }
  download(new Blob([out.bytes], { type: 'audio/midi' }), `${stem(entry.name)}.mid`);
}

// ---- Sound fonts ----------------------------------------------------------

async function useDefaultFont() {
  const response = await fetch('TimGM6mb.sf2');
  state.font = await response.arrayBuffer();
  state.fontName = 'TimGM6mb';
}

async function startFonts() {
  const stored = await loadUserFont().catch(() => null);
  if (stored) {
    state.font = stored.bytes;
    state.fontName = stored.name;
  } else {
    await useDefaultFont();
  }
  $('fontName').textContent = state.fontName;
}

async function chooseFont(file) {
  state.font = await file.arrayBuffer();
  state.fontName = file.name;
  $('fontName').textContent = file.name;
  await storeUserFont(file.name, state.font).catch(() => {});
  if (state.current >= 0) await start(state.playing, state.position);
}

// ---- Dropped folders ------------------------------------------------------

async function entryFiles(entry, prefix) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    file.path = prefix + file.name;
    return [file];
  }
  const reader = entry.createReader();
  const all = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (!batch.length) break;
    all.push(...batch);
  }
  all.sort((a, b) => a.name.localeCompare(b.name));
  const files = [];
  for (const e of all) files.push(...(await entryFiles(e, `${prefix}${entry.name}/`)));
  return files;
}

async function droppedFiles(transfer) {
  const entries = [...transfer.items].map((i) => i.webkitGetAsEntry?.()).filter(Boolean);
  if (!entries.length) return [...transfer.files];
  const files = [];
  for (const e of entries) files.push(...(await entryFiles(e, '')));
  return files;
}

// ---- Keys and controls ----------------------------------------------------

function onKey(e) {
  if (e.target instanceof HTMLInputElement && e.target.type === 'number') return;
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const actions = {
    ' ': () => playPause(),
    ArrowLeft: () => seekBy(e.shiftKey ? -SHORT_SEEK_STEP_S : -SEEK_STEP_S),
    ArrowRight: () => seekBy(e.shiftKey ? SHORT_SEEK_STEP_S : SEEK_STEP_S),
    ',': () => seekBy(-SHORT_SEEK_STEP_S),
    '<': () => seekBy(-SHORT_SEEK_STEP_S),
    '.': () => seekBy(SHORT_SEEK_STEP_S),
    '>': () => seekBy(SHORT_SEEK_STEP_S),
    r: () => seekTo(0),
    n: () => next(1),
    p: () => next(-1),
    '+': () => setVolume(Math.round(state.volume * 100) + 10),
    '=': () => setVolume(Math.round(state.volume * 100) + 10),
    '-': () => setVolume(Math.round(state.volume * 100) - 10),
    _: () => setVolume(Math.round(state.volume * 100) - 10),
  };
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const action = actions[key] || actions[e.key];
  if (!action) return;
  e.preventDefault();
  action();
}

function wire() {
  $('files').addEventListener('change', (e) => addFiles([...e.target.files]));
  $('folder').addEventListener('change', (e) => {
    const files = [...e.target.files].sort((a, b) => a.webkitRelativePath.localeCompare(b.webkitRelativePath));
    files.forEach((f) => { f.path = f.webkitRelativePath || f.name; });
    addFiles(files);
  });
  $('font').addEventListener('change', (e) => e.target.files[0] && chooseFont(e.target.files[0]));
  const drop = document.body;
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    $('drop').classList.add('over');
  });
  drop.addEventListener('dragleave', () => $('drop').classList.remove('over'));
  drop.addEventListener('drop', async (e) => {
    e.preventDefault();
    $('drop').classList.remove('over');
    state.dropAt = performance.now();
    state.firstSoundMs = null;
    addFiles(await droppedFiles(e.dataTransfer));
  });
  $('play').addEventListener('click', playPause);
  $('stop').addEventListener('click', stop);
  $('prev').addEventListener('click', () => next(-1));
  $('next').addEventListener('click', () => next(1));
  $('fadeNext').addEventListener('click', fadeToNext);
  $('volume').addEventListener('input', (e) => setVolume(Number(e.target.value)));
  $('seek').addEventListener('pointerdown', () => { state.dragging = true; });
  $('seek').addEventListener('change', (e) => {
    state.dragging = false;
    seekTo((Number(e.target.value) / 1000) * state.lengthFrames);
  });
  for (const id of ['loops', 'fade', 'endless']) {
    $(id).addEventListener('change', () => state.current >= 0 && start(state.playing, state.position));
  }
  $('map').addEventListener('click', (e) => {
    const entry = state.songs[state.current];
    if (!entry?.map) return;
    const box = e.currentTarget.getBoundingClientRect();
    seekTo((((e.clientX - box.left) / box.width) * entry.map.endUs * RATE) / 1e6);
  });
  $('saveWav').addEventListener('click', saveWav);
  $('saveMidi').addEventListener('click', saveMidi);
  document.addEventListener('keydown', onKey);
  if ('mediaSession' in navigator) {
    const ms = navigator.mediaSession;
    ms.setActionHandler('play', () => !state.playing && playPause());
    ms.setActionHandler('pause', () => state.playing && playPause());
    ms.setActionHandler('stop', stop);
    ms.setActionHandler('previoustrack', () => next(-1));
    ms.setActionHandler('nexttrack', () => next(1));
    ms.setActionHandler('seekto', (d) => seekTo(d.seekTime * RATE));
    ms.setActionHandler('seekbackward', () => seekBy(-SEEK_STEP_S));
    ms.setActionHandler('seekforward', () => seekBy(SEEK_STEP_S));
  }
}

async function boot() {
  const began = performance.now();
  wire();
  await core.loadCore();
  state.fontReady = startFonts();
  await state.fontReady;
  state.pageReadyMs = performance.now() - began;
  state.readyAt = performance.now();
  setStatus(`Ready (librqv ${core.versionText()}, font ${state.fontName})`);
  document.body.dataset.ready = 'yes';
}

// What the tests and benchmarks read and drive.
window.rqvPlayer = {
  state, songJob, addFiles, choose, playPause, stop, seekTo, next, setVolume, fadeToNext, saveWav,
  forgetUserFont, frameAtUs,
};

boot().catch((error) => {
  setStatus(`Failed to start: ${error}`);
  console.error(error);
});
