// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../pet-client", () => ({
  SERVICE_ENDPOINT: "http://service.test/mcp",
  adoptPet: vi.fn(),
  broadcastBindingUpdated: vi.fn(),
  clearBinding: vi.fn(),
  getDeviceId: vi.fn(),
  loadBinding: vi.fn(),
  readBinding: vi.fn(),
  readPetState: vi.fn(),
  saveBinding: vi.fn(),
  selectPet: vi.fn(),
  setEndpoint: vi.fn(),
  setPetStateListener: vi.fn(),
  subscribePet: vi.fn(),
}));
vi.mock("../bridge", () => ({ invoke: vi.fn(), openUrl: vi.fn() }));

import { invoke } from "../bridge";
import * as service from "../pet-client";
import type { Binding, PetRecord } from "../pet-client";
import { PanelController, bannerDue } from "./controller";
import { advance, deferred, flush } from "./test-helpers";

const s = vi.mocked(service);
const pet: PetRecord = {
  id: 7,
  name: "Mochi",
  appearance: { emoji: "🐱", pet_type: "cat" },
  viewer_role: "owner",
};
const bound = (extra: Partial<Binding> = {}): Binding => ({
  token: "tok",
  active_pet_id: 7,
  active_pet: pet,
  ...extra,
});

let c: PanelController;
let views: string[];

beforeEach(() => {
  vi.useFakeTimers();
  for (const fn of Object.values(s))
    if (typeof fn === "function") (fn as ReturnType<typeof vi.fn>).mockReset();
  s.getDeviceId.mockResolvedValue("dev-1");
  s.loadBinding.mockResolvedValue(null);
  // What the stored binding reads as follows loadBinding unless a test says otherwise.
  s.readBinding.mockImplementation(async () => {
    const binding = await s.loadBinding();
    return binding ? { status: "signed-in", binding } : { status: "signed-out" };
  });
  s.readPetState.mockResolvedValue(null);
  for (const fn of [
    s.adoptPet,
    s.broadcastBindingUpdated,
    s.clearBinding,
    s.saveBinding,
    s.selectPet,
    s.setEndpoint,
    s.subscribePet,
  ])
    fn.mockResolvedValue(undefined);
  vi.mocked(invoke).mockReset().mockResolvedValue(["claude"]);
  c = new PanelController();
  views = [];
  c.subscribe(() => {
    if (views[views.length - 1] !== c.state.view) views.push(c.state.view);
  });
});

afterEach(() => {
  c.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("pets ready after sign-in", () => {
  it("one pet is chosen at once with the device id and the list never shows", async () => {
    await c.handlePetsReady("tok", [pet]);
    expect(s.selectPet.mock.calls).toEqual([["tok", 7, "dev-1"]]);
    expect(views).not.toContain("select");
    expect(c.state.view).toBe("chat");
    expect(c.state.pendingPets).toEqual([pet]);
  });

  it.each([[[]], [[pet, { ...pet, id: 8 }]]])("%j goes to the pet list", async (pets) => {
    await c.handlePetsReady("tok", pets as PetRecord[]);
    expect(s.selectPet).not.toHaveBeenCalled();
    expect(c.state).toMatchObject({ view: "select", pendingToken: "tok", pendingPets: pets });
  });

  it("a failed automatic choice is logged and shows the list", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.selectPet.mockRejectedValue(new Error("down"));
    await c.handlePetsReady("tok", [pet]);
    expect(log).toHaveBeenCalledWith("[panel] auto-select pet failed:", expect.any(Error));
    expect(c.state.view).toBe("select");
    expect(s.saveBinding).not.toHaveBeenCalled();
  });

  it("an answer without pets fails the hand-off", async () => {
    await expect(c.handlePetsReady("tok", undefined as never)).rejects.toThrow();
  });

  it("adoption required remembers the method; the footer returns to sign-in", async () => {
    await c.handleAdoptRequired("tok", [pet], "google");
    expect(c.state).toMatchObject({ view: "adopt", loginMethod: "google", pendingToken: "tok" });
    c.selectFromList(pet);
    await flush();
    expect(s.adoptPet).toHaveBeenCalledWith("tok", 7, "dev-1");
    expect(s.selectPet).not.toHaveBeenCalled();
    c.signInAgain();
    expect(c.state).toMatchObject({ view: "qr", pendingToken: null, pendingPets: [] });
  });
});

describe("activateBinding", () => {
  it("saves, waits for the broadcast, shows chat, then subscribes and reads", async () => {
    const order: string[] = [];
    const sent = deferred<void>();
    s.saveBinding.mockImplementation(async () => void order.push("save"));
    s.broadcastBindingUpdated.mockImplementation(() => (order.push("broadcast"), sent.promise));
    s.subscribePet.mockImplementation(async () => void order.push("subscribe"));
    s.readPetState.mockImplementation(async () => (order.push("read"), null));
    c.subscribe(() => c.state.view === "chat" && !order.includes("chat") && order.push("chat"));

    const run = c.activateBinding("tok", pet);
    await flush();
    expect(order).toEqual(["save", "broadcast"]); // nothing more until the event is out
    sent.resolve();
    await run;
    expect(order).toEqual(["save", "broadcast", "chat", "subscribe", "read"]);
    expect(Object.keys(s.saveBinding.mock.calls[0][0])).toEqual([
      "token",
      "active_pet_id",
      "active_pet",
    ]);
    expect(s.saveBinding.mock.calls[0][0].active_pet).toBe(pet);
    expect(invoke).toHaveBeenCalledWith("detect_local_llm");
    expect(c.state.detectedTools).toEqual(["claude"]);
    expect(bannerDue(c.state)).toBe(true);
  });

  it("a failed subscription is logged and the chat stays", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.subscribePet.mockRejectedValue(new Error("x"));
    await c.activateBinding("tok", pet);
    expect(log).toHaveBeenCalledWith("[panel] activate binding failed:", expect.any(Error));
    expect(c.state.view).toBe("chat");
  });
});

