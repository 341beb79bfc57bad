// SPDX-License-Identifier: BSD-3-Clause
// The offline render of "Save as WAV": the same device and placement as
// the live worklet, on a FluidSynth of the page's own thread, pulled in
// chunks so that the page stays responsive.
import { makeRenderer, renderFrames } from './device.js';
import { makeSynth } from './synth.js';

const CHUNK = 8192;

export async function renderOffline(job, onProgress) {
  const { JSSynth } = globalThis;
  await JSSynth.waitForReady();
  const synth = await makeSynth(JSSynth, globalThis.Module, job.rate, job.gain, job.bankSelect, job.font);
  const r = makeRenderer(synth, job.steps, job.plan, job.rate);
  const capacity = job.framesAtMost;
  const left = new Float32Array(capacity);
  const right = new Float32Array(capacity);
  let frames = 0;
  let lastYield = performance.now();
  while (frames < capacity) {
    const got = renderFrames(r, left, right, frames, Math.min(CHUNK, capacity - frames));
    if (got === 0) break;
    frames += got;
    if (performance.now() - lastYield > 50) {
      if (onProgress) onProgress(frames / capacity);
      await new Promise((resolve) => setTimeout(resolve, 0));
      lastYield = performance.now();
    }
  }
  synth.close();
  return { left: left.subarray(0, frames), right: right.subarray(0, frames), frames };
}

// 16-bit PCM as rqvplay writes it: each float times 32767 in single
// precision, rounded half to even and clipped.
function s16(x) {
  const v = Math.fround(x * 32767);
  let n = Math.round(v);
  if (n - v === 0.5 && n % 2 !== 0) n -= 1;
  return Math.max(-32768, Math.min(32767, n));
}

export function wavFile(left, right, rate) {
  const frames = left.length;
  const data = new DataView(new ArrayBuffer(44 + frames * 4));
  const text = (at, s) => [...s].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  data.setUint32(4, 36 + frames * 4, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  data.setUint32(16, 16, true);
  data.setUint16(20, 1, true);
  data.setUint16(22, 2, true);
  data.setUint32(24, rate, true);
  data.setUint32(28, rate * 4, true);
  data.setUint16(32, 4, true);
  data.setUint16(34, 16, true);
  text(36, 'data');
  data.setUint32(40, frames * 4, true);
  for (let i = 0; i < frames; ++i) {
    data.setInt16(44 + i * 4, s16(left[i]), true);
    data.setInt16(46 + i * 4, s16(right[i]), true);
  }
  return new Blob([data.buffer], { type: 'audio/wav' });
}
