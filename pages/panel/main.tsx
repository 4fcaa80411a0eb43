// The panel page: restores the binding and shows sign-in, the pet lists, the chat or adopter mode.
import { render } from "preact";
import "./panel.css";
import { Panel } from "./Panel";
import { PanelController } from "./controller";

const controller = new PanelController();
render(<Panel controller={controller} />, document.getElementById("app")!);
controller.start().catch((e) => console.error("[panel] startup failed:", e));
window.addEventListener("pagehide", () => controller.dispose());
