// SPDX-License-Identifier: BSD-3-Clause
// The song map: one pass through the song (the intro and the loop shown
// once, as `rqvplay --map` draws it): the row of blocks with the link back,
// the tempo, the notes by channel, the position moving over it; a click
// seeks there. Everything on it comes from the library's walk of the song.
const COLOURS = ['#e41a1c', '#1f77d4', '#22a846', '#984ea3', '#ff7f00', '#a6761d', '#f781bf', '#555555',
  '#17becf', '#9a0000', '#bcbd22', '#7f7fff', '#2f4f4f', '#d2691e', '#008080', '#800080'];
const INTRO_BLOCK = '#a8a8a8';
const LOOP_BLOCK = '#545454';
const ARC_TOP = 4;
const BAND_TOP = 26;
const BAND_BOTTOM = 44;
const TEMPO_TOP = 48;
const ROLL_TOP = 62;

// The map of one pass from the library's walk of the song (core's
// songStructure with one pass): the blocks as played, the notes and the
// tempo changes as the device receives them.
export function mapOfStructure(structure) {
  const { route, blocks, steps, notes } = structure;
  const tempos = [];
  // The player's own tempo holds until the song's first change.
  if (!structure.tempos.length || structure.tempos[0].timeUs > 0) tempos.push({ us: 0, bpm: 60e6 / route.startTempo });
  for (const t of structure.tempos) tempos.push({ us: t.timeUs, bpm: 60e6 / t.tempo });
  return { route, blocks, steps, notes, tempos, endUs: Math.max(route.endUs, 1) };
}

// Where in the one pass drawn a moment of playing lies.
export function mapTimeUs(playedUs, facts) {
  if (!facts.loops || playedUs < facts.loopStartUs) return playedUs;
  return facts.loopStartUs + ((playedUs - facts.loopStartUs) % facts.loopLengthUs);
}

// The row of blocks as `rqvplay --map` draws it: in playing order, intro
// light and loop dark, blocks narrower than two pixels drawn together with
// their neighbours of the same kind, numbers where they fit; an arc from a
// block to the first place of the block its link names, strong with
// "back to N" when the player follows it (an earlier block), faint and
// dashed when it does not. Answers what it drew, for the tests.
function drawBlocks(g, map, x) {
  const drawn = { blocks: [], arcs: [] };
  let run = null;
  const flush = () => {
    if (!run) return;
    g.fillStyle = run.loop ? LOOP_BLOCK : INTRO_BLOCK;
    g.fillRect(run.x0, BAND_TOP, Math.max(run.x1 - run.x0, 0.5), BAND_BOTTOM - BAND_TOP);
    drawn.blocks.push({ kind: run.loop ? 'loop' : 'intro', blocks: run.blocks, label: run.label });
    run = null;
  };
  g.font = '11px sans-serif';
  g.textAlign = 'center';
  for (const step of map.steps) {
    const x0 = x(step.startUs);
    const x1 = x(step.endUs);
    const loop = step.pass !== 0;
    if (x1 - x0 < 2 && run && run.x1 - run.x0 < 2 && run.loop === loop && x0 - run.x1 < 1) {
      run.x1 = Math.max(run.x1, x1);
      run.blocks++;
      continue;
    }
    flush();
    run = { x0, x1, loop, blocks: 1, label: null };
    if (x1 - x0 < 2) continue;
    const id = String(map.blocks[step.block].id);
    const fits = g.measureText(id).width + 4 <= x1 - x0;
    if (fits) run.label = id;
    flush();
    if (fits) {
      g.fillStyle = '#fff';
      g.fillText(id, (x0 + x1) / 2, BAND_BOTTOM - 5);
    }
  }
  flush();
  const first = new Map();
  for (const step of map.steps) if (!first.has(step.block)) first.set(step.block, step);
  const seen = new Set();
  g.textAlign = 'right';
  for (const step of map.steps) {
    if (first.get(step.block) !== step) continue;
    const target = map.blocks[step.block].linkTarget;
    if (target < 0 || target === step.block || !first.has(target)) continue;
    const from = x(step.endUs);
    const to = x(first.get(target).startUs);
    const key = `${Math.round(from)}:${Math.round(to)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const back = target < step.block;
    const colour = back ? '#000' : '#9e9e9e';
    g.strokeStyle = colour;
    g.fillStyle = colour;
    g.lineWidth = back ? 2 : 1;
    g.setLineDash(back ? [] : [5, 3]);
    g.beginPath();
    g.moveTo(from, BAND_TOP);
    g.bezierCurveTo(from, ARC_TOP, to, ARC_TOP, to, BAND_TOP - 5);
    g.stroke();
    g.setLineDash([]);
    g.beginPath();
    g.moveTo(to, BAND_TOP);
    g.lineTo(to - 4, BAND_TOP - 7);
    g.lineTo(to + 4, BAND_TOP - 7);
    g.closePath();
    g.fill();
    const label = back ? `back to ${map.blocks[target].id}` : null;
    if (label) g.fillText(label, from - 4, ARC_TOP + 9);
    drawn.arcs.push({ kind: back ? 'back' : 'forward', label });
  }
  g.textAlign = 'left';
  g.lineWidth = 1;
  return drawn;
}

// Draws the map with the position on it; answers what drawBlocks drew.
export function drawMap(canvas, map, facts, positionUs) {
  const g = canvas.getContext('2d');
  const width = canvas.width;
  const height = canvas.height;
  const top = ROLL_TOP;
  const bottom = height - 16;
  g.clearRect(0, 0, width, height);
  const x = (us) => (us / map.endUs) * width;
  if (map.route.loops) {
    g.fillStyle = '#fff5cc88';
    g.fillRect(x(map.route.loopStartUs), 0, width - x(map.route.loopStartUs), height);
    g.fillStyle = '#000';
    g.font = '11px sans-serif';
    g.fillText('loop', x(map.route.loopStartUs) + 4, height - 26);
  }
  const drawn = drawBlocks(g, map, x);
  const keys = map.notes.map((n) => n.key);
  const low = Math.min(...keys, 60) - 1;
  const high = Math.max(...keys, 72) + 1;
  const y = (key) => bottom - ((key - low) / (high - low)) * (bottom - top);
  const lane = Math.max(2, (bottom - top) / (high - low) - 1);
  for (const n of map.notes) {
    g.fillStyle = COLOURS[n.channel];
    g.fillRect(x(n.startUs), y(n.key) - lane / 2, Math.max(1, x(n.endUs) - x(n.startUs) - 1), lane);
  }
  g.fillStyle = '#000';
  g.font = '10px sans-serif';
  // Tempo labels where the last one has ended, as rqvplay keeps them apart.
  let labelEnd = -1e9;
  let labelled = 0;
  for (const t of map.tempos) {
    const text = t.bpm.toFixed(1);
    const at = x(t.us);
    if (text === labelled || at < labelEnd + 4) continue;
    g.fillText(text, at + 2, TEMPO_TOP + 10);
    labelEnd = at + 2 + g.measureText(text).width;
    labelled = text;
  }
  for (let s = 0; s * 1e6 <= map.endUs; s += 5) g.fillText(`${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`, x(s * 1e6) + 2, height - 3);
  const at = x(mapTimeUs(positionUs, facts));
  g.strokeStyle = '#d00';
  g.lineWidth = 2;
  g.beginPath();
  g.moveTo(at, 0);
  g.lineTo(at, height);
  g.stroke();
  g.lineWidth = 1;
  return drawn;
}
