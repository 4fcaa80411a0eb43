// Compiled-in configuration, set by the build (CMake cache variables passed through Vite).
declare const __NUBO_SERVICE_ORIGIN__: string;
