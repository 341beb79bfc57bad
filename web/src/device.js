// SPDX-License-Identifier: BSD-3-Clause
// The synthesizer as the song's MIDI device: the library's events turned
// into the messages FluidSynth takes, each placed at its frame the way
// librqv's own rendering places them, with the fade and the release after
// a song's end. The live worklet and the offline render ("Save as WAV")
// both run this, so that both give the same samples.

const MEVT_SHORTMSG = 0x00;
const MEVT_LONGMSG = 0x80;
// FluidSynth starts a voice only at the start of one of its blocks.
export const BLOCK_FRAMES = 64;
export const CUT_FADE_US = 20000;
const RELEASE_MAX_US = 5000000;
const RELEASE_CHUNK_FRAMES = 1024;
const SILENT_LEVEL = 0.5 / 32767;

export function frameAtUs(us, rate) {
  return Math.floor((us * rate) / 1e6);
}

function messageLength(status) {
  if (status < 0x80) return 0;
  if (status < 0xf0) return (status & 0xe0) === 0xc0 ? 2 : 3;
  if (status === 0xf1 || status === 0xf3) return 2;
  if (status === 0xf2) return 3;
  if (status === 0xf0 || status === 0xf7) return 0;
  return 1;
}

// A long event's bytes as every device sends them: each exclusive message
// whole, short messages each with its own status byte, stray bytes skipped.
function splitLong(bytes, onShort, onSysex) {
  let i = 0;
  while (i < bytes.length) {
    if (bytes[i] === 0xf0) {
      let end = i + 1;
      while (end < bytes.length && bytes[end] !== 0xf7) ++end;
      if (end === bytes.length) return;
      onSysex(bytes.subarray(i, end + 1));
      i = end + 1;
      continue;
    }
    const length = messageLength(bytes[i]);
    if (length === 0 || length > bytes.length - i) {
      ++i;
      continue;
    }
    let message = bytes[i];
    for (let k = 1; k < length; ++k) message |= (bytes[i + k] & 0x7f) << (8 * k);
    onShort(message >>> 0);
    i += length;
  }
}

// The reset an exclusive message is, whatever device it addresses.
function resetOf(m) {
  const is = (pattern) => pattern.length === m.length && pattern.every((b, i) => b < 0 || m[i] === b);
  if (is([0xf0, 0x7e, -1, 0x09, 0x01, 0xf7]) || is([0xf0, 0x7e, -1, 0x09, 0x03, 0xf7])) return 'gm';
  if (is([0xf0, 0x41, -1, 0x42, 0x12, 0x40, 0x00, 0x7f, 0x00, 0x41, 0xf7])) return 'gs';
  if (is([0xf0, 0x41, -1, 0x42, 0x12, 0x00, 0x00, 0x7f, -1, -1, 0xf7])) return 'gs';
  if (is([0xf0, 0x43, -1, 0x4c, 0x00, 0x00, 0x7e, 0x00, 0xf7]) && (m[2] & 0xf0) === 0x10) return 'xg';
  return null;
}

// How the synthesizer reads bank selects: the song's first module reset,
// else its catalogue type; GS for songs of no known module.
export function bankSelectMode(events, type) {
  for (const e of events) {
    if (e.type !== MEVT_LONGMSG || !e.bytes) continue;
    let found = null;
    splitLong(e.bytes, () => {}, (m) => {
      if (!found) found = resetOf(m);
    });
    if (found) return found;
  }
  if (type === 'GM') return 'gm';
  if (type === 'XG') return 'xg';
  return 'gs';
}

