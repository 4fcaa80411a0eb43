// What the chat view shows for the pet: its picture and its name, from the latest state first and
// from the stored binding after that.
import type { Binding, PetState } from "../pet-client";

export type PetPicture = { kind: "image"; src: string } | { kind: "emoji"; text: string };

export function petPicture(petState: PetState | null, binding: Binding): PetPicture {
  const icon = petState?.appearance?.icon_url ?? binding.active_pet?.appearance?.icon_url;
  if (typeof icon === "string" && icon !== "") return { kind: "image", src: icon };
  const emoji = petState?.appearance?.emoji ?? binding.active_pet?.appearance?.emoji ?? "🐾";
  return { kind: "emoji", text: String(emoji) };
}

export function petName(petState: PetState | null, binding: Binding): string {
  return String(petState?.name ?? binding.active_pet?.name ?? "");
}

/** Text shown in the pet's bubble when the chat call failed. */
export const CHAT_FAILED_TEXT = "（宠物暂时无法回复）";
