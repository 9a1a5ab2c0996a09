// What the browser tests stand on: the scripted model server, the real
// binary in a directory and home of its own, and headless Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import net from 'node:net';
import { chromium } from 'playwright-core';

const BINARY = process.env.TARNWICK_BINARY;
const FAKE_MODEL = process.env.TW_FAKE_MODEL;
if (!BINARY || !FAKE_MODEL) throw new Error('TARNWICK_BINARY and TW_FAKE_MODEL must name the built programs');

// Lines of a child's output, awaited one predicate at a time.
class Lines {
  constructor(stream) {
    this.seen = [];
    this.waiters = [];
    createInterface({ input: stream }).on('line', (line) => {
      this.seen.push(line);
      this.waiters = this.waiters.filter((w) => !(w.test(line) && (w.resolve(line), true)));
    });
  }
  next(test, timeoutMs = 10000) {
    const found = this.seen.find(test);
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for output; saw:\n' + this.seen.join('\n'))), timeoutMs);
      this.waiters.push({ test, resolve: (l) => { clearTimeout(timer); resolve(l); } });
    });
  }
  text() { return this.seen.join('\n'); }
}

export class FakeModel {
  static async start() {
    const m = new FakeModel();
    m.child = spawn(FAKE_MODEL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    m.lines = createInterface({ input: m.child.stdout });
    m.replies = [];
    m.lines.on('line', (line) => { const r = m.replies.shift(); if (r) r(JSON.parse(line)); });
    m.baseURL = (await m.command(null)).base_url;
    return m;
  }
  command(cmd) {
    return new Promise((resolve) => {
      this.replies.push(resolve);
      if (cmd) this.child.stdin.write(JSON.stringify(cmd) + '\n');
    });
  }
  reply(r) { return this.command({ reply: r }); }
  requests() { return this.command({ requests: true }); }
  stop() { this.child.stdin.end(); }
}

export function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

// The agent with one web terminal (or the terminals and sections given as
// TOML); keeps its directory across restarts.
export class Agent {
  constructor(model, { port, baseURL = '', name = 'demo-bot', localeName = '', toml = '', listen = 'Web chat' } = {}) {
    this.listen = listen;
    this.model = model;
    this.dir = mkdtempSync(join(tmpdir(), 'tw-browser-'));
    this.port = port;
    this.baseURL = baseURL;
    writeFileSync(join(this.dir, 'hello.txt'), 'Hello from the file\n');
    writeFileSync(join(this.dir, 'tarnwick.toml'), [
      '[agent]', `name = "${name}"`, localeName ? `locale_name = "${localeName}"` : '',
      '[llm]', 'model = "fake"', 'stream = true', 'retry_count = 0',
      toml || ['[[terminals]]', 'type = "web"', `port = ${port}`, baseURL ? `base_url = "${baseURL}"` : ''].join('\n'),
      '[[mcp.servers]]', 'endpoint = "filesystem"', `args = ["${this.dir}"]`, '',
    ].join('\n'));
  }

  async start() {
    this.child = spawn(BINARY, [], {
      cwd: this.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, HOME: this.dir, OPENAI_API_KEY: 'sk-test', OPENAI_BASE_URL: this.model.baseURL,
        OPENAI_MODEL: '', AI_MODEL: '' },
    });
    this.out = new Lines(this.child.stdout);
    this.err = new Lines(this.child.stderr);
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    const line = await this.out.next((l) => l.includes(this.listen + ' listen on'));
    this.port = Number(line.match(/:(\d+)[/\s]/)[1]);
    // The servers' access token, which the printed addresses carry.
    this.token = line.match(/#token=([0-9a-f]+)/)?.[1] ?? '';
    this.auth = { Authorization: `Bearer ${this.token}` };
    // Every server's port by its name ("Web logs", "Autopilot", ...).
    this.ports = {};
    for (const l of this.out.seen) {
      const m = /^\s*(.+?) listen on\s+\S+:(\d+)/.exec(l);
      if (m) this.ports[m[1]] = Number(m[2]);
    }
    this.url = `http://127.0.0.1:${this.port}${this.baseURL}/`;
    return this;
  }

  // An address of one of the agent's pages that signs the browser in.
  signed(url) { return `${url}#token=${this.token}`; }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    await this.exited;
  }

  cleanup() { rmSync(this.dir, { recursive: true, force: true }); }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Sends a message through the page as a person would.
export async function say(page, text) {
  await page.locator('#send:not([disabled])').waitFor();
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

// Waits until the turn in progress has ended (the input is back).
export async function turnEnded(page, timeout = 15000) {
  await page.waitForFunction(() => !document.getElementById('input').disabled, null, { timeout });
}
