// The test page in a real Chromium against the real tarnwick binary, whose Arduino CLI is the
// scenario-driven fake. Usage: node page.test.js <tarnwick> <fake arduino-cli> <build dir>
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const {
  App, PtyBoard, SERVICE_PORT, launchBrowser, processAlive, processesMentioning, recorderScript, request, sleep, startServer,
  until,
} = require("./harness");

const [binary, fakeCli, buildDir] = process.argv.slice(2);
if (!binary || !fakeCli || !buildDir) {
  console.error("usage: node page.test.js <tarnwick binary> <fake arduino-cli> <build dir>");
  process.exit(2);
}
const artifacts = path.join(buildDir, "artifacts");
const shots = path.join(buildDir, "browser-artifacts");
const workDir = path.join(buildDir, "tmp");
fs.mkdirSync(artifacts, { recursive: true });
fs.mkdirSync(shots, { recursive: true });
fs.mkdirSync(workDir, { recursive: true });

const BY_IP = `http://127.0.0.1:${SERVICE_PORT}`;
const BY_NAME = `http://localhost:${SERVICE_PORT}`;
const BUSY_TEXT = "Tarnwick is still busy, probably finishing a download. Watch the black window, then try again.";
const COMPILE_FAILED = "The code did not compile. The lines above show why.";
// The result line sits above the log and says so.
const COMPILE_FAILED_RESULT = "The code did not compile. The lines below show why.";
const DOWN_TEXT = "Tarnwick is not running. Start it again, then try again.";

// Scenario pieces for the fake CLI.
const CORE_INSTALLED = `rule core list
  out [{"id":"esp32:esp32","installed_version":"3.0.7"},{"id":"arduino:avr","installed_version":"1.8.6"}]
`;
const NO_BOARDS = `rule board list
  out {}
`;
const UNO_PORT = `rule board list
  out {"detected_ports":[{"port":{"address":"/dev/ttyACM0","label":"/dev/ttyACM0","protocol":"serial","properties":{"vid":"0x2341","pid":"0x0043"}},"matching_boards":[{"name":"Arduino Uno","fqbn":"arduino:avr:uno"}]}]}
`;
const ONE_PORT = `rule board list
  out {"detected_ports":[{"port":{"address":"/dev/ttyUSB0","label":"/dev/ttyUSB0","protocol":"serial","properties":{"vid":"0x1A86","pid":"0x7523"}}}]}
`;
// An ESP32 compile and upload that succeed, with the compiler's size lines and esptool's.
const ESP32_FLASH = `rule compile
  out Sketch uses 262145 bytes (20%) of program storage space. Maximum is 1310720 bytes.
  out Global variables use 20112 bytes (6%) of dynamic memory, leaving 307568 bytes for local variables.
rule upload
  out Connecting....
  progress Writing 256.00 KiB 2 100
  out Hard resetting via RTS pin...
`;

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
  app = new App(binary, fakeCli, workDir);
  app.setScenario(CORE_INSTALLED + NO_BOARDS);
  await app.start();
});

after(async () => {
  if (app) await app.dispose();
  if (browser) await browser.close();
});

// A new page (in its own context) with the recorder installed, loaded from origin.
async function openPage(origin = BY_IP, { clock = false, contextOptions = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 1250 }, ...contextOptions });
  const page = await context.newPage();
  await page.addInitScript(recorderScript);
  if (clock) await page.clock.install();
  const requests = [];
  page.on("request", r => requests.push(r));
  await page.goto(origin + "/");
  return { page, context, requests };
}

const text = (page, sel) => page.locator(sel).textContent();
const cls = (page, sel) => page.locator(sel).getAttribute("class");
const chipClasses = page => page.$$eval("#steps .chip", cs => Object.fromEntries(cs.map(c => [c.dataset.k, c.className])));
const logLines = async page => (await text(page, "#log")).split("\n");
const buttonsEnabled = page => page.$$eval("#flash, #verify", bs => bs.every(b => !b.disabled));
const buttonsDisabled = page => page.$$eval("#flash, #verify", bs => bs.every(b => b.disabled));
const portEntries = page => page.$$eval("#port option", os => os.map(o => ({ text: o.textContent, value: o.value })));

async function waitForLogLine(page, line, timeout = 10000) {
  await until(`log line ${JSON.stringify(line)}`, async () => (await logLines(page)).includes(line), timeout);
}

// Chip classes in the order they were set, one list per chip, consecutive repeats folded.
function chipHistory(timeline) {
  const h = {};
  for (const e of timeline) {
    if (!e.chip) continue;
    const list = (h[e.chip] ||= []);
    if (list[list.length - 1] !== e.cls) list.push(e.cls);
  }
  return h;
}

async function waitForPill(page, label, timeout = 10000) {
  await until(`pill "${label}"`, async () => (await text(page, "#st")) === label, timeout);
}

const LAPTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// Whether the element lies wholly inside the window.
const inView = (page, sel) => page.locator(sel).evaluate(e => {
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight;
});
// Text colour, background and the mark drawn before the text.
const looks = (page, sel) => page.locator(sel).evaluate(e => {
  const s = getComputedStyle(e);
  return { color: s.color, bg: s.backgroundColor, mark: getComputedStyle(e, "::before").content };
});
const chipTimes = page => page.$$eval("#steps .chip", cs => Object.fromEntries(cs.map(c => [c.dataset.k, c.querySelector(".time").textContent])));
const chipStates = page => page.$$eval("#steps .chip", cs => Object.fromEntries(cs.map(c => [c.dataset.k, c.querySelector(".sr").textContent])));
const SUCCESS_LOOK = { color: "rgb(20, 108, 58)", bg: "rgb(233, 246, 238)", mark: '"✓ "' };
const FAILURE_LOOK = { color: "rgb(180, 35, 24)", bg: "rgb(253, 236, 234)", mark: '"✗ "' };

// Screenshots of the page as it stands, at 1366x768 and then 390 px wide (the whole page), for
// looking at after a run: NAME-1366x768.png and NAME-390.png.
async function shootLaptopAndPhone(page, name) {
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(shots, `${name}-1366x768.png`) });
  await page.setViewportSize(PHONE);
  await page.screenshot({ path: path.join(shots, `${name}-390.png`), fullPage: true });
}

test("the service answers / with the page and its headers, other paths with 404", async () => {
  for (const host of [`127.0.0.1:${SERVICE_PORT}`, `localhost:${SERVICE_PORT}`]) {
    const r = await request(SERVICE_PORT, "GET", "/", { Host: host });
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-type"], "text/html; charset=utf-8");
    assert.equal(r.headers["content-security-policy"],
      "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; frame-ancestors 'none'");
    assert.equal(r.headers["x-frame-options"], "DENY");
    assert.match(r.body.toString(), /<title>Tarnwick · Quorvale<\/title>/);
  }
  const missing = await request(SERVICE_PORT, "GET", "/index.html");
  assert.equal(missing.status, 404);
  assert.equal(missing.body.toString(), "404 page not found\n");
});

test("the page shows every region, the six boards and the plain chips at load", async () => {
  const { page, context } = await openPage();
  assert.equal(await page.title(), "Tarnwick · Quorvale");
  assert.equal(await page.locator("html").getAttribute("lang"), "en");
  assert.equal(await text(page, "h1"), "Tarnwick");
  assert.equal(await text(page, ".by"), "BY QUORVALE");
  assert.deepEqual(await page.$$eval("#fqbn option", os => os.map(o => [o.value, o.textContent, o.selected])), [
    ["esp32:esp32:esp32", "ESP32 Dev Module (DevKit V1)", true],
    ["esp32:esp32:esp32c3:CDCOnBoot=cdc", "ESP32-C3 (Super Mini)", false],
    ["esp32:esp32:esp32s3", "ESP32-S3 Dev Module", false],
    ["arduino:avr:nano:cpu=atmega328old", "Arduino Nano (old bootloader, most clones)", false],
    ["arduino:avr:nano", "Arduino Nano (new bootloader)", false],
    ["arduino:avr:uno", "Arduino Uno", false],
  ]);
  assert.deepEqual(await page.$$eval("#steps .chip", cs => cs.map(c => [c.textContent, c.className])), [
    ["Tools", "chip"], ["Board package", "chip"], ["Libraries", "chip"], ["Compile", "chip"], ["Upload", "chip"],
  ]);
  assert.equal(await text(page, "#log"), "Log will appear here.");
  assert.equal(await page.locator("#log").getAttribute("aria-live"), "polite");
  assert.equal(await page.locator("#code").getAttribute("spellcheck"), "false");
  const code = await page.inputValue("#code");
  assert.ok(code.startsWith("// Tarnwick test: blinks the built-in LED and prints to Serial Monitor at 115200\n"));
  for (const part of ["#define LED_BUILTIN 2", "Serial.begin(115200)", "pinMode(LED_BUILTIN, OUTPUT)", "delay(400)", 'Serial.println("Hello from Tarnwick")'])
    assert.ok(code.includes(part), part);
  const look = await page.evaluate(() => {
    const s = sel => getComputedStyle(document.querySelector(sel));
    document.querySelector("#log").classList.remove("empty"); // the placeholder is dimmed
    return {
      bg: s("body").backgroundColor, font: s("body").fontSize, lh: s("body").lineHeight,
      cardRadius: s("#setup").borderTopLeftRadius, cardPad: s("#setup").paddingTop, cardBorder: s("#setup").borderTopColor,
      logBg: s("#log").backgroundColor, logColor: s("#log").color, logFont: s("#log").fontSize,
      logMin: s("#log").minHeight, logMax: s("#log").maxHeight, areaMin: s("#code").minHeight, selMin: s("#port").minWidth,
      logo: [document.querySelector("header svg").getBoundingClientRect().width, document.querySelector("header svg").getBoundingClientRect().height],
      colWidth: document.querySelector("main").getBoundingClientRect().width,
    };
  });
  assert.deepEqual(look, {
    bg: "rgb(246, 245, 241)", font: "15px", lh: "23.25px", cardRadius: "18px", cardPad: "20px", cardBorder: "rgb(229, 226, 219)",
    logBg: "rgb(15, 22, 35)", logColor: "rgb(214, 222, 234)", logFont: "12.5px", logMin: "160px", logMax: "360px",
    areaMin: "220px", selMin: "220px", logo: [40, 40], colWidth: 860, // one column below 1200 px
  });
  await context.close();
});

