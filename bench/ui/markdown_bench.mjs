// Speed of the reply renderer: a 100 KB reply rendered whole (target: under 20 ms), and a
// 2,000-chunk stream where every chunk carries the whole reply so far and is rendered again,
// as the page does while a reply streams. Prints the median and worst of several runs.
// Not a test and not run by ctest: `node bench/ui/markdown_bench.mjs [runs]`.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const MD = require(path.join(here, '..', '..', 'ui', 'markdown.js'));

const runs = Math.max(1, Number(process.argv[2]) || 30);

// A reply that uses every rule: headings, prose with emphasis, code spans and links, lists,
// a quote, a table and a fenced block, repeated up to the wanted size.
const SECTION = [
  '## Section heading',
  '',
  'Prose with **bold words**, *italic words*, `inline code` and a [link](https://example.com/a_(b)?q=1&r=2).',
  'A second line of the same paragraph, with <angle brackets> & "quotes" that must be escaped.',
  '',
  '- first item with `code`',
  '- second item with **bold**',
  '- third item',
  '',
  '1. one',
  '2. two',
  '',
  '> a quoted line',
  '> another quoted line',
  '',
  '| Name | Value | Note |',
  '|---|:-:|---|',
  '| alpha | 1 | first<br>row |',
  '| beta | 2 | second |',
  '',
  '```js',
  'function add(a, b) {',
  '  return a + b; // <b>not bold</b>',
  '}',
  '```',
  '',
].join('\n');

function replyOf(bytes) {
  let s = '';
  while (s.length < bytes) s += SECTION;
  return s.slice(0, bytes);
}

function stats(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1] };
}

const fmt = (ms) => ms.toFixed(2) + ' ms';

// Whole reply.
const big = replyOf(100 * 1024);
// Warm up: the page renders many chunks before a reply gets large, so the code is compiled.
for (let i = 0; i < 5; i++) MD.render(big);
const whole = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  MD.render(big);
  whole.push(performance.now() - t0);
}
const w = stats(whole);
console.log(`render 100 KB reply: median ${fmt(w.median)}, worst ${fmt(w.worst)} (target < 20 ms) ${w.median < 20 ? 'OK' : 'SLOW'}`);

// Stream: 2,000 chunks growing to 40 KB, each rendered whole.
const CHUNKS = 2000;
const final = replyOf(40 * 1024);
const streamRuns = Math.max(1, Math.floor(runs / 5));
const stream = [];
let worstChunk = 0;
for (let r = 0; r < streamRuns; r++) {
  const t0 = performance.now();
  for (let c = 1; c <= CHUNKS; c++) {
    const t1 = performance.now();
    MD.render(final.slice(0, Math.floor((final.length * c) / CHUNKS)));
    worstChunk = Math.max(worstChunk, performance.now() - t1);
  }
  stream.push(performance.now() - t0);
}
const s = stats(stream);
console.log(`stream of ${CHUNKS} chunks to 40 KB: median total ${fmt(s.median)} (${fmt(s.median / CHUNKS)} per chunk), worst chunk ${fmt(worstChunk)}`);
