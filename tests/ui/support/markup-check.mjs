// A strict reader of the reply renderer's output: it answers null when the markup holds only the
// renderer's own elements and attributes, properly nested, with every other character escaped,
// and otherwise a sentence that names the first thing wrong. Used by the unit tests' random run
// and the benchmark's sanity check.
const BLOCK_OR_INLINE = new Set([
  'p', 'h1', 'h2', 'h3', 'h4', 'blockquote', 'ul', 'ol', 'li', 'pre', 'code', 'strong', 'em',
  'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a',
]);
const ENTITY = /^&(?:amp|lt|gt|quot|#39);/;
const TAG = /^<(\/?)([a-z0-9]+)((?:\s[a-z-]+="[^"<>]*")*)>/;
const ATTR = /\s([a-z-]+)="([^"<>]*)"/g;

function checkAttrs(name, attrs) {
  const seen = {};
  let m;
  ATTR.lastIndex = 0;
  while ((m = ATTR.exec(attrs))) seen[m[1]] = m[2];
  const keys = Object.keys(seen).sort().join(',');
  if (name === 'a') {
    if (keys !== 'class,data-url,href,title') return 'anchor attributes ' + keys;
    if (seen.class !== 'md-link' || seen.href !== '#') return 'anchor class or href';
    if (!/^https?:\/\//.test(seen['data-url']) || seen['data-url'] !== seen.title) return 'anchor address ' + seen['data-url'];
    return null;
  }
  if (name === 'div') return keys === 'class' && seen.class === 'md-table' ? null : 'div attributes ' + keys;
  return keys === '' ? null : name + ' has attributes ' + keys;
}

export function checkMarkup(markup) {
  const stack = [];
  let i = 0;
  while (i < markup.length) {
    const c = markup[i];
    if (c === '<') {
      const m = TAG.exec(markup.slice(i, i + 400));
      if (!m) return 'stray < at ' + i;
      const [whole, close, name, attrs] = m;
      if (name === 'br') {
        if (close || attrs) return 'odd br at ' + i;
      } else if (!BLOCK_OR_INLINE.has(name)) {
        return 'element ' + name + ' at ' + i;
      } else if (close) {
        if (stack.pop() !== name) return 'misnested </' + name + '> at ' + i;
      } else {
        const bad = checkAttrs(name, attrs);
        if (bad) return bad + ' at ' + i;
        stack.push(name);
      }
      i += whole.length;
      continue;
    }
    if (c === '>' || c === '"' || c === "'") return 'unescaped ' + c + ' at ' + i;
    if (c === '&' && !ENTITY.test(markup.slice(i, i + 6))) return 'bare & at ' + i;
    if (c === '\u0000') return 'NUL at ' + i;
    i++;
  }
  return stack.length ? 'unclosed ' + stack.join(',') : null;
}
