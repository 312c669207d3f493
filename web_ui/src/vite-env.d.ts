/// <reference types="vite/client" />

// Put in at build time from the CMake project version (vite.config.ts).
declare const __TAVRIN_VERSION__: string;
