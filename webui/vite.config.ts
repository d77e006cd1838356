/// <reference types="vitest/config" />
import { defineConfig, loadEnv, type Plugin } from 'vite';

// The program's build (cmake/notices.cmake) collects the third-party notices and names the file
// in BC_THIRD_PARTY_NOTICES; a build of the UI alone (preview, tests) has a placeholder.
const NOTICES_PREVIEW = new URL('./src/THIRD-PARTY-NOTICES.preview.txt', import.meta.url).pathname;

/** The package a bundled module comes from: the last node_modules folder of its path. */
function packageOf(id: string): string | null {
  const found = [...id.matchAll(/\/node_modules\/((?:@[^/]+\/)?[^/]+)\//g)];
  return found.length ? found[found.length - 1][1] : null;
}

// Every npm package the bundle contains must be listed in the notices, so a package imported
// from the wrong side of package.json (a build tool's) cannot ship without its license.
function noticesCoverTheBundle(): Plugin {
  return {
    name: 'bc-notices-cover-the-bundle',
    apply: 'build',
    generateBundle(_, bundle) {
      const chunks = Object.values(bundle).flatMap((c) => (c.type === 'chunk' ? [c] : []));
      const notices = chunks.find((c) => c.name === 'THIRD-PARTY-NOTICES');
      if (!notices) return this.error('the bundle has no THIRD-PARTY-NOTICES chunk');
      const bundled = new Set(chunks.flatMap((c) => c.moduleIds.map(packageOf).filter((p): p is string => p !== null)));
      // The notices list each package on a line of its own, indented by two spaces.
      const missing = [...bundled].filter((p) => !notices.code.includes(`  ${p} `));
      if (missing.length) this.error(`npm packages bundled without a third-party notice: ${missing.join(', ')}`);
    },
  };
}

// Preact's automatic JSX runtime through esbuild: no framework plugin needed.
export default defineConfig(({ mode }) => {
  const notices = loadEnv(mode, '.', 'BC_').BC_THIRD_PARTY_NOTICES;
  return {
    base: '/',
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    resolve: { alias: [{ find: /^@third-party-notices/, replacement: notices || NOTICES_PREVIEW }] },
    plugins: notices ? [noticesCoverTheBundle()] : [],
    build: {
      target: 'es2022',
      outDir: 'dist',
      emptyOutDir: true,
      // The page runs under a strict content security policy: every script must be an
      // external file whose hash the shell knows, so nothing may be inlined.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      sourcemap: false,
      // The third-party notices are one long text (some 650 kB), loaded only when shown.
      chunkSizeWarningLimit: 1024,
    },
    test: {
      include: ['src/**/*.test.ts'],
      environment: 'node',
    },
  };
});
