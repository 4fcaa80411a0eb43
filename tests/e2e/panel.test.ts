// The panel as a new user meets it, in the real program against the local pet service: the first
// start's QR code, signing in, the pet chosen at once, the pet window following the pet, restart,
// unlink, adoption, Google sign-in through the browser, hiding the panel and quitting.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { startNubo, waitFor, type NuboApp } from "./harness";
import {
  clickPanel,
  confirmLogin,
  fakeBin,
  openPanel,
  panelFile,
  panelShows,
  panelText,
  pathWith,
  serviceIsLocal,
  serviceOrigin,
  shownQr,
  storedBinding,
  panelScreenshot,
  panelStarted,
} from "./panel-support";
import { shoot } from "./pet-support";

const f = panelFile();

/** Signs an account up out of band, so that the next one gets a pet of another colour. */
async function signUpElsewhere(choice: "new_empty" | "new_one") {
  const client = new Client({ name: "e2e", version: "0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(serviceOrigin + "/mcp")));
  const r = (await client.callTool({ name: "auth_qr_create", arguments: {} })) as {
    content: { text: string }[];
  };
  await confirmLogin("qr", JSON.parse(r.content[0].text).scene_id, choice);
  await client.close();
}

const readDeviceId = (app: NuboApp) =>
  JSON.parse(readFileSync(join(app.dataDir, "device.json"), "utf8")).device_id as string;

describe.skipIf(!serviceIsLocal)("a new user's road", () => {
  test("QR code, one pet chosen at once, the pet follows, restart keeps it, unlink signs out", async () => {
    await f.startService();
    await signUpElsewhere("new_empty"); // account 1; ours (2) gets the purple jellyfish
    const app = await startNubo(f.display, { name: "panel-road" });

    // 1. No binding; the pet shows its default look.
    expect(await storedBinding(app)).toBeNull();
    const unbound = await waitFor(
      async () => {
        const shot = await shoot(app, "panel-road-pet-default.png");
        return shot.look.drawn > 0.9 ? shot.look : undefined;
      },
      { timeout: 20000, message: "the default jellyfish in the pet window" },
    );
    // 2. A click on the pet shows the panel beside it.
    await openPanel(app, f.display);
    const panel = (await app.window("panel"))!;
    expect({ width: panel.width, height: panel.height }).toEqual({ width: 380, height: 520 });
    // 3. The panel, loaded hidden, already shows a QR code from the service and counts down.
    const qr = await shownQr(app);
    expect(qr).toMatchObject({ alt: "微信扫码", width: 200, height: 200 });
    expect(qr.src.startsWith(serviceOrigin + "/qr/")).toBe(true);
    expect(await panelText(app)).toMatch(/扫码后自动跳转 · 剩余 \d+s/);
    await panelScreenshot(app, f.display, "panel-signin-wechat.png");
    // Record whether a pet list ever shows from here on.
    await app.panel.exec(() => {
      const w = window as unknown as { __sawList?: boolean };
      w.__sawList = false;
      new MutationObserver(() => {
        if (document.body.innerText.includes("选择要一起生活的宠物")) w.__sawList = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // Record the events the pet window receives (the shell delivers them through this hook).
    await app.pet.exec(() => {
      const w = window as unknown as {
        __nuboBridgeEvent?: (e: string, p: unknown) => void;
        __events?: string[];
      };
      const inner = w.__nuboBridgeEvent;
      w.__events = [];
      w.__nuboBridgeEvent = (e, p) => {
        w.__events!.push(e);
        inner?.(e, p);
      };
    });

    // 4. The user confirms on the phone; the one pet is chosen at once.
    expect(await confirmLogin("qr", qr.scene, "new_one")).toContain("登录成功");
    await waitFor(() => app.panel.exec(() => !!document.querySelector(".np-chat")), {
      timeout: 15000,
      message: "the chat view",
    });
    expect(
      await app.panel.exec(() => (window as unknown as { __sawList?: boolean }).__sawList),
    ).toBe(false);
    const header = await app.panel.exec(() => document.querySelector(".np-chat-name")?.textContent);
    const binding = await storedBinding(app);
    expect(binding).toMatchObject({ active_pet: { name: header } });
    expect(Object.keys(binding!).slice(0, 2)).toEqual(["active_pet_id", "active_pet"]);
    const devices = await f.service!.query(
      `SELECT device_id FROM devices WHERE pet_id = ${Number(binding!.active_pet_id)}`,
    );
    expect(devices).toEqual([readDeviceId(app)]);

    // 5. The pet window got "binding-updated" and draws the pet's colour.
    await waitFor(
      () =>
        app.pet.exec(() =>
          (window as unknown as { __events: string[] }).__events.includes("binding-updated"),
        ),
      {
        message: 'the pet window to receive "binding-updated"',
      },
    );
    // The violet pet against the default cyan: the bell loses green to red on the screen.
    const bound = await waitFor(
      async () => {
        const shot = await shoot(app, "panel-road-pet-bound.png");
        return shot.look.redOverGreen > unbound.redOverGreen + 25 ? shot.look : undefined;
      },
      { timeout: 20000, message: "the pet window to draw the pet's colour" },
    );
    console.log(
      `pet window before and after the binding: ${JSON.stringify(unbound)} ${JSON.stringify(bound)}`,
    );
    await app.screenshot("panel-road-chat.png");

    // A restart keeps the binding and opens on the chat.
    const home = app.home;
    await app.quit();
    const again = await startNubo(f.display, { home, name: "panel-road-restart" });
    await panelStarted(again);
    expect(await again.panel.exec(() => document.querySelector(".np-chat-name")?.textContent)).toBe(
      header,
    );

    // "退出" unlinks and starts a fresh QR code.
    await openPanel(again, f.display);
    await clickPanel(again, f.display, 'button[title="解除绑定"]');
    const fresh = await shownQr(again, qr.scene);
    expect(fresh.scene).not.toBe(qr.scene);
    expect(await storedBinding(again)).toBeNull();
  });

  test("a new account without a pet adopts from the list", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "panel-adopt" });
    await openPanel(app, f.display);
    const qr = await shownQr(app);
    await confirmLogin("qr", qr.scene, "new_empty");
    const text = await panelShows(app, "选择要领养的宠物");
    expect(text).toContain("重新扫码");
    await panelScreenshot(app, f.display, "panel-adoption-list.png");
    const first = await app.panel.exec(
      () => document.querySelector(".np-pet .np-pet-name")?.textContent,
    );
    await clickPanel(app, f.display, ".np-pet");
    await waitFor(
      () => app.panel.exec(() => document.querySelector(".np-chat-name")?.textContent),
      {
        message: "the chat view after adopting",
      },
    ).then((name) => expect(name).toBe(first));
    const binding = await storedBinding(app);
    const devices = await f.service!.query(
      `SELECT device_id FROM devices WHERE pet_id = ${Number(binding!.active_pet_id)}`,
    );
    expect(devices).toEqual([readDeviceId(app)]);
  });

  test("Google sign-in opens the browser; the adoption list offers 重新登录", async () => {
    await f.startService();
    const opened = join(fakeBin({}), "opened.txt");
    const bin = fakeBin({ "xdg-open": `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n` });
    const app = await startNubo(f.display, { name: "panel-google", env: { PATH: pathWith(bin) } });
    await openPanel(app, f.display);
    await shownQr(app);
    await clickPanel(app, f.display, "button.np-tab", "Google 登录");
    await clickPanel(app, f.display, "button.np-google");
    await panelShows(app, "已在浏览器打开 Google 登录");
    await panelScreenshot(app, f.display, "panel-signin-google.png");
    const url = await waitFor(
      () => {
        try {
          return readFileSync(opened, "utf8").trim().split("\n")[0] || undefined;
        } catch {
          return undefined;
        }
      },
      { message: "xdg-open to be run" },
    );
    const session = new URL(url).searchParams.get("session");
    expect(url.startsWith(serviceOrigin + "/login/google?")).toBe(true);
    await confirmLogin("google", session!, "new_empty");
    const text = await panelShows(app, "选择要领养的宠物");
    expect(text).toContain("重新登录");
    await clickPanel(app, f.display, "button.np-footer");
    await shownQr(app);
  });

  test("an account with two pets picks from the list", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "panel-select" });
    await openPanel(app, f.display);
    await confirmLogin("qr", (await shownQr(app)).scene, "new_two");
    const text = await panelShows(app, "选择要一起生活的宠物");
    expect(text).toContain("+ 去官网再领养一个");
    await panelScreenshot(app, f.display, "panel-pet-list.png");
    const second = await app.panel.exec(
      () => document.querySelectorAll(".np-pet .np-pet-name")[1]?.textContent,
    );
    await app.panel.exec(() =>
      document.querySelectorAll<HTMLElement>(".np-pet")[1].scrollIntoView(),
    );
    const names = await app.panel.exec(() =>
      [...document.querySelectorAll(".np-pet .np-pet-name")].map((e) => e.textContent),
    );
    expect(names).toHaveLength(2);
    // Names line up whether the pet shows an emoji or an image: measured on a copy of the first
    // row with each kind of picture.
    const nameLefts = await app.panel.exec(() => {
      const row = document.querySelector<HTMLElement>(".np-pet")!;
      const lefts: number[] = [];
      for (const html of [
        '<span class="np-pet-emoji">🐱</span>',
        '<span class="np-pet-emoji">🐉</span>',
        '<img class="np-pet-icon" alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">',
      ]) {
        const copy = row.cloneNode(true) as HTMLElement;
        copy.firstElementChild!.outerHTML = html;
        row.parentElement!.appendChild(copy);
        lefts.push(copy.querySelector(".np-pet-name")!.getBoundingClientRect().left);
        copy.remove();
      }
      return lefts;
    });
    expect(new Set(nameLefts).size).toBe(1);
    await clickPanel(app, f.display, ".np-pet .np-pet-name", second!);
    await waitFor(
      () => app.panel.exec(() => document.querySelector(".np-chat-name")?.textContent),
      {
        message: "the chat view",
      },
    ).then((name) => expect(name).toBe(second));
  });
});

