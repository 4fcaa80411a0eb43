import { describe, expect, it, vi } from "vitest";
import type { PanelState } from "./controller";
import { reportPainted } from "./painted";
import { Model } from "./model";

class FakePanel extends Model<Pick<PanelState, "view">> {
  show(view: PanelState["view"]) {
    this.set({ view });
  }
}

function setUp(hidden: boolean) {
  const page = Object.assign(new EventTarget(), { hidden });
  const frames: (() => void)[] = [];
  const tell = vi.fn(() => Promise.resolve(null));
  const panel = new FakePanel({ view: "loading" });
  const stop = reportPainted(panel, {
    page: page as unknown as Document,
    frame: (cb) => frames.push(cb),
    tell,
  });
  const runFrames = () => {
    for (let i = 0; i < 4; i++) frames.splice(0).forEach((f) => f());
  };
  const setHidden = (h: boolean) => {
    page.hidden = h;
    page.dispatchEvent(new Event("visibilitychange"));
  };
  return { panel, tell, runFrames, setHidden, frames, stop };
}

describe("reporting the painted view", () => {
  it("a page loaded while shown reports once its view left loading, two frames later", () => {
    const t = setUp(false);
    t.runFrames();
    expect(t.tell).not.toHaveBeenCalled(); // "加载中…" is not the view the user asked for
    t.panel.show("qr");
    expect(t.tell).not.toHaveBeenCalled();
    t.frames.splice(0).forEach((f) => f());
    expect(t.tell).not.toHaveBeenCalled(); // laid out, not yet on screen
    t.runFrames();
    expect(t.tell).toHaveBeenCalledTimes(1);
    t.panel.show("chat"); // later changes of the shown panel are not another showing
    t.runFrames();
    expect(t.tell).toHaveBeenCalledTimes(1);
  });

  it("a page loaded hidden reports when it is shown, once per showing", () => {
    const t = setUp(true);
    t.panel.show("chat");
    t.runFrames();
    expect(t.tell).not.toHaveBeenCalled();
    t.setHidden(false);
    t.runFrames();
    expect(t.tell).toHaveBeenCalledTimes(1);
    t.setHidden(true);
    t.setHidden(false);
    t.runFrames();
    expect(t.tell).toHaveBeenCalledTimes(2);
    t.stop();
    t.setHidden(true);
    t.setHidden(false);
    t.runFrames();
    expect(t.tell).toHaveBeenCalledTimes(2);
  });
});
