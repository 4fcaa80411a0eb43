// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, listen } from "../bridge/events";
import { deleteSecret, getSecret, setSecret } from "../bridge/secret";
import { loadKvFile, type KvFile } from "../bridge/kv-files";
import {
  BINDING_KEY,
  BINDING_UPDATED,
  TOKEN_SECRET_KEY,
  broadcastBindingUpdated,
  clearBinding,
  getDeviceId,
  loadBinding,
  readBinding,
  loadChatHistory,
  onBindingUpdated,
  saveBinding,
  saveChatHistory,
} from "./binding";
import type { Binding, ChatMessage } from "./types";

vi.mock("../bridge/secret", () => ({
  getSecret: vi.fn(),
  setSecret: vi.fn(),
  deleteSecret: vi.fn(),
}));
vi.mock("../bridge/kv-files", () => ({ loadKvFile: vi.fn() }));
vi.mock("../bridge/events", () => ({ emit: vi.fn(), listen: vi.fn() }));

let secrets: Map<string, string>;
let files: Map<string, Record<string, unknown>>;
let saves: string[];

beforeEach(() => {
  localStorage.clear();
  vi.clearAllMocks();
  secrets = new Map();
  vi.mocked(getSecret).mockImplementation(async (k) => secrets.get(k) ?? null);
  vi.mocked(setSecret).mockImplementation(async (k, v) => void secrets.set(k, v));
  vi.mocked(deleteSecret).mockImplementation(async (k) => void secrets.delete(k));

  // A key-value file whose every operation takes a turn of the event loop, like the bridge.
  files = new Map();
  saves = [];
  const tick = () => new Promise((r) => setTimeout(r, 0));
  vi.mocked(loadKvFile).mockImplementation(async (name) => {
    await tick();
    const data = files.get(name) ?? {};
    files.set(name, data);
    return {
      get: async (k: string) => (await tick(), data[k]),
      set: async (k: string, v: unknown) => void (await tick(), (data[k] = v)),
      save: async () => void (await tick(), saves.push(JSON.stringify(data))),
    } as unknown as KvFile;
  });
});

const binding: Binding = {
  token: "tok-secret-123",
  active_pet_id: 7,
  active_pet: { id: 7, name: "Momo", appearance: { emoji: "🪼", color: "#ff0" }, vip: true },
};