// The messages of the events, each with its frame: {frame, message} or
// {frame, sysex}; the silence of the player's stop and the end follow.
export function planSteps(events, rate, plan) {
  const steps = [];
  const notes = new Uint8Array(16 * 128);
  const sustain = new Uint8Array(16);
  const track = (message) => {
    const status = message & 0xff;
    const ch = status & 0x0f;
    const d1 = (message >> 8) & 0x7f;
    const d2 = (message >> 16) & 0x7f;
    switch (status & 0xf0) {
      case 0x90: notes[ch * 128 + d1] = d2 !== 0 ? 1 : 0; break;
      case 0x80: notes[ch * 128 + d1] = 0; break;
      case 0xb0:
        if (d1 === 64) sustain[ch] = d2 >= 64 ? 1 : 0;
        if (d1 === 123 || d1 === 120) notes.fill(0, ch * 128, ch * 128 + 128);
        break;
      default: break;
    }
  };
  const silence = (frame) => {
    for (let ch = 0; ch < 16; ++ch) {
      for (let note = 0; note < 128; ++note) {
        if (notes[ch * 128 + note]) steps.push({ frame, message: (0x80 | ch | (note << 8)) >>> 0 });
      }
      steps.push({ frame, message: 0xb0 | ch | (64 << 8) });
      steps.push({ frame, message: 0xb0 | ch | (123 << 8) });
    }
    notes.fill(0);
  };
  for (const e of events) {
    if (plan.loops && !plan.endless && e.timeUs > plan.horizonUs) {
      silence(plan.endFrame);
      steps.push({ frame: plan.endFrame, end: true });
      return steps;
    }
    const frame = frameAtUs(e.timeUs, rate);
    const us = e.timeUs;
    const onShort = (message) => {
      track(message);
      steps.push({ frame, us, message });
    };
    if (e.type === MEVT_SHORTMSG) onShort(e.word & 0xffffff);
    if (e.type === MEVT_LONGMSG && e.bytes) splitLong(e.bytes, onShort, (sysex) => steps.push({ frame, us, sysex }));
  }
  if (plan.endless) return steps;
  if (plan.loops) {
    silence(plan.endFrame);
    steps.push({ frame: plan.endFrame, end: true });
  } else {
    // The player stops a song that ends a while after its last event:
    // where the library's length of the rendering says.
    const frame = plan.stopFrame;
    silence(frame);
    steps.push({ frame, stop: true });
  }
  return steps;
}

function isNoteOn(message) {
  return (message & 0xf0) === 0x90 && (message & 0x7f0000) !== 0;
}

export function fadeGain(progress) {
  if (progress <= 0) return 1;
  if (progress >= 1) return 0;
  return 0.5 * (1 + Math.cos(Math.PI * progress));
}

function sendMessage(synth, message) {
  const ch = message & 0x0f;
  const d1 = (message >> 8) & 0x7f;
  const d2 = (message >> 16) & 0x7f;
  switch (message & 0xf0) {
    case 0x80: synth.midiNoteOff(ch, d1); break;
    case 0x90: synth.midiNoteOn(ch, d1, d2); break;
    case 0xa0: synth.midiKeyPressure(ch, d1, d2); break;
    case 0xb0: synth.midiControl(ch, d1, d2); break;
    case 0xc0: synth.midiProgramChange(ch, d1); break;
    case 0xd0: synth.midiChannelPressure(ch, d1); break;
    case 0xe0: synth.midiPitchBend(ch, d1 | (d2 << 7)); break;
    default: break;
  }
}

function sendSysex(synth, bytes) {
  // FluidSynth takes the message without its F0 and F7.
  if (bytes.length >= 2) synth.midiSysEx(bytes.subarray(1, bytes.length - 1));
}

// One rendering: `synth` (a js-synthesizer Synthesizer, initialised with
// the font loaded), the steps of planSteps, and the plan's frames.
export function makeRenderer(synth, steps, plan, rate) {
  const r = {
    synth, steps, rate, index: 0,
    frames: 0,
    endFrame: plan.loops ? plan.endFrame : Infinity,
    fadeStartFrame: plan.loops ? Math.min(plan.fadeStartFrame, plan.endFrame) : Infinity,
    cutStartFrame: Infinity, cutEndFrame: Infinity,
    started: false, startFrame: 0, reachIndex: -1, reach: 0,
    phase: 'playing',
    // A live fade ("fade out and go to the next song") from this frame.
    liveFadeStart: Infinity, liveFadeEnd: Infinity,
    release: null,
    left: new Float32Array(8192), right: new Float32Array(8192),
  };
  if (plan.loops && plan.endIsCut) {
    r.cutEndFrame = r.endFrame;
    r.cutStartFrame = r.endFrame - Math.min(r.endFrame, frameAtUs(CUT_FADE_US, rate));
  }
  return r;
}

