// The panel page: restores the binding and shows sign-in, the pet lists, the chat or adopter mode.
import { render } from "preact";
import "./panel.css";
import { Panel } from "./Panel";
import { followContrast } from "./contrast";
import { PanelController } from "./controller";
import { reportPainted } from "./painted";

if (typeof matchMedia === "function")
  followContrast(document.documentElement, (q) => matchMedia(q));

const controller = new PanelController();
render(<Panel controller={controller} />, document.getElementById("app")!);
reportPainted(controller);
// Marks the end of the start (the binding restored and its view chosen, or sign-in shown) for
// whatever drives the page from outside, such as automation.
controller
  .start()
  .catch((e) => console.error("[panel] startup failed:", e))
  .finally(() => (document.documentElement.dataset.started = "true"));
window.addEventListener("pagehide", () => controller.dispose());