test("status pill: Starting…, Ready, Not running within 5 s of a stop, Ready again on return", async () => {
  // Hold the first status answer back so that the starting look can be seen.
  const { page, context, requests } = await (async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(recorderScript);
    await page.clock.install();
    let release;
    const held = new Promise(r => { release = r; });
    await page.route("**/status", async route => { await held; await route.continue(); }, { times: 1 });
    const requests = [];
    page.on("request", r => requests.push(r));
    await page.goto(BY_IP + "/");
    assert.equal(await text(page, "#st"), "Starting…");
    assert.equal(await cls(page, "#st"), "pill wait");
    release();
    return { page, context, requests };
  })();
  await waitForPill(page, "Ready");
  assert.equal(await cls(page, "#st"), "pill ok");
  await page.clock.pauseAt(Date.now() + 1000);

  // What the page says of the service: the pill, the intro, the logo's dot and the port list.
  const says = () => page.evaluate(() => ({
    intro: [...document.querySelectorAll("#intro span")].filter(e => !e.hidden).map(e => e.textContent),
    introClass: document.querySelector("#intro").className,
    dot: getComputedStyle(document.querySelector("header svg .dot")).fill,
    ports: [...document.querySelectorAll("#port option")].map(o => o.textContent),
    note: document.querySelector("#portNote").textContent,
  }));
  const up = await says();
  assert.match(up.intro[0], /^Tarnwick is running on this computer\. .*The Quorvale designer \(https:\/\/designer\.quorvale\.com\) uses it/);
  assert.equal(up.introClass, "card");
  assert.equal(up.dot, "rgb(61, 214, 140)");

  await app.kill();
  assert.equal(await text(page, "#st"), "Ready", "nothing changes before the next poll");
  await page.clock.runFor(5000);
  await waitForPill(page, "Not running");
  assert.equal(await cls(page, "#st"), "pill bad");
  assert.deepEqual(await says(), {
    intro: ["Tarnwick is not running on this computer. Start it again: this page finds it by itself."],
    introClass: "card bad", dot: "rgb(180, 35, 24)", ports: ["Tarnwick is not running"], note: DOWN_TEXT,
  });
  // Refresh with the service gone: the note says so in the failure look, and the list does not
  // stay at "Looking for boards…" beside it.
  await page.click("#refresh");
  await until("port note", async () => (await text(page, "#portNote")) === DOWN_TEXT);
  assert.deepEqual(await portEntries(page), [{ text: "Tarnwick is not running", value: "" }]);
  assert.equal(await cls(page, "#portNote"), "note bad");
  // A job cannot start: the page says why, in its result line, with no dialog.
  const dialogs = [];
  page.on("dialog", d => { dialogs.push(d.message()); d.dismiss(); });
  for (const button of ["#flash", "#verify"]) {
    await page.evaluate(() => { document.querySelector("#result").hidden = true; });
    await page.click(button);
    await until("the result line", async () => page.locator("#result").isVisible());
    assert.deepEqual([await text(page, "#result"), await cls(page, "#result")], [DOWN_TEXT, "result bad"], button);
  }
  // Nor can the monitor open, and its note says the same.
  await page.click("#monOpen");
  await until("the monitor's note", async () => (await text(page, "#monNote")) === DOWN_TEXT);
  assert.equal(await cls(page, "#monNote"), "note bad");
  assert.deepEqual(dialogs, []);

  await app.start();
  await page.clock.runFor(5000);
  await waitForPill(page, "Ready");
  // Back: the intro and the dot as before, and the ports are listed again by themselves.
  await until("the ports listed again", async () => (await says()).note === "No board found. Use a data cable (some cables only charge), or install the CH340 or CP2102 driver.");
  assert.deepEqual((await says()).intro, up.intro);
  assert.equal((await says()).dot, up.dot);

  // The poll repeats every 5000 ms: six polls in 30 s.
  const statusCount = () => requests.filter(r => new URL(r.url()).pathname === "/status").length;
  const before = statusCount();
  await page.clock.runFor(30000);
  await until("six more polls", () => statusCount() - before >= 6);
  assert.equal(statusCount() - before, 6);
  await context.close();
});

test("port list: board and chip texts, no board, error, markup shown as text", async () => {
  app.setScenario(CORE_INSTALLED + `rule board list
  out {"detected_ports":[{"port":{"address":"/dev/ttyACM0","label":"/dev/ttyACM0","protocol":"serial","properties":{"vid":"0x2341","pid":"0x0043"}},"matching_boards":[{"name":"Arduino Uno","fqbn":"arduino:avr:uno"}]},{"port":{"address":"/dev/ttyUSB0","label":"/dev/ttyUSB0","protocol":"serial","properties":{"vid":"0x1A86","pid":"0x7523"}}},{"port":{"address":"/dev/ttyS4","label":"ttyS4","protocol":"serial"}},{"port":{"address":"/dev/ttyUSB1","label":"x","protocol":"serial"},"matching_boards":[{"name":"<img src=x onerror=window.__pwned=1><b>Bold</b>","fqbn":"a:b:c"}]}]}
`);
  const { page, context } = await openPage();
  // The note is a live region, so screen readers hear what it says.
  assert.equal(await page.locator("#portNote").getAttribute("role"), "status");
  assert.equal(await page.locator("#portNote").getAttribute("aria-live"), "polite");
  await until("four ports", async () => (await text(page, "#portNote")) === "4 port(s) found.");
  assert.equal(await cls(page, "#portNote"), "note");
  assert.deepEqual(await portEntries(page), [
    { text: "/dev/ttyACM0 · Arduino Uno", value: "/dev/ttyACM0" },
    { text: "/dev/ttyUSB0 · CH340 USB-serial", value: "/dev/ttyUSB0" },
    { text: "/dev/ttyS4 · nothing recognised", value: "/dev/ttyS4" },
    { text: "/dev/ttyUSB1 · <img src=x onerror=window.__pwned=1><b>Bold</b>", value: "/dev/ttyUSB1" },
  ]);
  assert.equal(await page.locator("img, #port b").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  app.setScenario(CORE_INSTALLED + NO_BOARDS);
  await page.click("#refresh");
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  assert.deepEqual(await portEntries(page), [{ text: "No board found", value: "" }]);
  assert.equal(await text(page, "#portNote"),
    "No board found. Use a data cable (some cables only charge), or install the CH340 or CP2102 driver.");
  assert.equal(await cls(page, "#portNote"), "note");

  app.setScenario(CORE_INSTALLED + `rule board list
  err board list failed
  exit 1
`);
  await page.click("#refresh");
  await until("error entry", async () => (await portEntries(page))[0].text === "Error");
  assert.deepEqual(await portEntries(page), [{ text: "Error", value: "" }]);
  assert.equal(await text(page, "#portNote"), "Could not list the USB ports: exit status 1");
  // An error in the failure look, marked, not only coloured.
  assert.equal(await cls(page, "#portNote"), "note bad");
  assert.deepEqual(await looks(page, "#portNote"), FAILURE_LOOK);
  await page.locator("#portNote").locator("xpath=..").screenshot({ path: path.join(shots, "port-error.png") });
  // A new search takes the error away while it looks.
  let release;
  const held = new Promise(r => { release = r; });
  await page.route("**/ports", async route => { await held; await route.continue(); }, { times: 1 });
  await page.click("#refresh");
  await until("the search", async () => (await portEntries(page))[0].text === "Looking for boards…");
  assert.deepEqual([await text(page, "#portNote"), await cls(page, "#portNote")],
    ["Plug your board in with a data USB cable, then press Refresh.", "note"]);
  release();
  await until("the error again", async () => (await cls(page, "#portNote")) === "note bad");
  await context.close();
});

test("Compile & Flash without a port says so in the result line, with no dialog, and sends nothing", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS);
  app.clearCalls();
  const { page, context, requests } = await openPage();
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  const dialogs = [];
  page.on("dialog", d => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
  await page.click("#flash");
  await until("the result line", async () => page.locator("#result").isVisible());
  assert.deepEqual([await text(page, "#result"), await cls(page, "#result")], ["Pick a USB port first.", "result bad"]);
  assert.deepEqual(dialogs, []);
  assert.equal(requests.filter(r => r.method() === "POST").length, 0);
  assert.ok(await buttonsEnabled(page));
  assert.equal(await text(page, "#log"), "Log will appear here.");
  assert.deepEqual(app.calls().filter(c => c[0] === "compile" || c[0] === "upload"), []);
  await context.close();
});

