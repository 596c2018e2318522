// Where the page tests find the page, the sources they scan and the fonts the page names.
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const uiDir = path.join(repoRoot, 'ui');
export const testsUiDir = path.join(repoRoot, 'tests', 'ui');
// The Inter variable fonts come from an npm package installed by scripts/setup; the build embeds
// them under fonts/ and the test server serves them from here.
export const interDir = path.join(testsUiDir, 'node_modules', '@fontsource-variable', 'inter');
export const fontFiles = {
  'fonts/inter-latin-wght-normal.woff2': path.join(interDir, 'files', 'inter-latin-wght-normal.woff2'),
  'fonts/inter-latin-ext-wght-normal.woff2': path.join(interDir, 'files', 'inter-latin-ext-wght-normal.woff2'),
  'fonts/Inter-OFL.txt': path.join(interDir, 'LICENSE'),
};
