// The test page in a real Chromium against the real tarnwick binary and the real toolchain: the
// stand-in Arduino CLI (tests/real) compiles with Debian's arduino-builder and avr-gcc and uploads
// with avrdude into a simulated Uno, whose sketch then prints on its port.
// Usage: node real.test.js <tarnwick> <build dir> <stand-in arduino-cli> <sim_uno>
// A build without the AVR packages has neither of the last two: the run is skipped (exit 77).
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { App, SERVICE_PORT, launchBrowser, until } = require("./harness");

const SKIPPED = 77;
const [binary, buildDir, realCli, simUno] = process.argv.slice(2);
if (!binary || !buildDir) {
  console.error("usage: node real.test.js <tarnwick binary> <build dir> <stand-in arduino-cli> <sim_uno>");
  process.exit(2);
}
if (!realCli || !simUno) {
  console.log("skipped: this build has no simulated board (Debian's AVR packages were not found)");
  process.exit(SKIPPED);
}
const shots = path.join(buildDir, "browser-artifacts");
const workDir = path.join(buildDir, "tmp");
fs.mkdirSync(shots, { recursive: true });
fs.mkdirSync(workDir, { recursive: true });

// A simulated Uno: its first line on stdout is its port. Stopped with SIGTERM.
async function startBoard() {
  const proc = spawn(simUno, [], { stdio: ["ignore", "pipe", "inherit"] });
  process.once("exit", () => proc.kill("SIGKILL"));
  let out = "";
  proc.stdout.on("data", d => { out += d.toString(); });
  const exited = new Promise(resolve => proc.once("exit", resolve));
  const port = await until("the simulated board's port", () => {
    if (proc.exitCode !== null) throw new Error(`sim_uno exited with status ${proc.exitCode}`);
    return out.includes("\n") && out.slice(0, out.indexOf("\n"));
  });
  return {
    port,
    stop: async () => {
      proc.kill("SIGTERM");
      return exited;
    },
  };
}

let browser;
let board;
let app;

before(async () => {
  browser = await launchBrowser();
  board = await startBoard();
  app = new App(binary, realCli, workDir, { REAL_CLI_BOARDS: board.port });
  // The stand-in's build folders inside the app's folder, which goes with it.
  app.env.REAL_CLI_BUILD_DIR = path.join(app.dir, "real-cli");
  await app.start();
});

after(async () => {
  if (app) await app.dispose();
  if (board) await board.stop();
  if (browser) await browser.close();
});

test("Compile & Flash of the default sketch, then the monitor shows what the board prints by itself", async () => {
  // A laptop's screen: the result and the board's lines must be in view after the job.
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${SERVICE_PORT}/`);
  const text = sel => page.locator(sel).textContent();
  await until("the simulated board in the port list",
    async () => (await page.inputValue("#port")) === board.port, 15000);
  assert.equal(await page.inputValue("#fqbn"), "arduino:avr:uno", "the board follows the port");
  assert.equal(await page.inputValue("#monBaud"), "115200");
  assert.equal(await text("#monOut"), "Board output will appear here.");

  await page.click("#flash");
  // A real compile and upload: generous bounds for a slow machine.
  await until("the job's end", async () => (await text("#result")) !== "" && !(await page.locator("#flash").isDisabled()), 120000);
  const log = (await text("#log")).split("\n");
  assert.equal(log[log.length - 1], "✓ Done. Your board is running the new code.", log.join("\n"));
  assert.ok(log.some(l => l.startsWith("Sketch uses ")), log.join("\n"));

  // Nothing but the page opens the monitor: on the flashed port, at the chosen speed.
  await until("the monitor open", async () => (await text("#monNote")) === `Open on ${board.port} at 115200 baud.`, 10000);
  // Opening the port resets the board; the bootloader waits a second, then the sketch prints.
  await until("the board's line in the pane",
    async () => (await text("#monOut")).split("\n").includes("Hello from Tarnwick"), 20000);
  // Without scrolling: the result line and the board's line.
  const inView = sel => page.locator(sel).evaluate(e => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.ok(await inView("#result"), "the result in view at 1366x768");
  const hello = await page.locator("#monOut").evaluate(e => {
    const node = [...e.childNodes].find(n => n.textContent.replace(/^\n/, "") === "Hello from Tarnwick");
    const range = document.createRange();
    range.selectNodeContents(node);
    const r = range.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  assert.ok(hello.top >= 0 && hello.bottom <= hello.height, `the board's line in view: ${JSON.stringify(hello)}`);
  await page.locator("#monCard").screenshot({ path: path.join(shots, "real-monitor.png") });
  // The page as a laptop shows it after a real job, from its top: the README's picture.
  await page.mouse.move(0, 0);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, "readme-real.png") });
  await context.close();
});
