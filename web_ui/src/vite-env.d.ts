/// <reference types="vite/client" />

// Put in at build time from the CMake project version (vite.config.ts).
declare const __TAVRIN_VERSION__: string;
// The platform API address the build put in; empty for the built-in default.
declare const __TAVRIN_PLATFORM_API_URL__: string;
