// The real program as a screen reader meets it: its accessibility tree read over AT-SPI
// (tests/e2e/atspi-tree.py, with the accessibility bus enabled before the program starts), and the
// keyboard alone: the tray's 打开面板 puts the focus inside the panel, Escape hides it, a pet's
// reply is announced through a live region.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, test } from "vitest";
import {
  artifactPath,
  freshHome,
  startChild,
  startNubo,
  waitFor,
  type Child,
  type NuboApp,
} from "./harness";
import { run } from "./harness/proc";
import {
  confirmLogin,
  panelFile,
  panelScreenshot,
  pressKey,
  sendMessage,
  serviceIsLocal,
  shownQr,
} from "./panel-support";
import { Watcher } from "./tray-support";

const f = panelFile();
const helper = join(__dirname, "atspi-tree.py");
// Debian's own Python, which has the GObject bindings of AT-SPI (python3-gi, gir1.2-atspi-2.0).
const python = "/usr/bin/python3";

interface Node {
  role: string;
  name: string;
  states: string[];
  attributes?: Record<string, string>;
  text?: string;
  children?: Node[];
}

beforeAll(async () => {
  await run(python, [helper, "enable"], { env: { ...process.env, ...f.display.env } });
});

// The harness keeps programs off the accessibility bus; this suite is about that bus.
const withAccessibility = { env: { NO_AT_BRIDGE: "0" } };

/** The program's trees (its own, then its web processes'), as AT-SPI gives them. */
async function tree(app: NuboApp): Promise<Node[]> {
  const out = await run(python, [helper, "dump", String(app.pid)], {
    env: { ...process.env, ...f.display.env },
    timeout: 30_000,
  });
  return JSON.parse(out) as Node[];
}

function* walk(n: Node): Generator<Node> {
  yield n;
  for (const c of n.children ?? []) yield* walk(c);
}
const all = (trees: Node[]) => trees.flatMap((t) => [...walk(t)]);

/** The tree as indented text: one line per node, as a screen reader would list it. */
function asText(trees: Node[]): string {
  const lines: string[] = [];
  const visit = (n: Node, depth: number) => {
    const states = n.states.filter((s) => ["focused", "selected", "checked"].includes(s));
    const live = n.attributes?.["container-live"] ?? n.attributes?.live;
    lines.push(
      "  ".repeat(depth) +
        `[${n.role}] ${JSON.stringify(n.name)}` +
        (n.text && n.text !== n.name ? ` text=${JSON.stringify(n.text)}` : "") +
        (states.length ? ` {${states.join(",")}}` : "") +
        (live ? ` live=${live}` : ""),
    );
    for (const c of n.children ?? []) visit(c, depth + 1);
  };
  for (const t of trees) visit(t, 0);
  return lines.join("\n") + "\n";
}

/** A name with no letter or digit in it: a glyph a screen reader reads as a symbol, or nothing. */
const glyphOnly = (name: string) => !/[\p{L}\p{N}]/u.test(name);

const docNamed = (trees: Node[], title: string) =>
  all(trees).find((n) => n.role === "document web" && n.name === title);

/** Waits until the program's tree holds the panel's document with `ready` true of it. */
async function panelTree(app: NuboApp, ready: (doc: Node) => boolean, what: string) {
  return waitFor(
    async () => {
      const t = await tree(app).catch(() => undefined);
      const doc = t && docNamed(t, "nubo 面板");
      return doc && ready(doc) ? { trees: t, doc } : undefined;
    },
    { timeout: 30_000, message: what },
  );
}

/**
 * Waits until `listener` hears the panel's page. AT-SPI tells each application of a new listener
 * on its own time, and until the page's web process has heard of it, that process reports nothing:
 * a row added in that time is announced to no one (a screen reader that has run since login is
 * long past it). A note is added to the page, outside the log, until its addition is heard.
 */
async function untilHeard(app: NuboApp, listener: Child): Promise<void> {
  const addNote = (text: string) => {
    document.getElementById("atspi-probe")?.remove();
    const note = document.createElement("div");
    note.id = "atspi-probe";
    note.setAttribute("role", "note");
    note.textContent = text;
    document.body.append(note);
  };
  for (let n = 1; ; n++) {
    const text = `atspi probe ${n}`;
    await app.panel.exec(addNote, text);
    const heard = await waitFor(() => listener.stdout().includes(text), {
      timeout: 1000,
      message: `the listener to hear "${text}"`,
    }).catch((e: Error) => {
      if (n === 30) throw e;
      return false;
    });
    if (heard) break;
  }
  await app.panel.exec(() => document.getElementById("atspi-probe")?.remove());
}

