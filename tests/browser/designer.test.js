// The designer's path in a real Chromium: a stand-in designer page on the designer's https
// origin, which the browser counts as a public site, calls the real tarnwick binary (with the
// scenario-driven fake CLI) on 127.0.0.1. Chromium lets a public site reach the loopback only
// with the local network access permission, granted or denied here through the DevTools protocol.
// Usage: node designer.test.js <tarnwick> <fake arduino-cli> <build dir>
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const https = require("node:https");
const path = require("node:path");
const { App, PtyBoard, SERVICE_PORT, launchBrowser, until } = require("./harness");

const [binary, fakeCli, buildDir] = process.argv.slice(2);
if (!binary || !fakeCli || !buildDir) {
  console.error("usage: node designer.test.js <tarnwick> <fake arduino-cli> <build dir>");
  process.exit(2);
}

const DESIGNER_HOST = "designer.quorvale.com";
const DESIGNER = `https://${DESIGNER_HOST}`;
// The stand-in's address: a loopback address of its own, declared public to the browser.
const STAND_IN_IP = "127.0.0.2";
const SERVICE = `http://127.0.0.1:${SERVICE_PORT}`;

let workDir, app, designerServer, browser, board;

// A key and a certificate for the designer's name, made for this run.
function makeCertificate(dir) {
  const key = path.join(dir, "designer.key");
  const cert = path.join(dir, "designer.crt");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
    "-days", "1", "-subj", `/CN=${DESIGNER_HOST}`, "-addext", `subjectAltName=DNS:${DESIGNER_HOST}`],
  { stdio: "ignore" });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(buildDir, "tmp", "designer-"));
  const tls = makeCertificate(workDir);
  designerServer = https.createServer(tls, (req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Designer stand-in</title><p>designer</p>");
  });
  await new Promise((resolve, reject) => {
    designerServer.once("error", reject);
    designerServer.listen(443, STAND_IN_IP, resolve);
  });
  board = await PtyBoard.start();
  app = new App(binary, fakeCli, workDir);
  app.setScenario(`rule core list
  out [{"id":"arduino:avr","installed_version":"1.8.6"}]
rule board list
  out {"detected_ports":[{"port":{"address":"${board.port}","label":"${board.port}","protocol":"serial"}}]}
rule compile
  out Sketch uses 924 bytes (2%) of program storage space. Maximum is 32256 bytes.
rule upload
  out avrdude done.  Thank you.
`);
  await app.start();
  // The designer's name leads to the stand-in, which the browser counts as a public site.
  browser = await launchBrowser([
    `--host-resolver-rules=MAP ${DESIGNER_HOST} ${STAND_IN_IP}`,
    `--ip-address-space-overrides=${STAND_IN_IP}:443=public`,
    "--ignore-certificate-errors",
  ]);
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.kill();
  if (board) await board.stop();
  if (designerServer) await new Promise(resolve => { designerServer.closeAllConnections(); designerServer.close(resolve); });
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// The stand-in designer's tab, with the local network access permission set for its origin in
// its own browser context: for 127.0.0.1 the "loopback-network" permission is the one that
// counts; both are set alike.
async function designerTab(setting) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const pageSession = await context.newCDPSession(page);
  const { targetInfo } = await pageSession.send("Target.getTargetInfo");
  const browserSession = await browser.newBrowserCDPSession();
  for (const name of ["loopback-network", "local-network-access"]) {
    await browserSession.send("Browser.setPermission", {
      permission: { name }, setting, origin: DESIGNER, browserContextId: targetInfo.browserContextId,
    });
  }
  await page.goto(DESIGNER + "/");
  assert.equal(await page.evaluate(() => location.origin), DESIGNER);
  return { page, context };
}

// The test page's "designer" check, as its Troubleshooting section shows it.
async function designerCheckOnTestPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(SERVICE + "/");
  await until("the designer check", async () => (await page.locator('#checks p[data-id="designer"]').count()) === 1);
  const row = page.locator('#checks p[data-id="designer"]');
  const got = { state: await row.getAttribute("data-state"), text: await row.locator("span").nth(1).textContent() };
  await context.close();
  return got;
}

test("denied: the designer's fetch fails, and the test page's Troubleshooting says what to allow", async () => {
  const { page, context } = await designerTab("denied");
  const outcome = await page.evaluate(async url => {
    try {
      const r = await fetch(url + "/status");
      return "answered " + r.status;
    } catch (e) {
      return "failed: " + e.name;
    }
  }, SERVICE);
  assert.equal(outcome, "failed: TypeError");
  await context.close();
  assert.doesNotMatch(app.output, /Designer connected/);
  const check = await designerCheckOnTestPage();
  assert.equal(check.state, "info");
  assert.match(check.text, /^The Quorvale designer has not reached Tarnwick since it started\. .*allow local network access/);
});

test("granted: the designer lists ports, runs a job on the event stream and reads a monitor", async () => {
  const { page, context } = await designerTab("granted");
  const listed = await page.evaluate(async url => (await fetch(url + "/ports")).json(), SERVICE);
  assert.deepEqual(listed.ports.map(p => p.address), [board.port]);

  const events = await page.evaluate(async ({ url, port }) => {
    const r = await fetch(url + "/flash", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarnwick": "1" },
      body: JSON.stringify({ code: "void setup(){}\nvoid loop(){}\n", fqbn: "arduino:avr:uno", port }),
    });
    const text = await r.text();
    return text.split("\n").filter(l => l !== "").map(l => JSON.parse(l));
  }, { url: SERVICE, port: board.port });
  assert.deepEqual(events.filter(e => e.t === "step").map(e => e.s), ["tools", "core", "compile", "upload"]);
  assert.deepEqual(events.at(-1), { ok: true, t: "done", uploaded: true });

  // The monitor's stream stays open in the page while the board prints.
  const opened = await page.evaluate(async ({ url, port }) => {
    const r = await fetch(url + "/monitor?port=" + encodeURIComponent(port) + "&baud=115200", { headers: { "X-Tarnwick": "1" } });
    window.monitorReader = r.body.getReader();
    window.monitorText = "";
    while (!window.monitorText.includes("\n")) {
      const { value, done } = await window.monitorReader.read();
      if (done) break;
      window.monitorText += new TextDecoder().decode(value);
    }
    return window.monitorText;
  }, { url: SERVICE, port: board.port });
  assert.equal(opened, `{"baud":115200,"port":"${board.port}","t":"open"}\n`);
  board.write("Hello designer\r\n");
  const line = await page.evaluate(async () => {
    while (!window.monitorText.includes('"t":"serial"')) {
      const { value, done } = await window.monitorReader.read();
      if (done) break;
      window.monitorText += new TextDecoder().decode(value);
    }
    await window.monitorReader.cancel();
    return window.monitorText.split("\n")[1];
  });
  assert.equal(line, '{"m":"Hello designer","t":"serial"}');
  await context.close();

  await until("the console line", () => app.output.includes(`  Designer connected: ${DESIGNER}\n`));
  const check = await designerCheckOnTestPage();
  assert.equal(check.state, "ok");
  assert.match(check.text, /^The Quorvale designer reached Tarnwick \d+ s ago\.$/);
});