describe.skipIf(!serviceIsLocal)("the title bar", () => {
  test("✕ hides the panel and ⏻ ends the program with status 0", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "panel-close-quit" });
    await openPanel(app, f.display);
    // The panel's refresh ticks rest on what the engine tells its page of being seen.
    const pageHidden = () => app.panel.exec(() => document.hidden);
    expect(await pageHidden()).toBe(false);
    await clickPanel(app, f.display, 'button[title="收起面板"]');
    await waitFor(async () => !(await app.window("panel"))?.mapped, {
      message: "the panel to hide",
    });
    await waitFor(pageHidden, { message: "the hidden panel's page to count as hidden" });
    await openPanel(app, f.display);
    await waitFor(async () => !(await pageHidden()), {
      message: "the shown panel's page to count as seen",
    });
    await clickPanel(app, f.display, 'button[title="退出程序"]', undefined, {
      awaitDelivery: false,
    });
    expect(await app.waitForExit({ timeout: 45000 })).toEqual({ code: 0, signal: null });
  });
});

describe.skipIf(!serviceIsLocal)("the first click", () => {
  test("a click the moment the pet appears shows a panel that is painted when first seen", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "panel-first-click" });
    // The pet window maps once placed; its page is still starting, and the panel's is held back.
    const pet = await waitFor(
      async () => {
        const w = await app.window("pet");
        return w?.mapped ? w : undefined;
      },
      { interval: 20, timeout: 30000, message: "the pet window to appear" },
    );
    // The desktop where the panel will show, as it is before the click.
    const before = await f.display.grab();
    await f.display.pointer.click(
      pet.x + Math.round(pet.width / 2),
      pet.y + Math.round(pet.height / 2),
    );
    const panel = await waitFor(
      async () => {
        const w = await app.window("panel");
        return w?.mapped ? w : undefined;
      },
      { interval: 20, message: "the panel to map after the click" },
    );
    const mappedAt = Date.now();
    // The screens from the mapping on until the panel shows its view: while the page that the
    // click loaded starts, the panel is unseen (the desktop unchanged there) or already painted,
    // never an empty panel. Held to it: the screens of the first 600 ms after the mapping was
    // seen here; later, the moment the shell lets the panel be seen after the page's word can
    // still come a frame before the page's picture reaches the screen.
    const region = { x: panel.x, y: panel.y, width: panel.width, height: panel.height };
    const shots: { unseen: boolean; painted: boolean; within: boolean }[] = [];
    const deadline = Date.now() + 30000;
    for (;;) {
      const px = await f.display.grab(region);
      const within = Date.now() - mappedAt < 600;
      let changed = 0;
      let sampled = 0;
      for (let y = 0; y < region.height; y += 2)
        for (let x = 0; x < region.width; x += 2) {
          const [r, g, b] = px.at(x, y);
          const [r0, g0, b0] = before.at(region.x + x, region.y + y);
          if (Math.abs(r - r0) + Math.abs(g - g0) + Math.abs(b - b0) > 30) changed++;
          sampled++;
        }
      const shot = {
        within,
        unseen: changed < sampled * 0.02,
        painted:
          px.count(([r, g, b]) => r + g + b === 765) > 20000 &&
          px.count(([r, g, b]) => r + g + b < 200) > 50,
      };
      shots.push(shot);
      if (shot.painted) break;
      if (Date.now() > deadline)
        throw new Error(`the panel never showed its view: ${JSON.stringify(shots)}`);
    }
    await app.screenshot("panel-first-seen.png", region);
    expect(shots.filter((s) => s.within && !s.unseen && !s.painted)).toEqual([]);
  });
});

