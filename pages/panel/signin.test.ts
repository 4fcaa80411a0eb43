// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Mock } from "vitest";

vi.mock("../pet-client", () => ({
  createQrLogin: vi.fn(),
  pollQrLogin: vi.fn(),
  startGoogleLogin: vi.fn(),
  pollGoogleLogin: vi.fn(),
}));
vi.mock("../bridge", () => ({ openUrl: vi.fn() }));

import { openUrl } from "../bridge";
import { createQrLogin, pollGoogleLogin, pollQrLogin, startGoogleLogin } from "../pet-client";
import { ServiceUnreachableError } from "../pet-client/session";
import { SignInFlow } from "./signin";
import { advance, deferred, flush } from "./test-helpers";

const qr = (scene: string, expires_in?: number | null) => ({
  qr_image_url: `data:image/png;qr-${scene}`,
  scene_id: scene,
  expires_in,
});

let onPetsReady: Mock<(token: string, pets: unknown[]) => Promise<void>>;
let onAdoptRequired: Mock<(token: string, pets: unknown[], method: string) => Promise<void>>;
let flow: SignInFlow;

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(createQrLogin).mockReset().mockResolvedValue(qr("s1"));
  vi.mocked(pollQrLogin).mockReset().mockResolvedValue({ status: "waiting" });
  vi.mocked(startGoogleLogin)
    .mockReset()
    .mockResolvedValue({ auth_url: "https://accounts.example/auth" });
  vi.mocked(pollGoogleLogin).mockReset().mockResolvedValue({ status: "waiting" });
  vi.mocked(openUrl).mockReset().mockResolvedValue(undefined);
  onPetsReady = vi.fn(async () => undefined);
  onAdoptRequired = vi.fn(async () => undefined);
  flow = new SignInFlow({ onPetsReady, onAdoptRequired });
});

