// The Debian package as a packager and a user meet it: built by CPack from the install rules,
// checked by lintian, unpacked into a scratch root and tried there (the programs' --version, the
// manual pages, the desktop entry, the metainfo, the user unit), its maintainer scripts run as dpkg
// runs them, then removed.
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { appId, buildDir } from "../e2e/harness";
import { CLEAN_PATH, INSTALLED, UNIT, checkUnit, sh } from "./support";

const scratch = mkdtempSync(join(tmpdir(), "nubo-package-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

const out = join(scratch, "deb");
const root = join(scratch, "root");
let deb: string;
/** The release, as the installed nubo-server reports it. */
let release: string;

beforeAll(() => {
  mkdirSync(out);
  const r = sh("cpack", ["-G", "DEB", "--config", join(buildDir, "CPackConfig.cmake"), "-B", out]);
  expect(r.status, r.both).toBe(0);
  const found = readdirSync(out).filter((f) => /^nubo_.*\.deb$/.test(f));
  expect(found).toHaveLength(1);
  deb = join(out, found[0]);
  expect(sh("dpkg-deb", ["-x", deb, root]).status).toBe(0);
  const v = sh(join(root, "usr/bin/nubo-server"), ["--version"], { env: { PATH: CLEAN_PATH } });
  expect(v.status, v.both).toBe(0);
  release = /^nubo-server (\S+)\n$/.exec(v.out)![1];
});

describe("the Debian package", () => {
  test("lintian finds no error and no warning", () => {
    // Informational tags are shown (the closing note of the change lists them), never fail.
    const r = sh("lintian", ["--fail-on", "error,warning", "--display-info", deb]);
    expect(r.status, r.both).toBe(0);
    expect(r.both).not.toMatch(/^[EW]: /m);
  });

  test("names its release with a Debian revision, its home page and what it recommends", () => {
    const f = sh("dpkg-deb", [
      "-f",
      deb,
      "Package",
      "Version",
      "Depends",
      "Recommends",
      "Homepage",
    ]);
    expect(f.out).toMatch(/^Package: nubo$/m);
    expect(f.out).toContain(`\nVersion: ${release}-1\n`);
    expect(f.out).toMatch(/^Homepage: https:\/\//m);
    expect(f.out).toMatch(/^Recommends: xdg-utils, fonts-noto-color-emoji$/m);
    expect(f.out).toContain("fonts-noto-cjk");
    expect(f.out).toMatch(/libwebkit2gtk-4\.1-0 \(>= [^)]+\)/);
    expect(f.out).toMatch(/libgtk-3-0 \(>= [^)]+\)/);
    // The synopsis is not the first line of the description again.
    const d = sh("dpkg-deb", ["-f", deb, "Description"]).out.split("\n");
    expect(d[1].trim()).not.toBe(d[0].replace(/^Description: /, "").trim());
  });

  test("holds the installed files under /usr", () => {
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
  });

  test("installed: both programs report the release, and the metainfo and changelog name it", () => {
    const nubo = sh(join(root, "usr/bin/nubo"), ["--version"], { env: { PATH: CLEAN_PATH } });
    expect(nubo.status, nubo.both).toBe(0);
    expect(nubo.out).toBe(`nubo ${release}\n`);
    const metainfo = readFileSync(join(root, `usr/share/metainfo/${appId}.metainfo.xml`), "utf8");
    const date = new RegExp(`<release version="${release}" date="(\\d{4}-\\d{2}-\\d{2})"/>`).exec(
      metainfo,
    );
    expect(date, metainfo).not.toBeNull();
    const changelog = sh("zcat", [join(root, "usr/share/doc/nubo/changelog.Debian.gz")]).out;
    expect(changelog).toMatch(new RegExp(`^nubo \\(${release}-1\\) unstable; urgency=medium\\n`));
    // One release, one date: the changelog's day is the metainfo's.
    const stamp = /^ -- .+ <.+> {2}(.+)$/m.exec(changelog)![1];
    expect(new Date(stamp).toISOString().slice(0, 10)).toBe(date![1]);
  });

  test("installed: the manual pages open with man and document every option", () => {
    const page = (name: string) => {
      const r = sh("man", ["-l", join(root, `usr/share/man/man1/${name}.1.gz`)], {
        env: { ...process.env, LC_ALL: "C", MANWIDTH: "100", MANPAGER: "cat", PAGER: "cat" },
      });
      expect(r.status, r.both).toBe(0);
      expect(r.err).toBe("");
      return r.out;
    };
    const nubo = page("nubo");
    expect(nubo).toMatch(/^NAME\n\s+nubo - /m);
    for (const text of ["--autostart", "--version", "--help", "Exit status:", "SEE ALSO"])
      expect(nubo).toContain(text);
    const server = page("nubo-server");
    expect(server).toMatch(/^NAME\n\s+nubo-server - /m);
    // Every option of both sub-commands, with the defaults the program itself states.
    for (const text of [
      "--port N=18790",
      "--port N=18789",
      "--qr-lifetime S=120",
      "--poke-seconds S=20",
      "--llm TOOL",
      "--model NAME=qwen2.5",
      "--check",
      "--pet-id ID",
      "--token T",
      "--llm-timeout S=60",
      "--service URL",
      "Exit status:",
      "~/.local/bin",
    ])
      expect(server).toContain(text);
  });

  test("installed: the desktop entry, the metainfo and the user unit pass their validators", () => {
    const d = sh("desktop-file-validate", [join(root, `usr/share/applications/${appId}.desktop`)]);
    expect(d.status, d.both).toBe(0);
    expect(d.both).toBe("");
    const a = sh("appstreamcli", [
      "validate",
      "--no-net",
      join(root, `usr/share/metainfo/${appId}.metainfo.xml`),
    ]);
    expect(a.status, a.both).toBe(0);
    // The unit names /usr/bin/nubo-server: checked in a copy that names the unpacked program.
    const unit = readFileSync(join(root, "usr/lib/systemd/user", UNIT), "utf8");
    expect(unit).toContain("\nExecStart=/usr/bin/nubo-server service\n");
    expect(readFileSync(join(root, `usr/share/applications/${appId}.desktop`), "utf8")).toContain(
      "\nExec=/usr/bin/nubo\n",
    );
    const units = join(scratch, "units");
    mkdirSync(units);
    const copy = join(units, UNIT);
    writeFileSync(copy, unit.replace("/usr/bin/nubo-server", join(root, "usr/bin/nubo-server")));
    checkUnit(copy, join(root, "usr/share/man"), scratch);
  });

  test("its maintainer scripts enable the user unit for every session and forget it on purge", () => {
    const control = join(scratch, "control");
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
    // And the package's files go with the scratch root.
    rmSync(root, { recursive: true, force: true });
    expect(existsSync(root)).toBe(false);
  });
});