test("Compile only: the request, the chips moving through their looks, the log and ✓ Compiled.", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out Sketch uses 262145 bytes (20%) of program storage space. Maximum is 1310720 bytes.
  sleep 400
  out Global variables use 20112 bytes (6%) of dynamic memory — Grüße ✓
`);
  app.clearCalls();
  const { page, context, requests } = await openPage();
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  await page.selectOption("#fqbn", "arduino:avr:nano:cpu=atmega328old");
  await page.click("#verify");
  await until("buttons disabled during the job", () => buttonsDisabled(page));
  await waitForLogLine(page, "✓ Compiled.");
  await until("buttons enabled after the job", () => buttonsEnabled(page));

  const post = requests.find(r => r.method() === "POST");
  assert.equal(new URL(post.url()).pathname, "/flash");
  const headers = await post.allHeaders();
  assert.equal(headers["content-type"], "application/json");
  assert.equal(headers["x-tarnwick"], "1");
  assert.equal(headers["origin"], BY_IP);
  const body = post.postData();
  assert.deepEqual(Object.keys(JSON.parse(body)), ["code", "fqbn", "port", "libraries", "upload"]);
  assert.deepEqual(JSON.parse(body), {
    code: await page.inputValue("#code"), fqbn: "arduino:avr:nano:cpu=atmega328old", port: "", libraries: [], upload: false,
  });

  assert.deepEqual(await logLines(page), [
    "Sketch uses 262145 bytes (20%) of program storage space. Maximum is 1310720 bytes.",
    "Global variables use 20112 bytes (6%) of dynamic memory — Grüße ✓",
    "✓ Compiled.",
  ]);
  const history = chipHistory(await page.evaluate(() => window.__timeline()));
  assert.deepEqual(history, {
    tools: ["chip", "chip cur", "chip done"],
    core: ["chip", "chip cur", "chip done"],
    libraries: ["chip", "chip skip"],
    compile: ["chip", "chip cur", "chip done"],
    upload: ["chip"],
  });
  const compiles = app.calls().filter(c => c[0] === "compile");
  assert.equal(compiles.length, 1);
  assert.deepEqual(compiles[0].slice(0, 3), ["compile", "--fqbn", "arduino:avr:nano:cpu=atmega328old"]);
  assert.deepEqual(app.calls().filter(c => c[0] === "upload"), []);
  await waitForPill(page, "Ready");
  await context.close();
});

test("a board package download: progress updates one line in place, the finished line replaces it", async () => {
  app.setScenario(NO_BOARDS + `rule core list
  out []
rule core update-index
  out Downloading index: package_index.tar.bz2 downloaded
rule core install
  progress esp32:esp32@3.0.7 34.50 MiB 4 100
  out esp32:esp32@3.0.7 downloaded
  out Installing platform esp32:esp32@3.0.7...
  out Platform esp32:esp32@3.0.7 installed
rule compile
  out Sketch uses 1 bytes.
`);
  const { page, context } = await openPage();
  // Every line is added to the pane once; updates change the last line in place.
  await page.evaluate(() => {
    window.__added = 0;
    new MutationObserver(list => { for (const m of list) window.__added += m.addedNodes.length; })
      .observe(document.getElementById("log"), { childList: true });
  });
  await page.click("#verify");
  await waitForLogLine(page, "✓ Compiled.");
  const lines = await logLines(page);
  assert.equal(await page.evaluate(() => window.__added), lines.length);
  assert.equal(await page.$eval("#log", e => e.childNodes.length), lines.length);
  assert.deepEqual(lines, [
    "First time for esp32:esp32: downloading the board package. For ESP32 this can be more than 1 GB, so it can take a while. It happens only once.",
    "Downloading index: package_index.tar.bz2 downloaded",
    "esp32:esp32@3.0.7 downloaded",
    "Installing platform esp32:esp32@3.0.7...",
    "Platform esp32:esp32@3.0.7 installed",
    "Sketch uses 1 bytes.",
    "✓ Compiled.",
  ]);
  // While the download ran, its progress took one line whose text changed.
  const paints = (await page.evaluate(() => window.__timeline())).filter(e => "log" in e).map(e => e.log.split("\n"));
  const withProgress = paints.filter(p => p[p.length - 1].includes("% "));
  // (The relay may pass more than the first and the last update on a slow machine.)
  assert.ok(withProgress.length >= 2, JSON.stringify(withProgress));
  assert.equal(withProgress[0][2], "esp32:esp32@3.0.7 8.62 MiB / 34.50 MiB 25.00% 00m00s");
  assert.equal(withProgress[withProgress.length - 1][2], "esp32:esp32@3.0.7 34.50 MiB / 34.50 MiB 100.00% 00m00s");
  assert.deepEqual(withProgress.map(p => p.length), withProgress.map(() => 3));
  await context.close();
});

test("a new job keeps the old log until its first line; a first progress line clears it", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  sleep 300
  progress sketch.bin 2.00 KiB 2 100
  out Done building.
`);
  const { page, context } = await openPage();
  await page.click("#verify");
  await waitForLogLine(page, "✓ Compiled.");
  const firstJob = await text(page, "#log");
  const mark = (await page.evaluate(() => window.__timeline())).length;
  await page.click("#verify");
  await until("the second job's end", async () => {
    const t = (await page.evaluate(() => window.__timeline())).slice(mark);
    return t.filter(e => "log" in e).some(e => e.log.endsWith("✓ Compiled."));
  });
  const t = (await page.evaluate(() => window.__timeline())).slice(mark);
  // The chips were reset and moved on while the old text stayed...
  const compileCurrent = t.findIndex(e => e.chip === "compile" && e.cls === "chip cur");
  const firstPaint = t.findIndex(e => "log" in e);
  assert.ok(compileCurrent >= 0 && compileCurrent < firstPaint, JSON.stringify(t));
  assert.ok(firstJob.endsWith("✓ Compiled."));
  // ...and the first progress line replaced the whole old log.
  assert.equal(t[firstPaint].log, "sketch.bin 1.00 KiB / 2.00 KiB 50.00% 00m00s");
  assert.deepEqual(await logLines(page), ["sketch.bin 2.00 KiB / 2.00 KiB 100.00% 00m00s", "Done building.", "✓ Compiled."]);
  await context.close();
});

test("a compile failure marks Compile failed, logs ✗ with the message and shows it as the result; screenshots", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out /tmp/sketch/sketch.ino:1:10: fatal error: <Servo.h> & friends: No such file or directory
  out compilation terminated.
  exit 1
`);
  const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP } });
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  await page.click("#verify");
  await waitForLogLine(page, "✗ " + COMPILE_FAILED);
  assert.deepEqual(await logLines(page), [
    "/tmp/sketch/sketch.ino:1:10: fatal error: <Servo.h> & friends: No such file or directory",
    "compilation terminated.",
    "✗ " + COMPILE_FAILED,
  ]);
  assert.deepEqual(await chipClasses(page), {
    tools: "chip done", core: "chip done", libraries: "chip skip", compile: "chip fail", upload: "chip",
  });
  // The failed step is told by a mark and by text, not by its colours alone.
  assert.deepEqual(await looks(page, '#steps [data-k="compile"]'), FAILURE_LOOK);
  assert.equal((await chipStates(page)).compile, " (failed)");
  assert.equal(await text(page, "#result"), COMPILE_FAILED_RESULT);
  assert.equal(await cls(page, "#result"), "result bad");
  assert.equal(await page.locator("#result").getAttribute("role"), "status");
  assert.deepEqual(await looks(page, "#result"), FAILURE_LOOK);
  await until("buttons enabled", () => buttonsEnabled(page));
  assert.ok(await inView(page, "#result"), "the result is in view at 1366x768");
  await shootLaptopAndPhone(page, "failed");
  await context.close();
});

test("Busy while a job runs; a second job gets the busy text and its buttons back", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiling slowly
  sleep 3000
  out done compiling
`);
  const first = await openPage(BY_IP, { clock: true });
  await waitForPill(first.page, "Ready");
  await first.page.clock.pauseAt(Date.now() + 1000);
  const second = await openPage(BY_NAME);
  await waitForPill(second.page, "Ready");

  await first.page.click("#verify");
  await waitForLogLine(first.page, "compiling slowly");
  await first.page.clock.runFor(5000);
  await waitForPill(first.page, "Busy");
  assert.equal(await cls(first.page, "#st"), "pill wait");

  await second.page.click("#verify");
  await waitForLogLine(second.page, BUSY_TEXT);
  assert.deepEqual(await logLines(second.page), [BUSY_TEXT]);
  await until("second page's buttons back", () => buttonsEnabled(second.page));
  assert.ok(await buttonsDisabled(first.page), "the first job still runs");

  await waitForLogLine(first.page, "✓ Compiled.");
  await until("first page's buttons back", () => buttonsEnabled(first.page));
  // The status check after the job ends shows the service idle again.
  await waitForPill(first.page, "Ready");
  await first.context.close();
  await second.context.close();
});

