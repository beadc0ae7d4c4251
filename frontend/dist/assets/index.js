// Entry module of the boot page: once the boot screen has been painted with its own font, ask
// the back-end to show the main window, which starts hidden so that the user never sees an
// empty frame.

const bridge = window.__TARVEX__;
let reported = false;

// The boot screen's Chinese labels use the embedded font; until it has loaded they are blank.
// A font that fails or takes too long must not keep the window hidden, so the wait is bounded.
const fontWaitMs = 3000;
const fontLoaded = Promise.race([
  document.fonts.load('16px "Noto Sans SC"', "登录").catch((error) => {
    console.error("tarvex: the boot screen's font did not load", error);
  }),
  new Promise((resolve) => setTimeout(resolve, fontWaitMs)),
]);

async function reportFirstRender() {
  if (reported) return;
  reported = true;
  await fontLoaded;
  if (!bridge) {
    console.error("tarvex: the page bridge is missing; the window will be shown by the start-up watchdog");
    return;
  }
  bridge.invoke("show_main_window", {}).catch((error) => {
    console.error("tarvex: show_main_window failed", error);
  });
}

// Two frames: the first callback runs before the boot screen's first paint, the second after it.
requestAnimationFrame(() => requestAnimationFrame(reportFirstRender));

// A page in a hidden window gets no animation frames, so the two frames above would wait for
// the watchdog. Such a page has been laid out when it becomes ready; report it then.
if (document.visibilityState === "hidden") {
  setTimeout(reportFirstRender, 0);
}
