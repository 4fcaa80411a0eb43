// The bound pet's state over a real client session against an in-process server that forgets its
// sessions, as the pet service does with one that rested past its idle expiry.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { proxyRequest } from "../bridge/http";
import { readBoundPetState } from "./bound-state";
import { SERVICE_ENDPOINT, closeSession, setEndpoint } from "./session";
import { InProcessService, fakeProxy, ok } from "./testing/in-process-service";

vi.mock("../bridge/http", () => ({ proxyRequest: vi.fn() }));

let service: InProcessService;
const binding = { token: "tok", active_pet_id: 7 };
let mood = "happy";

beforeEach(async () => {
  await setEndpoint(SERVICE_ENDPOINT);
  service = new InProcessService(SERVICE_ENDPOINT);
  service.refuseUnsubscribed = true;
  service.tools.pet_subscribe = async (args, ctx) => {
    ctx.setState(JSON.stringify({ id: args.pet_id, name: "Mo", mood }));
    return ok();
  };
  vi.mocked(proxyRequest)
    .mockReset()
    .mockImplementation(fakeProxy([service], []));
});

afterEach(async () => {
  await closeSession();
});

const subscribes = () => service.calls.filter((c) => c.name === "pet_subscribe").length;

describe("the bound pet's state", () => {
  it("on a session that has no pet yet subscribes it and reads, on one session", async () => {
    expect(await readBoundPetState(binding)).toMatchObject({ id: 7, name: "Mo" });
    expect(subscribes()).toBe(1);
    expect(service.initializeCount).toBe(1);
  });

  it("after the service forgot the session: a new one, subscribed, gives the current state", async () => {
    await readBoundPetState(binding);
    service.dropSessions();
    mood = "sleepy";
    expect(await readBoundPetState(binding)).toMatchObject({ mood: "sleepy" });
    expect(service.initializeCount).toBe(2);
    expect(subscribes()).toBe(2);
    mood = "happy";
  });

  it("holds one server session however many reads run", async () => {
    for (let i = 0; i < 30; i++) expect(await readBoundPetState(binding)).not.toBeNull();
    expect(service.initializeCount).toBe(1);
    expect(subscribes()).toBe(1);
  });

  it("gives null, without failing, when the subscription is refused", async () => {
    service.tools.pet_subscribe = async () => {
      throw new Error("bad token");
    };
    expect(await readBoundPetState(binding)).toBeNull();
    expect(service.initializeCount).toBe(1);
  });
});