test("the log keeps the last 600 lines", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  flood 650
`);
  const { page, context } = await openPage();
  await page.click("#verify");
  await waitForLogLine(page, "✓ Compiled.", 20000);
  const lines = await logLines(page);
  assert.equal(lines.length, 600);
  assert.equal(lines[0], "flood line 52");
  assert.equal(lines[598], "flood line 650");
  assert.equal(lines[599], "✓ Compiled.");
  await context.close();
});

test("a whole flash job from http://localhost:47210/, saved as a screenshot", async () => {
  app.setScenario(CORE_INSTALLED + ONE_PORT + ESP32_FLASH);
  app.clearCalls();
  const { page, context, requests } = await openPage(BY_NAME);
  await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyUSB0");
  assert.equal((await portEntries(page))[0].text, "/dev/ttyUSB0 · CH340 USB-serial");
  assert.equal(await text(page, "#portNote"), "1 port(s) found.");
  await page.click("#flash");
  await waitForLogLine(page, "✓ Done. Your board is running the new code.");
  assert.deepEqual(await chipClasses(page), {
    tools: "chip done", core: "chip done", libraries: "chip skip", compile: "chip done", upload: "chip done",
  });
  const post = requests.find(r => r.method() === "POST");
  assert.equal((await post.allHeaders()).origin, BY_NAME);
  assert.deepEqual(JSON.parse(post.postData()).port, "/dev/ttyUSB0");
  assert.equal(JSON.parse(post.postData()).upload, true);
  const uploads = app.calls().filter(c => c[0] === "upload");
  assert.equal(uploads.length, 1);
  assert.deepEqual(uploads[0].slice(0, 5), ["upload", "--fqbn", "esp32:esp32:esp32", "--port", "/dev/ttyUSB0"]);
  await waitForPill(page, "Ready");
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, "page-after-job.png"), fullPage: true });
  await context.close();
});

test("cross-origin: the loopback name may post to the loopback address; other sites read nothing", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out cross-origin compile
`);
  app.clearCalls();
  const job = { code: "void setup(){}\nvoid loop(){}\n", fqbn: "arduino:avr:uno", port: "", libraries: [], upload: false };

  // The page's policy keeps its own script on its own origin...
  {
    const { page, context } = await openPage(BY_NAME);
    const outcome = await page.evaluate(url => fetch(url).then(() => "read", e => "refused: " + e.message), BY_IP + "/status");
    assert.match(outcome, /^refused/);
    await context.close();
  }
  // ...so the service's own rules are checked with that policy lifted: a page on
  // http://localhost:47210 posts to http://127.0.0.1:47210, which needs a preflight.
  {
    const { page, context, requests } = await openPage(BY_NAME, { contextOptions: { bypassCSP: true } });
    const answer = await page.evaluate(async ([url, body]) => {
      const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json", "X-Tarnwick": "1" }, body });
      return { status: r.status, type: r.headers.get("content-type"), body: await r.text() };
    }, [BY_IP + "/flash", JSON.stringify(job)]);
    assert.equal(answer.status, 200);
    assert.equal(answer.type, "application/x-ndjson");
    const events = answer.body.trim().split("\n").map(l => JSON.parse(l));
    assert.deepEqual(events[events.length - 1], { ok: true, t: "done", uploaded: false });
    assert.ok(events.some(e => e.t === "log" && e.m === "cross-origin compile"));
    assert.ok(requests.some(r => r.method() === "POST" && r.url() === BY_IP + "/flash"));
    await context.close();
  }
  assert.equal(app.calls().filter(c => c[0] === "compile").length, 1);

  // A page from any other origin gets no answer it can read, whatever it asks.
  const other = await startServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end("<!doctype html><title>elsewhere</title><p>another site</p>");
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(other.origin + "/");
    const outcomes = await page.evaluate(async ([base, body]) => {
      const tries = {
        status: () => fetch(base + "/status"),
        ports: () => fetch(base + "/ports"),
        page: () => fetch(base + "/"),
        flash: () => fetch(base + "/flash", { method: "POST", headers: { "Content-Type": "application/json", "X-Tarnwick": "1" }, body }),
        simplePost: () => fetch(base + "/flash", { method: "POST", headers: { "Content-Type": "text/plain" }, body }),
      };
      const out = {};
      for (const [name, f] of Object.entries(tries)) {
        out[name] = await f().then(r => r.text().then(t => "read " + r.status + " " + t), e => "refused: " + e.name);
      }
      return out;
    }, [BY_IP, JSON.stringify(job)]);
    assert.deepEqual(outcomes, {
      status: "refused: TypeError", ports: "refused: TypeError", page: "refused: TypeError",
      flash: "refused: TypeError", simplePost: "refused: TypeError",
    });
    await context.close();
  } finally {
    await other.close();
  }
  assert.equal(app.calls().filter(c => c[0] === "compile").length, 1, "no job ran for the other site");
});

test("another site that frames the page nearly invisibly over its own button shows nothing of it and starts no job", async () => {
  app.setScenario(CORE_INSTALLED + ONE_PORT + `rule compile
  out framed compile
rule upload
  out framed upload
`);
  // Where "Compile & Flash" sits once the page has its port, in a viewport of the frame's size.
  const size = { width: 1100, height: 1250 };
  let flashAt;
  {
    const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: size } });
    await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyUSB0");
    const box = await page.locator("#flash").boundingBox();
    flashAt = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await context.close();
  }
  app.clearCalls();

  const other = await startServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(`<!doctype html><title>prize</title>
<style>body{margin:0} iframe{position:absolute;left:0;top:0;border:0;opacity:0.01}</style>
<button style="position:absolute;left:${flashAt.x - 60}px;top:${flashAt.y - 15}px;width:120px;height:30px">Win</button>
<iframe id="f" src="${BY_IP}/" width="${size.width}" height="${size.height}"></iframe>`);
  });
  try {
    const context = await browser.newContext({ viewport: size });
    const page = await context.newPage();
    await page.goto(other.origin + "/");
    await page.waitForLoadState("load");
    // Give a framed page the time it would need to list its ports.
    await new Promise(resolve => setTimeout(resolve, 1500));
    const framed = page.frames().find(f => f !== page.mainFrame());
    assert.ok(framed, "the frame element exists");
    const framedFlash = await framed.locator("#flash").count().catch(() => 0);
    assert.equal(framedFlash, 0, "the page's controls are not in the frame");
    await page.mouse.click(flashAt.x, flashAt.y);
    await new Promise(resolve => setTimeout(resolve, 1500));
    await context.close();
  } finally {
    await other.close();
  }
  assert.deepEqual(app.calls(), [], "the framed page ran nothing");
});

// The page's stream reading against answers the service never gives on its own: a scripted
// server on another port serves the same page bytes and plays back each case.
test("stream reading: split characters, bad lines, early ends, error statuses", async () => {
  const pageAnswer = await request(SERVICE_PORT, "GET", "/");
  let flashScript = null;
  const scripted = await startServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/") {
      res.writeHead(200, { "Content-Type": pageAnswer.headers["content-type"], "Content-Security-Policy": pageAnswer.headers["content-security-policy"] });
      return res.end(pageAnswer.body);
    }
    if (url.pathname === "/status") {
      res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end("bad host\n");
    }
    if (url.pathname === "/ports") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end('{"ok":false,"error":""}\n');
    }
    if (url.pathname === "/doctor") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end('{"ok":true,"checks":[]}\n');
    }
    req.resume();
    await new Promise(r => req.on("end", r));
    await flashScript(res);
  });
  const writeSlowly = async (res, parts) => {
    res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    for (const p of parts) {
      res.write(p);
      await new Promise(r => setTimeout(r, 30));
    }
    res.end();
  };
  try {
    const { page, context } = await openPage(scripted.origin);
    // Answers that are not the status object, and a failed listing without a message.
    await waitForPill(page, "Not running");
    await page.click("#refresh");
    await until("ports error", async () => (await portEntries(page))[0].text === "Error");
    assert.equal(await text(page, "#portNote"), "Could not list ports.");

    const runJob = async script => {
      flashScript = script;
      const mark = (await page.evaluate(() => window.__timeline())).length;
      await page.click("#verify");
      await until("the job's end", () => buttonsEnabled(page));
      return (await page.evaluate(() => window.__timeline())).slice(mark);
    };

    // A multi-byte character split over three chunks, and a line split over two.
    const check = Buffer.from('{"t":"log","m":"Grüße ✓ 日本"}\n', "utf8");
    const at = check.indexOf(Buffer.from("✓"));
    await runJob(res => writeSlowly(res, [
      '{"t":"step","s":"compile"}\n{"t":"lo', 'g","m":"first"}\n\n',
      check.subarray(0, at + 1), check.subarray(at + 1, at + 2), check.subarray(at + 2),
      '{"t":"surprise","m":"ignored"}\n', '{"ok":true,"t":"done","uploaded":false}\n', '{"t":"log","m":"after the last newline"}',
    ]));
    assert.deepEqual(await logLines(page), ["first", "Grüße ✓ 日本", "✓ Compiled."]);
    assert.equal((await chipClasses(page)).compile, "chip done");

    // A stream that ends without a done event: no final line, buttons back.
    await runJob(res => writeSlowly(res, ['{"t":"step","s":"tools"}\n', '{"t":"log","m":"cut short"}\n']));
    assert.deepEqual(await logLines(page), ["cut short"]);
    assert.equal((await chipClasses(page)).tools, "chip fail");
    assert.equal(await text(page, "#result"), "The job ended without a result. The log shows how far it got.");

    // A line that is not JSON stops the reading with an error line; later events are not shown.
    await runJob(res => writeSlowly(res, ['{"t":"log","m":"before"}\n', "not json\n", '{"t":"log","m":"after"}\n']));
    const lines = await logLines(page);
    assert.equal(lines.length, 2);
    assert.equal(lines[0], "before");
    assert.match(lines[1], /^Error: ./);

    // A failed job's message, and its step in the failure look.
    await runJob(res => writeSlowly(res, ['{"s":"core","t":"step"}\n', '{"error":"No luck.","ok":false,"t":"done"}\n']));
    assert.deepEqual(await logLines(page), ["✗ No luck."]);
    assert.equal((await chipClasses(page)).core, "chip fail");
    assert.deepEqual([await text(page, "#result"), await cls(page, "#result")], ["No luck.", "result bad"]);

    // Error statuses: the status, a space and the body as received, newline included.
    await runJob(res => { res.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }); res.end("bad request\n"); });
    assert.equal(await text(page, "#log"), "Error: 400 bad request\n");
    await runJob(res => { res.writeHead(409, { "Content-Type": "text/plain; charset=utf-8" }); res.end("busy\n"); });
    assert.equal(await text(page, "#log"), BUSY_TEXT);

    // A connection lost in the middle of the stream.
    await runJob(async res => {
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      res.write('{"t":"log","m":"then the line dropped"}\n');
      await new Promise(r => setTimeout(r, 50));
      res.socket.destroy();
    });
    const dropped = await logLines(page);
    assert.equal(dropped[0], "then the line dropped");
    assert.match(dropped[1], /^Error: ./);
    await context.close();
  } finally {
    await scripted.close();
  }
});

