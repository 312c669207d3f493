// The application version, put in at build time from the CMake project
// version, the one place it is written.
export const appVersion: string = __TAVRIN_VERSION__;