function saveTree(name: string, trees: Node[]) {
  writeFileSync(artifactPath(name), asText(trees));
}

describe.skipIf(!serviceIsLocal)("over AT-SPI", () => {
  test("names, tabs, focus after the tray's 打开面板, and Escape", async () => {
    await f.startService();
    const watcher = await Watcher.start(f.display);
    f.cleanups.push(() => watcher.stop());
    const app = await startNubo(f.display, { ...withAccessibility, name: "a11y-signin" });
    await waitFor(() => watcher.items()[0], { timeout: 20_000, message: "the status-bar item" });
    await shownQr(app);

    await watcher.send("click 打开面板");
    await waitFor(async () => (await app.window("panel"))?.mapped, {
      message: "the panel to show after 打开面板",
    });
    const { trees, doc } = await panelTree(
      app,
      (d) => [...walk(d)].some((n) => n.states.includes("focused")),
      "the focus inside the panel's page",
    );
    saveTree("a11y-signin-tree.txt", trees);
    await panelScreenshot(app, f.display, "a11y-signin.png");

    // Both windows and both pages are named.
    const frames = all(trees).filter((n) => n.role === "frame" || n.role === "window");
    expect(frames.map((n) => n.name).sort()).toEqual(["nubo 宠物", "nubo 面板"]);
    expect(docNamed(trees, "nubo 宠物")).toBeDefined();

    // No button is named by a glyph alone.
    const buttons = [...walk(doc)].filter((n) => n.role === "push button" || n.role === "button");
    expect(buttons.map((b) => b.name)).toEqual(expect.arrayContaining(["收起面板", "退出程序"]));
    expect(buttons.filter((b) => glyphOnly(b.name)).map((b) => b.name)).toEqual([]);

    // The sign-in methods are tabs with one selected, and that tab has the focus.
    const tabs = [...walk(doc)].filter((n) => n.role === "page tab");
    expect(tabs.map((t) => [t.name, t.states.includes("selected")])).toEqual([
      ["微信登录", true],
      ["Google 登录", false],
    ]);
    expect(tabs[0].states).toContain("focused");
    const qr = [...walk(doc)].find((n) => n.role === "image" && n.name.includes("二维码"));
    expect(qr?.name).toMatch(/^微信扫码/);

    // Escape hides the panel, as its close button does; a click on the pet shows it again.
    await pressKey(f.display, "Escape");
    await waitFor(async () => !(await app.window("panel"))?.mapped, {
      message: "Escape to hide the panel",
    });
  });

  test("a pet's reply is announced once, complete, through the chat's live log", async () => {
    await f.startService();
    const watcher = await Watcher.start(f.display);
    f.cleanups.push(() => watcher.stop());
    const app = await startNubo(f.display, { ...withAccessibility, name: "a11y-chat" });
    await waitFor(() => watcher.items()[0], { timeout: 20_000, message: "the status-bar item" });
    await watcher.send("click 打开面板");
    await confirmLogin("qr", (await shownQr(app)).scene, "new_one");
    const { trees } = await panelTree(
      app,
      (d) => [...walk(d)].some((n) => n.role === "log"),
      "the chat's log in the tree",
    );
    const log = all(trees).find((n) => n.role === "log")!;
    expect(log.attributes?.["container-live"] ?? log.attributes?.live).toBe("polite");
    const input = all(trees).find((n) => n.role === "entry" || n.role === "text");
    expect(input?.name).toMatch(/^发给.+的消息$/);
    const petName = /^和(.+)的对话$/.exec(log.name)?.[1];
    expect(petName).toBeTruthy();

    const listener: Child = startChild(
      "atspi-listen",
      python,
      [helper, "listen", String(app.pid)],
      {
        env: { ...process.env, ...f.display.env },
      },
    );
    f.cleanups.push(() => listener.stop());
    await waitFor(() => listener.stdout().startsWith("ready"), { message: "the AT-SPI listener" });
    await untilHeard(app, listener);

    const bubbles = await sendMessage(app, f.display, "hello nubo");
    const reply = bubbles[bubbles.length - 1][1];
    expect(reply.length).toBeGreaterThan(0);

    // The events of the live log that carry the reply: the row added when the reply was complete,
    // with the speaker's name, and no event with a part of the reply before that.
    const events = () =>
      listener
        .stdout()
        .split("\n")
        .slice(1)
        .filter(Boolean)
        .map(
          (l) => JSON.parse(l) as { type: string; live: string; child?: Node; inserted?: string },
        );
    const spoken = (e: ReturnType<typeof events>[number]) =>
      e.child ? (e.child.text ?? e.child.name) : (e.inserted ?? "");
    const withoutSpeaker = (text: string) => text.replace(/^[^：]*：\s*/, "").trim();
    const announced = await waitFor(
      () => {
        const found = events().filter((e) => e.live === "polite" && spoken(e).includes(reply));
        return found.length ? found : undefined;
      },
      { timeout: 20_000, message: "the reply announced in the live log" },
    ).finally(() => writeFileSync(artifactPath("a11y-chat-events.jsonl"), listener.stdout()));
    expect(announced).toHaveLength(1);
    expect(spoken(announced![0])).toContain(petName!);
    const partial = events().filter(
      (e) =>
        e.live === "polite" &&
        !spoken(e).includes(reply) &&
        withoutSpeaker(spoken(e)) !== "" &&
        reply.startsWith(withoutSpeaker(spoken(e))),
    );
    expect(partial.map(spoken)).toEqual([]);
    saveTree("a11y-chat-tree.txt", await tree(app));
    await panelScreenshot(app, f.display, "a11y-chat.png");
  });

  test("the desktop's GTK HighContrast theme gives the panel its high-contrast colours", async () => {
    await f.startService();
    const home = freshHome();
    mkdirSync(join(home, ".config", "gtk-3.0"), { recursive: true });
    writeFileSync(
      join(home, ".config", "gtk-3.0", "settings.ini"),
      "[Settings]\ngtk-theme-name=HighContrast\n",
    );
    const app = await startNubo(f.display, { home, name: "a11y-high-contrast" });
    await shownQr(app);
    await app.pet.invoke("toggle_pet_panel", {
      petX: 600,
      petY: 600,
      petW: 160,
      petH: 200,
      scale: 1,
    });
    await waitFor(async () => (await app.window("panel"))?.mapped, { message: "the panel" });
    const look = await app.panel.exec(() => ({
      flag: document.documentElement.dataset.desktopContrast,
      close: getComputedStyle(document.querySelector(".np-close")!).color,
      tab: getComputedStyle(document.querySelector(".np-tab:not(.np-active)")!).color,
      hint: getComputedStyle(document.querySelector(".np-hint")!).color,
    }));
    expect(look).toEqual({
      flag: "more",
      close: "rgb(77, 77, 77)",
      tab: "rgb(77, 77, 77)",
      hint: "rgb(77, 77, 77)",
    });
    await panelScreenshot(app, f.display, "a11y-high-contrast.png");
  });

  test("at text scale 2 the whole sign-in view is reachable by scrolling the panel's body", async () => {
    await f.startService();
    const app = await startNubo(f.display, { env: { GDK_DPI_SCALE: "2" }, name: "a11y-text-2" });
    await shownQr(app);
    await app.pet.invoke("toggle_pet_panel", {
      petX: 600,
      petY: 600,
      petW: 160,
      petH: 200,
      scale: 1,
    });
    await waitFor(async () => (await app.window("panel"))?.mapped, { message: "the panel" });
    await panelScreenshot(app, f.display, "a11y-text-2-top.png");
    const seen = await app.panel.exec(() => {
      const body = document.querySelector<HTMLElement>(".np-body")!;
      const before = { scrollHeight: body.scrollHeight, clientHeight: body.clientHeight };
      body.scrollTop = body.scrollHeight;
      const hint = document.querySelector(".np-hint")!.getBoundingClientRect();
      const box = body.getBoundingClientRect();
      return {
        ...before,
        overflows: before.scrollHeight > before.clientHeight,
        hintInside: hint.top >= box.top && hint.bottom <= box.bottom + 0.5,
      };
    });
    // Larger text makes the view taller than the window; the body scrolls to its end.
    expect(seen).toMatchObject({ overflows: true, hintInside: true });
    await panelScreenshot(app, f.display, "a11y-text-2-scrolled.png");
  });
});
