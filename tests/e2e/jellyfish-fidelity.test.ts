// The shipped jellyfish renderer against the oracle inside the real program's pet web view
// (WebKitGTK, with the program's own web-view settings): the table of frames, the tolerances and
// the side-by-side picture of tests/fidelity, which runs the same check in Chromium.
import { join } from "node:path";
import { expect, test } from "vitest";
import {
  artifactDir,
  bundle,
  frames,
  GLOBAL,
  misses,
  pictureFrames,
  png,
  summary,
  writeArtifact,
  type Frame,
  type FrameScore,
  type Scored,
} from "../fidelity/fidelity";
import { displayFile, startNubo } from "./harness";

const f = displayFile();

test("the shipped renderer draws every frame of the table within the tolerance of the oracle", async () => {
  const code = await bundle();
  const app = await startNubo(f.display, { name: "jellyfish-fidelity" });
  await app.pet.exec(`${code}\nwindow.${GLOBAL} = ${GLOBAL}; return true;`);
  const scored: Scored[] = [];
  for (const frame of frames()) {
    const score = (await app.pet.exec(
      (g: string, f: Frame) => (window as any)[g].score(f),
      GLOBAL,
      frame,
    )) as FrameScore;
    scored.push({ frame, score });
  }
  const picture = (await app.pet.exec(
    (g: string, fs: Frame[]) => (window as any)[g].sideBySide(fs),
    GLOBAL,
    pictureFrames(),
  )) as string;
  const dir = artifactDir();
  writeArtifact(join(dir, "webkit-side-by-side.png"), png(picture));
  writeArtifact(join(dir, "webkit-scores.json"), JSON.stringify(scored, null, 1));
  console.log(`fidelity in the pet web view: ${JSON.stringify(summary(scored))}`);
  expect(misses(scored)).toEqual([]);
}, 600_000);
