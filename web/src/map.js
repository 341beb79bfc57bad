// SPDX-License-Identifier: BSD-3-Clause
// The song map: one pass through the song (the intro and the loop shown
// once, as `rqvplay --map` draws it), the notes by channel, the tempo, the
// link back, the position moving over it; a click seeks there.
const MEVT_TEMPO = 0x01;
const COLOURS = ['#e41a1c', '#1f77d4', '#22a846', '#984ea3', '#ff7f00', '#a6761d', '#f781bf', '#555555',
  '#17becf', '#9a0000', '#bcbd22', '#7f7fff', '#2f4f4f', '#d2691e', '#008080', '#800080'];

// Notes ({channel, key, startUs, endUs}) and tempo changes of one pass.
export function mapOfEvents(events, endUs) {
  const notes = [];
  const tempos = [];
  const open = new Map();
  const close = (channel, key, us) => {
    const id = channel * 128 + key;
    const started = open.get(id);
    if (started !== undefined) notes.push({ channel, key, startUs: started, endUs: us });
    open.delete(id);
  };
  for (const e of events) {
    if (e.timeUs > endUs) break;
    if (e.type === MEVT_TEMPO) tempos.push({ us: e.timeUs, bpm: 60e6 / (e.word & 0xffffff) });
    if (e.type !== 0) continue;
    const status = e.word & 0xf0;
    const channel = e.word & 0x0f;
    const key = (e.word >> 8) & 0x7f;
    const velocity = (e.word >> 16) & 0x7f;
    if (status === 0x90 && velocity) {
      close(channel, key, e.timeUs);
      open.set(channel * 128 + key, e.timeUs);
    } else if (status === 0x80 || status === 0x90) {
      close(channel, key, e.timeUs);
    }
  }
  for (const id of open.keys()) notes.push({ channel: id >> 7, key: id & 127, startUs: open.get(id), endUs });
  return { notes, tempos, endUs };
}

// Where in the one pass drawn a moment of playing lies.
export function mapTimeUs(playedUs, facts) {
  if (!facts.loops || playedUs < facts.loopStartUs) return playedUs;
  return facts.loopStartUs + ((playedUs - facts.loopStartUs) % facts.loopLengthUs);
}

export function drawMap(canvas, map, facts, positionUs) {
  const g = canvas.getContext('2d');
  const width = canvas.width;
  const height = canvas.height;
  const top = 34;
  const bottom = height - 16;
  g.clearRect(0, 0, width, height);
  const x = (us) => (us / map.endUs) * width;
  if (facts.loops) {
    g.fillStyle = '#fff5cc88';
    g.fillRect(x(facts.loopStartUs), 0, width - x(facts.loopStartUs), height);
    g.strokeStyle = '#000';
    g.beginPath();
    g.moveTo(width - 2, 30);
    g.bezierCurveTo(width - 2, 4, x(facts.loopStartUs), 4, x(facts.loopStartUs) + 2, 30);
    g.stroke();
    g.fillStyle = '#000';
    g.font = '11px sans-serif';
    g.fillText('loop', x(facts.loopStartUs) + 4, 12);
  }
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
  for (const t of map.tempos) g.fillText(t.bpm.toFixed(1), x(t.us) + 2, top - 4);
  for (let s = 0; s * 1e6 <= map.endUs; s += 5) g.fillText(`${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`, x(s * 1e6) + 2, height - 3);
  const at = x(mapTimeUs(positionUs, facts));
  g.strokeStyle = '#d00';
  g.lineWidth = 2;
  g.beginPath();
  g.moveTo(at, 0);
  g.lineTo(at, height);
  g.stroke();
  g.lineWidth = 1;
}
