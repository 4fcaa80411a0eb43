// The keyring at login in the real program: a signed-in user whose token sits in a keyring that
// does not answer (waiting on its unlock prompt) sees the pet with a quiet line, not the sign-in
// view; once the keyring is there and holds no token, the user is signed out and signs in again.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { startNubo, waitFor } from "./harness";
import { startSilentKeyring } from "./harness/silent-keyring";
import {
  openPanel,
  panelFile,
  panelScreenshot,
  panelShows,
  serviceIsLocal,
  signIn,
  storedBinding,
} from "./panel-support";

const f = panelFile();
const WAITING = "系统钥匙环还没有响应，稍后自动重试…";

describe.skipIf(!serviceIsLocal)("the keyring at login", () => {
  test("a keyring that does not answer keeps the pet on screen; a keyring without the token signs out", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "keyring-first" });
    const binding = await signIn(app, f.display);
    const { home, dataDir } = app;
    await app.quit();

    // Without a Secret Service the token went to the private file; taken out of it, it is where a
    // keyring would hold it: only the keyring can answer for it.
    const secrets = join(dataDir, ".secrets.json");
    const stored = JSON.parse(readFileSync(secrets, "utf8"));
    expect(typeof stored.nubo_token).toBe("string");
    delete stored.nubo_token;
    writeFileSync(secrets, JSON.stringify(stored), { mode: 0o600 });

    const keyring = await startSilentKeyring(f.display.dbusAddress);
    f.cleanups.push(() => keyring.stop());
    const again = await startNubo(f.display, { home, name: "keyring-silent" });
    // Signed in a moment before the quit: the binding the panel stored then is still there.
    expect(await storedBinding(again)).toMatchObject({ active_pet_id: binding.active_pet_id });
    await openPanel(again, f.display);
    const text = await panelShows(again, WAITING, 30000);
    expect(text).toContain(String((binding.active_pet as { name: string }).name));
    expect(await again.panel.exec(() => !!document.querySelector(".np-chat"))).toBe(true);
    expect(await again.panel.exec(() => !!document.querySelector("img.np-qr"))).toBe(false);
    await panelScreenshot(again, f.display, "keyring-silent.png");

    // The keyring goes; the next look finds no token anywhere: signed out, the sign-in view.
    await keyring.stop();
    await waitFor(() => again.panel.exec(() => !!document.querySelector("img.np-qr")), {
      timeout: 30000,
      message: "the sign-in view once no token is found",
    });
  });
});
