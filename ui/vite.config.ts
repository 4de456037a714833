import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Three ways to build the page:
//  - `vite build` (production): what the program embeds. The browser mock
//    backend is compiled out, so a page without the window's interface shows
//    its start-up failure instead of a phone that does not exist.
//  - `vite build --mode mock`: the same page with the mock backend, written to
//    dist-mock/ for the page tests in a plain browser.
//  - `vite` (dev server) and vitest: with the mock.
export default defineConfig(({ command, mode }) => {
  const withMock = command === 'serve' || mode === 'mock' || mode === 'test';
  return {
    plugins: [svelte()],
    define: {
      __MOCK__: JSON.stringify(withMock),
    },
    server: { port: 1420, strictPort: true },
    build: {
      outDir: mode === 'mock' ? 'dist-mock' : 'dist',
      emptyOutDir: true,
      target: 'es2022',
      // The program embeds every file; no source maps ship with it.
      sourcemap: false,
      // MapLibre alone is over a megabyte; the page is one script by design.
      chunkSizeWarningLimit: 2000,
      assetsInlineLimit: 0,
      rolldownOptions: {
        checks: { pluginTimings: false },
        output: {
          assetFileNames: (info) => {
            const name = info.names?.[0] ?? '';
            return /\.woff2$/.test(name) ? 'fonts/[name]-[hash][extname]' : 'assets/[name]-[hash][extname]';
          },
        },
      },
    },
    test: {
      environment: 'happy-dom',
      include: ['tests/unit/**/*.test.ts'],
      // The tables load modules afresh per test, many in their beforeEach;
      // on a machine shared with other builds that alone can take seconds.
      testTimeout: 30_000,
      hookTimeout: 30_000,
    },
    resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  };
});