test("a finished flash job: Busy at once, the board from the port, step times, the result line in view; screenshots", async () => {
  app.setScenario(CORE_INSTALLED + UNO_PORT + `rule compile
  out Sketch uses 924 bytes (2%) of program storage space. Maximum is 32256 bytes.
rule upload
  out Connecting....
  sleep 1500
  out avrdude: 924 bytes of flash verified
`);
  // The page's clock stands still unless the test moves it: the 5 s poll cannot make the pill
  // Busy, and the times shown are the ones the test sets.
  const { page, context } = await openPage(BY_IP, { clock: true, contextOptions: { viewport: LAPTOP } });
  await waitForPill(page, "Ready");
  await page.clock.pauseAt(Date.now() + 1000);
  await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyACM0");
  assert.equal(await page.inputValue("#fqbn"), "arduino:avr:uno", "the board the port reports");
  assert.equal(await text(page, "#boardNote"), "");

  await page.click("#flash");
  await waitForPill(page, "Busy", 1000);
  await waitForLogLine(page, "Connecting....");
  assert.equal((await chipStates(page)).upload, " (running)");
  assert.equal(await page.locator("#cancel").isVisible(), true);
  await page.clock.runFor(12000);
  await until("the upload's time", async () => (await chipTimes(page)).upload === "0:12");
  await waitForLogLine(page, "✓ Done. Your board is running the new code.");
  await until("the job's end", () => buttonsEnabled(page));

  assert.equal(await text(page, "#result"), "Flashed Arduino Uno on /dev/ttyACM0 in 12 s");
  assert.equal(await cls(page, "#result"), "result ok");
  assert.deepEqual(await looks(page, "#result"), SUCCESS_LOOK);
  // Each done chip keeps its time.
  assert.deepEqual(await chipTimes(page), { tools: "0:00", core: "0:00", libraries: "skipped", compile: "0:00", upload: "0:12" });
  assert.deepEqual(await chipStates(page), { tools: " (done)", core: " (done)", libraries: "", compile: " (done)", upload: " (done)" });
  assert.equal(await page.locator("#cancel").isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "flash", "focus is back on the button");
  assert.ok(await inView(page, "#result") && await inView(page, "#log"), "result and log in view at 1366x768");
  assert.ok(app.output.includes("  OK  flashed arduino:avr:uno on /dev/ttyACM0\n"), app.output);
  await shootLaptopAndPhone(page, "finished");
  await context.close();
});

test("Compile only: elapsed time m:ss on the running step, the result names the board and the time", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiling slowly
  sleep 2000
  out done compiling
`);
  const { page, context } = await openPage(BY_IP, { clock: true });
  await waitForPill(page, "Ready");
  await page.clock.pauseAt(Date.now() + 1000);
  await page.selectOption("#fqbn", "esp32:esp32:esp32");
  await page.click("#verify");
  await waitForLogLine(page, "compiling slowly");
  await until("0:00", async () => (await chipTimes(page)).compile === "0:00");
  await page.clock.runFor(1000);
  await until("0:01", async () => (await chipTimes(page)).compile === "0:01");
  await page.clock.runFor(64000);
  await until("1:05", async () => (await chipTimes(page)).compile === "1:05");
  await waitForLogLine(page, "✓ Compiled.");
  assert.equal(await text(page, "#result"), "Compiled for ESP32 Dev Module in 1 min 5 s");
  assert.equal((await chipTimes(page)).compile, "1:05");
  await context.close();
});

test("the log comes into view when a job starts at 1366x768; a user who scrolls away stays there", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiling slowly
  sleep 1000
  out done compiling
`);
  const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP } });
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  assert.ok(await inView(page, "#flash"), "the buttons in view at load");
  await page.click("#verify");
  await until("the log in view", () => inView(page, "#log"), 2000);
  assert.ok(await inView(page, ".acts"), "the buttons stay in view");
  await waitForLogLine(page, "✓ Compiled.");
  assert.ok(await inView(page, "#result"));

  // Scrolled back up while the next job runs: the page leaves the user there.
  await page.click("#verify");
  await waitForLogLine(page, "compiling slowly");
  await page.mouse.wheel(0, -3000);
  await until("scrolled to the top", async () => (await page.evaluate(() => window.scrollY)) === 0);
  await until("the job's end", async () => (await text(page, "#result")) !== "" && await buttonsEnabled(page));
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await context.close();
});

test("Cancel stops a running compile and its processes; a board package download finishes in the background", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiling...
  spawn 60
  hang
`);
  app.clearCalls();
  const { page, context } = await openPage();
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  assert.equal(await page.locator("#cancel").isVisible(), false, "no Cancel before a job");
  // Started from the keyboard; focus comes back to the button after the cancel.
  await page.focus("#verify");
  await page.keyboard.press("Enter");
  await waitForLogLine(page, "compiling...");
  await until("the fake's grandchild", () => app.spawned().length === 1);
  const grandchild = app.spawned()[0];
  assert.equal(processesMentioning(app.dataDir).length, 2, "the fake and its child run");
  await page.click("#cancel");
  const stopped = "Cancelled: the compile was stopped.";
  await waitForLogLine(page, stopped);
  assert.deepEqual(await logLines(page), ["compiling...", stopped]);
  assert.deepEqual([await text(page, "#result"), await cls(page, "#result")], [stopped, "result wait"]);
  assert.equal((await chipClasses(page)).compile, "chip");
  await until("the compile's processes gone", () => processesMentioning(app.dataDir).length === 0 && !processAlive(grandchild), 5000);
  await until("the console's line", () => app.output.includes("  > compile\n  x Cancelled by the page: the compile was stopped.\n"));
  await until("buttons back", () => buttonsEnabled(page));
  assert.equal(await page.locator("#cancel").isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "verify");
  await waitForPill(page, "Ready");

  // A board package download goes on after a cancel: the log says so and the pill stays Busy.
  app.setScenario(NO_BOARDS + `rule core list
  out []
rule core update-index
  out Downloading index: package_index.tar.bz2 downloaded
rule core install
  progress esp32:esp32@3.0.7 34.50 MiB 6 300
  out Platform esp32:esp32@3.0.7 installed
rule compile
  out Sketch uses 1 bytes.
`);
  app.clearCalls();
  await page.click("#verify");
  await until("a progress line", async () => (await logLines(page)).some(l => l.includes("%")));
  await page.click("#cancel");
  const background = "Cancelled: a board package download that has begun finishes in the background.";
  await waitForLogLine(page, background);
  await until("buttons back", () => buttonsEnabled(page));
  await waitForPill(page, "Busy");
  await until("the console's line", () => app.output.includes(
    "  x Cancelled by the page: a board package download that has begun finishes in the background.\n"));
  await until("the download's end", () => app.output.includes(
    "  x Download finished. The page was closed, so press Compile & Flash again.\n"));
  assert.deepEqual(app.calls().filter(c => c[0] === "compile"), [], "no compile after the cancel");
  await context.close();
});

test("Copy log copies the log's text, or selects it where the clipboard is refused", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out first line <b>&
  out second line
`);
  for (const refused of [false, true]) {
    const context = await browser.newContext(refused ? {} : { permissions: ["clipboard-read", "clipboard-write"] });
    const page = await context.newPage();
    if (refused) {
      await page.addInitScript(() => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
      });
    }
    await page.goto(BY_IP + "/");
    await page.click("#verify");
    await waitForLogLine(page, "✓ Compiled.");
    await page.click("#copy");
    const want = "first line <b>&\nsecond line\n✓ Compiled.";
    if (refused) {
      await until("the selection", async () => (await page.evaluate(() => String(window.getSelection()))) === want);
      assert.equal(await text(page, "#copyNote"), "The log is selected: press Ctrl+C to copy it.");
    } else {
      await until("the note", async () => (await text(page, "#copyNote")) === "Log copied.");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
    }
    await context.close();
  }
});

test("the board follows the chosen port; a board that differs from the port's is warned about", async () => {
  app.setScenario(CORE_INSTALLED + `rule board list
  out {"detected_ports":[{"port":{"address":"/dev/ttyUSB3","label":"u3","protocol":"serial","properties":{"vid":"0x1A86","pid":"0x7523"}}},{"port":{"address":"/dev/ttyACM0","label":"a0","protocol":"serial"},"matching_boards":[{"name":"Arduino Uno","fqbn":"arduino:avr:uno"}]},{"port":{"address":"/dev/ttyUSB1","label":"u1","protocol":"serial"},"matching_boards":[{"name":"Arduino Nano","fqbn":"arduino:avr:nano"}]},{"port":{"address":"/dev/ttyACM9","label":"a9","protocol":"serial"},"matching_boards":[{"name":"Arduino Mega","fqbn":"arduino:avr:mega"}]}]}
`);
  const { page, context } = await openPage();
  await until("four ports", async () => (await text(page, "#portNote")) === "4 port(s) found.");
  // The listing's order, unsorted.
  assert.deepEqual((await portEntries(page)).map(e => e.value), ["/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyACM9"]);
  const board = () => page.inputValue("#fqbn");
  const note = () => text(page, "#boardNote");
  // The first port reports no board: nothing changes, nothing is warned about.
  assert.deepEqual([await board(), await note()], ["esp32:esp32:esp32", ""]);

  await page.selectOption("#port", "/dev/ttyACM0");
  assert.deepEqual([await board(), await note()], ["arduino:avr:uno", ""]);
  // The user may still choose another board, and is warned.
  await page.selectOption("#fqbn", "esp32:esp32:esp32s3");
  assert.equal(await note(), "The chosen port reports Arduino Uno (arduino:avr:uno), not this board.");
  assert.equal(await cls(page, "#boardNote"), "flag warn");
  await page.locator("#boardNote").locator("xpath=../..").screenshot({ path: path.join(shots, "board-warning.png") });
  assert.equal(await page.locator("#boardNote").getAttribute("role"), "status");
  await page.selectOption("#fqbn", "arduino:avr:uno");
  assert.equal(await note(), "");

  // A Nano entry with board options is the port's Nano: kept, and no warning.
  await page.selectOption("#fqbn", "arduino:avr:nano:cpu=atmega328old");
  assert.notEqual(await note(), "");
  await page.selectOption("#port", "/dev/ttyUSB1");
  assert.deepEqual([await board(), await note()], ["arduino:avr:nano:cpu=atmega328old", ""]);
  // From another board, the exact entry is chosen.
  await page.selectOption("#fqbn", "esp32:esp32:esp32");
  await page.selectOption("#port", "/dev/ttyACM0");
  await page.selectOption("#port", "/dev/ttyUSB1");
  assert.equal(await board(), "arduino:avr:nano");
  // A board the list does not have: the choice stays, with the warning.
  await page.selectOption("#port", "/dev/ttyACM9");
  assert.deepEqual([await board(), await note()],
    ["arduino:avr:nano", "The chosen port reports Arduino Mega (arduino:avr:mega), not this board."]);
  // A port without a board takes the warning away.
  await page.selectOption("#port", "/dev/ttyUSB3");
  assert.equal(await note(), "");
  await context.close();
});

