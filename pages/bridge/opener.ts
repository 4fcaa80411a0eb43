// Opens http and https URLs in the user's default browser; other schemes are refused.
import { callService } from "./core";

export async function openUrl(url: string): Promise<void> {
  await callService("opener", "open_url", { url });
}
