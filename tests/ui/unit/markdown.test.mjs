// The reply renderer: a table of sources and the exact markup they give, the table-row splitter,
// and a seeded random run that insists the markup holds only the renderer's own elements and
// attributes whatever the source.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { uiDir } from '../support/paths.mjs';
import { checkMarkup } from '../support/markup-check.mjs';

const require = createRequire(import.meta.url);
const MD = require(path.join(uiDir, 'markdown.js'));

const link = (url, label) => `<a class="md-link" href="#" data-url="${url}" title="${url}">${label}</a>`;

describe('render', () => {
  const cases = [
    ['markup in a reply is text', '<img src=x onerror=alert(1)> & "q" \'a\'', '<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot; &#39;a&#39;</p>'],
    ['a script tag stays text', '<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['NUL characters are dropped', 'a\u0000b\u00000\u0000', '<p>ab0</p>'],
    ['empty source', '', ''],
    ['only blanks', '  \n\n   ', ''],
    ['a paragraph keeps its line breaks', 'one\ntwo', '<p>one<br>two</p>'],
    ['blank lines separate blocks', 'one\n\n\ntwo', '<p>one</p><p>two</p>'],
    ['a line of blanks does not separate', 'one\n   \ntwo', '<p>one<br>   <br>two</p>'],
    ['fence with a language tag', '```js\nlet a = 1 < 2;\n```', '<pre><code>let a = 1 &lt; 2;\n</code></pre>'],
    ['fence on one line', '```x```', '<pre><code>x</code></pre>'],
    ['an unclosed fence makes the rest code', 'see\n```py\nprint(**x**)', '<p>see</p><pre><code>print(**x**)</code></pre>'],
    ['nothing applies inside a fence', '```\n# h\n- a\n[l](https://a.b)\n```', '<pre><code># h\n- a\n[l](https://a.b)\n</code></pre>'],
    ['prose around a fence', 'Here:\n```\ncode\n```\nAfter', '<p>Here:</p><pre><code>code\n</code></pre><p>After</p>'],
    ['level 1 heading', '# Title', '<h1>Title</h1>'],
    ['level 4 heading with inline rules', '#### A **b**', '<h4>A <strong>b</strong></h4>'],
    ['five signs are no heading', '##### five', '<p>##### five</p>'],
    ['a heading needs white space', '#tag', '<p>#tag</p>'],
    ['a heading followed by text is a paragraph', '# Title\nmore', '<p># Title<br>more</p>'],
    ['block quote', '> one\n>two', '<blockquote>one<br>two</blockquote>'],
    ['bulleted list', '- a\n* b\n  - c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['numbered list counts from 1', '3. a\n7) b', '<ol><li>a</li><li>b</li></ol>'],
    ['a list line and a plain line is one paragraph', '- a\nplain', '<p>- a<br>plain</p>'],
    ['bold and italic', '**b** and *i*', '<p><strong>b</strong> and <em>i</em></p>'],
    ['italic inside a word and with blanks', 'un*bel*ievable *two words*', '<p>un<em>bel</em>ievable <em>two words</em></p>'],
    ['bold nested in italic', '*a **b** c*', '<p><em>a <strong>b</strong> c</em></p>'],
    ['unpaired asterisks stay', '**a *b** c*', '<p>**a <em>b</em>* c*</p>'],
    ['underscores are not emphasis', '_a_ __b__', '<p>_a_ __b__</p>'],
    ['asterisks inside a code span stay', '`a*b*c` **d**', '<p><code>a*b*c</code> <strong>d</strong></p>'],
    ['an empty code span is no span', 'a `` b', '<p>a `` b</p>'],
    ['http link', '[site](http://a.example/x?y=1&z=2)', `<p>${link('http://a.example/x?y=1&amp;z=2', 'site')}</p>`],
    ['a balanced parenthesised part stays in the address', '[w](https://en.wikipedia.org/wiki/A_(b))', `<p>${link('https://en.wikipedia.org/wiki/A_(b)', 'w')}</p>`],
    ['javascript scheme stays text', '[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['data scheme stays text', '[x](data:text/html,hi)', '<p>[x](data:text/html,hi)</p>'],
    ['relative address stays text', '[x](/etc/passwd)', '<p>[x](/etc/passwd)</p>'],
    ['a quote cannot leave the attribute', '[x](https://a.b/"onmouseover="alert(1))', `<p>${link('https://a.b/&quot;onmouseover=&quot;alert(1)', 'x')}</p>`],
    ['escaped brackets in a label', '[\\[x\\]](https://a.b)', `<p>${link('https://a.b', '[x]')}</p>`],
    ['a code span inside a link label', '[a `c` b](https://x.y)', `<p>${link('https://x.y', 'a <code>c</code> b')}</p>`],
    ['a code span cannot reach into an address', '[a](https://x`y`)', '<p>[a](https://x<code>y</code>)</p>'],
    ['emphasis does not touch a link label', '[*a*](https://x.y)', `<p>${link('https://x.y', '*a*')}</p>`],
    ['table without separator or blank lines', 'before\n|a|b|\n|c|d|\nafter', '<p>before</p><div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>c</td><td>d</td></tr></tbody></table></div><p>after</p>'],
    ['separator rows are dropped wherever they stand', '| h | i |\n|:--|--:|\n| 1 | 2 |\n|---|---|', '<div class="md-table"><table><thead><tr><th>h</th><th>i</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table></div>'],
    ['a header alone has no body', '|a|\n|-|', '<div class="md-table"><table><thead><tr><th>a</th></tr></thead></table></div>'],
    ['a lone separator gives nothing', '|---|', ''],
    ['rows are not padded', '|a|b|c|\n|d|', '<div class="md-table"><table><thead><tr><th>a</th><th>b</th><th>c</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table></div>'],
    ['a single row is prose', '| just one |', '<p>| just one |</p>'],
    ['a line-break tag in a cell', '|one<br>two|x|\n|uno<BR />dos|y|', '<div class="md-table"><table><thead><tr><th>one<br>two</th><th>x</th></tr></thead><tbody><tr><td>uno<br>dos</td><td>y</td></tr></tbody></table></div>'],
    ['a line-break tag outside a table stays text', 'a<br>b', '<p>a&lt;br&gt;b</p>'],
    ['inline rules in cells', '|**a**|`b|`|\n|c|d|', '<div class="md-table"><table><thead><tr><th><strong>a</strong></th><th>`b</th><th>`</th></tr></thead><tbody><tr><td>c</td><td>d</td></tr></tbody></table></div>'],
  ];
  for (const [name, source, want] of cases) {
    it(name, () => assert.equal(MD.render(source), want));
  }

  it('takes any value as text', () => {
    assert.equal(MD.render(null), '');
    assert.equal(MD.render(undefined), '');
    assert.equal(MD.render(42), '<p>42</p>');
  });
});

describe('tableCells', () => {
  for (const [row, want] of [
    ['|a|b|', ['a', 'b']],
    ['  | a | b |  ', ['a', 'b']],
    ['|a||b|', ['a', '', 'b']],
    ['|---|:-:|', null],
    ['| - | : |', null],
    ['|---||', ['---', '']],
    ['|x&lt;br /&gt;y|', ['x\ny']],
  ]) {
    it(JSON.stringify(row), () => assert.deepEqual(MD.tableCells(row), want));
  }
});

describe('escapeHtml', () => {
  it('escapes the five characters and nothing else', () => {
    assert.equal(MD.escapeHtml(`<a href="x">'&'</a> é`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; é');
  });
});

// A small seeded generator, so a failure names a seed that reproduces it.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = [
  '```', '`', '*', '**', '#', '# ', '> ', '- ', '1. ', '|', '||', '|---|', '[', ']', '(', ')', '\\', '\\[', '\n', '\n\n',
  ' ', '<', '>', '"', "'", '&', '\u0000', 'https://', 'http://a.b/', 'javascript:', '<br>', '<br/>', '<script>', 'onerror=',
  '</code>', '<a href="x">', 'x', 'word', 'é', '😀', '\u0000' + '0' + '\u0000', '](', ')(',
];

function randomSource(next) {
  const n = Math.floor(next() * 60);
  let s = '';
  for (let i = 0; i < n; i++) {
    if (next() < 0.1) s += String.fromCharCode(Math.floor(next() * 0x3000));
    else s += PIECES[Math.floor(next() * PIECES.length)];
  }
  return s;
}

describe('random sources', () => {
  it('give only the allowed elements and attributes, properly nested', () => {
    for (let seed = 1; seed <= 3000; seed++) {
      const source = randomSource(rng(seed));
      const markup = MD.render(source);
      const problem = checkMarkup(markup);
      assert.equal(problem, null, `seed ${seed}: ${problem}\nsource: ${JSON.stringify(source)}\nmarkup: ${markup}`);
    }
  });

  it('keep every visible character of the source outside fences', () => {
    // With no rule characters at all the text must come back whole, only escaped.
    for (let seed = 1; seed <= 300; seed++) {
      const next = rng(seed);
      let s = '';
      for (let i = 0; i < 40; i++) s += 'ab <&"\' é\t'[Math.floor(next() * 10)];
      assert.equal(MD.render(s), s.trim() === '' ? '' : '<p>' + MD.escapeHtml(s) + '</p>');
    }
  });
});
