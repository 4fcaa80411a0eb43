// Minimal panel page until the real one lands.
import { render } from "preact";

render(<div id="panel-placeholder">nubo</div>, document.getElementById("app")!);
