// Adopter mode in the real program: the local tools found, the command line shown, the companion
// server started with exactly that command through the @nubo/server package (or, with nubo-server
// installed as a command, straight from another folder), the switch, chatting with the local pet,
// refresh ticks that stay quiet, a restart, and the failures (nothing listening, something else
// listening, a companion started with an earlier sign-in's token, no tool at all).
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { startNubo, waitFor, type NuboApp } from "./harness";
import { buildDir, repoDir } from "./harness/paths";
import {
  clickPanel,
  confirmLogin,
  fakeBin,
  openPanel,
  panelFile,
  panelScreenshot,
  panelShows,
  panelStarted,
  panelText,
  pathWith,
  sendMessage,
  serverBin,
  serviceIsLocal,
  shownQr,
  signIn,
  storedBinding,
} from "./panel-support";

const LOCAL_PORT = 18789;
const LOCAL_REPLY = "我在你的电脑上陪着你";
const BANNER = "🏠 检测到本地 LLM，点击升级为领养模式 →";
const NOT_LISTENING = "无法连接到 127.0.0.1:18789，请先在终端运行上方命令";

const f = panelFile();

/** Stand-in language-model tools: whatever they are asked, they answer with one fixed line. */
const fakeTools = (...names: string[]) =>
  fakeBin(
    Object.fromEntries(names.map((n) => [n, `#!/bin/sh\nprintf '%s\\n' '${LOCAL_REPLY}'\n`])),
  );

const inChat = (app: NuboApp) => app.panel.exec(() => !!document.querySelector(".np-chat"));

async function openAdopterView(app: NuboApp) {
  await panelShows(app, BANNER);
  await clickPanel(app, f.display, "button.np-banner");
  await panelShows(app, "🏠 领养模式");
  return waitFor(
    async () => {
      const text = await panelText(app);
      return text.includes("检测本地环境…") ? undefined : text;
    },
    { message: "the detection to answer" },
  );
}

const shownCommand = (app: NuboApp) =>
  app.panel.exec(() => document.querySelector(".np-code-text")?.textContent ?? "");

/** Whether something accepts connections on the companion's port. */
const portOpen = () =>
  new Promise<boolean>((resolve) => {
    const s = connect(LOCAL_PORT, "127.0.0.1");
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
  });

/** Installs this build's nubo-server as a command in the folder `bin` (a program's search path). */
const installServerIn = (bin: string) => symlinkSync(serverBin, join(bin, "nubo-server"));

/**
 * Runs the command line exactly as the user would paste it into a terminal in the folder `cwd`,
 * with npx kept off the network. The package runs the repository's build/servers/nubo-server,
 * else the one on PATH: this build's servers folder is offered there. Ended (the whole process
 * group) after the test.
 */
function runInTerminal(command: string, bin: string, cwd = repoDir): ChildProcess {
  const dataHome = mkdtempSync(join(tmpdir(), "nubo-e2e-companion-"));
  const child = spawn("sh", ["-c", command], {
    cwd,
    env: {
      ...process.env,
      PATH: `${bin}:${join(buildDir, "servers")}:${process.env.PATH}`,
      npm_config_offline: "true",
      XDG_DATA_HOME: dataHome,
    },
    stdio: "ignore",
    detached: true,
  });
  f.cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once("exit", r));
      try {
        process.kill(-child.pid!, "SIGTERM"); // the shell, npx and the server
      } catch {
        /* already gone */
      }
      await gone;
    }
    await waitFor(async () => !(await portOpen()), {
      timeout: 15000,
      message: "the companion to stop listening",
    });
    rmSync(dataHome, { recursive: true, force: true });
  });
  return child;
}

/** Sends a message and gives the pet's reply. */
async function reply(app: NuboApp, text: string) {
  const b = await sendMessage(app, f.display, text, 60000);
  return b[b.length - 1][1];
}

/**
 * From now on, records the URLs of the requests the panel page sends through the program (its
 * calls to the pet service or the companion server).
 */
const watchRequests = (app: NuboApp) =>
  app.panel.exec(() => {
    const w = window as unknown as { __e2eRequests?: string[] };
    if (!w.__e2eRequests) {
      type Handler = { postMessage(m: unknown): Promise<unknown> };
      const h = (window as unknown as { webkit: { messageHandlers: { nubo: Handler } } }).webkit
        .messageHandlers.nubo;
      const post = h.postMessage.bind(h);
      w.__e2eRequests = [];
      h.postMessage = (m: unknown) => {
        const url = (m as { args?: { url?: unknown } }).args?.url;
        if (typeof url === "string") w.__e2eRequests!.push(url);
        return post(m);
      };
    }
    w.__e2eRequests.length = 0;
    return true;
  });