test("the Troubleshooting section is collapsed at load and opens on a click", async () => {
  const { page, context } = await openPage();
  const help = page.locator("details#help");
  assert.equal(await text(page, "#help summary"), "Troubleshooting");
  assert.equal(await help.getAttribute("open"), null);
  assert.equal(await page.locator("#help li").first().isVisible(), false);
  await page.click("#help summary");
  assert.equal(await page.locator("#help li").first().isVisible(), true);
  const items = await page.$$eval("#help li", ls => ls.map(l => l.textContent));
  assert.equal(items.length, 4);
  assert.match(items[0], /^Linux: the serial port needs the dialout group\./);
  assert.match(items[1], /^Windows: a board may need its USB serial driver \(CH340 or CP210x\)/);
  assert.match(items[2], /asks whether the designer may reach programs on this computer \(local network access\)\. Allow it/);
  assert.match(items[3], /https_proxy \(or HTTPS_PROXY, then all_proxy\), with no_proxy/);
  await context.close();
});

// The rows of the Troubleshooting section's host checks: mark and text.
async function checkRows(page) {
  return page.$$eval("#checks p", ps => ps.map(p => [p.dataset.state, p.querySelector(".mark").textContent, p.children[1].textContent]));
}

test("Troubleshooting shows the host checks; a port that another program holds opens it after the failed upload", async () => {
  const board = await PtyBoard.start();
  let holder = null;
  try {
    app.setScenario(CORE_INSTALLED + boardList(board.port) + `rule compile
rule upload
  err avrdude: ser_open(): can't open device "${board.port}": Device or resource busy
  exit 1
`);
    const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP } });
    await until("the port", async () => (await portEntries(page))[0].value === board.port);
    await until("the checks after the listing", async () =>
      (await checkRows(page)).some(r => r[2] === "No other program holds a board's port."));
    const rows = await checkRows(page);
    assert.deepEqual(rows.find(r => r[2].startsWith("The Quorvale designer has not reached Tarnwick")).slice(0, 2), ["info", "ℹ"]);
    assert.deepEqual(rows.find(r => r[2] === "No other program holds a board's port.").slice(0, 2), ["ok", "✓"]);
    // Nothing wrong on this computer: the section stays closed.
    assert.equal(await page.locator("details#help").getAttribute("open"), null);

    // Another program takes the port; the upload fails, and the checks read after the failure
    // name the holder.
    holder = spawn("python3", ["-c", `import os, sys, time
fd = os.open(${JSON.stringify(board.port)}, os.O_RDWR | os.O_NOCTTY)
print("held", flush=True)
time.sleep(600)`], { stdio: ["ignore", "pipe", "inherit"] });
    await new Promise(resolve => holder.stdout.once("data", resolve));
    await page.click("#flash");
    const inUse = `${board.port} is in use by python3 (process ${holder.pid})`;
    await until("the failure", async () => (await text(page, "#result")) === `${inUse}. Close it, then press Compile & Flash again.`);
    await until("the section open", async () => (await page.locator("details#help").getAttribute("open")) !== null);
    assert.deepEqual((await checkRows(page)).filter(r => r[0] === "problem"),
      [["problem", "✗", `${inUse}: close it before uploading.`]]);
    await page.locator("details#help").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, "troubleshooting-problem.png") });

    // Once it lets go, Refresh reads the checks again.
    const gone = new Promise(resolve => holder.once("exit", resolve));
    holder.kill("SIGKILL");
    await gone;
    holder = null;
    await page.click("#refresh");
    await until("the problem gone", async () =>
      (await checkRows(page)).some(r => r[2] === "No other program holds a board's port."));
    assert.equal((await checkRows(page)).filter(r => r[0] === "problem").length, 0);
    await context.close();
  } finally {
    if (holder !== null) holder.kill("SIGKILL");
    await board.stop();
  }
});

test("Troubleshooting shows check texts as text, and an unknown state as information", async () => {
  const pageAnswer = await request(SERVICE_PORT, "GET", "/");
  const scripted = await startServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/") {
      res.writeHead(200, { "Content-Type": pageAnswer.headers["content-type"], "Content-Security-Policy": pageAnswer.headers["content-security-policy"] });
      return res.end(pageAnswer.body);
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    if (url.pathname === "/doctor")
      return res.end(JSON.stringify({ ok: true, checks: [
        { id: "a", state: "problem", text: "<img src=x onerror=\"window.__hit=1\"><b>bold</b>" },
        { id: "b", state: "surprise", text: "odd" },
      ] }));
    if (url.pathname === "/ports") return res.end('{"ok":true,"ports":[]}');
    return res.end('{"app":"tarnwick","busy":false,"cli":true,"os":"linux","version":"1"}');
  });
  try {
    const { page, context } = await openPage(scripted.origin);
    await until("the checks", async () => (await checkRows(page)).length === 2);
    assert.deepEqual(await checkRows(page), [
      ["problem", "✗", '<img src=x onerror="window.__hit=1"><b>bold</b>'],
      ["info", "ℹ", "odd"],
    ]);
    assert.equal(await page.locator("#checks img, #checks b").count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.notEqual(await page.locator("details#help").getAttribute("open"), null);
    await context.close();
  } finally {
    await scripted.close();
  }
});

test("the page after a finished job at 1280x900, for the README", async () => {
  app.setScenario(CORE_INSTALLED + ONE_PORT + ESP32_FLASH);
  const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: { width: 1280, height: 900 } } });
  await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyUSB0");
  await page.click("#flash");
  await waitForLogLine(page, "✓ Done. Your board is running the new code.");
  await waitForPill(page, "Ready");
  assert.match(await text(page, "#result"), /^Flashed ESP32 Dev Module on \/dev\/ttyUSB0 in (under 1 s|\d+ s)$/);
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(shots, "readme-page.png") });
  await context.close();
});

test("first paint: the port, the board and both job buttons in view at 1366x768 and 1920x1080; one column at 390 px", async () => {
  // A long board name, as a phone shows it.
  app.setScenario(CORE_INSTALLED + `rule board list
  out {"detected_ports":[{"port":{"address":"/dev/ttyACM0","label":"/dev/ttyACM0","protocol":"serial"},"matching_boards":[{"name":"Arduino Uno (simulated, with a long name)","fqbn":"arduino:avr:uno"}]}]}
`);
  for (const viewport of [LAPTOP, { width: 1920, height: 1080 }, PHONE]) {
    const { page, context } = await openPage(BY_IP, { contextOptions: { viewport } });
    const name = `${viewport.width}x${viewport.height}`;
    await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyACM0");
    const wide = viewport.width >= 1200;
    if (wide) {
      for (const sel of ["#port", "#fqbn", "#flash", "#verify"]) assert.ok(await inView(page, sel), `${sel} in view at ${name}`);
      // The sketch sits beside the controls, not below them.
      const [code, job] = await Promise.all(["#code", "#job"].map(sel => page.locator(sel).boundingBox()));
      assert.ok(code.x > job.x + job.width, `the sketch beside the job at ${name}`);
    } else {
      // One column, in the order port and board, sketch, job, monitor, and nothing wider than
      // the window.
      const tops = await page.evaluate(() => ["#setup", ".sk", "#job", "#monCard", "#help"].map(sel => document.querySelector(sel).getBoundingClientRect().top));
      assert.deepEqual([...tops].sort((a, b) => a - b), tops, "the regions one below the other");
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth, window: window.innerWidth,
        widest: Math.max(...[...document.querySelectorAll("main *")].map(e => e.getBoundingClientRect().right)),
      }));
      assert.ok(widths.page <= widths.window && widths.widest <= widths.window, JSON.stringify(widths));
      // The port's name is cut with an ellipsis where it does not fit, not inside a word.
      assert.equal(await page.locator("#port").evaluate(e => getComputedStyle(e).textOverflow), "ellipsis");
    }
    await page.mouse.move(0, 0);
    await page.screenshot({ path: path.join(shots, `first-paint-${name}.png`) });
    await context.close();
  }
});

// Compiler lines as the CLI prints them, with the sketch in its scratch folder.
const SKETCH = "tw_7e8c837ce9df";
const LINUX_INO = `/home/zoe/.cache/Tarnwick/sketches/${SKETCH}/${SKETCH}/${SKETCH}.ino`;
const WINDOWS_INO = `C:\\Users\\Zoë Martin\\AppData\\Local\\Tarnwick\\sketches\\${SKETCH}\\${SKETCH}\\${SKETCH}.ino`;
const COMPILE_ERRORS = [
  // [the line as printed, the line as the page shows it, the links it carries]
  [`${LINUX_INO}: In function 'void loop()':`, "sketch.ino: In function 'void loop()':", []],
  [`${LINUX_INO}:13:3: error: 'digitalWrit' was not declared in this scope`, "sketch.ino:13:3: error: 'digitalWrit' was not declared in this scope", ["sketch.ino:13:3"]],
  [`In file included from ${LINUX_INO}:2:`, "In file included from sketch.ino:2:", ["sketch.ino:2"]],
  [`${WINDOWS_INO}:16:9: note: suggested alternative`, "sketch.ino:16:9: note: suggested alternative", ["sketch.ino:16:9"]],
  ["/usr/share/arduino/hardware/Arduino.h:5:1: note: declared here", "/usr/share/arduino/hardware/Arduino.h:5:1: note: declared here", []],
];

