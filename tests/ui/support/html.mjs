// A small reader for our own page document: elements with their attributes, and every text node
// with the chain of elements around it. It understands what the page uses (void elements,
// comments, quoted attributes, the DOCTYPE); it is not a general HTML parser.
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const RAW = new Set(['script', 'style']);

function parseAttrs(text) {
  const attrs = {};
  const re = /([^\s=/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
  let m;
  while ((m = re.exec(text))) {
    attrs[m[1].toLowerCase()] = m[2] ?? m[3] ?? m[4] ?? '';
  }
  return attrs;
}

function decode(s) {
  return s.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: '\u00a0' })[e]);
}

export function parseHtml(source) {
  const elements = [];
  const texts = [];
  const stack = [];
  const re = /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[^>]*?)?)\s*(\/?)>|([^<]+)/gi;
  let m;
  while ((m = re.exec(source))) {
    if (m[1]) {
      const tag = m[1].toLowerCase();
      const i = stack.map((e) => e.tag).lastIndexOf(tag);
      if (i < 0) throw new Error('unexpected </' + tag + '>');
      stack.length = i;
    } else if (m[2]) {
      const el = { tag: m[2].toLowerCase(), attrs: parseAttrs(m[3] || ''), children: [] };
      elements.push(el);
      if (RAW.has(el.tag)) {
        const end = source.toLowerCase().indexOf('</' + el.tag, re.lastIndex);
        el.text = source.slice(re.lastIndex, end);
        re.lastIndex = source.indexOf('>', end) + 1;
      } else if (!VOID.has(el.tag) && !m[4]) {
        stack.push(el);
      }
    } else if (m[5]) {
      if (m[5].trim() !== '') texts.push({ text: decode(m[5]), ancestors: stack.slice() });
    }
  }
  if (stack.length) throw new Error('unclosed <' + stack.at(-1).tag + '>');
  return { elements, texts };
}
