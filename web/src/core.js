// SPDX-License-Identifier: BSD-3-Clause
// librqv in WebAssembly, through the binding's flat functions.
import createRqv from '../rqv.mjs';

let rqv = null;

export async function loadCore() {
  if (!rqv) rqv = await createRqv();
  return rqv;
}

function withBytes(bytes, use) {
  const at = rqv._malloc(Math.max(bytes.length, 1));
  rqv.HEAPU8.set(bytes, at);
  try {
    return use(at);
  } finally {
    rqv._free(at);
  }
}

// A name as rqvplay shows it on a terminal: control characters, C0, DEL
// and C1, become \xNN (a C1 character as its two UTF-8 bytes).
function shownName(name) {
  const hex = (n) => `\\x${n.toString(16).toUpperCase().padStart(2, '0')}`;
  return name.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => {
    const n = c.charCodeAt(0);
    return n < 0x80 ? hex(n) : hex(0xc2) + hex(n);
  });
}

// The six lines of `rqvplay --info NAME`.
function infoLines(name, [game, title, type], facts) {
  const ms = facts.totalMs;
  return `${shownName(name)}
 GAME : ${game}
TITLE : ${title}
 TYPE : ${type}
TIMEBASE : ${facts.timebase}
TOTALTIME : ${Math.floor(ms / 1000)}.${String(ms % 1000).padStart(3, '0')}
`;
}

function scratch(bytes, use) {
  const at = rqv._malloc(bytes);
  try {
    return use(at);
  } finally {
    rqv._free(at);
  }
}

export function errorText(code) {
  return rqv.UTF8ToString(rqv._rqv_error_string(code));
}

export function versionText() {
  return rqv.UTF8ToString(rqv._rqv_version_string());
}

// A song from a file's bytes: {song, lines, facts} or {code, reason}, the
// reason as rqvplay words it ("not an RQV file (0x22)").
export function openSong(bytes, name) {
  return scratch(8, (codeAt) => {
    const song = withBytes(bytes, (at) => rqv._rqvweb_open(at, bytes.length, codeAt));
    const code = rqv.HEAP32[codeAt >> 2];
    if (!song) return { code, reason: `${errorText(code)} (0x${code.toString(16).toUpperCase().padStart(2, '0')})` };
    const names = scratch(12, (at) => {
      rqv._rqvweb_names(song, at);
      return [0, 1, 2].map((i) => rqv.UTF8ToString(rqv.HEAPU32[(at >> 2) + i]));
    });
    const facts = scratch(64, (at) => {
      rqv._rqvweb_facts(song, at);
      const f = new Float64Array(rqv.HEAPU8.buffer, at, 8);
      return {
        size: f[0], crc32: f[1], timebase: f[2], totalMs: f[3], blocks: f[4],
        loops: f[5] !== 0, loopStartUs: f[6], loopLengthUs: f[7],
      };
    });
    return { song, lines: infoLines(name, names, facts), facts };
  });
}

export function closeSong(song) {
  rqv._rqv_close(song);
}

// [frames, framesAtMost] of a rendering, or a code when the settings are refused.
export function renderLength(song, rate, loops, fadeSeconds) {
  return scratch(16, (at) => {
    const code = rqv._rqvweb_render_length(song, rate, loops, fadeSeconds, at);
    const f = new Float64Array(rqv.HEAPU8.buffer, at, 2);
    return code === 0 ? { frames: f[0], framesAtMost: f[1] } : { code };
  });
}

// The events of a block the binding packed (and frees here).
function unpackEvents(at) {
  const view = new DataView(rqv.HEAPU8.buffer);
  const count = view.getUint32(at, true);
  const events = new Array(count);
  let p = at + 8;
  for (let i = 0; i < count; ++i) {
    const timeUs = view.getFloat64(p, true);
    const word = view.getUint32(p + 8, true);
    const n = view.getUint32(p + 12, true);
    const bytes = n ? rqv.HEAPU8.slice(p + 16, p + 16 + n) : null;
    events[i] = { timeUs, word, type: word >>> 24, bytes };
    p += 16 + Math.ceil(n / 8) * 8;
  }
  rqv._rqv_free(at);
  return events;
}

// The events up to maxUs (-1: all of a song that ends), as the device gets them.
export function songEvents(song, maxUs) {
  return scratch(8, (codeAt) => {
    const at = rqv._rqvweb_events(song, maxUs, codeAt);
    return at ? { events: unpackEvents(at) } : { code: rqv.HEAP32[codeAt >> 2] };
  });
}

// The library's event stream on the handle: `loops` passes (0: for ever)
// and the fade; read up to a time, sought (with the song's state there).
export function streamStart(song, loops, fadeSeconds) {
  return rqv._rqvweb_stream_start(song, loops, fadeSeconds);
}

export function streamSeek(song, us) {
  return rqv._rqvweb_stream_seek(song, us);
}

export function streamEnded(song) {
  return rqv._rqvweb_stream_ended(song) !== 0;
}

export function streamRead(song, untilUs) {
  return scratch(8, (codeAt) => {
    const at = rqv._rqvweb_stream_read(song, untilUs, codeAt);
    return at ? { events: unpackEvents(at) } : { code: rqv.HEAP32[codeAt >> 2] };
  });
}

// The song's structure over the intro and `passes` passes, as the library
// walks it: {route, blocks, steps, tempos, notes}, or a code.
export function songStructure(song, passes) {
  return scratch(8, (codeAt) => {
    const at = rqv._rqvweb_structure(song, passes, codeAt);
    if (!at) return { code: rqv.HEAP32[codeAt >> 2] };
    const head = new Float64Array(rqv.HEAPU8.buffer, at, 9);
    const [loops, startTempo, unreachedBlocks, loopStartUs, endUs, nBlocks, nSteps, nTempos, nNotes] = head;
    const all = new Float64Array(rqv.HEAPU8.buffer, at, 9 + nBlocks * 4 + nSteps * 4 + nTempos * 2 + nNotes * 5).slice();
    rqv._free(at);
    let p = 9;
    const take = (n, width, make) => {
      const out = new Array(n);
      for (let i = 0; i < n; ++i, p += width) out[i] = make(all.subarray(p, p + width));
      return out;
    };
    const blocks = take(nBlocks, 4, ([id, linkId, linkTarget, next]) => ({ id, linkId, linkTarget, next }));
    const steps = take(nSteps, 4, ([block, pass, startUs, stepEndUs]) => ({ block, pass, startUs, endUs: stepEndUs }));
    const tempos = take(nTempos, 2, ([tempo, timeUs]) => ({ tempo, timeUs }));
    const notes = take(nNotes, 5, ([channel, key, velocity, startUs, noteEndUs]) => ({ channel, key, velocity, startUs, endUs: noteEndUs }));
    return {
      route: { loops: loops !== 0, startTempo, unreachedBlocks, loopStartUs, endUs },
      blocks, steps, tempos, notes,
    };
  });
}

// The Standard MIDI File `rqvplay --export-smf` writes, or a code.
export function exportMidi(song, loops) {
  return scratch(16, (at) => {
    const data = rqv._rqvweb_export_midi(song, loops, at, at + 8);
    const code = rqv.HEAP32[(at + 8) >> 2];
    if (!data) return { code };
    const size = new Float64Array(rqv.HEAPU8.buffer, at, 1)[0];
    const bytes = rqv.HEAPU8.slice(data, data + size);
    rqv._rqv_free(data);
    return { bytes };
  });
}