test("compile errors: the sketch's file shown as sketch.ino:L:C, a link to its line; the result points below", async () => {
  // The fake's text escapes start with a backslash.
  app.setScenario(CORE_INSTALLED + NO_BOARDS + "rule compile\n" + COMPILE_ERRORS.map(e => `  out ${e[0].replaceAll("\\", "\\\\")}\n`).join("") + "  exit 1\n");
  const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP, permissions: ["clipboard-read", "clipboard-write"] } });
  await until("no board", async () => (await portEntries(page))[0].text === "No board found");
  await page.click("#verify");
  await waitForLogLine(page, "✗ " + COMPILE_FAILED);
  assert.deepEqual(await logLines(page), [...COMPILE_ERRORS.map(e => e[1]), "✗ " + COMPILE_FAILED]);
  assert.deepEqual(await page.$$eval("#log .loc", ls => ls.map(l => l.textContent)), COMPILE_ERRORS.flatMap(e => e[2]));
  // The result line above the log points down to it, and the log's own last line is unchanged.
  assert.equal(await text(page, "#result"), COMPILE_FAILED_RESULT);
  const [result, pane] = await Promise.all(["#result", "#log"].map(sel => page.locator(sel).boundingBox()));
  assert.ok(pane.y >= result.y + result.height && pane.y - (result.y + result.height) < 30, "the log right below the result");
  // The copied log keeps the real text.
  await page.click("#copy");
  await until("the note", async () => (await text(page, "#copyNote")) === "Log copied.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), [...COMPILE_ERRORS.map(e => e[0]), "✗ " + COMPILE_FAILED].join("\n"));

  // A link selects its line in the sketch box and brings it into view.
  const code = await page.inputValue("#code");
  const lineText = n => code.split("\n")[n - 1];
  for (const [link, n] of [["sketch.ino:13:3", 13], ["sketch.ino:2", 2], ["sketch.ino:16:9", 16]]) {
    await page.locator("#code").evaluate(e => { e.scrollTop = e.scrollHeight; });
    await page.mouse.wheel(0, 2000);
    await page.locator("#log .loc", { hasText: link }).click();
    const sel = await page.locator("#code").evaluate(e => ({
      text: e.value.slice(e.selectionStart, e.selectionEnd), focused: document.activeElement === e,
      lineTop: e.getBoundingClientRect().top + parseFloat(getComputedStyle(e).paddingTop) + (e.value.slice(0, e.selectionStart).split("\n").length - 1) * parseFloat(getComputedStyle(e).lineHeight) - e.scrollTop,
      boxTop: e.getBoundingClientRect().top, boxBottom: e.getBoundingClientRect().bottom,
    }));
    assert.equal(sel.text, lineText(n), link);
    assert.ok(sel.focused, link);
    assert.ok(sel.lineTop >= sel.boxTop && sel.lineTop < sel.boxBottom && sel.lineTop >= 0 && sel.lineTop < LAPTOP.height, `${link}: ${JSON.stringify(sel)}`);
  }
  await context.close();
});

test("the copy note goes when the log changes and moves nothing when it comes", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiled
`);
  const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP, permissions: ["clipboard-read", "clipboard-write"] } });
  await page.click("#verify");
  await waitForLogLine(page, "✓ Compiled.");
  await until("buttons enabled", () => buttonsEnabled(page));
  const boxes = () => page.$$eval("#flash, #verify, #copy, #steps, #result, #log", es => es.map(e => {
    const r = e.getBoundingClientRect();
    return [e.id, r.x, r.y, r.width, r.height];
  }));
  const before = await boxes();
  await page.click("#copy");
  await until("the note", async () => (await text(page, "#copyNote")) === "Log copied.");
  assert.ok(await page.locator("#copyNote").isVisible());
  assert.deepEqual(await boxes(), before);
  await page.click("#verify");
  await until("the note gone", async () => (await text(page, "#copyNote")) === "");
  await waitForLogLine(page, "✓ Compiled.");
  assert.equal(await text(page, "#copyNote"), "");
  await context.close();
});

test("the pill leaves Busy at once after a cancel, asking again while the service still says busy", async () => {
  app.setScenario(CORE_INSTALLED + NO_BOARDS + `rule compile
  out compiling...
  hang
`);
  const { page, context } = await openPage(BY_IP, { clock: true });
  await waitForPill(page, "Ready");
  await page.clock.pauseAt(Date.now() + 1000);
  await page.click("#verify");
  await waitForLogLine(page, "compiling...");
  await waitForPill(page, "Busy");
  // The first answer after the cancel says busy still, as while the killed compile ends.
  let answered = 0;
  await page.route("**/status", route => { answered++; route.fulfill({ json: { busy: true } }); }, { times: 1 });
  await page.click("#cancel");
  await waitForLogLine(page, "Cancelled: the compile was stopped.");
  await until("the busy answer", () => answered === 1);
  assert.equal(await text(page, "#st"), "Busy");
  // The page's clock stands still but for the steps the test makes: only the page asking again
  // makes it Ready, within half a second of the page's time.
  let waited = 0;
  while ((await text(page, "#st")) !== "Ready" && waited < 500) {
    await sleep(50);
    await page.clock.runFor(50);
    waited += 50;
  }
  assert.equal(await text(page, "#st"), "Ready", `after ${waited} ms`);
  await context.close();
});

// ---- Serial monitor ----

function boardList(port) {
  return `rule board list
  out {"detected_ports":[{"port":{"address":"${port}","label":"${port}","protocol":"serial"}}]}
`;
}

async function monitorPage(port) {
  const opened = await openPage();
  await until("the port", async () => (await portEntries(opened.page))[0].value === port);
  return opened;
}

test("serial monitor: the card, Open at the chosen speed, lines as text, Send, Close", async () => {
  const board = await PtyBoard.start();
  try {
    app.setScenario(CORE_INSTALLED + boardList(board.port));
    const { page, context } = await monitorPage(board.port);
    assert.equal(await text(page, "#monCard .title"), "Serial monitor");
    const speeds = await page.$$eval("#monBaud option", os => os.map(o => o.value));
    assert.equal(speeds.length, 17);
    assert.equal(await page.inputValue("#monBaud"), "115200");
    assert.equal(await text(page, "#monOut"), "Board output will appear here.");
    assert.equal(await page.locator("#monSend").isDisabled(), true);

    await page.selectOption("#monBaud", "74880");
    await page.click("#monOpen");
    await until("the open note", async () => (await text(page, "#monNote")) === `Open on ${board.port} at 74880 baud.`);
    assert.equal(await text(page, "#monOpen"), "Close");
    await until("the port open", () => board.open);
    board.write("<b>Hello</b> & more\r\nsecond\nprompt> ");
    await until("the lines", async () => (await text(page, "#monOut")) === "<b>Hello</b> & more\nsecond\nprompt> ");
    assert.equal(await page.locator("#monOut b").count(), 0, "markup from the board is shown as text");

    await page.fill("#monText", "ping é");
    await page.click("#monSend");
    await until("the board receiving the line", () => board.received === "ping é\n");
    // The box empties once the answer is back, which may come after the board has the bytes.
    await until("the box emptied", async () => (await page.inputValue("#monText")) === "");
    // What was sent shows in the pane, muted.
    assert.equal(await text(page, "#monOut"), "<b>Hello</b> & more\nsecond\nprompt> \n→ ping é");
    assert.deepEqual(await page.$$eval("#monOut .sent", es => es.map(e => [e.textContent, getComputedStyle(e).color])),
      [["\n→ ping é", "rgb(135, 147, 166)"]]);
    await page.fill("#monText", "again");
    await page.press("#monText", "Enter");
    await until("the second line", () => board.received === "ping é\nagain\n");

    await page.click("#monOpen");
    await until("the port closed", () => !board.open);
    assert.equal(await text(page, "#monNote"), "Closed.");
    assert.equal(await text(page, "#monOpen"), "Open");
    await context.close();
  } finally {
    await board.stop();
  }
});

test("serial monitor: a port that cannot be opened is said plainly; the pane keeps 600 lines", async () => {
  const board = await PtyBoard.start();
  try {
    const missing = "/dev/ttyTWmissing" + process.pid;
    app.setScenario(CORE_INSTALLED + `rule board list
  out {"detected_ports":[{"port":{"address":"${missing}","label":"${missing}","protocol":"serial"}},{"port":{"address":"${board.port}","label":"${board.port}","protocol":"serial"}}]}
`);
    const { page, context } = await monitorPage(missing);
    await page.click("#monOpen");
    await until("the failure", async () => (await text(page, "#monNote")) === `The port ${missing} was not found; check that the board is plugged in.`);
    assert.equal(await cls(page, "#monNote"), "note bad");
    assert.equal(await text(page, "#monOpen"), "Open");

    await page.selectOption("#port", board.port);
    await page.click("#monOpen");
    await until("the port open", () => board.open);
    let burst = "";
    for (let i = 1; i <= 700; i++) burst += `line ${i}\n`;
    board.write(burst);
    await until("the last line", async () => (await text(page, "#monOut")).endsWith("line 700"));
    const shown = (await text(page, "#monOut")).split("\n");
    assert.equal(shown.length, 600);
    assert.equal(shown[0], "line 101");
    await context.close();
    await until("the port closed with the page", () => !board.open);
  } finally {
    await board.stop();
  }
});

test("serial monitor: Compile & Flash closes the monitor with a neutral note, and it opens again after a succeeded, failed, cancelled or moved upload", async () => {
  const board = await PtyBoard.start();
  const other = await PtyBoard.start();
  try {
    const cases = [
      // [what, the upload's scenario, the result's look, the port the monitor opens again on]
      // The uploads last a second, so that the note the upload leaves can be seen. The fake's
      // upload fails unless the port is free when it starts.
      ["succeeded", "  port-free\n  sleep 1000\n  out uploaded\n", "result ok", board.port],
      ["failed", "  port-free\n  sleep 1000\n  out avrdude: stk500_recv(): programmer is not responding\n  exit 1\n", "result bad", board.port],
      ["cancelled", "  port-free\n  out uploading...\n  hang\n", "result wait", board.port],
      ["moved", `  port-free\n  sleep 1000\n  out New upload port: ${other.port} (serial)\n`, "result ok", other.port],
    ];
    for (const [what, upload, look, reopened] of cases) {
      app.setScenario(CORE_INSTALLED + boardList(board.port) + "rule compile\nrule upload\n" + upload);
      const { page, context } = await monitorPage(board.port);
      await page.selectOption("#fqbn", "arduino:avr:uno");
      await page.selectOption("#monBaud", "9600");
      await page.click("#monOpen");
      await until("the port open", () => board.open);
      await page.click("#flash");
      const closed = `✗ An upload needs ${board.port}, so the monitor closed.`;
      await until(`${what}: the closed note`, async () => (await text(page, "#monNote")) === closed);
      assert.equal(await cls(page, "#monNote"), "note closed", what);
      assert.deepEqual(await looks(page, "#monNote"), { color: "rgb(90, 98, 110)", bg: "rgba(0, 0, 0, 0)", mark: "none" }, what);
      if (what === "cancelled") {
        await waitForLogLine(page, "uploading...");
        await page.click("#cancel");
      }
      await until(`${what}: the job's end`, async () => (await cls(page, "#result")) === look);
      await until(`${what}: the monitor open again`, async () => (await text(page, "#monNote")) === `Open on ${reopened} at 9600 baud.`, 15000);
      const target = reopened === board.port ? board : other;
      await until(`${what}: the port open again`, () => target.open);
      target.write("Hello from Tarnwick\r\n");
      await until(`${what}: the board's line`, async () => (await text(page, "#monOut")).endsWith("Hello from Tarnwick"));
      await context.close();
      await until("the ports closed with the page", () => !board.open && !other.open);
    }
  } finally {
    await board.stop();
    await other.stop();
  }
});

