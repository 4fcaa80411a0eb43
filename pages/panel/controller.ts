// The panel's state and everything that changes it: start-up, the pet state kept in step with the
// binding, the refresh timer, pet choice and adoption, unlinking and the adopter callbacks. The
// views only render this state and call these operations, so the order of the steps can be tested
// without drawing anything.
import { invoke, openUrl } from "../bridge";
import {
  SERVICE_ENDPOINT,
  adoptPet,
  broadcastBindingUpdated,
  clearBinding,
  getDeviceId,
  loadBinding,
  readBinding,
  readPetState,
  saveBinding,
  selectPet,
  setEndpoint,
  setPetStateListener,
  subscribePet,
} from "../pet-client";
import type { Binding, PetRecord, PetState } from "../pet-client";
import { readBoundPetState } from "../pet-client/bound-state";
import { ADOPT_PAGE_URL, REFRESH_INTERVAL_MS } from "./config";
import { Model } from "./model";

export type View = "loading" | "qr" | "adopt" | "select" | "chat" | "adopter";
export type LoginMethod = "wechat" | "google";

export interface PanelState {
  view: View;
  binding: Binding | null;
  petState: PetState | null;
  pendingToken: string | null;
  pendingPets: PetRecord[];
  loginMethod: LoginMethod;
  detectedTools: string[];
  /** The binding's token is not known yet: the secret store has not answered. */
  tokenPending: boolean;
}

// The pet fields that the service's state keeps up to date in the stored binding.
const MERGED_KEYS = ["id", "name", "appearance", "viewer_role", "training_mode"] as const;

/** The binding's `active_pet` with the state's values for the merged keys; a value the state lacks drops out. */
export function mergeStateIntoPet(pet: PetRecord, state: PetState): PetRecord {
  const merged: Record<string, unknown> = { ...pet };
  for (const key of MERGED_KEYS) {
    if (state[key] === undefined) delete merged[key];
    else merged[key] = state[key];
  }
  return merged as PetRecord;
}

/** The quiet line shown while the secret store has not given the binding's token. */
export const KEYRING_WAIT_TEXT = "系统钥匙环还没有响应，稍后自动重试…";

/** Whether the upgrade banner is due. */
export function bannerDue(s: PanelState): boolean {
  return s.view === "chat" && s.binding?.mode !== "adopter" && s.detectedTools.length > 0;
}

/** What the controller needs to know of its page: whether anyone can see it. */
export type PageVisibility = Pick<Document, "hidden" | "addEventListener" | "removeEventListener">;

export class PanelController extends Model<PanelState> {
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  // Whether the refresh should run; it only ticks while the panel is seen.
  private refreshing = false;
  private readonly onVisibility = () => this.followVisibility();

  constructor(private readonly page: PageVisibility = document) {
    super({
      view: "loading",
      binding: null,
      petState: null,
      pendingToken: null,
      pendingPets: [],
      loginMethod: "wechat",
      detectedTools: [],
      tokenPending: false,
    });
  }

  // ---- start-up and teardown

  async start(): Promise<void> {
    this.page.addEventListener("visibilitychange", this.onVisibility);
    setPetStateListener((state) => {
      // Pushed states are applied like refreshed ones; a failed save here is not the user's concern.
      this.applyPetState(state).catch(() => undefined);
    });
    const read = await readBinding();
    if (read.status === "signed-out") {
      this.set({ view: "qr" });
      return;
    }
    if (read.status === "unanswered") {
      // The keyring is still locked or slow (at login): the user is not signed out. The pet stays
      // on screen and each refresh tick asks for the token again.
      this.set({ binding: read.binding, tokenPending: true, view: "chat" });
      this.startRefresh();
      return;
    }
    this.set({ binding: read.binding });
    await this.connect(read.binding);
    this.set({ view: "chat" });
    this.startRefresh();
  }

  /** Points the session at the binding's server, subscribes, reads the state, looks for tools. */
  private async connect(binding: Binding): Promise<void> {
    try {
      // The endpoint must be switched before the first subscription goes out.
      if (binding.mode === "adopter" && binding.local_url) await setEndpoint(binding.local_url);
      await subscribePet(binding.token, binding.active_pet_id);
      await this.applyPetState(await readPetState());
    } catch (e) {
      console.error("[panel] startup subscribe failed:", e);
    }
    if (binding.mode !== "adopter") this.detectTools();
  }

  /** Asks the secret store for the binding's token again; the sign-in view once it is gone. */
  private async retryToken(): Promise<void> {
    const read = await readBinding();
    if (!this.state.tokenPending || read.status === "unanswered") return;
    if (read.status === "signed-out") {
      this.stopRefresh();
      this.set({ binding: null, petState: null, tokenPending: false, view: "qr" });
      return;
    }
    this.set({ binding: read.binding, tokenPending: false });
    await this.connect(read.binding);
  }

  dispose(): void {
    this.stopRefresh();
    this.page.removeEventListener("visibilitychange", this.onVisibility);
    setPetStateListener(null);
  }

  // ---- pet state

  async applyPetState(state: PetState | null): Promise<void> {
    this.set({ petState: state });
    const held = this.state.binding;
    if (!state || !held || held.active_pet_id !== state.id) return;
    const binding: Binding = { ...held, active_pet: mergeStateIntoPet(held.active_pet, state) };
    this.set({ binding });
    await saveBinding(binding);
  }