function reachOf(r, step) {
  if (step.stop || step.end) return Math.max(r.frames, Math.min(step.frame, r.endFrame));
  const noteOn = step.message !== undefined && isNoteOn(step.message);
  let until = r.frames;
  if (!r.started) {
    if (noteOn) until = step.frame;
  } else {
    const since = step.frame - Math.min(step.frame, r.startFrame);
    until = r.startFrame + Math.floor((since + BLOCK_FRAMES / 2) / BLOCK_FRAMES) * BLOCK_FRAMES;
  }
  return Math.max(r.frames, Math.min(until, r.endFrame));
}

function synthesize(r, outL, outR, offset, count) {
  if (r.started) {
    const l = r.left.subarray(0, count);
    const rr = r.right.subarray(0, count);
    r.synth.render([l, rr]);
    outL.set(l, offset);
    outR.set(rr, offset);
  } else {
    outL.fill(0, offset, offset + count);
    outR.fill(0, offset, offset + count);
  }
}

function progress(frame, start, end) {
  return end > start ? (frame - start) / (end - start) : 1;
}

function fadeAndCount(r, outL, outR, offset, count) {
  const first = r.frames;
  const last = first + count;
  if (last > r.fadeStartFrame || last > r.cutStartFrame || last > r.liveFadeStart) {
    for (let i = 0; i < count; ++i) {
      const frame = first + i;
      let gain = 1;
      if (frame >= r.fadeStartFrame) gain *= fadeGain(progress(frame, r.fadeStartFrame, r.endFrame));
      if (frame >= r.cutStartFrame) gain *= fadeGain(progress(frame, r.cutStartFrame, r.cutEndFrame));
      if (frame >= r.liveFadeStart) gain *= fadeGain(progress(frame, r.liveFadeStart, r.liveFadeEnd));
      outL[offset + i] = Math.fround(outL[offset + i] * gain);
      outR[offset + i] = Math.fround(outR[offset + i] * gain);
    }
  }
  r.frames = last;
}

function takeStep(r, step) {
  if (step.end) {
    r.phase = 'done';
    return;
  }
  if (step.stop) {
    const limit = Math.min(r.endFrame, Math.max(r.frames, step.frame + frameAtUs(RELEASE_MAX_US, r.rate)));
    r.cutEndFrame = limit;
    r.cutStartFrame = limit - Math.min(limit, frameAtUs(CUT_FADE_US, r.rate));
    r.release = { limit, held: null, heldFrames: 0, done: false, pending: null, pendingOffset: 0 };
    r.phase = 'releasing';
    return;
  }
  const noteOn = step.message !== undefined && isNoteOn(step.message);
  if (!r.started && noteOn) {
    r.started = true;
    r.startFrame = r.frames;
  }
  if (step.message !== undefined) sendMessage(r.synth, step.message);
  else sendSysex(r.synth, step.sysex);
}

function silent(l, rr) {
  for (let i = 0; i < l.length; ++i) {
    if (Math.abs(l[i]) >= SILENT_LEVEL || Math.abs(rr[i]) >= SILENT_LEVEL) return false;
  }
  return true;
}