describe("the binding", () => {
  it("keeps the token in the secret store, never in local storage, and loads the whole record", async () => {
    await saveBinding(binding);
    const stored = localStorage.getItem(BINDING_KEY)!;
    expect(stored).not.toContain("tok-secret-123");
    expect(Object.keys(JSON.parse(stored))).toEqual(["active_pet_id", "active_pet"]);
    expect(secrets.get(TOKEN_SECRET_KEY)).toBe("tok-secret-123");

    const loaded = await loadBinding();
    expect(loaded).toEqual(binding);
    expect(Object.keys(loaded!)).toEqual(["token", "active_pet_id", "active_pet"]);
  });

  it("keeps adopter mode's keys after the pet's", async () => {
    await saveBinding({ ...binding, mode: "adopter", local_url: "http://127.0.0.1:18789/mcp" });
    const loaded = await loadBinding();
    expect(Object.keys(loaded!)).toEqual([
      "token",
      "active_pet_id",
      "active_pet",
      "mode",
      "local_url",
    ]);
    expect(loaded!.local_url).toBe("http://127.0.0.1:18789/mcp");
  });

  it("moves a binding stored with its token over to the secret store on first load", async () => {
    localStorage.setItem(BINDING_KEY, JSON.stringify({ ...binding, mode: "adopter" }));
    const loaded = await loadBinding();
    expect(loaded).toEqual({ ...binding, mode: "adopter" });
    expect(Object.keys(loaded!)[0]).toBe("token");
    expect(secrets.get(TOKEN_SECRET_KEY)).toBe("tok-secret-123");
    expect(localStorage.getItem(BINDING_KEY)).not.toContain("tok-secret-123");
    expect(await loadBinding()).toEqual(loaded);
  });

  it("keeps an old binding usable, and in its old form, when the secret store refuses it", async () => {
    vi.mocked(setSecret).mockRejectedValue(new Error("no secret service"));
    const old = JSON.stringify(binding);
    localStorage.setItem(BINDING_KEY, old);
    expect(await loadBinding()).toEqual(binding);
    expect(localStorage.getItem(BINDING_KEY)).toBe(old);
  });

  it.each([
    ["a missing key", null, "T"],
    ["an empty text", "", "T"],
    ["text that is not JSON", "{", "T"],
    ["JSON that is not an object", "[1]", "T"],
    [
      "a binding whose token is not in the secret store",
      JSON.stringify({ active_pet_id: 1, active_pet: { id: 1 } }),
      null,
    ],
  ])("reads %s as no binding", async (_, stored, token) => {
    if (stored !== null) localStorage.setItem(BINDING_KEY, stored);
    if (token) secrets.set(TOKEN_SECRET_KEY, token);
    expect(await loadBinding()).toBeNull();
  });

  it("reads no binding, without failing, when the secret store fails", async () => {
    await saveBinding(binding);
    vi.mocked(getSecret).mockRejectedValue(new Error("locked"));
    expect(await loadBinding()).toBeNull();
  });

  it("tells a secret store that did not answer from a user who signed out", async () => {
    expect(await readBinding()).toEqual({ status: "signed-out" });
    await saveBinding(binding);
    expect(await readBinding()).toEqual({ status: "signed-in", binding });
    vi.mocked(getSecret).mockRejectedValueOnce(new Error("the keyring did not answer"));
    expect(await readBinding()).toEqual({
      status: "unanswered",
      binding: { ...binding, token: "" },
    });
    expect(await readBinding()).toEqual({ status: "signed-in", binding });
    await clearBinding();
    expect(await readBinding()).toEqual({ status: "signed-out" });
  });

  it("saves the token when the secret store cannot say which one it holds", async () => {
    vi.mocked(getSecret).mockRejectedValueOnce(new Error("the keyring did not answer"));
    await saveBinding(binding);
    expect(setSecret).toHaveBeenCalledWith(TOKEN_SECRET_KEY, binding.token);
    expect(await loadBinding()).toEqual(binding);
  });

  it("never overwrites the stored token with the empty one of a binding read while the keyring was silent", async () => {
    await saveBinding(binding);
    vi.mocked(getSecret).mockRejectedValue(new Error("the keyring did not answer"));
    vi.mocked(setSecret).mockClear();
    await saveBinding({
      ...binding,
      token: "",
      active_pet: { ...binding.active_pet, mood: "happy" },
    });
    expect(setSecret).not.toHaveBeenCalled();
    expect(secrets.get(TOKEN_SECRET_KEY)).toBe(binding.token);
    vi.mocked(getSecret).mockImplementation(async (k) => secrets.get(k) ?? null);
    expect((await loadBinding())?.token).toBe(binding.token);
  });

  it("writes the secret only when the token changed", async () => {
    await saveBinding(binding);
    await saveBinding({ ...binding, active_pet: { ...binding.active_pet, name: "Momo II" } });
    expect(setSecret).toHaveBeenCalledTimes(1);
    expect((await loadBinding())!.active_pet.name).toBe("Momo II");
  });

  it("leaves the old binding and token as they were when local storage refuses the new one", async () => {
    await saveBinding(binding);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    try {
      await expect(saveBinding({ ...binding, token: "other", active_pet_id: 8 })).rejects.toThrow(
        "quota exceeded",
      );
    } finally {
      setItem.mockRestore();
    }
    expect(await loadBinding()).toEqual(binding);
  });

  it("fails the save when the secret store refuses the token, storing nothing", async () => {
    vi.mocked(setSecret).mockRejectedValue(new Error("no secret service"));
    await expect(saveBinding(binding)).rejects.toThrow("no secret service");
    expect(localStorage.getItem(BINDING_KEY)).toBeNull();
  });

  it("clears the binding and its token, and never logs the token", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await saveBinding(binding);
    await clearBinding();
    expect(localStorage.getItem(BINDING_KEY)).toBeNull();
    expect(secrets.has(TOKEN_SECRET_KEY)).toBe(false);
    expect(await loadBinding()).toBeNull();

    await saveBinding(binding);
    vi.mocked(deleteSecret).mockRejectedValueOnce(new Error("locked"));
    await clearBinding();
    expect(await loadBinding()).toBeNull();
    expect(JSON.stringify(errors.mock.calls)).not.toContain("tok-secret-123");
    errors.mockRestore();
  });
});

