// The pet window's page at "/".
import { startPetPage } from "./pet-page";

const page = startPetPage(document.getElementById("app")!);
window.addEventListener("pagehide", () => page.stop());