const requestsSeen = (app: NuboApp) =>
  app.panel.exec(() => [
    ...((window as unknown as { __e2eRequests?: string[] }).__e2eRequests ?? []),
  ]);

describe.skipIf(!serviceIsLocal)("adopter mode", () => {
  test("Claude CLI found: the command, a refused connect, the companion, chat, quiet ticks and a restart", async () => {
    await f.startService();
    const bin = fakeTools("claude");
    const app = await startNubo(f.display, {
      name: "adopter-claude",
      env: { PATH: pathWith(bin) },
    });
    const binding = await signIn(app, f.display);

    // Signed in at the pet service, the refresh ticks ask it for the pet's state.
    await watchRequests(app);
    await waitFor(
      async () => ((await requestsSeen(app)).some((u) => u.includes(":18790/")) ? true : undefined),
      {
        timeout: 15000,
        message: "a refresh tick to reach the pet service",
      },
    );

    const text = await openAdopterView(app);
    expect(text).toContain("✓ Claude CLI (Anthropic)");
    const command = await shownCommand(app);
    expect(command).toMatch(
      new RegExp(
        `^npx @nubo/server start --pet-id ${binding.active_pet_id} --token \\S+ --port 18789$`,
      ),
    );
    expect(command).not.toContain("--llm");
    await panelScreenshot(app, f.display, "adopter-install.png");

    await clickPanel(app, f.display, "button.np-connect");
    await panelShows(app, NOT_LISTENING);
    await panelScreenshot(app, f.display, "adopter-connect-refused.png");

    runInTerminal(command, bin);
    await waitFor(portOpen, {
      timeout: 120000,
      message: "the companion server to listen on 18789",
    });
    await clickPanel(app, f.display, "button.np-connect");
    await waitFor(() => inChat(app), { timeout: 30000, message: "the chat view in adopter mode" });
    const after = await panelText(app);
    expect(after).toContain("🏠 领养");
    expect(after).not.toContain(BANNER);
    expect(await storedBinding(app)).toMatchObject({
      mode: "adopter",
      local_url: "http://127.0.0.1:18789/mcp",
    });
    expect(await reply(app, "hello local")).toBe(LOCAL_REPLY);
    await panelScreenshot(app, f.display, "adopter-chat.png");

    // In adopter mode the ticks do nothing: over more than two of them the page sends no request.
    await watchRequests(app);
    const until = Date.now() + 12000;
    await waitFor(
      async () => ((await requestsSeen(app)).length > 0 || Date.now() > until ? true : undefined),
      {
        timeout: 20000,
        message: "two refresh intervals to pass",
      },
    );
    expect(await requestsSeen(app)).toEqual([]);

    // A restart talks to the companion again.
    const home = app.home;
    await app.quit();
    const again = await startNubo(f.display, {
      home,
      name: "adopter-claude-restart",
      env: { PATH: pathWith(bin) },
    });
    await openPanel(again, f.display);
    await panelStarted(again);
    expect(await inChat(again)).toBe(true);
    const restarted = await panelText(again);
    expect(restarted).toContain("🏠 领养");
    expect(restarted).not.toContain(BANNER);
    expect(await reply(again, "still there")).toBe(LOCAL_REPLY);
  });

  test("another program on 18789: the init failure, and the session stays at the pet service", async () => {
    await f.startService();
    const other = createServer((_req, res) => {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not an MCP server");
    });
    await new Promise<void>((r) => other.listen(LOCAL_PORT, "127.0.0.1", () => r()));
    f.cleanups.push(() => new Promise((r) => (other.closeAllConnections(), other.close(r))));
    const bin = fakeTools("claude");
    const app = await startNubo(f.display, {
      name: "adopter-other-server",
      env: { PATH: pathWith(bin) },
    });
    await signIn(app, f.display);
    await openAdopterView(app);
    await clickPanel(app, f.display, "button.np-connect");
    const text = await panelShows(app, "连接成功但初始化失败：");
    expect(text).not.toContain("无法连接到");
    expect(await storedBinding(app)).not.toHaveProperty("mode");
    await clickPanel(app, f.display, "button.np-back");
    await waitFor(() => inChat(app), { message: "the chat view after 返回" });
    await watchRequests(app);
    expect(await reply(app, "who answers")).not.toBe(LOCAL_REPLY);
    const urls = await requestsSeen(app);
    expect(urls.length).toBeGreaterThan(0);
    expect(urls.every((u) => u.includes(":18790/"))).toBe(true);
  });

  test("a companion still running with the token of an earlier sign-in: the init failure, and the session stays at the pet service", async () => {
    await f.startService();
    const bin = fakeTools("claude");
    const app = await startNubo(f.display, {
      name: "adopter-stale-token",
      env: { PATH: pathWith(bin) },
    });
    const first = await signIn(app, f.display);
    await openAdopterView(app);
    const firstCommand = await shownCommand(app);
    runInTerminal(firstCommand, bin);
    await waitFor(portOpen, {
      timeout: 120000,
      message: "the companion server to listen on 18789",
    });
    await clickPanel(app, f.display, "button.np-back");
    await waitFor(() => inChat(app), { message: "the chat view after 返回" });

    // Signed out and in again as the same account: the service hands out a new token.
    await clickPanel(app, f.display, "button.np-unlink");
    await confirmLogin("qr", (await shownQr(app)).scene, "account:1");
    await waitFor(() => inChat(app), {
      timeout: 15000,
      message: "the chat view after signing in again",
    });
    expect((await storedBinding(app))!.active_pet_id).toBe(first.active_pet_id);

    // The command shown now names the same pet with the new token.
    await openAdopterView(app);
    const token = (command: string) => / --token (\S+) /.exec(command)![1];
    expect(token(await shownCommand(app))).not.toBe(token(firstCommand));
    await clickPanel(app, f.display, "button.np-connect");
    const text = await panelShows(app, "连接成功但初始化失败：");
    expect(text).toContain("token 不对");
    await panelScreenshot(app, f.display, "adopter-stale-token.png");
    expect(await storedBinding(app)).not.toHaveProperty("mode");
    await clickPanel(app, f.display, "button.np-back");
    await waitFor(() => inChat(app), { message: "the chat view after 返回" });
    expect(await panelText(app)).not.toContain("🏠 领养");
    await watchRequests(app);
    expect(await reply(app, "who answers")).not.toBe(LOCAL_REPLY);
    const urls = await requestsSeen(app);
    expect(urls.length).toBeGreaterThan(0);
    expect(urls.every((u) => u.includes(":18790/"))).toBe(true);
  });

  test.each([
    [
      "only Ollama found, nubo-server installed: the command names both and runs from any folder",
      ["ollama"],
      true,
      "✓ Ollama (本地模型)",
      /^nubo-server start --pet-id \S+ --token \S+ --llm ollama --port 18789$/,
    ],
    [
      "Codex beside Ollama, no nubo-server: Codex is preferred, no --llm, through npx",
      ["codex", "ollama"],
      false,
      "✓ Codex CLI (OpenAI)",
      /^npx @nubo\/server start --pet-id \S+ --token \S+ --port 18789$/,
    ],
  ])("%s", async (_name, tools, installed, chip, form) => {
    await f.startService();
    const bin = fakeTools(...tools);
    if (installed) installServerIn(bin);
    const app = await startNubo(f.display, {
      name: `adopter-${tools[0]}`,
      env: { PATH: pathWith(bin) },
    });
    await signIn(app, f.display);
    const text = await openAdopterView(app);
    expect(text).toContain(chip);
    const command = await shownCommand(app);
    expect(command).toMatch(form);
    if (installed) {
      // Pasted into a terminal in a folder that is not the checkout, it starts the companion.
      const elsewhere = mkdtempSync(join(tmpdir(), "nubo-e2e-elsewhere-"));
      f.cleanups.push(() => rmSync(elsewhere, { recursive: true, force: true }));
      runInTerminal(command, bin, elsewhere);
      await waitFor(portOpen, {
        timeout: 120000,
        message: "the companion server to listen on 18789",
      });
    }
  });

  test("no tool left when the view opens: the warning", async () => {
    await f.startService();
    const bin = fakeTools("codex");
    const app = await startNubo(f.display, { name: "adopter-none", env: { PATH: pathWith(bin) } });
    await signIn(app, f.display);
    await panelShows(app, BANNER);
    // Detection runs again each time the view is shown: the tool is gone by then.
    rmSync(join(bin, "codex"));
    const text = await openAdopterView(app);
    expect(text).toContain("未检测到本地 LLM");
    expect(text).toContain("Claude CLI 下载");
    expect(await app.panel.exec(() => document.querySelector(".np-code-text"))).toBeNull();
    await panelScreenshot(app, f.display, "adopter-no-tool.png");
  });
});
