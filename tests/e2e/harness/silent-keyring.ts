// A Secret Service that never answers, as a keyring waiting on its unlock prompt at login looks to
// a client: it owns the name org.freedesktop.secrets on the display's session bus and leaves every
// call to it unanswered. Spoken in the D-Bus wire protocol directly (no D-Bus library is at hand).
import { connect, type Socket } from "node:net";
import { getuid } from "node:process";

export interface SilentKeyring {
  /** Lets the name go (the calls still waiting then fail); may be called again. */
  stop(): Promise<void>;
}

class Writer {
  private parts: number[] = [];
  get length() {
    return this.parts.length;
  }
  pad(n: number) {
    while (this.parts.length % n) this.parts.push(0);
  }
  byte(v: number) {
    this.parts.push(v & 0xff);
  }
  u32(v: number) {
    this.pad(4);
    for (let i = 0; i < 4; i++) this.parts.push((v >>> (8 * i)) & 0xff);
  }
  string(s: string) {
    const b = Buffer.from(s, "utf8");
    this.u32(b.length);
    this.parts.push(...b, 0);
  }
  signature(s: string) {
    this.byte(s.length);
    this.parts.push(...Buffer.from(s, "ascii"), 0);
  }
  buffer() {
    return Buffer.from(this.parts);
  }
}

let serial = 0;

function methodCall(member: string, signature: string, body: Buffer): Buffer {
  const fields = new Writer();
  const field = (code: number, type: string, write: (w: Writer) => void) => {
    fields.pad(8);
    fields.byte(code);
    fields.signature(type);
    write(fields);
  };
  field(1, "o", (w) => w.string("/org/freedesktop/DBus"));
  field(2, "s", (w) => w.string("org.freedesktop.DBus"));
  field(3, "s", (w) => w.string(member));
  field(6, "s", (w) => w.string("org.freedesktop.DBus"));
  if (signature) field(8, "g", (w) => w.signature(signature));
  const head = new Writer();
  head.byte("l".charCodeAt(0));
  head.byte(1); // a method call
  head.byte(0);
  head.byte(1); // protocol version
  head.u32(body.length);
  head.u32(++serial);
  const f = fields.buffer();
  head.u32(f.length);
  const start = Buffer.concat([head.buffer(), f]);
  const pad = (8 - (start.length % 8)) % 8;
  return Buffer.concat([start, Buffer.alloc(pad), body]);
}

function socketPath(address: string): string {
  const entry = address.split(";")[0];
  const params = Object.fromEntries(
    entry
      .slice(entry.indexOf(":") + 1)
      .split(",")
      .map((kv) => kv.split("=") as [string, string]),
  );
  if (params.path) return params.path;
  if (params.abstract) return `\0${params.abstract}`;
  throw new Error(`unsupported D-Bus address: ${address}`);
}

/** Takes org.freedesktop.secrets on the bus at `address`; resolves once the name is owned. */
export async function startSilentKeyring(address: string): Promise<SilentKeyring> {
  const sock: Socket = connect(socketPath(address));
  let received = Buffer.alloc(0);
  sock.on("data", (d) => (received = Buffer.concat([received, d])));
  await new Promise<void>((resolve, reject) => {
    sock.once("connect", () => resolve());
    sock.once("error", reject);
  });
  const waitFor = async (test: () => boolean, what: string) => {
    const deadline = Date.now() + 10_000;
    while (!test()) {
      if (Date.now() > deadline) throw new Error(`silent keyring: no ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const uid = Buffer.from(String(getuid!()), "ascii").toString("hex");
  sock.write(Buffer.concat([Buffer.from([0]), Buffer.from(`AUTH EXTERNAL ${uid}\r\n`)]));
  await waitFor(() => received.includes("\r\n"), "answer to AUTH");
  if (!received.toString("latin1").startsWith("OK"))
    throw new Error("silent keyring: AUTH refused");
  received = Buffer.alloc(0);
  sock.write("BEGIN\r\n");
  sock.write(methodCall("Hello", "", Buffer.alloc(0)));
  const body = new Writer();
  body.string("org.freedesktop.secrets");
  body.u32(4); // DBUS_NAME_FLAG_DO_NOT_QUEUE
  sock.write(methodCall("RequestName", "su", body.buffer()));
  // The NameAcquired signal carries the name.
  await waitFor(() => received.includes("org.freedesktop.secrets"), "NameAcquired");
  const closed = new Promise<void>((resolve) => sock.once("close", () => resolve()));
  return {
    stop: () => {
      sock.destroy();
      return closed;
    },
  };
}
