// What the install tests share: the files an install puts down, running a command to its end, and
// checking the installed user unit the way systemd does.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { expect } from "vitest";
import { appId } from "../e2e/harness";

export const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256];
export const UNIT = "nubo-service.service";

/** Everything an install puts down, relative to the prefix. */
export const INSTALLED = [
  "bin/nubo",
  "bin/nubo-server",
  "lib/systemd/user/" + UNIT,
  `share/applications/${appId}.desktop`,
  "share/doc/nubo/changelog.Debian.gz",
  "share/doc/nubo/copyright",
  ...ICON_SIZES.map((n) => `share/icons/hicolor/${n}x${n}/apps/${appId}.png`),
  "share/lintian/overrides/nubo",
  "share/man/man1/nubo-server.1.gz",
  "share/man/man1/nubo.1.gz",
  `share/metainfo/${appId}.metainfo.xml`,
].sort();

/** A clean environment: the system's search path only. */
export const CLEAN_PATH = "/usr/bin:/bin";

/** Runs a command to its end; its status and both outputs. */
export function sh(
  cmd: string,
  args: string[],
  opts: { env?: NodeJS.ProcessEnv; cwd?: string } = {},
) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 240_000, ...opts });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr, both: r.stdout + r.stderr };
}

export function filesUnder(dir: string): string[] {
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
export function pngSize(file: string): [number, number] {
  const b = readFileSync(file);
  expect(b.subarray(1, 4).toString()).toBe("PNG");
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

/**
 * The user unit under `root` (a prefix's lib/systemd/user folder and share/man) as systemd reads
 * it: `verify` has nothing to say, its Documentation= page is found, and the sandbox's exposure
 * score is below 5. Answers the score.
 */
export function checkUnit(unit: string, manDir: string, scratch: string): number {
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: mkdtempSync(join(scratch, "run-")),
    MANPATH: manDir,
  };
  const v = sh("systemd-analyze", ["--user", "verify", unit], { env });
  expect(v.status, v.both).toBe(0);
  expect(v.both).toBe("");
  const s = sh("systemd-analyze", ["security", "--offline=true", "--user", unit], { env });
  expect(s.status, s.both).toBe(0);
  const score = /Overall exposure level for \S+: ([\d.]+)/.exec(s.out);
  expect(score, s.both).not.toBeNull();
  const exposure = Number(score![1]);
  expect(exposure, s.out).toBeLessThan(5);
  return exposure;
}
