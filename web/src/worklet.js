// SPDX-License-Identifier: BSD-3-Clause
// The live player: FluidSynth in the audio thread, taking each of the
// song's messages at its frame inside the rendering (the same placement as
// the offline render), never on a timer.
import { appendSteps, makeRenderer, renderFrames, rendererPosition, restartRenderer } from './device.js';
import { makeSynth } from './synth.js';

const REPORT_FRAMES = 4096;

class RqvPlayerProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.renderer = null;
    this.synth = null;
    this.plan = null;
    this.playing = false;
    this.volume = 1;
    this.song = 0;
    this.sinceReport = 0;
    this.sumSquares = 0;
    this.peak = 0;
    this.rendered = 0;
    this.ended = false;
    this.scratchL = new Float32Array(128);
    this.scratchR = new Float32Array(128);
    this.font = null;
    // A load waits for its synthesizer; what follows it waits for the load.
    this.queue = Promise.resolve();
    this.port.onmessage = (e) => {
      this.queue = this.queue.then(() => this.take(e.data)).catch((error) => {
        this.port.postMessage({ type: 'error', song: this.song, text: String(error) });
      });
    };
  }

  async take(m) {
    switch (m.type) {
      case 'load': {
        this.playing = false;
        this.renderer = null;
        if (this.synth) this.synth.close();
        if (m.font) this.font = m.font;
        const { JSSynth } = AudioWorkletGlobalScope;
        await JSSynth.Synthesizer.waitForWasmInitialized();
        const module = AudioWorkletGlobalScope.wasmModule;
        this.synth = await makeSynth(JSSynth, module, sampleRate, m.gain, m.bankSelect, this.font);
        this.plan = m.plan;
        this.song = m.song;
        this.renderer = makeRenderer(this.synth, m.steps, m.plan, sampleRate);
        this.gen = m.gen;
        this.rendered = 0;
        this.ended = false;
        this.heard = false;
        if (m.startFrame) restartRenderer(this.renderer, m.startFrame, m.steps);
        this.playing = m.play;
        this.port.postMessage({ type: 'loaded', song: this.song });
        break;
      }
      case 'play': this.playing = true; break;
      case 'pause': this.playing = false; break;
      case 'more':
        if (this.renderer && m.gen === this.gen) appendSteps(this.renderer, m.steps);
        break;
      case 'replace':
        if (this.renderer) {
          this.gen = m.gen;
          restartRenderer(this.renderer, m.frame, m.steps);
          this.ended = false;
        }
        break;
      case 'volume': this.volume = m.volume; break;
      case 'fade':
        if (this.renderer) {
          const now = rendererPosition(this.renderer);
          this.renderer.liveFadeStart = now;
          this.renderer.liveFadeEnd = now + Math.max(1, Math.round(m.seconds * sampleRate));
        }
        break;
      default: break;
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    const n = left.length;
    if (!this.renderer || !this.playing) {
      left.fill(0);
      right.fill(0);
      return true;
    }
    const r = this.renderer;
    const got = renderFrames(r, this.scratchL, this.scratchR, 0, n);
    for (let i = 0; i < n; ++i) {
      const l = i < got ? this.scratchL[i] * this.volume : 0;
      const rr = i < got ? this.scratchR[i] * this.volume : 0;
      left[i] = l;
      right[i] = rr;
      this.sumSquares += l * l + rr * rr;
      this.peak = Math.max(this.peak, Math.abs(l), Math.abs(rr));
    }
    if (!this.heard && this.peak > 0) {
      this.heard = true;
      this.port.postMessage({ type: 'sound', song: this.song, frame: rendererPosition(r) });
    }
    this.rendered += got;
    this.sinceReport += n;
    const done = r.phase === 'done' || got < n || rendererPosition(r) >= r.liveFadeEnd;
    if (this.sinceReport >= REPORT_FRAMES || (done && !this.ended)) {
      this.port.postMessage({
        type: 'position', song: this.song, frame: rendererPosition(r), rendered: this.rendered,
        rms: Math.sqrt(this.sumSquares / (2 * this.sinceReport)), peak: this.peak,
      });
      this.sinceReport = 0;
      this.sumSquares = 0;
      this.peak = 0;
    }
    if (done && !this.ended) {
      this.ended = true;
      this.playing = false;
      this.port.postMessage({ type: 'ended', song: this.song });
    }
    return true;
  }
}

registerProcessor('rqv-player', RqvPlayerProcessor);
