import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build goes wherever the desktop build asks (TAVRIN_WEB_OUT), so several
// build trees can share one source tree. The version comes from the CMake
// project (TAVRIN_VERSION), the one place it is written; the platform API
// address may be fixed by the build too (TAVRIN_PLATFORM_API_URL).
// Test files that check the class of an error Node's own code throws.
const NATIVE_ERRORS = ['src/data/desktopCommands.test.ts'];

export default defineConfig({
  plugins: [react()],
  define: {
    __TAVRIN_VERSION__: JSON.stringify(process.env.TAVRIN_VERSION ?? ''),
    __TAVRIN_PLATFORM_API_URL__: JSON.stringify(process.env.TAVRIN_PLATFORM_API_URL ?? ''),
  },
  base: '/',
  server: { host: '127.0.0.1', port: 1421, strictPort: true },
  build: {
    outDir: process.env.TAVRIN_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The browser tests' copy also carries their harness pages.
    ...(process.env.TAVRIN_E2E_HARNESS === '1'
      ? { rollupOptions: { input: { index: 'index.html', 'model-config': 'e2e/model-config.html', agents: 'e2e/agents.html' } } }
      : {}),
  },
  // Browser tests (e2e/) run under node --test, not here.
  // Half the cores: ctest runs other tests beside this one, and a worker that
  // cannot start within the runner's fixed minute fails the run.
  // Each file runs in a VM context of its own inside a reused worker, with a
  // fresh page and modules: a new process and page environment per file cost
  // eight times the tests' own time. A file that checks an error thrown by
  // Node itself (whose classes are not the context's) runs in a process of
  // its own.
  test: {
    environment: 'jsdom',
    maxWorkers: '50%',
    projects: [
      { extends: true, test: { name: 'vm', include: ['src/**/*.test.{ts,tsx}'], exclude: NATIVE_ERRORS, pool: 'vmForks' } },
      { extends: true, test: { name: 'forks', include: NATIVE_ERRORS, pool: 'forks' } },
    ],
  },
});