// The next stretch of the release: [left, right] or null when it is over.
function nextRelease(r) {
  const rel = r.release;
  while (!rel.done) {
    if (r.frames + rel.heldFrames >= rel.limit) {
      rel.done = true;
      if (rel.heldFrames === 0) break;
      const [l, rr] = rel.held;
      fadeAndCount(r, l, rr, 0, rel.heldFrames);
      rel.heldFrames = 0;
      return [l, rr];
    }
    const count = Math.min(rel.limit - r.frames - rel.heldFrames, RELEASE_CHUNK_FRAMES);
    const l = new Float32Array(count);
    const rr = new Float32Array(count);
    synthesize(r, l, rr, 0, count);
    if (silent(l, rr)) {
      if (rel.heldFrames) {
        rel.done = true;
        break;
      }
      rel.held = [l, rr];
      rel.heldFrames = count;
      continue;
    }
    let outL = l;
    let outR = rr;
    if (rel.heldFrames) {
      const [hl, hr] = rel.held;
      fadeAndCount(r, hl, hr, 0, rel.heldFrames);
      outL = new Float32Array(hl.length + count);
      outR = new Float32Array(hl.length + count);
      outL.set(hl);
      outR.set(hr);
      rel.heldFrames = 0;
      fadeAndCount(r, l, rr, 0, count);
      outL.set(l, hl.length);
      outR.set(rr, hl.length);
      return [outL, outR];
    }
    fadeAndCount(r, l, rr, 0, count);
    return [outL, outR];
  }
  return null;
}

// Renders up to `count` frames into outL/outR from `offset`; answers how
// many it wrote (fewer at the end, then 0).
export function renderFrames(r, outL, outR, offset, count) {
  let done = 0;
  while (done < count) {
    const wanted = count - done;
    if (r.phase === 'done') break;
    if (r.phase === 'releasing') {
      const rel = r.release;
      if (!rel.pending || rel.pendingOffset >= rel.pending[0].length) {
        rel.pending = nextRelease(r);
        rel.pendingOffset = 0;
        if (!rel.pending) {
          r.phase = 'done';
          continue;
        }
      }
      const n = Math.min(rel.pending[0].length - rel.pendingOffset, wanted);
      outL.set(rel.pending[0].subarray(rel.pendingOffset, rel.pendingOffset + n), offset + done);
      outR.set(rel.pending[1].subarray(rel.pendingOffset, rel.pendingOffset + n), offset + done);
      rel.pendingOffset += n;
      done += n;
      continue;
    }
    if (r.index >= r.steps.length) {
      r.phase = 'done';
      continue;
    }
    const step = r.steps[r.index];
    if (r.reachIndex !== r.index) {
      r.reach = reachOf(r, step);
      r.reachIndex = r.index;
    }
    if (r.frames < r.reach) {
      const n = Math.min(r.reach - r.frames, wanted, 8192);
      synthesize(r, outL, outR, offset + done, n);
      fadeAndCount(r, outL, outR, offset + done, n);
      done += n;
      continue;
    }
    r.index++;
    takeStep(r, step);
  }
  return done;
}

// The frame the listener hears now (the release's stretch ahead counted back).
export function rendererPosition(r) {
  if (r.phase === 'releasing' && r.release.pending) {
    return r.frames - (r.release.pending[0].length - r.release.pendingOffset);
  }
  return r.frames;
}

// Goes on from `frame` with new steps (the library's stream after a seek:
// the output's reset, the song's state there, then its events), as
// librqv's rendering starts after a seek: the synthesizer's blocks counted
// again from the first note.
export function restartRenderer(r, frame, steps) {
  r.steps = steps;
  r.index = 0;
  r.reachIndex = -1;
  r.phase = 'playing';
  r.release = null;
  if (r.cutEndFrame !== r.endFrame) r.cutStartFrame = r.cutEndFrame = Infinity;
  r.liveFadeStart = r.liveFadeEnd = Infinity;
  r.frames = frame;
  r.started = false;
  r.startFrame = frame;
}

// More of the stream's steps; those played already are let go.
export function appendSteps(r, steps) {
  if (r.index > 4096) {
    r.steps.splice(0, r.index);
    r.index = 0;
    r.reachIndex = -1;
  }
  for (const step of steps) r.steps.push(step);
}