afterEach(() => {
  flow.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("QR sign-in", () => {
  it.each([
    [undefined, 120],
    [null, 120],
    [30, 30],
  ])("a code with expires_in %s counts down from %s", async (expires, seconds) => {
    vi.mocked(createQrLogin).mockResolvedValue(qr("s1", expires));
    await flow.startQr();
    expect(flow.state).toMatchObject({
      qrImageUrl: "data:image/png;qr-s1",
      attemptId: "s1",
      secondsLeft: seconds,
    });
    await advance(1000);
    expect(flow.state.secondsLeft).toBe(seconds - 1);
  });

  const pets = [{ id: 7, name: "Mochi" }];
  it.each([
    [
      "ok",
      { status: "ok", token: "t", pets },
      () => expect(onPetsReady).toHaveBeenCalledWith("t", pets),
      null,
    ],
    [
      "empty without adoptable_pets",
      { status: "empty", token: "t" },
      () => expect(onAdoptRequired).toHaveBeenCalledWith("t", [], "wechat"),
      null,
    ],
    [
      "empty with adoptable_pets",
      { status: "empty", token: "t", adoptable_pets: pets },
      () => expect(onAdoptRequired).toHaveBeenCalledWith("t", pets, "wechat"),
      null,
    ],
    [
      "expired with an empty message",
      { status: "expired", message: "" },
      () => undefined,
      "二维码已过期，请重试。",
    ],
    [
      "expired with a message",
      { status: "expired", message: "扫码超时" },
      () => undefined,
      "扫码超时",
    ],
  ])("%s ends the attempt", async (_name, answer, check, errorText) => {
    vi.mocked(pollQrLogin).mockResolvedValue(answer);
    await flow.startQr();
    await advance(2000);
    expect(pollQrLogin).toHaveBeenCalledWith("s1");
    check();
    expect(flow.state.errorText).toBe(errorText);
    // Both timers stopped: no further poll, the countdown stands still.
    const seconds = flow.state.secondsLeft;
    await advance(6000);
    expect(pollQrLogin).toHaveBeenCalledTimes(1);
    expect(flow.state.secondsLeft).toBe(seconds);
    expect(onPetsReady.mock.calls.length + onAdoptRequired.mock.calls.length).toBeLessThanOrEqual(
      1,
    );
  });

  it("an unknown status and a failed poll keep polling", async () => {
    vi.mocked(pollQrLogin)
      .mockResolvedValueOnce({ status: "scanned" })
      .mockRejectedValueOnce(new Error("network down"))
      .mockResolvedValueOnce({ status: "ok", token: "t", pets });
    await flow.startQr();
    await advance(6000);
    expect(pollQrLogin).toHaveBeenCalledTimes(3);
    expect(onPetsReady).toHaveBeenCalledTimes(1);
    expect(flow.state.errorText).toBeNull();
  });

  it("polls do not wait for each other", async () => {
    vi.mocked(pollQrLogin).mockReturnValue(new Promise(() => undefined));
    await flow.startQr();
    await advance(6000);
    expect(pollQrLogin).toHaveBeenCalledTimes(3);
  });

  it("a code that runs out is replaced without a message and polling uses the new scene", async () => {
    vi.mocked(createQrLogin).mockResolvedValueOnce(qr("s1", 3)).mockResolvedValueOnce(qr("s2", 60));
    await flow.startQr();
    await advance(3000);
    expect(createQrLogin).toHaveBeenCalledTimes(2);
    expect(flow.state).toMatchObject({
      errorText: null,
      attemptId: "s2",
      secondsLeft: 60,
      qrImageUrl: "data:image/png;qr-s2",
    });
    vi.mocked(pollQrLogin).mockClear();
    await advance(2000);
    expect(vi.mocked(pollQrLogin).mock.calls).toEqual([["s2"]]);
  });

  it("a failed code shows its message, and retry asks again", async () => {
    vi.mocked(createQrLogin).mockRejectedValueOnce(new Error("connect ECONNREFUSED"));
    await flow.startQr();
    expect(flow.state.errorText).toBe("获取二维码失败：connect ECONNREFUSED");
    flow.retry();
    await flush();
    expect(flow.state).toMatchObject({ errorText: null, qrImageUrl: "data:image/png;qr-s1" });
  });

  it.each([
    ["QR code", (f: SignInFlow) => f.startQr(), createQrLogin],
    ["Google sign-in", (f: SignInFlow) => f.startGoogle(), startGoogleLogin],
  ] as const)(
    "an unreachable service shows one plain sentence for the %s; the details go to the log",
    async (_name, start, op) => {
      const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const detail =
        "request to http://127.0.0.1:18790/mcp failed: Failed to connect to 127.0.0.1 port 18790";
      vi.mocked(op).mockRejectedValueOnce(new ServiceUnreachableError(detail));
      await start(flow);
      expect(flow.state.errorText).toBe("连不上宠物服务，请确认它已启动");
      expect(log).toHaveBeenCalledWith("[qr] the pet service cannot be reached:", detail);
    },
  );

  it("a failed hand-off shows the WeChat text and logs it", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    onPetsReady.mockRejectedValue(new Error("no pets"));
    vi.mocked(pollQrLogin).mockResolvedValue({ status: "ok", token: "t" });
    await flow.startQr();
    await advance(2000);
    expect(flow.state.errorText).toBe("扫码成功了，但进入桌宠失败，请重试。");
    expect(log).toHaveBeenCalledWith("[qr] post-login transition failed:", expect.any(Error));
  });
});

describe("stale answers", () => {
  it("a poll in flight when the tab switches never signs in", async () => {
    const late = deferred<{ status: string; token: string; pets: unknown[] }>();
    vi.mocked(pollQrLogin).mockReturnValueOnce(late.promise as never);
    await flow.startQr();
    await advance(2000);
    flow.switchTab("google");
    late.resolve({ status: "ok", token: "old", pets: [{ id: 1, name: "a" }] });
    await flush();
    expect(onPetsReady).not.toHaveBeenCalled();
    expect(flow.state).toMatchObject({ method: "google", errorText: null, googleWaiting: false });
  });

  it("an expired answer in flight does not show over a newer code", async () => {
    const late = deferred<{ status: string }>();
    vi.mocked(pollQrLogin).mockReturnValueOnce(late.promise as never);
    vi.mocked(createQrLogin).mockResolvedValueOnce(qr("s1")).mockResolvedValueOnce(qr("s2"));
    await flow.startQr();
    await advance(2000);
    flow.switchTab("wechat"); // clicking the highlighted tab fetches a new code
    await flush();
    late.resolve({ status: "expired" });
    await flush();
    expect(flow.state).toMatchObject({ errorText: null, attemptId: "s2" });
  });

  it("a code that arrives after the user switched to Google is dropped", async () => {
    const late = deferred<ReturnType<typeof qr>>();
    vi.mocked(createQrLogin).mockReturnValueOnce(late.promise);
    void flow.startQr();
    flow.switchTab("google");
    late.resolve(qr("late"));
    await advance(4000);
    expect(flow.state.qrImageUrl).toBeNull();
    expect(pollQrLogin).not.toHaveBeenCalled();
  });
});

describe("Google sign-in", () => {
  it("opens the browser, polls with its session id, and a retry uses a fresh one", async () => {
    flow.switchTab("google");
    expect(createQrLogin).not.toHaveBeenCalled();
    await flow.startGoogle();
    expect(openUrl).toHaveBeenCalledWith("https://accounts.example/auth");
    expect(flow.state.googleWaiting).toBe(true);
    const first = vi.mocked(startGoogleLogin).mock.calls[0][0];
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await advance(2000);
    expect(pollGoogleLogin).toHaveBeenCalledWith(first);

    vi.mocked(pollGoogleLogin).mockResolvedValue({ status: "expired" });
    await advance(2000);
    expect(flow.state).toMatchObject({
      errorText: "Google 登录已过期，请重试。",
      googleWaiting: false,
    });
    flow.retry();
    await flush();
    const second = vi.mocked(startGoogleLogin).mock.calls[1][0];
    expect(second).not.toBe(first);
    expect(openUrl).toHaveBeenCalledTimes(2);
  });

  it("empty after Google reports the method; cancel stops polling", async () => {
    flow.switchTab("google");
    await flow.startGoogle();
    flow.cancelGoogle();
    await advance(4000);
    expect(pollGoogleLogin).not.toHaveBeenCalled();
    expect(flow.state.googleWaiting).toBe(false);

    vi.mocked(pollGoogleLogin).mockResolvedValue({ status: "empty", token: "g" });
    await flow.startGoogle();
    await advance(2000);
    expect(onAdoptRequired).toHaveBeenCalledWith("g", [], "google");
  });

  it.each([
    ["the start", () => vi.mocked(startGoogleLogin).mockRejectedValueOnce(new Error("boom"))],
    ["opening the browser", () => vi.mocked(openUrl).mockRejectedValueOnce("no browser")],
  ])("a failure of %s shows its message", async (_n, arrange) => {
    arrange();
    flow.switchTab("google");
    await flow.startGoogle();
    expect(flow.state.errorText).toMatch(/^Google 登录失败：(boom|no browser)$/);
    expect(flow.state.googleWaiting).toBe(false);
  });

  it("a failed hand-off after Google shows the Google text", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    onAdoptRequired.mockRejectedValue(new Error("x"));
    vi.mocked(pollGoogleLogin).mockResolvedValue({ status: "empty", token: "g" });
    flow.switchTab("google");
    await flow.startGoogle();
    await advance(2000);
    expect(flow.state.errorText).toBe("登录成功了，但进入桌宠失败，请重试。");
  });
});
