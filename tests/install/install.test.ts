// nubo as a desktop installs it: `cmake --install` into a temporary prefix and the Debian package
// built by CPack from the same rules. The files land where desktops look for them and pass the
// desktop's own validators; the installed service answers, the installed program draws the pet
// from a clean PATH and HOME, and `--autostart` writes and removes exactly its own file.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  appId,
  buildDir,
  freePort,
  spawnNuboPlain,
  startChild,
  startDisplay,
  waitFor,
  type Display,
} from "../e2e/harness";
import {
  CLEAN_PATH,
  ICON_SIZES,
  INSTALLED,
  UNIT,
  checkUnit,
  filesUnder,
  pngSize,
  sh,
} from "./support";

const scratch = mkdtempSync(join(tmpdir(), "nubo-install-"));
const prefix = join(scratch, "prefix");
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

beforeAll(() => {
  const r = sh("cmake", ["--install", buildDir, "--prefix", prefix]);
  expect(r.status, r.both).toBe(0);
});

describe("cmake --install", () => {
  test("puts down the two programs, their pages, the desktop files and the user unit, and nothing else", () => {
    expect(filesUnder(prefix)).toEqual(INSTALLED);
    for (const n of ICON_SIZES)
      expect(pngSize(join(prefix, `share/icons/hicolor/${n}x${n}/apps/${appId}.png`))).toEqual([
        n,
        n,
      ]);
  });

  test("the desktop entry, the metainfo and the unit pass their validators", () => {
    const desktop = join(prefix, `share/applications/${appId}.desktop`);
    const entry = readFileSync(desktop, "utf8");
    expect(entry).toContain(`\nExec=${prefix}/bin/nubo\n`);
    expect(entry).toContain("\nCategories=Utility;\n");
    expect(entry).toContain(`\nIcon=${appId}\n`);
    expect(entry).toContain("\nTerminal=false\n");
    const d = sh("desktop-file-validate", [desktop]);
    expect(d.status, d.both).toBe(0);
    expect(d.both).toBe("");

    const a = sh("appstreamcli", [
      "validate",
      "--no-net",
      join(prefix, `share/metainfo/${appId}.metainfo.xml`),
    ]);
    expect(a.status, a.both).toBe(0);

    const unit = join(prefix, "lib/systemd/user", UNIT);
    checkUnit(unit, join(prefix, "share/man"), scratch);
    const text = readFileSync(unit, "utf8");
    expect(text).toContain(`\nExecStart=${prefix}/bin/nubo-server service\n`);
    expect(text).toContain("\nDocumentation=man:nubo-server(1)\n");
    expect(text).toContain("\nRestart=on-failure\n");
    // The status nubo-server ends with when its port is taken (checked in the interop suite).
    expect(text).toContain("\nRestartPreventExitStatus=3\n");
    expect(text).toContain("\nWantedBy=default.target\n");
  });

  test("the unit's service starts from the prefix and answers, its data in the XDG data folder", async () => {
    const unit = readFileSync(join(prefix, "lib/systemd/user", UNIT), "utf8");
    const [program, ...args] = /^ExecStart=(.*)$/m.exec(unit)![1].split(" ");
    const home = mkdtempSync(join(scratch, "home-"));
    const port = await freePort();
    // As the user manager runs it: from the root folder, with HOME and a plain search path.
    const service = startChild("nubo-service", program, [...args, "--port", String(port)], {
      cwd: "/",
      env: { HOME: home, PATH: CLEAN_PATH, LANG: "C.UTF-8" },
    });
    try {
      const answer = await waitFor(
        async () => {
          const res = await fetch(`http://127.0.0.1:${port}/mcp`, {
            method: "POST",
            headers: {
              "content-type": "application/json",
              accept: "application/json, text/event-stream",
            },
            body: JSON.stringify({
              jsonrpc: "2.0",
              id: 1,
              method: "initialize",
              params: {
                protocolVersion: "2025-03-26",
                capabilities: {},
                clientInfo: { name: "install-test", version: "1" },
              },
            }),
          });
          return res.ok ? res.text() : undefined;
        },
        { timeout: 20000, message: "the installed service to answer" },
      );
      expect(answer).toContain('"serverInfo"');
      expect(existsSync(join(home, ".local/share/nubo-service"))).toBe(true);
    } finally {
      await service.stop();
    }
  });
});

describe("the installed nubo", () => {
  let display: Display;
  beforeAll(async () => (display = await startDisplay()));
  afterAll(() => display?.stop());

  const autostartFile = (config: string) => join(config, "autostart", `${appId}.desktop`);

  test("starts on a display from a clean PATH and HOME and draws the pet; --autostart meanwhile", async () => {
    const home = mkdtempSync(join(scratch, "home-"));
    const nubo = join(prefix, "bin/nubo");
    const run = await spawnNuboPlain(display, { bin: nubo, home, env: { PATH: CLEAN_PATH } });
    try {
      // The jellyfish in its default accent (#92ecff and its tones) over the blue background,
      // wherever the pet page has placed its window by then.
      const pet = await waitFor(
        async () => {
          const w = (await display.windowsOfPid(run.pid)).find((x) => x.mapped);
          if (!w) return undefined;
          const region = { x: w.x, y: w.y, width: w.width, height: w.height };
          const px = await display.grab(region);
          return px.count(([r, g, b]) => g > 170 && b > 200 && r < g) > 200 ? region : undefined;
        },
        { timeout: 60000, message: "the installed program to draw the pet" },
      );
      await display.screenshot("installed-nubo.png", pet);

      // The program runs and holds the instance lock: --autostart does its job all the same,
      // without a display, and touches nothing but its file.
      const config = join(home, ".config");
      const env = { HOME: home, PATH: CLEAN_PATH, XDG_CONFIG_HOME: config };
      const before = filesUnder(home);
      const on = sh(nubo, ["--autostart", "on"], { env });
      expect(on.status, on.both).toBe(0);
      expect(on.out).toBe(`nubo will start when you log in: wrote ${autostartFile(config)}\n`);
      expect(filesUnder(home)).toEqual([...before, relative(home, autostartFile(config))].sort());
      expect(readFileSync(autostartFile(config), "utf8")).toContain(`\nExec=${nubo}\n`);
      const v = sh("desktop-file-validate", [autostartFile(config)]);
      expect(v.status, v.both).toBe(0);
      const off = sh(nubo, ["--autostart", "off"], { env });
      expect(off.status, off.both).toBe(0);
      expect(off.out).toContain(`removed ${autostartFile(config)}`);
      expect(filesUnder(home)).toEqual(before);
      expect(await display.windowsOfPid(run.pid)).not.toEqual([]);
    } finally {
      await run.kill();
    }
  });

  test("--help lists --autostart and starts nothing", () => {
    const r = sh(join(prefix, "bin/nubo"), ["--help"], { env: { PATH: CLEAN_PATH } });
    expect(r.status).toBe(0);
    expect(r.out).toContain("--autostart on|off");
  });
});
