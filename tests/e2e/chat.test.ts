// Chatting with the pet in the real program against the local pet service: the reply in one
// bubble, the history across restarts and its limit, leaving the chat while a reply is on its way,
// a failed send, and a poke the pet window shows.
import { describe, expect, test } from "vitest";
import { startNubo, waitFor } from "./harness";
import {
  chatBubbles,
  clickPanel,
  fakeBin,
  openPanel,
  panelFile,
  panelShows,
  pathWith,
  pressKey,
  sendMessage,
  serviceIsLocal,
  signIn,
  typeKeys,
  panelScreenshot,
  panelStarted,
} from "./panel-support";

const f = panelFile();
const SLOW_REPLY = "我想了一会儿";
const BANNER = "🏠 检测到本地 LLM，点击升级为领养模式 →";

describe.skipIf(!serviceIsLocal)("chat", () => {
  test("a reply shows in one bubble and the history survives a restart", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "chat-reply" });
    await signIn(app, f.display);
    expect(await app.panel.exec(() => document.querySelector(".np-chat-empty")?.textContent)).toBe(
      "和你的宠物打个招呼吧～",
    );
    // The hint sits 40 px below the top of the message list.
    const hintOffset = await app.panel.exec(
      () =>
        document.querySelector(".np-chat-empty")!.getBoundingClientRect().top -
        document.querySelector(".np-messages")!.getBoundingClientRect().top,
    );
    expect(hintOffset).toBe(40);
    // Shift+Enter breaks the line and does not send.
    await clickPanel(app, f.display, "textarea.np-input");
    await typeKeys(f.display, "hi");
    await pressKey(f.display, "shift+Return");
    await waitFor(
      () =>
        app.panel.exec(
          () => document.querySelector<HTMLTextAreaElement>("textarea.np-input")!.value === "hi\n",
        ),
      {
        message: "a line break in the text box",
      },
    );
    expect(await chatBubbles(app)).toEqual([]);
    await pressKey(f.display, "ctrl+a");
    await pressKey(f.display, "BackSpace");
    await waitFor(
      () =>
        app.panel.exec(
          () => document.querySelector<HTMLTextAreaElement>("textarea.np-input")!.value === "",
        ),
      {
        message: "the text box to be empty",
      },
    );

    const bubbles = await sendMessage(app, f.display, "hello nubo");
    expect(bubbles).toHaveLength(2);
    expect(bubbles[0]).toEqual(["user", "hello nubo"]);
    expect(bubbles[1][1].length).toBeGreaterThan(0);
    await panelScreenshot(app, f.display, "chat-conversation.png");

    const home = app.home;
    await app.quit();
    const again = await startNubo(f.display, { home, name: "chat-reply-restart" });
    await panelStarted(again);
    expect(await chatBubbles(again)).toEqual(bubbles);
  });

  test("leaving the chat while the reply is on its way: the exchange is there on return and after a restart", async () => {
    // The service's replies come from a stand-in tool that takes its time; the program finds the
    // same tool, so the upgrade banner leads to another view and back.
    const bin = fakeBin({ claude: `#!/bin/sh\nsleep 10\nprintf '%s\\n' '${SLOW_REPLY}'\n` });
    await f.startService({ env: { PATH: pathWith(bin) } });
    const app = await startNubo(f.display, { name: "chat-leave", env: { PATH: pathWith(bin) } });
    await signIn(app, f.display);
    await clickPanel(app, f.display, "textarea.np-input");
    await typeKeys(f.display, "wait for me");
    await pressKey(f.display, "Return");
    await waitFor(
      async () => {
        const b = await chatBubbles(app);
        return b.length === 2 && b[1][1] === "▋" ? true : undefined;
      },
      { message: "the message on its way" },
    );
    await panelShows(app, BANNER);
    await clickPanel(app, f.display, "button.np-banner");
    await panelShows(app, "🏠 领养模式");
    await clickPanel(app, f.display, "button.np-back");
    // The view made anew shows the exchange under way, then the reply when it lands.
    const shown = await waitFor(
      async () => {
        const b = await chatBubbles(app);
        return b.length === 2 ? b : undefined;
      },
      { message: "the chat view again" },
    );
    // Back well before the tool's 10 s are up: the reply is still on its way.
    expect(shown).toEqual([
      ["user", "wait for me"],
      ["pet", "▋"],
    ]);
    const exchange = [
      ["user", "wait for me"],
      ["pet", SLOW_REPLY],
    ];
    await waitFor(
      async () =>
        JSON.stringify(await chatBubbles(app)) === JSON.stringify(exchange) ? true : undefined,
      { timeout: 30000, message: "the reply in the view opened meanwhile" },
    );
    await panelScreenshot(app, f.display, "chat-left-and-back.png");

    const home = app.home;
    await app.quit();
    const again = await startNubo(f.display, {
      home,
      name: "chat-leave-restart",
      env: { PATH: pathWith(bin) },
    });
    await openPanel(again, f.display);
    await panelStarted(again);
    expect(await chatBubbles(again)).toEqual(exchange);
  });

  test("a failed send shows the failure text, which is kept", async () => {
    await f.startService();
    const net = f.net;
    const app = await startNubo(f.display, { name: "chat-failure" });
    await signIn(app, f.display);
    net.down();
    const bubbles = await sendMessage(app, f.display, "are you there");
    expect(bubbles[bubbles.length - 1]).toEqual(["pet", "（宠物暂时无法回复）"]);
    const binding = await app.panel.exec(
      () => JSON.parse(localStorage.getItem("nubo_binding")!).active_pet_id,
    );
    const stored = await app.panel.exec(
      (id: string) => JSON.parse(localStorage.getItem("nubo_chat_" + id)!),
      String(binding),
    );
    expect(stored[stored.length - 1]).toEqual({ role: "pet", text: "（宠物暂时无法回复）" });
  });

  test("105 messages keep the last 100", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "chat-limit" });
    const binding = await signIn(app, f.display);
    const key = "nubo_chat_" + String(binding.active_pet_id);
    await app.panel.exec((k: string) => {
      const old = Array.from({ length: 103 }, (_, i) => ({
        role: i % 2 ? "pet" : "user",
        text: `old ${i}`,
      }));
      localStorage.setItem(k, JSON.stringify(old));
    }, key);
    // The chat view reads the history when it is created: the panel page, loaded again, shows the 103.
    await app.panel.exec(() => void setTimeout(() => location.reload(), 0));
    await waitFor(async () => (await chatBubbles(app).catch(() => [])).length === 103, {
      timeout: 30000,
      message: "103 messages",
    });
    await openPanel(app, f.display);
    await sendMessage(app, f.display, "one more");
    const stored = await app.panel.exec((k: string) => JSON.parse(localStorage.getItem(k)!), key);
    expect(stored).toHaveLength(100);
    expect(stored[0]).toEqual({ role: "pet", text: "old 5" });
    expect(stored[98]).toEqual({ role: "user", text: "one more" });
  });

  test("a poke changes the pet's state on the service and the pet window shows it", async () => {
    await f.startService();
    const app = await startNubo(f.display, { name: "chat-poke" });
    const binding = await signIn(app, f.display);
    await clickPanel(app, f.display, 'button[title="戳一下"]');
    const id = Number(binding.active_pet_id);
    const state = await waitFor(
      async () => {
        const [row] = await f.service!.query(
          `SELECT mood || '|' || message FROM pets WHERE id = ${id} AND message IS NOT NULL`,
        );
        return row;
      },
      { message: "the poke to reach the service" },
    );
    const line = state.split("|")[1];
    expect(line.length).toBeGreaterThan(0);
    // The pet page says it in its speech bubble (the placeholder page of early builds has none).
    if (await app.pet.exec(() => !document.getElementById("pet-placeholder"))) {
      await waitFor(
        async () =>
          (await app.pet.exec(() => document.body.innerText)).includes(line) ? true : undefined,
        {
          timeout: 15000,
          message: `the pet window to say "${line}"`,
        },
      );
    }
  });
});