describe("chat histories", () => {
  const lines = (n: number, who = "u"): ChatMessage[] =>
    Array.from({ length: n }, (_, i) => ({ role: i % 2 ? "pet" : "user", text: `${who}${i}` }));

  it("saves the latest 100 entries", () => {
    const history = lines(105);
    saveChatHistory(7, history);
    expect(JSON.parse(localStorage.getItem("nubo_chat_7")!)).toEqual(history.slice(5));
    expect(loadChatHistory(7)).toEqual(history.slice(5));
  });

  it("keeps each pet's history under its own key", () => {
    saveChatHistory(7, lines(2, "seven"));
    saveChatHistory("p-8", lines(3, "eight"));
    expect(loadChatHistory(7)).toEqual(lines(2, "seven"));
    expect(loadChatHistory("p-8")).toEqual(lines(3, "eight"));
    expect(loadChatHistory("7")).toEqual(lines(2, "seven"));
  });

  it.each([
    ["missing", null],
    ["not JSON", "[{"],
    ["not a list", '{"role":"user"}'],
  ])("reads a history that is %s as empty", (_, stored) => {
    if (stored !== null) localStorage.setItem("nubo_chat_1", stored);
    expect(loadChatHistory(1)).toEqual([]);
  });
});

describe("the device identity", () => {
  const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  it("makes one version-4 UUID, saves it at once, and gives it to simultaneous first calls", async () => {
    const [a, b] = await Promise.all([getDeviceId(), getDeviceId()]);
    expect(a).toMatch(UUID_V4);
    expect(b).toBe(a);
    expect(saves).toEqual([JSON.stringify({ device_id: a })]);
    expect(await getDeviceId()).toBe(a);
    expect(loadKvFile).toHaveBeenCalledWith("device.json");
  });

  it("makes a version-4 UUID from random bytes where the page has no randomUUID", async () => {
    // Shadows the prototype's method on this object; deleting the shadow brings it back.
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      const ids = new Set<string>();
      for (let i = 0; i < 20; i++) {
        files.clear();
        ids.add(await getDeviceId());
      }
      expect(ids.size).toBe(20);
      for (const id of ids) expect(id).toMatch(UUID_V4);
    } finally {
      delete (crypto as { randomUUID?: unknown }).randomUUID;
    }
    expect(crypto.randomUUID()).toMatch(UUID_V4);
  });

  it("returns a stored identity unchanged", async () => {
    files.set("device.json", { device_id: "kept-id", other: 1 });
    expect(await getDeviceId()).toBe("kept-id");
    expect(saves).toEqual([]);
  });

  it("replaces an empty stored identity", async () => {
    files.set("device.json", { device_id: "" });
    expect(await getDeviceId()).toMatch(UUID_V4);
  });

  it("fails with the file's failure, and the next call tries again", async () => {
    vi.mocked(loadKvFile).mockRejectedValueOnce(new Error("store unavailable"));
    await expect(getDeviceId()).rejects.toThrow("store unavailable");
    expect(await getDeviceId()).toMatch(UUID_V4);
  });
});

describe("the binding-updated event", () => {
  it("is broadcast with an empty object and listened for by name", async () => {
    const unlisten = vi.fn();
    vi.mocked(listen).mockResolvedValue(unlisten);
    await broadcastBindingUpdated();
    expect(emit).toHaveBeenCalledWith(BINDING_UPDATED, {});
    expect(BINDING_UPDATED).toBe("binding-updated");

    const handler = vi.fn();
    expect(await onBindingUpdated(handler)).toBe(unlisten);
    expect(vi.mocked(listen).mock.calls[0][0]).toBe("binding-updated");
    vi.mocked(listen).mock.calls[0][1]({});
    expect(handler).toHaveBeenCalledTimes(1);
  });
});
