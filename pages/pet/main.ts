// The pet window's page at "/".
import { startPetPage } from "./pet-page";

const page = startPetPage(document.getElementById("app")!);
// Marks the end of the start sequence (the window placed, presses watched) for whatever drives
// the page from outside, such as automation.
void page.started.then(() => (document.documentElement.dataset.started = "true"));
window.addEventListener("pagehide", () => page.stop());