  async refreshPetState(): Promise<void> {
    if (this.state.tokenPending) return this.retryToken();
    const binding = this.state.binding ?? (await loadBinding());
    if (!binding || binding.mode === "adopter") return;
    try {
      // A session the service forgot while the panel rested is renewed here.
      const state = await readBoundPetState(binding);
      if (state) await this.applyPetState(state);
    } catch {
      // Only saving the merged binding can fail above; subscribe again once, quietly.
      try {
        await subscribePet(binding.token, binding.active_pet_id);
        const state = await readPetState();
        if (state) await this.applyPetState(state);
      } catch {
        /* the next tick tries again */
      }
    }
  }

  startRefresh(): void {
    this.stopRefresh();
    this.refreshing = true;
    if (!this.page.hidden) this.armRefresh();
  }

  stopRefresh(): void {
    this.refreshing = false;
    this.disarmRefresh();
  }

  // A hidden panel shows no state, so its ticks rest (each one is a read through the shell and the
  // service, all day long); being shown again reads at once, so the panel never opens stale.
  private followVisibility(): void {
    if (!this.refreshing) return;
    if (this.page.hidden) {
      this.disarmRefresh();
    } else if (this.refreshTimer === null) {
      this.refreshPetState().catch(() => undefined);
      this.armRefresh();
    }
  }

  private armRefresh(): void {
    this.refreshTimer = setInterval(() => {
      this.refreshPetState().catch(() => undefined);
    }, REFRESH_INTERVAL_MS);
  }

  private disarmRefresh(): void {
    if (this.refreshTimer !== null) clearInterval(this.refreshTimer);
    this.refreshTimer = null;
  }

  /** Asks which local language-model tools exist; the answer, whenever it comes, replaces the list. */
  detectTools(): void {
    invoke<string[]>("detect_local_llm").then(
      (tools) => this.set({ detectedTools: Array.isArray(tools) ? tools : [] }),
      () => undefined,
    );
  }

  // ---- title bar and banner

  async unlinkBinding(): Promise<void> {
    const wasAdopter = this.state.binding?.mode === "adopter";
    this.stopRefresh();
    try {
      await clearBinding();
    } catch (e) {
      console.error("[panel] clearing the binding failed:", e);
    }
    this.set({
      binding: null,
      petState: null,
      tokenPending: false,
      detectedTools: [],
      pendingToken: null,
      pendingPets: [],
    });
    if (wasAdopter) {
      try {
        await setEndpoint(SERVICE_ENDPOINT);
      } catch (e) {
        console.error("[panel] switching back to the pet service failed:", e);
      }
    }
    this.set({ view: "qr" });
  }

  closePanel(): void {
    invoke("close_pet_panel").catch(() => undefined);
  }

  quitApp(): void {
    invoke("quit_app").catch(() => undefined);
  }

  showAdopter(): void {
    this.set({ view: "adopter" });
  }

  // ---- adopter view callbacks

  onAdopted = (binding: Binding, state: PetState | null): void => {
    this.set({ binding, petState: state, detectedTools: [] });
    if (binding.mode === "adopter") this.stopRefresh();
    else this.startRefresh();
    this.set({ view: "chat" });
  };

  onCancel = (): void => {
    this.set({ view: "chat" });
  };

  // ---- sign-in outcomes, pet choice and adoption

  handlePetsReady = async (token: string, pets: PetRecord[]): Promise<void> => {
    if (!Array.isArray(pets)) throw new Error("sign-in answer has no pet list");
    this.set({ pendingToken: token, pendingPets: pets });
    if (pets.length === 1) {
      try {
        await this.choosePet(token, pets[0]);
        return;
      } catch (e) {
        console.error("[panel] auto-select pet failed:", e);
      }
    }
    this.set({ view: "select" });
  };

  handleAdoptRequired = async (
    token: string,
    pets: PetRecord[],
    method: LoginMethod = "wechat",
  ): Promise<void> => {
    this.set({ pendingToken: token, pendingPets: pets, loginMethod: method, view: "adopt" });
  };

  async choosePet(token: string, pet: PetRecord): Promise<void> {
    const deviceId = await getDeviceId();
    await selectPet(token, pet.id, deviceId);
    await this.activateBinding(token, pet);
  }

  async adoptChosenPet(token: string, pet: PetRecord): Promise<void> {
    const deviceId = await getDeviceId();
    await adoptPet(token, pet.id, deviceId);
    await this.activateBinding(token, pet);
  }

  async activateBinding(token: string, pet: PetRecord): Promise<void> {
    const binding: Binding = { token, active_pet_id: pet.id, active_pet: pet };
    await saveBinding(binding);
    this.set({ binding, tokenPending: false });
    // The pet window subscribes on this event; it must be out before this page subscribes.
    await broadcastBindingUpdated();
    this.set({ view: "chat" });
    this.startRefresh();
    this.detectTools();
    try {
      await subscribePet(token, pet.id);
      await this.applyPetState(await readPetState());
    } catch (e) {
      console.error("[panel] activate binding failed:", e);
    }
  }

  /** A click in the pet list or the adoption list; a failure leaves the list to be clicked again. */
  selectFromList(pet: PetRecord): void {
    const token = this.state.pendingToken ?? "";
    const run =
      this.state.view === "adopt" ? this.adoptChosenPet(token, pet) : this.choosePet(token, pet);
    run.catch(() => undefined);
  }

  /** The adoption list's footer: back to a fresh sign-in. */
  signInAgain(): void {
    this.set({ pendingToken: null, pendingPets: [], view: "qr" });
  }

  openAdoptionPage(): void {
    openUrl(ADOPT_PAGE_URL).catch((e) => console.error("[panel] open adoption page failed:", e));
  }
}
