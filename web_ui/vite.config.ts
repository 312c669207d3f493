import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build goes wherever the desktop build asks (TAVRIN_WEB_OUT), so several
// build trees can share one source tree. The version comes from the CMake
// project (TAVRIN_VERSION), the one place it is written; the platform API
// address may be fixed by the build too (TAVRIN_PLATFORM_API_URL).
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
  test: { environment: 'jsdom', include: ['src/**/*.test.{ts,tsx}'], maxWorkers: '50%' },
});