describe.skipIf(!serviceIsLocal)("sign-in failures", () => {
  test("the service down at start says so plainly; 重试 works once it is back", async () => {
    const app = await startNubo(f.display, { name: "panel-service-down" });
    await openPanel(app, f.display);
    const text = await panelShows(app, "连不上宠物服务，请确认它已启动");
    expect(text).toContain("重试");
    // The proxy's technical text stays in the log.
    expect(text).not.toContain("request to");
    await panelScreenshot(app, f.display, "panel-signin-failed.png");
    await f.startService();
    await clickPanel(app, f.display, "button.np-retry");
    await shownQr(app);
  });

  test("a code the service no longer knows shows its expired text", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "panel-expired" });
    await openPanel(app, f.display);
    await shownQr(app);
    // A service that has not kept the attempt (another database: sign-in attempts live in the
    // database, so a restart on the same one still knows the code) answers the next poll with
    // "expired".
    await f.service!.stop();
    await f.startService();
    await panelShows(app, "二维码已过期，请重试。");
    await clickPanel(app, f.display, "button.np-retry");
    await shownQr(app);
  });

  test("polls failing while the network is down show nothing; the sign-in completes when it returns", async () => {
    await f.startService();
    const net = f.net;
    const app = await startNubo(f.display, { name: "panel-network-down" });
    await openPanel(app, f.display);
    const qr = await shownQr(app);
    const r0 = net.refused;
    net.down();
    await waitFor(() => net.refused >= r0 + 2, { timeout: 15000, message: "two polls to fail" });
    // The phone still reaches the service while this computer does not.
    await confirmLogin("qr", qr.scene, "new_one", f.service!.base);
    await waitFor(() => net.refused >= r0 + 3, {
      timeout: 15000,
      message: "a poll after the confirmation to fail",
    });
    const text = await panelText(app);
    expect(text).toMatch(/扫码后自动跳转 · 剩余 \d+s/);
    expect(text).not.toMatch(/失败|过期/);
    net.up();
    await waitFor(() => app.panel.exec(() => !!document.querySelector(".np-chat")), {
      timeout: 15000,
      message: "the chat view once the network is back",
    });
  });

  test("a code that runs out is replaced without a message", async () => {
    await f.startService({ qrLifetime: 4 });
    const app = await startNubo(f.display, { name: "panel-qr-runs-out" });
    await openPanel(app, f.display);
    const first = await shownQr(app);
    const next = await shownQr(app, first.scene);
    expect(next.scene).not.toBe(first.scene);
    const text = await panelText(app);
    expect(text).not.toMatch(/过期|失败/);
    await confirmLogin("qr", next.scene, "new_one");
    await waitFor(() => app.panel.exec(() => !!document.querySelector(".np-chat")), {
      message: "the chat view",
    });
  });
});
