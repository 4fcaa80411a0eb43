// The status-bar entry of the real program, seen from a stand-in StatusNotifierWatcher on the
// display's session bus (tests/tray/mock_sni_watcher): the item registers with the application
// icon and the menu "显示宠物" / "打开面板" / "退出", which the watcher reads over
// com.canonical.dbusmenu and clicks as a status bar would.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { displayFile, startNubo, waitFor, type NuboApp } from "./harness";
import { Watcher, type TrayItem } from "./tray-support";

const f = displayFile();
let watcher: Watcher | undefined;

async function startWithTray(): Promise<{ app: NuboApp; item: TrayItem }> {
  const w = await Watcher.start(f.display);
  watcher = w;
  f.cleanups.push(async () => {
    await w.stop();
    watcher = undefined;
  });
  const app = await startNubo(f.display);
  const item = await waitFor(() => w.items()[0], {
    timeout: 20_000,
    message: "the program's status-bar item",
  });
  return { app, item };
}

const petMapped = async (app: NuboApp) => !!(await app.window("pet"))?.mapped;

/** Width and height from a PNG's header. */
function pngSize(file: string) {
  const data = readFileSync(file);
  expect(data.subarray(1, 4).toString("latin1")).toBe("PNG");
  return { width: data.readUInt32BE(16), height: data.readUInt32BE(20) };
}

test("registers one item with the application icon and the menu 显示宠物 / 打开面板 / 退出", async () => {
  const { app, item } = await startWithTray();
  expect(item.menu.map(({ label, enabled, visible }) => ({ label, enabled, visible }))).toEqual([
    { label: "显示宠物", enabled: true, visible: true },
    { label: "打开面板", enabled: true, visible: true },
    { label: "退出", enabled: true, visible: true },
  ]);
  const icon = join(item.iconThemePath, `${item.iconName}.png`);
  expect(existsSync(icon), icon).toBe(true);
  expect(pngSize(icon)).toEqual({ width: 32, height: 32 });
  // The icon lives in the program's own runtime folder, not in a shared one.
  expect(item.iconThemePath.startsWith(app.env.XDG_RUNTIME_DIR)).toBe(true);

  // A round trip through the program, then still one entry: no second, inert one.
  await app.pet.exec(() => 0);
  await watcher!.send("layout");
  expect(new Set(watcher!.items().map((i) => i.service + i.path)).size).toBe(1);
});

test("显示宠物 shows a hidden pet window where it was; scrolling and a middle click do nothing", async () => {
  const { app } = await startWithTray();
  // The pet page places its window once at start (bottom centre without a stored place): take the
  // position after that move, or the page's own placement would look like the tray's doing.
  const before = await waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped && !(w.x === 100 && w.y === 100) ? w : undefined;
    },
    { message: "the pet window placed by its page" },
  );
  await app.pet.callService("window", "hide");
  await waitFor(async () => !(await petMapped(app)), { message: "the pet window to hide" });

  // What the indicator reports besides menu clicks: neither shows the pet.
  await watcher!.send("scroll");
  await watcher!.send("secondary");
  await app.pet.exec(() => 0);
  expect(await petMapped(app)).toBe(false);

  await watcher!.send("click 显示宠物");
  const after = await waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped ? w : undefined;
    },
    { message: "the pet window to show again" },
  );
  expect({ x: after.x, y: after.y, width: after.width, height: after.height }).toEqual({
    x: before.x,
    y: before.y,
    width: before.width,
    height: before.height,
  });
  // Shown, not given the panel: it stays hidden.
  expect(await app.panel.callService("window", "is_visible")).toBe(false);

  // Clicking it while the pet is visible changes nothing.
  await watcher!.send("click 显示宠物");
  await app.pet.exec(() => 0);
  expect(await app.window("pet")).toEqual(after);
});

test("退出 ends the program with status 0 while the panel is closed", async () => {
  const { app } = await startWithTray();
  await watcher!.send("click 退出");
  expect(await app.waitForExit()).toEqual({ code: 0, signal: null });
});

test("退出 ends the program with status 0 while the panel is open", async () => {
  const { app } = await startWithTray();
  await app.pet.invoke("toggle_pet_panel", {
    petX: 600,
    petY: 600,
    petW: 160,
    petH: 200,
    scale: 1,
  });
  await waitFor(async () => (await app.window("panel"))?.mapped, { message: "the panel to show" });
  await watcher!.send("click 退出");
  expect(await app.waitForExit()).toEqual({ code: 0, signal: null });
});

test("after the pet window is closed, 显示宠物 does nothing and 退出 still works", async () => {
  const { app } = await startWithTray();
  const pet = await waitFor(() => app.window("pet"));
  await f.display.closeRequest(pet.id);
  await waitFor(async () => (await f.display.windowInfo(pet.id)) === undefined, {
    message: "the pet window to go",
  });
  await watcher!.send("click 显示宠物");
  await app.panel.exec(() => 0);
  expect(app.alive()).toBe(true);
  expect(await f.display.windowInfo(pet.id)).toBeUndefined();
  expect((await app.windows()).filter((w) => w.mapped)).toEqual([]);
  await watcher!.send("click 退出");
  expect(await app.waitForExit()).toEqual({ code: 0, signal: null });
});
