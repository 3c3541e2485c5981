// A WebDriver screenshot of a WebKit view that may be painted on the CPU.
//
// WebKit's WebDriver takes its screenshot after the view's next update. A view painted on the CPU (no GPU) sends
// none while nothing on its page changes, so the screenshot of a still page would wait for ever. The page is kept
// changing under it: each frame a pixel in its corner changes its colour while staying transparent, which has
// the engine paint it again and draws nothing.
const START_REPAINTS = `
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.documentElement.appendChild(dot);
  window.__orvShotRepaint = dot;
  let red = false;
  const frame = () => {
    if (window.__orvShotRepaint !== dot) return dot.remove();
    red = !red;
    dot.style.backgroundColor = red ? 'rgba(255, 0, 0, 0)' : 'rgba(0, 0, 255, 0)';
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`;
const STOP_REPAINTS = 'window.__orvShotRepaint = null;';

// What `driver` shows now, as base64 PNG.
export async function takeScreenshot(driver) {
  await driver.executeScript(START_REPAINTS);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript(STOP_REPAINTS).catch(() => {});
  }
}
