// The display set-up of a test file (or of one describe block): call displayFile() at its top
// level and it registers the hooks. One display for all its tests, started before the first;
// after each test every program still running is ended and the test's cleanups are undone, last
// first; after the last test the programs and the display are ended.
import { afterAll, afterEach, beforeAll } from "vitest";
import { startDisplay, type Display, type DisplayOptions } from "./display";
import { stopAllNubo } from "./nubo";

export interface DisplayFileOptions extends DisplayOptions {
  /**
   * End the programs after each test (the default). Off where one program serves several tests:
   * the block that started it ends it, and the programs still running end with the display.
   */
  programsPerTest?: boolean;
}

export interface DisplayFile {
  /** The display, once the block's first hook has run. */
  readonly display: Display;
  /** What a test started beside the program (stand-ins, buses); undone after the test. */
  readonly cleanups: (() => unknown)[];
}

export function displayFile(opts: DisplayFileOptions = {}): DisplayFile {
  const { programsPerTest = true, ...displayOptions } = opts;
  const file = {
    display: undefined as unknown as Display,
    cleanups: [] as (() => unknown)[],
  };
  beforeAll(async () => {
    file.display = await startDisplay(displayOptions);
  });
  afterEach(async () => {
    if (programsPerTest) await stopAllNubo();
    for (const undo of file.cleanups.splice(0).reverse()) await undo();
  });
  afterAll(async () => {
    await stopAllNubo();
    await file.display?.stop();
  });
  return file;
}
