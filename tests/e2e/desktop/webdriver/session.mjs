// One WebDriver session on the real program (WebKitGTK's WebDriver) for the desktop tests, with helpers to
// run script in the page, call commands and read the program's log. Run under Xvfb and a private session
// bus, with ORV_MAIN_PATH and a temporary HOME.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { Builder } from 'selenium-webdriver';
import { takeScreenshot } from '../../screenshot.mjs';

export const program = process.env.ORV_MAIN_PATH;
const logFile = join(process.env.HOME, '.local/share/orvantix-terminal/logs/app.log');

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.end();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

export async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const log = () => {
  try {
    return readFileSync(logFile, 'utf8');
  } catch {
    return '';
  }
};

export class Session {
  async start() {
    const port = await freePort();
    this.driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    await waitForPort(port, 30000);
    this.driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'OrvTerminal',
        'webkitgtk:browserOptions': { binary: program, args: ['--automation'] },
      })
      .build();
    await this.driver.manage().setTimeouts({ script: 15000 });
    await until(async () => (await this.driver.getCurrentUrl()).startsWith('orvt://localhost/'), 30000, 'the page');
    return this;
  }

  async stop() {
    if (process.env.ORV_SCREENSHOT && this.driver) {
      try {
        writeFileSync(process.env.ORV_SCREENSHOT, await takeScreenshot(this.driver), 'base64');
      } catch {}
    }
    if (this.driver) await this.driver.quit().catch(() => {});
    if (this.driverProcess) this.driverProcess.kill();
  }

  // Runs `body` in the page as an async function and returns its value (or {error} when it rejects).
  inPage(body, ...args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (async (...a) => { ${body} })(...args).then((v) => done({ ok: v }), (e) => done({ error: typeof e === 'string' ? e : String(e && e.message || e) }));`,
      ...args,
    );
  }

  invoke(cmd, args = {}) {
    return this.inPage('return await window.__ORV_IPC__.invoke(a[0], a[1]);', cmd, args);
  }
}
