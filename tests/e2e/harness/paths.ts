// Where the tests find the build, its programs and the artefact folder.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

/** The CMake build tree: NUBO_BUILD_DIR (set by ctest), else <repo>/build. */
export const buildDir = resolve(process.env.NUBO_BUILD_DIR ?? join(repoDir, "build"));

/** The shipped program and the test build of the same code that allows WebKit automation. */
export const nuboBin = join(buildDir, "shell", "nubo");
export const nuboAutomationBin = join(buildDir, "shell", "nubo-automation");
/** Small X11 helper built with the tests (root colour, close requests, compositor check). */
export const x11ToolBin = join(buildDir, "tests", "e2e", "nubo-e2e-x11");

/** The application identifier compiled into this build (names the per-user data folder). */
export const appId: string = (() => {
  try {
    const cache = readFileSync(join(buildDir, "CMakeCache.txt"), "utf8");
    const m = /^NUBO_APP_ID:[A-Z]+=(.*)$/m.exec(cache);
    if (m) return m[1].trim();
  } catch {
    /* fall through to the default of the build */
  }
  return "com.example.nubo";
})();

/** Returns <build>/test-artifacts/e2e/<name>, creating the folders on the way. */
export function artifactPath(name: string): string {
  const p = join(buildDir, "test-artifacts", "e2e", name);
  mkdirSync(dirname(p), { recursive: true });
  return p;
}

export function requireFile(path: string, what: string): string {
  if (!existsSync(path))
    throw new Error(`${what} not found at ${path}: build it first (cmake --build)`);
  return path;
}