test("after a flash at 1366x768 the result line and the monitor's first three lines are in view", async () => {
  const board = await PtyBoard.start();
  try {
    app.setScenario(CORE_INSTALLED + boardList(board.port) + `rule compile
  out Sketch uses 924 bytes (2%) of program storage space. Maximum is 32256 bytes.
rule upload
  port-free
  out avrdude: 924 bytes of flash verified
`);
    const { page, context } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP } });
    await until("the port", async () => (await portEntries(page))[0].value === board.port);
    await page.selectOption("#fqbn", "arduino:avr:uno");
    await page.click("#flash");
    await until("the monitor open", () => board.open, 15000);
    board.write("Hello from Tarnwick\r\nline two\r\nline three\r\nline four\r\n");
    await until("the lines", async () => (await text(page, "#monOut")).includes("line four"));
    assert.match(await text(page, "#result"), /^Flashed Arduino Uno on /);
    assert.ok(await inView(page, "#result"), "the result in view");
    // The box around the first three lines of the pane.
    const lines = await page.locator("#monOut").evaluate(e => {
      const range = document.createRange();
      range.setStart(e.firstChild, 0);
      range.setEnd(e.childNodes[2], e.childNodes[2].length);
      const r = range.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, text: range.toString(), height: window.innerHeight };
    });
    assert.equal(lines.text, "Hello from Tarnwick\nline two\nline three");
    assert.ok(lines.top >= 0 && lines.bottom <= lines.height, JSON.stringify(lines));
    await page.mouse.move(0, 0);
    await page.screenshot({ path: path.join(shots, "flashed-monitor-1366x768.png") });
    await context.close();
  } finally {
    await board.stop();
  }
});

// ---- Flash all boards ----

function portsList(...ports) {
  const entries = ports.map(p => `{"port":{"address":"${p}","label":"${p}","protocol":"serial"}}`);
  return `rule board list
  out {"detected_ports":[${entries.join(",")}]}
`;
}

test("Flash all boards: shown with two ports or more; rows per port, port-named log lines, the summary, the monitor on the first flashed port", async () => {
  const UPLOAD_FAILED = "Upload failed. Close Arduino IDE or any Serial Monitor using this port, check the cable, then try again. If it still fails on an ESP32, hold the BOOT button while it says Connecting.";
  app.setScenario(CORE_INSTALLED + ONE_PORT);
  const { page, context, requests } = await openPage(BY_IP, { contextOptions: { viewport: LAPTOP } });
  await until("the port", async () => (await portEntries(page))[0].value === "/dev/ttyUSB0");
  assert.equal(await page.locator("#flashAll").isVisible(), false, "hidden with one port");

  // The first port fails at once; the second prints and waits before its last line; the third
  // waits before printing anything, so that it is still waiting while the second uploads.
  app.setScenario(CORE_INSTALLED + portsList("/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3") + `rule compile
rule upload --fqbn * --port /dev/ttyUSB1
  err avrdude: ser_open(): can't open device
  exit 1
rule upload --fqbn * --port /dev/ttyUSB2
  out Writing | ####
  sleep 1500
  out avrdude: 924 bytes of flash verified
rule upload
  sleep 2500
  out avrdude: 924 bytes of flash verified
`);
  await page.click("#refresh");
  await until("three ports", async () => (await portEntries(page)).length === 3);
  assert.equal(await page.locator("#flashAll").isVisible(), true, "shown with three ports");
  assert.equal(await text(page, "#flashAll"), "Flash all boards");
  await page.selectOption("#fqbn", "arduino:avr:uno");

  const rows = () => page.$$eval("#boards li", ls => ls.map(l => [l.querySelector(".name").textContent, l.querySelector(".state").textContent, l.className]));
  await page.click("#flashAll");
  assert.equal(await buttonsDisabled(page), true);
  assert.equal(await page.locator("#flashAll").isDisabled(), true);
  await waitForLogLine(page, "/dev/ttyUSB2: Writing | ####");
  const during = JSON.stringify([
    ["/dev/ttyUSB1", "failed ✗ " + UPLOAD_FAILED, "bad"],
    ["/dev/ttyUSB2", "uploading", "up"],
    ["/dev/ttyUSB3", "waiting", ""],
  ]);
  await until("the rows during the upload", async () => JSON.stringify(await rows()) === during, 1200);
  assert.equal(await page.locator("#boards").isVisible(), true);
  assert.equal(await cls(page, "#steps .chip[data-k=upload]"), "chip cur", "the chips as for a single job");

  await waitForLogLine(page, "✗ 1 of 3 boards failed: /dev/ttyUSB1.");
  await until("the job's end", () => buttonsEnabled(page));
  assert.deepEqual(await rows(), [
    ["/dev/ttyUSB1", "failed ✗ " + UPLOAD_FAILED, "bad"],
    ["/dev/ttyUSB2", "done ✓", "ok"],
    ["/dev/ttyUSB3", "done ✓", "ok"],
  ]);
  const shown = await logLines(page);
  assert.ok(shown.includes("/dev/ttyUSB1: avrdude: ser_open(): can't open device"), shown.join("\n"));
  assert.ok(shown.includes("/dev/ttyUSB3: avrdude: 924 bytes of flash verified"), shown.join("\n"));
  assert.equal(await text(page, "#result"), "1 of 3 boards failed: /dev/ttyUSB1.");
  assert.equal(await cls(page, "#result"), "result bad");

  const post = requests.find(r => new URL(r.url()).pathname === "/flash-many");
  assert.deepEqual(JSON.parse(post.postData()), {
    code: await page.inputValue("#code"), fqbn: "arduino:avr:uno", ports: ["/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"], libraries: [],
  });
  // The monitor goes to the first port in the list that was flashed.
  await until("the monitor's request", () => requests.some(r => new URL(r.url()).pathname === "/monitor"));
  const monitor = new URL(requests.find(r => new URL(r.url()).pathname === "/monitor").url());
  assert.equal(monitor.searchParams.get("port"), "/dev/ttyUSB2");

  await shootLaptopAndPhone(page, "flash-all");

  // A later single job takes the rows away.
  app.setScenario(CORE_INSTALLED + portsList("/dev/ttyUSB1", "/dev/ttyUSB2") + "rule compile\n");
  await page.click("#verify");
  await waitForLogLine(page, "✓ Compiled.");
  assert.equal(await page.locator("#boards").isVisible(), false);
  await context.close();
});

test("serial monitor: another site's images and scripts aimed at the monitor leave the page's monitor open", async () => {
  const board = await PtyBoard.start();
  // Another site, on a second loopback address: its elements send no Origin and cannot add
  // the marker header.
  const monitor = baud => BY_IP + "/monitor?" + new URLSearchParams({ port: board.port, baud });
  const other = await startServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(`<!doctype html><title>elsewhere</title><script>window.ended = 0;</script>
<img src="${monitor("9600")}" onload="ended++" onerror="ended++">
<img src="${BY_IP}/ports" onload="ended++" onerror="ended++">
<script src="${monitor("74880")}" onload="ended++" onerror="ended++"></script>`);
  }, "127.0.0.2");
  try {
    app.setScenario(CORE_INSTALLED + boardList(board.port));
    const { page, context } = await monitorPage(board.port);
    await page.click("#monOpen");
    await until("the open note", async () => (await text(page, "#monNote")) === `Open on ${board.port} at 115200 baud.`);
    await until("the port open", () => board.open);
    const listings = app.calls().filter(c => c[0] === "board").length;

    // The browser withholds the answers from the other site (ORB), so what counts is what the
    // service did: the page's monitor stays open and no board list ran.
    const foreign = await browser.newContext();
    const attack = await foreign.newPage();
    await attack.goto(other.origin + "/");
    await until("the other site's three elements done", async () => (await attack.evaluate(() => window.ended)) === 3);
    await foreign.close();

    assert.equal(await text(page, "#monNote"), `Open on ${board.port} at 115200 baud.`);
    assert.equal(board.open, true);
    board.write("still here\r\n");
    await until("the board's line on the page", async () => (await text(page, "#monOut")) === "still here");
    assert.equal(app.calls().filter(c => c[0] === "board").length, listings, "the image ran no board list");
    await context.close();
  } finally {
    await other.close();
    await board.stop();
  }
});
