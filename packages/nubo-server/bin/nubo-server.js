#!/usr/bin/env node
// Runs the native `nubo-server` with this command's arguments. The executable is the one built in
// the repository this package lives in (build/servers/nubo-server), or else one on PATH.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function findServer() {
  // The package's real folder: npm links workspace packages and global installs from a folder, so
  // this walks back to the repository that holds the build.
  const packageDir = fs.realpathSync(path.join(__dirname, ".."));
  const built = path.resolve(packageDir, "..", "..", "build", "servers", "nubo-server");
  if (isExecutable(built)) return built;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    if (!dir || !path.isAbsolute(dir)) continue;
    const candidate = path.join(dir, "nubo-server");
    // Not ourselves: npm puts this script on PATH under the same name.
    if (isExecutable(candidate) && fs.realpathSync(candidate) !== fs.realpathSync(__filename))
      return candidate;
  }
  return null;
}

const server = findServer();
if (!server) {
  process.stderr.write(
    "nubo-server: the nubo-server program was not found.\n" +
      "Build it in the nubo repository (cmake -S . -B build && cmake --build build --target nubo-server),\n" +
      "or put nubo-server on PATH.\n",
  );
  process.exit(127);
}

const args = process.argv.slice(2);
// The token is the user's secret: keep it out of this process's listing too (on Linux the title
// is written over the argument memory, which is what /proc/PID/cmdline shows).
const shown = args.map((a, i) => (args[i - 1] === "--token" ? "x".repeat(a.length) : a));
try {
  process.title = ["nubo-server", ...shown].join(" ");
} catch {
  // Not every platform lets a process retitle itself.
}

const child = spawn(server, args, { stdio: "inherit" });
// Signals meant for the server (Ctrl+C in the terminal, a kill from a test) reach it; this process
// waits for it and ends the same way.
const forward = (signal) => () => {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
};
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, forward(signal));
child.on("error", (err) => {
  process.stderr.write(`nubo-server: cannot run ${server}: ${err.message}\n`);
  process.exit(127);
});
child.on("exit", (code, signal) => {
  if (signal) {
    for (const s of ["SIGINT", "SIGTERM", "SIGHUP"]) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? 1);
});
