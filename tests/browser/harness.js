// Shared pieces of the browser tests: the real tarnwick binary with the fake Arduino CLI in a
// fresh data folder, Debian's Chromium through playwright-core, and small local HTTP servers.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const SERVICE_PORT = 47210;

// A test run stopped from outside (ctest's timeout, Ctrl+C) still runs the exit handlers that
// stop the service.
for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => process.exit(130));

function sleep(ms) {
  return new Promise(resolve => setTimeout(resolve, ms));
}

// Polls fn (sync or async) until it returns a truthy value; returns that value. On timeout the
// error names what was awaited and the last value seen.
async function until(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await sleep(20);
  }
}

// One plain HTTP request from Node to 127.0.0.1:port. Resolves with status, headers and body
// (as a Buffer); rejects on connection errors.
function request(port, method, pathname, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: pathname, headers, agent: false }, res => {
      const chunks = [];
      res.on("data", c => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("error", reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// Writes a file whole through a rename, so a fake CLI starting meanwhile reads the old or the
// new scenario, never half of one.
function writeAtomic(file, text) {
  const tmp = `${file}.tmp${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

// tarnwick on port 47210 with a fresh data folder whose bin/arduino-cli is the fake CLI. The
// scenario file can be rewritten between cases; the fake reads it on every call. env: more
// settings for the service (and so for the CLI it runs).
class App {
  constructor(binary, fakeCli, workDir, env = {}) {
    this.binary = binary;
    this.env = env;
    this.dir = fs.mkdtempSync(path.join(workDir, "browser-"));
    this.dataDir = path.join(this.dir, "data");
    fs.mkdirSync(path.join(this.dataDir, "bin"), { recursive: true });
    this.cli = path.join(this.dataDir, "bin", "arduino-cli");
    fs.copyFileSync(fakeCli, this.cli);
    fs.chmodSync(this.cli, 0o755);
    this.scenarioFile = path.join(this.dir, "scenario.txt");
    this.callLog = path.join(this.dir, "cli.log");
    this.proc = null;
    this.output = "";
    this.setScenario("");
  }

  setScenario(text) {
    writeAtomic(this.scenarioFile, text);
  }

  // The fake's recorded calls: each one's arguments after "--config-file <path>".
  calls() {
    if (!fs.existsSync(this.callLog)) return [];
    return fs.readFileSync(this.callLog, "utf8").split("\n")
      .filter(l => l !== "" && !l.startsWith("#"))
      .map(l => {
        const args = l.split("\t");
        return args[0] === "--config-file" ? args.slice(2) : args;
      });
  }

  // Pids of the grandchildren the fake started ("spawn" in a scenario).
  spawned() {
    if (!fs.existsSync(this.callLog)) return [];
    return fs.readFileSync(this.callLog, "utf8").split("\n")
      .filter(l => l.startsWith("#spawned ")).map(l => Number(l.slice(9)));
  }

  clearCalls() {
    fs.rmSync(this.callLog, { force: true });
    fs.rmSync(this.callLog + ".count", { force: true });
  }

  async start() {
    // Another copy (a test elsewhere on this machine) may be finishing with the port.
    await until(`port ${SERVICE_PORT} to be free`, async () => !(await portAnswers(SERVICE_PORT)), 30000);
    this.output = "";
    this.proc = spawn(this.binary, [], {
      env: {
        ...process.env,
        TARNWICK_DIR: this.dataDir,
        TARNWICK_NO_BROWSER: "1",
        TARNWICK_IDE_DIR: "none",
        FAKE_CLI_SCENARIO: this.scenarioFile,
        FAKE_CLI_LOG: this.callLog,
        ...this.env,
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    // Never leave the service behind when this process ends early.
    const child = this.proc;
    const killChild = () => { if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL"); };
    process.once("exit", killChild);
    const collect = d => { this.output += d.toString(); };
    this.proc.stdout.on("data", collect);
    this.proc.stderr.on("data", collect);
    const exited = new Promise(resolve => this.proc.once("exit", resolve));
    this.exited = exited;
    await until("tarnwick to answer GET /status", async () => {
      if (this.proc.exitCode !== null) throw new Error(`tarnwick exited early:\n${this.output}`);
      try {
        return (await request(SERVICE_PORT, "GET", "/status")).status === 200;
      } catch {
        return false;
      }
    }, 15000);
  }

  // Kills the service at once (no job may be running: its CLI child would be left behind).
  async kill() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGKILL");
    await this.exited;
    await until("port 47210 to close", async () => !(await portAnswers(SERVICE_PORT)), 5000);
  }

  async dispose() {
    await this.kill();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// True while the process exists and is not a zombie.
function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// Live processes whose command line holds text (the fake CLI runs from the data folder).
function processesMentioning(text) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${name}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (cmd.includes(text) && processAlive(Number(name))) out.push(Number(name));
  }
  return out;
}

async function portAnswers(port) {
  try {
    await request(port, "GET", "/status");
    return true;
  } catch {
    return false;
  }
}

// A small HTTP server on 127.0.0.1 (or another loopback address) with a port chosen by the
// system; handler(req, res).
async function startServer(handler, host = "127.0.0.1") {
  const server = http.createServer(handler);
  await new Promise(resolve => server.listen(0, host, resolve));
  return {
    server,
    port: server.address().port,
    origin: `http://${host}:${server.address().port}`,
    close: () => new Promise(resolve => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Chromium from the setting TARNWICK_CHROMIUM or from PATH.
function chromiumPath() {
  if (process.env.TARNWICK_CHROMIUM) return process.env.TARNWICK_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("Chromium not found: install Debian's chromium or set TARNWICK_CHROMIUM");
}

// A headless Chromium; extraArgs go on its command line after the common ones.
async function launchBrowser(extraArgs = []) {
  let playwright;
  try {
    playwright = require("playwright-core");
  } catch {
    throw new Error("playwright-core is missing: run `npm ci` in tests/browser (./test does)");
  }
  const asRoot = process.getuid?.() === 0;
  return playwright.chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Playwright starts Chromium with a fresh temporary profile. The sandbox stays on unless
    // we run as root, where Chromium refuses to start with it.
    chromiumSandbox: !asRoot,
    args: [
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs,
      ...(asRoot ? ["--no-sandbox"] : []),
    ],
  });
}

// Installed into every page before its own script runs: records, in order, each class change
// of a step chip or the status pill, each text the pill is given, and the log pane's whole text
// after each change to it, so a test can read how the page moved through its states. The pane
// changes line by line (a text node added, removed or rewritten); its text after each change is
// rebuilt by replaying those changes.
function recorderScript() {
  const records = [];
  new MutationObserver(list => { for (const m of list) records.push(m); })
    .observe(document, {
      subtree: true, childList: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true,
      characterData: true, characterDataOldValue: true,
    });
  window.__timeline = () => {
    const out = [];
    // A text node's data right after records[i]: the old value of its next change, or its data now.
    const dataAfter = (node, i) => {
      const next = records.slice(i + 1).find(n => n.type === "characterData" && n.target === node);
      return next ? next.oldValue : node.data;
    };
    let pane = [];           // the log pane's text nodes, in order
    const data = new Map();  // each one's data at the point of the replay
    const paneText = () => pane.map(n => data.get(n)).join("");
    records.forEach((m, i) => {
      const t = m.target;
      if (m.type === "attributes" && t.classList && (t.classList.contains("chip") || t.id === "st")) {
        const next = records.slice(i + 1).find(n => n.type === "attributes" && n.target === t);
        const cls = next ? next.oldValue : t.className;
        out.push(t.id === "st" ? { pillClass: cls } : { chip: t.dataset.k, cls });
      } else if (m.type === "childList" && t.id === "log") {
        pane = pane.filter(n => ![...m.removedNodes].includes(n));
        let at = m.previousSibling ? pane.indexOf(m.previousSibling) + 1 : 0;
        for (const n of m.addedNodes) {
          data.set(n, dataAfter(n, i));
          pane.splice(at++, 0, n);
        }
        out.push({ log: paneText() });
      } else if (m.type === "characterData" && pane.includes(t)) {
        data.set(t, dataAfter(t, i));
        out.push({ log: paneText() });
      } else if (m.type === "childList" && t.id === "st") {
        const node = m.addedNodes[0];
        out.push({ pill: node ? node.data : "" });
      }
    });
    return out;
  };
}

// A pseudo-terminal as the board behind a serial port (pty_board.py): its port name, what the
// program sent it, whether the program has it open, and writes to the program's side.
class PtyBoard {
  static async start() {
    const board = new PtyBoard();
    board.proc = spawn("python3", [path.join(__dirname, "pty_board.py")], { stdio: ["pipe", "pipe", "inherit"] });
    let pending = "";
    board.proc.stdout.on("data", chunk => {
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const msg = JSON.parse(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
        if ("port" in msg) board.port = msg.port;
        if ("read" in msg) board.received += msg.read;
        if ("open" in msg) board.open = msg.open;
      }
    });
    await until("the board's port", () => board.port);
    return board;
  }
  constructor() {
    this.port = null;
    this.received = "";
    this.open = false;
  }
  write(text) {
    this.proc.stdin.write(JSON.stringify({ write: text }) + "\n");
  }
  async stop() {
    const ended = new Promise(resolve => this.proc.once("exit", resolve));
    this.proc.stdin.end();
    await ended;
  }
}

module.exports = {
  App, PtyBoard, SERVICE_PORT, launchBrowser, processAlive, processesMentioning, recorderScript, request, sleep, startServer, until,
};
