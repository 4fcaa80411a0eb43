// The end-to-end harness: see tests/e2e/README.md.
export { startDisplay } from "./display";
export type { Display, DisplayOptions, Pointer, XWindow } from "./display";
export { displayFile } from "./display-file";
export type { DisplayFile, DisplayFileOptions } from "./display-file";
export { startMutterDisplay } from "./mutter";
export type { MutterDisplay } from "./mutter";
export {
  startNubo,
  spawnNuboPlain,
  stopAllNubo,
  freshHome,
  programEnv,
  expectInstancePortFree,
  INSTANCE_PORT,
  PAGE_PATHS,
} from "./nubo";
export type { Label, NuboApp, PlainRun, StartOptions, View } from "./nubo";
export { waitFor, delay } from "./wait";
export type { WaitOptions } from "./wait";
export { loadPixels, near } from "./pixels";
export type { Pixels, Rect, RGB } from "./pixels";
export { artifactPath, buildDir, appId, nuboBin, nuboAutomationBin, requireFile } from "./paths";
export { LOCK_FILE, acquireProgramLock } from "./lock";
export { startChild, run, freePort } from "./proc";
export type { Child, Exit } from "./proc";
