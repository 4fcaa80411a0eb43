// The adopter view's command line as a shell reads it: the service's pet id and token pasted into
// a real `sh`, with a stand-in `nubo-server` that records the arguments it was given.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Binding } from "../pet-client";
import { UNSAFE_COMMAND_TEXT, serverCommand, shellWord } from "./adopter";

const dir = mkdtempSync(join(tmpdir(), "nubo-command-line-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** Runs the command in `sh` as a user pasting it would, and answers the arguments the companion got. */
function paste(command: string): string[] {
  const bin = join(dir, "bin");
  execFileSync("mkdir", ["-p", bin]);
  const record = join(dir, "argv.json");
  rmSync(record, { force: true });
  const fake = join(bin, "nubo-server");
  writeFileSync(
    fake,
    `#!/usr/bin/env node\nrequire("fs").writeFileSync(${JSON.stringify(record)}, JSON.stringify(process.argv.slice(2)));\n`,
  );
  chmodSync(fake, 0o755);
  execFileSync("sh", ["-c", command], {
    env: { PATH: `${bin}:${process.env.PATH}`, HOME: dir },
    cwd: dir,
    stdio: "ignore",
  });
  return JSON.parse(readFileSync(record, "utf8")) as string[];
}

const binding = (token: string, id: number | string): Binding => ({
  token,
  active_pet_id: id as number,
  active_pet: { id: id as number, name: "Mochi" },
});

describe("shellWord", () => {
  it.each([
    ["tok-123", "tok-123"],
    ["42", "42"],
    ["a b", "'a b'"],
    ["it's", "'it'\\''s'"],
    ["", "''"],
    ["$(id)", "'$(id)'"],
    ["~/x", "'~/x'"],
  ])("%j is written %s", (text, word) => expect(shellWord(text)).toBe(word));

  it.each(["a\u001b]52;c;eA==\u0007", "a\nb", "a\u009bb", "a\u007fb"])(
    "%j, holding a control character, is refused",
    (text) => expect(() => shellWord(text)).toThrow(UNSAFE_COMMAND_TEXT),
  );
});

describe("the command line pasted into a shell", () => {
  it.each([
    ["tok-123", 42],
    ["tok;touch ~/pwned;#", "5 --service http://127.0.0.1:29997/mcp"],
    ["a'b\"c`d`$(touch pwned)\\", "$HOME"],
    ["&& touch pwned ||", "*"],
  ])("token %j and pet id %j reach nubo-server as one argument each", (token, id) => {
    const command = serverCommand(binding(token, id), ["ollama"], true);
    expect(paste(command)).toEqual([
      "start",
      "--pet-id",
      String(id),
      "--token",
      token,
      "--llm",
      "ollama",
      "--port",
      "18789",
    ]);
    expect(existsSync(join(dir, "pwned"))).toBe(false);
  });

  it("shows an ordinary command exactly as before", () => {
    expect(serverCommand(binding("tok-123", 42), ["claude"], false)).toBe(
      "npx @nubo/server start --pet-id 42 --token tok-123 --port 18789",
    );
  });
});
