// The sign-in attempts behind the sign-in view: a WeChat QR code with its countdown, or a Google
// page in the browser, each polled until the service answers. Every attempt has a generation
// number; whatever arrives for an older generation (a poll still in flight, a QR code that comes
// back after the user switched tabs) is dropped, so an old attempt can never sign the user in or
// put its error over a newer attempt.
import { openUrl } from "../bridge";
import { createQrLogin, pollGoogleLogin, pollQrLogin, startGoogleLogin } from "../pet-client";
import type { AuthPollResult, PetRecord } from "../pet-client";
import { ServiceUnreachableError } from "../pet-client/session";
import { COUNTDOWN_STEP_MS, DEFAULT_QR_LIFETIME_S, POLL_INTERVAL_MS } from "./config";
import type { LoginMethod } from "./controller";
import { Model } from "./model";
import { failureMessage, randomUuid } from "./util";

export interface SignInState {
  method: LoginMethod;
  qrImageUrl: string | null;
  attemptId: string | null;
  secondsLeft: number;
  errorText: string | null;
  googleWaiting: boolean;
}

export interface SignInCallbacks {
  onPetsReady(token: string, pets: PetRecord[]): unknown;
  onAdoptRequired(token: string, adoptablePets: PetRecord[], method: LoginMethod): unknown;
}

const EXPIRED_TEXT: Record<LoginMethod, string> = {
  wechat: "二维码已过期，请重试。",
  google: "Google 登录已过期，请重试。",
};

/** What the user is told when the pet service does not answer at all; the details go to the log. */
export const UNREACHABLE_TEXT = "连不上宠物服务，请确认它已启动";

/** The error line of a failed start: `prefix` and the failure's message, or the plain text. */
function startFailedText(prefix: string, e: unknown): string {
  if (!(e instanceof ServiceUnreachableError)) return prefix + failureMessage(e);
  console.error("[qr] the pet service cannot be reached:", e.message);
  return UNREACHABLE_TEXT;
}

const HANDOFF_FAILED_TEXT: Record<LoginMethod, string> = {
  wechat: "扫码成功了，但进入桌宠失败，请重试。",
  google: "登录成功了，但进入桌宠失败，请重试。",
};

export class SignInFlow extends Model<SignInState> {
  private generation = 0;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private countdownTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly callbacks: SignInCallbacks) {
    super({
      method: "wechat",
      qrImageUrl: null,
      attemptId: null,
      secondsLeft: DEFAULT_QR_LIFETIME_S,
      errorText: null,
      googleWaiting: false,
    });
  }

  private stopTimers(): void {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.pollTimer = this.countdownTimer = null;
  }

  /** Ends whatever attempt is running and returns the generation of the next one. */
  private endAttempt(): number {
    this.stopTimers();
    return ++this.generation;
  }

  private current(gen: number): boolean {
    return gen === this.generation;
  }

  /** The view went away. */
  dispose(): void {
    this.endAttempt();
  }

  async startQr(): Promise<void> {
    const gen = this.endAttempt();
    this.set({ errorText: null, qrImageUrl: null });
    try {
      const qr = await createQrLogin();
      if (!this.current(gen)) return;
      const sceneId = qr.scene_id;
      this.set({
        qrImageUrl: qr.qr_image_url,
        attemptId: sceneId,
        secondsLeft: qr.expires_in ?? DEFAULT_QR_LIFETIME_S,
      });
      this.startPolling(gen, () => pollQrLogin(sceneId));
      this.startCountdown(gen);
    } catch (e) {
      if (this.current(gen)) this.set({ errorText: startFailedText("获取二维码失败：", e) });
    }
  }

  async startGoogle(): Promise<void> {
    const gen = this.endAttempt();
    this.set({ errorText: null, googleWaiting: false });
    const sessionId = randomUuid();
    try {
      const start = await startGoogleLogin(sessionId);
      if (!this.current(gen)) return;
      await openUrl(start.auth_url);
      if (!this.current(gen)) return;
      this.set({ googleWaiting: true, attemptId: sessionId });
      this.startPolling(gen, () => pollGoogleLogin(sessionId));
    } catch (e) {
      if (this.current(gen)) this.set({ errorText: startFailedText("Google 登录失败：", e) });
    }
  }

  private startPolling(gen: number, poll: () => Promise<AuthPollResult>): void {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    // Ticks do not wait for each other; a failed poll is simply followed by the next one.
    this.pollTimer = setInterval(() => {
      if (!this.current(gen)) return;
      poll().then(
        (answer) => this.onPollAnswer(gen, answer),
        () => undefined,
      );
    }, POLL_INTERVAL_MS);
  }

  private startCountdown(gen: number): void {
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.countdownTimer = setInterval(() => {
      if (!this.current(gen)) return;
      const secondsLeft = this.state.secondsLeft - 1;
      this.set({ secondsLeft });
      if (secondsLeft <= 0) void this.startQr();
    }, COUNTDOWN_STEP_MS);
  }

  private async onPollAnswer(gen: number, answer: AuthPollResult): Promise<void> {
    if (!this.current(gen) || !answer || typeof answer !== "object") return;
    const method = this.state.method;
    switch (answer.status) {
      case "ok":
      case "empty": {
        const handoff = this.endAttempt();
        this.set({ googleWaiting: false });
        try {
          if (answer.status === "ok")
            await this.callbacks.onPetsReady(answer.token as string, answer.pets as PetRecord[]);
          else {
            const pets = Array.isArray(answer.adoptable_pets) ? answer.adoptable_pets : [];
            await this.callbacks.onAdoptRequired(answer.token as string, pets, method);
          }
        } catch (e) {
          console.error("[qr] post-login transition failed:", e);
          if (this.current(handoff))
            this.set({ errorText: HANDOFF_FAILED_TEXT[method], googleWaiting: false });
        }
        return;
      }
      case "expired":
        this.endAttempt();
        this.set({ googleWaiting: false, errorText: answer.message || EXPIRED_TEXT[method] });
        return;
      default:
        return; // still waiting
    }
  }

  switchTab(method: LoginMethod): void {
    this.endAttempt();
    this.set({ method, errorText: null, qrImageUrl: null, googleWaiting: false });
    if (method === "wechat") void this.startQr();
  }

  cancelGoogle(): void {
    this.endAttempt();
    this.set({ googleWaiting: false });
  }

  retry(): void {
    if (this.state.method === "wechat") void this.startQr();
    else void this.startGoogle();
  }
}
