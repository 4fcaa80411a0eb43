// The state of the bound pet as every page reads it, one rule for all of them. The service forgets
// a session that rests (a panel hidden past the service's idle expiry, a sleeping machine); the
// page's next call then runs on a fresh session, which reports no pet until it subscribes again.
// So a read that gives nothing subscribes the session to the binding's pet and reads once more.
//
// It reaches the service through the package's index, as the pages do, so that a page's tests see
// its calls where they watch the page's own.
import type { Binding, PetState } from "./index";
import { readPetState, subscribePet } from "./index";

/** The bound pet's state, or null when even a renewed subscription gives none. Never fails. */
export async function readBoundPetState(
  binding: Pick<Binding, "token" | "active_pet_id">,
): Promise<PetState | null> {
  const state = await readPetState();
  if (state) return state;
  try {
    await subscribePet(binding.token, binding.active_pet_id);
  } catch {
    return null;
  }
  return readPetState();
}
