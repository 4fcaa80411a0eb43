// nubo as a desktop installs it: `cmake --install` into a temporary prefix and the Debian package
// built by CPack from the same rules. The files land where desktops look for them and pass the
// desktop's own validators; the installed service answers, the installed program draws the pet
// from a clean PATH and HOME, and `--autostart` writes and removes exactly its own file.
import { spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
} from "node:fs";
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

const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256];
const UNIT = "nubo-service.service";

/** Everything an install puts down, relative to the prefix. */
const INSTALLED = [
  "bin/nubo",
  "bin/nubo-server",
  "lib/systemd/user/" + UNIT,
  `share/applications/${appId}.desktop`,
  ...ICON_SIZES.map((n) => `share/icons/hicolor/${n}x${n}/apps/${appId}.png`),
  `share/metainfo/${appId}.metainfo.xml`,
].sort();

/** A clean environment: the system's search path only, a HOME of its own. */
const CLEAN_PATH = "/usr/bin:/bin";

const scratch = mkdtempSync(join(tmpdir(), "nubo-install-"));
const prefix = join(scratch, "prefix");
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

/** Runs a command to its end; its status and both outputs. */
function sh(cmd: string, args: string[], opts: { env?: NodeJS.ProcessEnv; cwd?: string } = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 240_000, ...opts });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr, both: r.stdout + r.stderr };
}

function filesUnder(dir: string): string[] {
  const all: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else all.push(relative(dir, p));
    }
  };
  walk(dir);
  return all.sort();
}

/** Width and height from a PNG file's header. */
function pngSize(file: string): [number, number] {
  const b = readFileSync(file);
  expect(b.subarray(1, 4).toString()).toBe("PNG");
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

beforeAll(() => {
  const r = sh("cmake", ["--install", buildDir, "--prefix", prefix]);
  expect(r.status, r.both).toBe(0);
});

describe("cmake --install", () => {
  test("puts down the two programs, the desktop files and the user unit, and nothing else", () => {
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
    const s = sh("systemd-analyze", ["--user", "verify", unit], {
      env: { ...process.env, XDG_RUNTIME_DIR: mkdtempSync(join(scratch, "run-")) },
    });
    expect(s.status, s.both).toBe(0);
    expect(s.both).toBe("");
    const text = readFileSync(unit, "utf8");
    expect(text).toContain(`\nExecStart=${prefix}/bin/nubo-server service\n`);
    expect(text).toContain("\nRestart=on-failure\n");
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

describe("the Debian package", () => {
  const out = join(scratch, "deb");
  let deb: string;
  beforeAll(() => {
    mkdirSync(out);
    const r = sh("cpack", [
      "-G",
      "DEB",
      "--config",
      join(buildDir, "CPackConfig.cmake"),
      "-B",
      out,
    ]);
    expect(r.status, r.both).toBe(0);
    const found = readdirSync(out).filter((f) => /^nubo_.*\.deb$/.test(f));
    expect(found).toHaveLength(1);
    deb = join(out, found[0]);
  });

  test("holds the installed files under /usr, depends on its libraries and the CJK font", () => {
    const list = sh("dpkg-deb", ["-c", deb]);
    expect(list.status, list.both).toBe(0);
    const files = list.out
      .split("\n")
      .filter((l) => l && !l.startsWith("d"))
      .map((l) =>
        l
          .split(/\s+/)
          .slice(5)
          .join(" ")
          .replace(/^\.\/usr\//, ""),
      )
      .sort();
    expect(files).toEqual(INSTALLED);
    const fields = sh("dpkg-deb", ["-f", deb, "Package", "Depends"]).out;
    expect(fields).toMatch(/^Package: nubo$/m);
    expect(fields).toContain("fonts-noto-cjk");
    expect(fields).toMatch(/libwebkit2gtk-4\.1-0 \(>= [^)]+\)/);
    expect(fields).toMatch(/libgtk-3-0 \(>= [^)]+\)/);
    const root = join(scratch, "root");
    sh("dpkg-deb", ["-x", deb, root]);
    const unit = readFileSync(join(root, "usr/lib/systemd/user", UNIT), "utf8");
    expect(unit).toContain("\nExecStart=/usr/bin/nubo-server service\n");
    const desktop = readFileSync(join(root, `usr/share/applications/${appId}.desktop`), "utf8");
    expect(desktop).toContain("\nExec=/usr/bin/nubo\n");
  });

  test("its maintainer scripts enable the user unit for every session and forget it on purge", () => {
    const root = join(scratch, "enable-root");
    const control = join(scratch, "control");
    expect(sh("dpkg-deb", ["-x", deb, root]).status).toBe(0);
    expect(sh("dpkg-deb", ["-e", deb, control]).status).toBe(0);
    for (const script of ["postinst", "postrm"])
      expect(statSync(join(control, script)).mode & 0o777).toBe(0o755);
    // Run as dpkg runs them, inside DPKG_ROOT (as for dpkg --root), where deb-systemd-helper acts.
    const env = (script: string) => ({
      ...process.env,
      DPKG_ROOT: root,
      DPKG_MAINTSCRIPT_PACKAGE: "nubo",
      DPKG_MAINTSCRIPT_NAME: script,
    });
    const link = join(root, "etc/systemd/user/default.target.wants", UNIT);
    const configure = sh(join(control, "postinst"), ["configure", ""], { env: env("postinst") });
    expect(configure.status, configure.both).toBe(0);
    expect(readlinkSync(link)).toBe("/usr/lib/systemd/user/" + UNIT);
    // Removed, the link stays (the unit may come back with a reinstall); purged, it goes.
    expect(sh(join(control, "postrm"), ["remove"], { env: env("postrm") }).status).toBe(0);
    expect(readlinkSync(link)).toBe("/usr/lib/systemd/user/" + UNIT);
    const purge = sh(join(control, "postrm"), ["purge"], { env: env("postrm") });
    expect(purge.status, purge.both).toBe(0);
    expect(existsSync(link)).toBe(false);
  });
});
