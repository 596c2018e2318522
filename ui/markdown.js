// ToviraMarkdown: the one renderer of model replies. It knows fenced code, inline code, bold,
// italic, headings (1 to 4), block quotes, bulleted and numbered lists, tables and http(s) links,
// and nothing else.
//
// Safety comes first: every character of the source is HTML-escaped before any rule runs, so
// the only markup in the result is the renderer's own. The output holds only these elements
// and attributes:
//   p, br, h1-h4, blockquote, ul, ol, li, pre, code, strong, em,
//   div class="md-table", table, thead, tbody, tr, th, td,
//   a class="md-link" href="#" data-url="http(s)://..." title="http(s)://..."
// A link never navigates: the page copies its address when it is clicked.
//
// Pure: no state and no element is touched. Published as window.ToviraMarkdown; under Node the
// same object is the module's export, which is how the unit tests and the benchmark load it.
(function (root) {
  'use strict';

  // The renderer keeps set-aside pieces behind NUL-delimited placeholders, which is why every NUL
  // of the source is removed first.
  const NUL = '\u0000';
  const PLACEHOLDER = /\u0000(\d+)\u0000/g;

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const ESCAPED = /[&<>"']/g;

  function escapeHtml(text) {
    return String(text).replace(ESCAPED, (c) => ESCAPES[c]);
  }

  // A link: a label of escaped pairs or anything but "]", a line break or a backslash; an http or
  // https address of characters other than white space and parentheses, or balanced one-level
  // parenthesised groups without white space. NUL is kept out of the address so that a
  // placeholder can never land inside an attribute value.
  const LINK = /\[((?:\\.|[^\]\n\\])+)\]\((https?:\/\/(?:[^\s()\u0000]|\([^\s()\u0000]*\))+)\)/g;
  const CODE_SPAN = /`([^`]+)`/g;
  const BOLD = /\*\*([^*]+)\*\*/g;
  const ITALIC = /(^|[^*])\*([^*\n]+)\*/g;

  // Inline rules over text that is already escaped.
  function inline(text) {
    // Most lines of a reply use no inline rule; they skip the regular expressions.
    const hasTick = text.includes('`');
    const hasBracket = text.includes('[');
    const hasStar = text.includes('*');
    if (!hasTick && !hasBracket && !hasStar) return text;
    const aside = [];
    const keep = (markup) => {
      aside.push(markup);
      return NUL + (aside.length - 1) + NUL;
    };
    let out = text;
    if (hasTick) out = out.replace(CODE_SPAN, (_, code) => keep('<code>' + code + '</code>'));
    if (hasBracket) {
      out = out.replace(LINK, (_, label, url) => {
        const shown = label.replace(/\\([[\]])/g, '$1');
        return keep('<a class="md-link" href="#" data-url="' + url + '" title="' + url + '">' + shown + '</a>');
      });
    }
    if (hasStar) out = out.replace(BOLD, '<strong>$1</strong>').replace(ITALIC, '$1<em>$2</em>');
    if (aside.length === 0) return out;
    // A piece set aside may itself hold a placeholder (a code span inside a link label).
    for (let pass = 0; pass < 3 && out.includes(NUL); pass++) {
      out = out.replace(PLACEHOLDER, (whole, i) => (i < aside.length ? aside[i] : ''));
    }
    return out.split(NUL).join('');
  }

  function inlineLines(text) {
    const out = inline(text);
    return out.includes('\n') ? out.split('\n').join('<br>') : out;
  }

  const BR_TAG = /(?:<|&lt;)br\s*\/?(?:>|&gt;)/gi;
  const SEPARATOR_CELL = /^[-:\s]+$/;

  // The cells of one table row, or null for a separator row (every cell non-empty and made only
  // of "-", ":" and blanks). The line-break tag models write inside cells becomes a line break.
  function tableCells(row) {
    let s = String(row).replace(BR_TAG, '\n').trim();
    if (s.startsWith('|')) s = s.slice(1);
    if (s.endsWith('|')) s = s.slice(0, -1);
    const cells = s.split('|').map((c) => c.trim());
    if (cells.every((c) => c !== '' && SEPARATOR_CELL.test(c))) return null;
    return cells;
  }

  function isTableLine(line) {
    const t = line.trim();
    return t.length >= 2 && t.startsWith('|') && t.endsWith('|');
  }

  function renderTable(lines) {
    const rows = [];
    for (const line of lines) {
      const cells = tableCells(line);
      if (cells !== null) rows.push(cells);
    }
    if (rows.length === 0) return '';
    const row = (cells, tag) => '<tr>' + cells.map((c) => '<' + tag + '>' + inlineLines(c) + '</' + tag + '>').join('') + '</tr>';
    let html = '<div class="md-table"><table><thead>' + row(rows[0], 'th') + '</thead>';
    if (rows.length > 1) html += '<tbody>' + rows.slice(1).map((r) => row(r, 'td')).join('') + '</tbody>';
    return html + '</table></div>';
  }

  const HEADING = /^(#{1,4})\s+(\S[\s\S]*)$/;
  const QUOTE = /^\s*&gt; ?/;
  const BULLET = /^\s*[-*] /;
  const NUMBERED = /^\s*\d+[.)] /;

  function renderBlock(rawBlock) {
    // The line breaks that touch a fence or a table belong to neither block.
    const block = rawBlock.replace(/^\n+|\n+$/g, '');
    if (block.trim() === '') return '';
    const lines = block.split('\n');
    if (lines.length === 1) {
      const m = HEADING.exec(block.trim());
      if (m) {
        const level = m[1].length;
        return '<h' + level + '>' + inline(m[2]) + '</h' + level + '>';
      }
    }
    if (lines.every((l) => QUOTE.test(l))) {
      return '<blockquote>' + lines.map((l) => inline(l.replace(QUOTE, ''))).join('<br>') + '</blockquote>';
    }
    if (lines.every((l) => BULLET.test(l))) {
      return '<ul>' + lines.map((l) => '<li>' + inline(l.replace(BULLET, '')) + '</li>').join('') + '</ul>';
    }
    if (lines.every((l) => NUMBERED.test(l))) {
      return '<ol>' + lines.map((l) => '<li>' + inline(l.replace(NUMBERED, '')) + '</li>').join('') + '</ol>';
    }
    return '<p>' + inlineLines(block) + '</p>';
  }

  function renderBlocks(lines) {
    if (lines.length === 0) return '';
    return lines.join('\n').split(/\n{2,}/).map(renderBlock).join('');
  }

  // Text between fences, already escaped.
  function renderText(text) {
    const lines = text.split('\n');
    let out = '';
    let pending = [];
    let i = 0;
    while (i < lines.length) {
      if (!isTableLine(lines[i])) {
        pending.push(lines[i]);
        i++;
        continue;
      }
      let j = i;
      while (j < lines.length && isTableLine(lines[j])) j++;
      const run = lines.slice(i, j);
      if (run.length >= 2 || run.some((l) => tableCells(l) === null)) {
        out += renderBlocks(pending);
        pending = [];
        out += renderTable(run);
      } else {
        // A stray single row is prose.
        pending.push(...run);
      }
      i = j;
    }
    return out + renderBlocks(pending);
  }

  function render(source) {
    const text = String(source == null ? '' : source).split(NUL).join('');
    const pieces = text.split('```');
    let out = '';
    for (let k = 0; k < pieces.length; k++) {
      const piece = pieces[k];
      if (k % 2 === 0) {
        out += renderText(escapeHtml(piece));
        continue;
      }
      // Inside a fence: the first line is the language tag; a piece without a line break is all
      // code ("```x```").
      const nl = piece.indexOf('\n');
      const code = nl < 0 ? piece : piece.slice(nl + 1);
      out += '<pre><code>' + escapeHtml(code) + '</code></pre>';
    }
    return out;
  }

  const api = Object.freeze({ render, escapeHtml, tableCells });
  root.ToviraMarkdown = api;
  if (typeof module === 'object' && module !== null && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
