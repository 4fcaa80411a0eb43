// Records of the pet service, as it sends them. Only the keys named here are read by the program;
// every other key the service sends is kept and passed along untouched.

/** A pet's identifier: text or number, exactly as the service gives it. */
export type PetId = string | number;

export interface PetAppearance {
  icon_url?: string | null;
  emoji?: string;
  pet_type?: string;
  color?: string;
  [k: string]: unknown;
}

export interface PetRecord {
  id: PetId;
  name: string;
  appearance?: PetAppearance;
  viewer_role?: unknown;
  training_mode?: unknown;
  [k: string]: unknown;
}

/** The state of the pet the session is subscribed to (resource "pet://current/state"). */
export interface PetState extends PetRecord {
  activity?: string;
  mood?: string;
  message?: string | null;
}

/** What the pages remember about the signed-in user and the desktop pet. */
export interface Binding {
  token: string;
  active_pet_id: PetId;
  active_pet: PetRecord;
  mode?: "adopter";
  local_url?: string;
  [k: string]: unknown;
}

export interface ChatMessage {
  role: "user" | "pet";
  text: string;
}

export interface QrLoginSession {
  qr_image_url: string;
  scene_id: string;
  expires_in?: number | null;
  [k: string]: unknown;
}

export interface GoogleLoginStart {
  auth_url: string;
  [k: string]: unknown;
}

export interface AuthPollResult {
  status: string;
  token?: string;
  pets?: PetRecord[];
  adoptable_pets?: PetRecord[];
  message?: string;
  [k: string]: unknown;
}