describe("applyPetState", () => {
  beforeEach(async () => {
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    s.saveBinding.mockClear();
  });

  it.each([
    ["another pet's state", { id: 8, name: "Other" }, pet],
    ["the id as text", { id: "7", name: "Other" }, pet],
  ])("%s becomes petState but leaves the binding", async (_n, state, expected) => {
    await c.applyPetState(state as never);
    expect(c.state.petState).toEqual(state);
    expect(c.state.binding?.active_pet).toEqual(expected);
    expect(s.saveBinding).not.toHaveBeenCalled();
  });

  it("the bound pet's state replaces the five keys; a missing one drops out", async () => {
    await c.applyPetState({
      id: 7,
      name: "Mochi II",
      appearance: { color: "#f00" },
      training_mode: "x",
      mood: "happy",
    });
    const saved = s.saveBinding.mock.calls[0][0];
    expect(saved.active_pet).toEqual({
      id: 7,
      name: "Mochi II",
      appearance: { color: "#f00" },
      training_mode: "x",
    });
    expect("viewer_role" in saved.active_pet).toBe(false);
    expect(c.state.binding).toEqual(saved);
  });

  it("none clears petState and saves nothing", async () => {
    await c.applyPetState(null);
    expect(c.state.petState).toBeNull();
    expect(s.saveBinding).not.toHaveBeenCalled();
  });
});

describe("start-up and refresh", () => {
  it("without a binding shows sign-in", async () => {
    await c.start();
    expect(c.state.view).toBe("qr");
    expect(s.subscribePet).not.toHaveBeenCalled();
  });

  it("with a binding subscribes, shows chat, asks for tools and refreshes every 5000 ms", async () => {
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    expect(s.setPetStateListener).toHaveBeenCalledWith(expect.any(Function));
    expect(s.subscribePet).toHaveBeenCalledWith("tok", 7);
    expect(c.state.view).toBe("chat");
    expect(invoke).toHaveBeenCalledWith("detect_local_llm");
    s.readPetState.mockClear().mockResolvedValue({ id: 7, name: "Fresh" });
    await advance(5000);
    expect(s.readPetState).toHaveBeenCalledTimes(1);
    expect(c.state.binding?.active_pet.name).toBe("Fresh");
  });

  it("rests while the panel is hidden and reads at once when it is shown again", async () => {
    const page = Object.assign(new EventTarget(), { hidden: false });
    const show = (hidden: boolean) => {
      page.hidden = hidden;
      page.dispatchEvent(new Event("visibilitychange"));
    };
    c.dispose();
    c = new PanelController(page as unknown as Document);
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    s.readPetState.mockClear().mockResolvedValue({ id: 7, name: "Fresh" });
    show(true);
    await advance(15000);
    expect(s.readPetState).not.toHaveBeenCalled();
    show(false);
    await flush();
    expect(s.readPetState).toHaveBeenCalledTimes(1);
    expect(c.state.binding?.active_pet.name).toBe("Fresh");
    await advance(5000);
    expect(s.readPetState).toHaveBeenCalledTimes(2);
    c.stopRefresh();
    show(true);
    show(false);
    await advance(5000);
    expect(s.readPetState).toHaveBeenCalledTimes(2);
  });

  it("a session the service forgot while the panel was hidden is renewed when it is shown", async () => {
    const page = Object.assign(new EventTarget(), { hidden: false });
    const show = (hidden: boolean) => {
      page.hidden = hidden;
      page.dispatchEvent(new Event("visibilitychange"));
    };
    c.dispose();
    c = new PanelController(page as unknown as Document);
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    show(true);
    await advance(60_000);
    // Meanwhile the service forgot the session: a fresh one has no pet until it subscribes.
    let subscribed = false;
    s.subscribePet.mockClear().mockImplementation(async () => void (subscribed = true));
    s.readPetState.mockImplementation(async () => (subscribed ? { id: 7, name: "Now" } : null));
    show(false);
    await flush();
    expect(s.subscribePet).toHaveBeenCalledWith("tok", 7);
    expect(c.state.petState).toMatchObject({ name: "Now" });
    expect(c.state.binding?.active_pet.name).toBe("Now");
    // Once subscribed, the ticks only read.
    await advance(5000);
    expect(s.subscribePet).toHaveBeenCalledTimes(1);
  });

  it("a refresh whose save fails subscribes again once, silently", async () => {
    const log = vi.spyOn(console, "error");
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    s.subscribePet.mockClear();
    s.readPetState.mockResolvedValue({ id: 7, name: "x" });
    s.saveBinding.mockRejectedValue(new Error("quota"));
    await advance(5000);
    expect(s.subscribePet).toHaveBeenCalledTimes(1);
    expect(log).not.toHaveBeenCalled();
  });

  it("adopter mode switches the endpoint first, skips detection and its ticks do nothing", async () => {
    const order: string[] = [];
    s.loadBinding.mockResolvedValue(
      bound({ mode: "adopter", local_url: "http://127.0.0.1:18789/mcp" }),
    );
    s.setEndpoint.mockImplementation(async (u) => void order.push(`endpoint ${u}`));
    s.subscribePet.mockImplementation(async () => void order.push("subscribe"));
    await c.start();
    expect(order).toEqual(["endpoint http://127.0.0.1:18789/mcp", "subscribe"]);
    expect(invoke).not.toHaveBeenCalled();
    s.readPetState.mockClear();
    await advance(15000);
    expect(s.readPetState).not.toHaveBeenCalled();
    expect(bannerDue(c.state)).toBe(false);
  });

  it("a failed start-up subscription is logged and still shows chat", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.loadBinding.mockResolvedValue(bound());
    s.subscribePet.mockRejectedValue(new Error("offline"));
    await c.start();
    expect(log).toHaveBeenCalledWith("[panel] startup subscribe failed:", expect.any(Error));
    expect(c.state).toMatchObject({ view: "chat", petState: null });
  });
});

