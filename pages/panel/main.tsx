// The panel page: restores the binding and shows sign-in, the pet lists, the chat or adopter mode.
import { render } from "preact";
import "./panel.css";
import { Panel } from "./Panel";
import { followContrast } from "./contrast";
import { PanelController } from "./controller";

if (typeof matchMedia === "function")
  followContrast(document.documentElement, (q) => matchMedia(q));

const controller = new PanelController();
render(<Panel controller={controller} />, document.getElementById("app")!);
controller.start().catch((e) => console.error("[panel] startup failed:", e));
window.addEventListener("pagehide", () => controller.dispose());