describe("a secret store that has not answered at start", () => {
  const waiting = { status: "unanswered", binding: bound({ token: "" }) } as const;

  it("shows the pet's chat with the quiet line, and the first tick that gets the token connects", async () => {
    s.readBinding.mockResolvedValueOnce(waiting).mockResolvedValueOnce(waiting);
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    expect(c.state).toMatchObject({
      view: "chat",
      tokenPending: true,
      binding: bound({ token: "" }),
    });
    expect(views).not.toContain("qr");
    expect(s.subscribePet).not.toHaveBeenCalled();
    await advance(5000); // still no answer: nothing changes
    expect(c.state.tokenPending).toBe(true);
    expect(s.subscribePet).not.toHaveBeenCalled();
    await advance(5000);
    expect(c.state).toMatchObject({ view: "chat", tokenPending: false, binding: bound() });
    expect(s.subscribePet).toHaveBeenCalledWith("tok", 7);
    expect(invoke).toHaveBeenCalledWith("detect_local_llm");
  });

  it("a token that turns out to be gone shows sign-in", async () => {
    s.readBinding.mockResolvedValueOnce(waiting);
    await c.start();
    await advance(5000);
    expect(c.state).toMatchObject({ view: "qr", binding: null, tokenPending: false });
    s.readBinding.mockClear();
    await advance(10000);
    expect(s.readBinding).not.toHaveBeenCalled();
  });
});

describe("unlink and adopter callbacks", () => {
  it.each([
    [bound(), false],
    [bound({ mode: "adopter", local_url: "http://127.0.0.1:18789/mcp" }), true],
  ])("unlink empties the state and stops refreshing (%#)", async (b, backToService) => {
    s.loadBinding.mockResolvedValue(b);
    await c.start();
    await flush();
    await c.unlinkBinding();
    expect(s.clearBinding).toHaveBeenCalled();
    expect(c.state).toMatchObject({
      view: "qr",
      binding: null,
      petState: null,
      detectedTools: [],
      pendingToken: null,
      pendingPets: [],
    });
    expect(s.setEndpoint.mock.calls.some(([u]) => u === "http://service.test/mcp")).toBe(
      backToService,
    );
    s.readPetState.mockClear();
    s.loadBinding.mockResolvedValue(null);
    await advance(10000);
    expect(s.readPetState).not.toHaveBeenCalled();
  });

  it("onAdopted in adopter mode stops refreshing and clears the tools; otherwise refreshes", async () => {
    s.loadBinding.mockResolvedValue(bound());
    await c.start();
    await flush();
    c.showAdopter();
    c.onAdopted(bound({ mode: "adopter", local_url: "u" }), { id: 7, name: "Local" });
    expect(c.state).toMatchObject({ view: "chat", detectedTools: [], petState: { name: "Local" } });
    s.readPetState.mockClear();
    await advance(10000);
    expect(s.readPetState).not.toHaveBeenCalled();
    c.onAdopted(bound(), null);
    await advance(5000);
    // The read gives nothing here, so the tick subscribes again and reads once more.
    expect(s.readPetState).toHaveBeenCalledTimes(2);
  });
});
