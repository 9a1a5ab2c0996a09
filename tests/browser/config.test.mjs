// The configuration editor in headless Chromium against the real binary:
// a configuration made only through the page, read back by our loader and
// by an independent TOML parser, then used to start the agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { parse as parseToml } from 'smol-toml';
import { FakeModel, launchBrowser } from './harness.mjs';

const BINARY = process.env.TARNWICK_BINARY;
let browser, model;
const dirs = [];

before(async () => {
  browser = await launchBrowser();
  model = await FakeModel.start();
});
after(async () => {
  await browser?.close();
  model?.stop();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

// The binary in a directory of its own; resolves when `until` names a line.
function run(dir, args, until) {
  const child = spawn(BINARY, args, {
    cwd: dir, stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: dir, OPENAI_API_KEY: 'sk-test', OPENAI_BASE_URL: model.baseURL, OPENAI_MODEL: '', AI_MODEL: '' },
  });
  const seen = [];
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const found = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timed out; saw:\n' + seen.join('\n'))), 15000);
    for (const stream of [child.stdout, child.stderr]) {
      createInterface({ input: stream }).on('line', (line) => {
        seen.push(line);
        if (until.test(line)) { clearTimeout(timer); resolve(line); }
      });
    }
  });
  return { child, seen, exited, found, stop: async () => { child.kill('SIGTERM'); await exited; } };
}

async function startEditor(fileText) {
  const dir = mkdtempSync(join(tmpdir(), 'tw-config-'));
  dirs.push(dir);
  if (fileText !== undefined) writeFileSync(join(dir, 'tarnwick.toml'), fileText);
  const editor = run(dir, ['--config-ui'], /Config web listen on/);
  const line = await editor.found;
  editor.url = /(http:\/\/\S+)/.exec(line)[1];
  editor.dir = dir;
  editor.file = join(dir, 'tarnwick.toml');
  return editor;
}

async function openPage(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(url);
  return page;
}

async function loaded(page) {
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Loaded') ||
    document.getElementById('status').textContent.startsWith('已加载'));
}

async function save(page) {
  await page.click('#save');
  await page.waitForSelector('#confirm-modal:not([hidden])');
  const shown = await page.textContent('#confirm-text');
  await page.click('#confirm-save');
  await page.waitForFunction(() => /^(Saved|已保存)/.test(document.getElementById('status').textContent));
  return shown;
}

// Drops what the record leaves out, so both parsers' results compare.
function pruned(v) {
  if (Array.isArray(v)) return v.map(pruned);
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      const p = pruned(x);
      if (p === '' || (Array.isArray(p) && !p.length) || (p && typeof p === 'object' && !Array.isArray(p) && !Object.keys(p).length)) continue;
      out[k] = p;
    }
    return out;
  }
  return v;
}

const SYSTEM = 'You are terse.\n  Indented line with a literal \\n and "quotes" """ here.   \nLast line without a break  ';

test('a configuration made only through the page starts the agent', async () => {
  const editor = await startEditor();
  const page = await openPage(editor.url);
  await loaded(page);
  assert.equal(await page.title(), 'MCP Agent Configuration');
  assert.equal(page.url().includes('token'), false, 'the token leaves the address bar');

  await page.fill('#agent-name', 'helper');
  await page.fill('#agent-locale', '助手');
  await page.click('nav [data-section=prompt]');
  await page.fill('#prompt-system', SYSTEM);
  await page.click('nav [data-section=llm]');
  await page.fill('#llm-model', 'fake');
  await page.fill('#llm-api-key', '${OPENAI_API_KEY}');
  await page.selectOption('#llm-thinking', 'false');
  await page.fill('#llm-temperature', '0.5');
  await page.fill('#llm-iterations', '12');
  await page.check('#llm-stream');

  // A web terminal from its template, on a port the system chooses.
  await page.click('nav [data-section=terminals]');
  await page.click('#add-terminal');
  await page.selectOption('#mt-type', 'web');
  assert.match(await page.inputValue('#mt-config'), /port = 8088/);
  await page.fill('#mt-config', 'host = "127.0.0.1"\nport = 0\nauto_open = false\ngroup_id = "007"\n' +
    'cdn_base_url = "a \\"quoted\\" back\\\\slash"');
  await page.click('#mt-add');
  // A QQ terminal's template names its secret only as a placeholder.
  await page.click('#add-terminal');
  await page.selectOption('#mt-type', 'qq');
  assert.match(await page.inputValue('#mt-config'), /app_secret = "\$\{QQ_APP_SECRET\}"/);
  await page.click('#terminal-modal [data-close]');
  assert.equal(await page.locator('.terminal-card').count(), 1);

  // An MCP server from a built-in template; a bad name is refused first.
  await page.click('nav [data-section=servers]');
  await page.click('#add-server');
  await page.selectOption('#ms-template', 'time');
  assert.equal(await page.inputValue('#ms-args'), '--with-timer');
  await page.fill('#ms-name', 'the clock');
  await page.click('#ms-add');
  await page.waitForSelector('.toast.error:has-text("Server: name may only contain letters, digits, _ and -")');
  await page.fill('#ms-name', 'clock');
  await page.click('#ms-add');
  await page.waitForSelector('.server-card .badge', { state: 'detached' });  // "clock" is no built-in name
  const card = page.locator('.server-card').first();
  await card.locator('button.link').click();  // advanced options
  await card.locator('[data-key=env]').fill('TZ=UTC\nLABEL=a=b');
  await card.locator('[data-key=allowed]').fill('get_current_time, convert_time');

  await page.click('nav [data-section=logs]');
  await page.check('#log-enabled');
  await page.fill('#log-port', '');
  await page.click('nav [data-section=otel]');
  await page.click('#add-exporter');
  await page.locator('.exporter-card select').selectOption('otlp');
  assert.match(await page.locator('.exporter-card textarea').inputValue(), /otlp.endpoint = "127.0.0.1:4317"/);
  await page.fill('#otel-ratio', '0.25');

  // The other language keeps what was typed.
  await page.click('#lang');
  assert.equal(await page.textContent('nav [data-section=agent]'), '智能体身份');
  assert.equal(await page.inputValue('#otel-ratio'), '0.25');
  assert.equal(await page.locator('.exporter-card').count(), 1);
  await page.click('#lang');
  assert.equal(await page.textContent('nav [data-section=agent]'), 'Agent Identity');

  const shown = await save(page);
  const text = readFileSync(editor.file, 'utf8');
  assert.equal(shown, text, 'the confirmation shows what is written');
  assert.equal(statSync(editor.file).mode & 0o777, 0o600);

  // Our loader (through the editor's own API) and an independent parser agree.
  const ours = await page.evaluate(async () => (await (await fetch('/api/config', {
    headers: { 'X-Config-Token': sessionStorage.getItem('configToken') } })).json()).cfg);
  const theirs = parseToml(text);
  assert.deepEqual(pruned(theirs), pruned(ours));
  assert.equal(theirs.prompt.system, SYSTEM);
  assert.equal(theirs.llm.thinking, false);
  assert.equal(theirs.llm.temperature, 0.5);
  assert.equal(theirs.terminals[0].port, 0);
  assert.equal(theirs.terminals[0].group_id, '007', 'a quoted number stays text');
  assert.equal(theirs.terminals[0].cdn_base_url, 'a "quoted" back\\slash', 'escapes are read once');
  assert.deepEqual({ ...theirs.mcp.servers[0].env }, { TZ: 'UTC', LABEL: 'a=b' });
  assert.deepEqual(theirs.mcp.servers[0].allowed_tools, ['get_current_time', 'convert_time']);
  assert.equal(theirs.log.port, 8090);
  assert.equal(theirs.otel.traces.sample_ratio, 0.25);
  assert.equal(theirs.otel.exporters[0].otlp.protocol, 'grpc');

  // Reloading fills the form from the file again; unsaved changes are asked about.
  await page.click('nav [data-section=agent]');
  await page.fill('#agent-name', 'changed');
  page.once('dialog', (d) => d.dismiss());
  await page.click('#reload');
  assert.equal(await page.inputValue('#agent-name'), 'changed');
  page.once('dialog', (d) => d.accept());
  await page.click('#reload');
  await page.waitForFunction(() => document.getElementById('agent-name').value === 'helper');
  assert.equal(await page.inputValue('#prompt-system'), SYSTEM);
  assert.equal(await page.locator('.terminal-card').count(), 1);
  assert.match(await page.locator('.terminal-card textarea').inputValue(), /group_id = "007"/);

  // A save without changes writes the same bytes, a second time too.
  await save(page);
  assert.equal(readFileSync(editor.file, 'utf8'), text);
  assert.deepEqual(page.errors, []);
  await page.close();
  await editor.stop();

  // The agent starts from that file with the chosen terminal and server.
  const agent = run(editor.dir, [], /Web chat listen on/);
  await agent.found;
  assert.ok(agent.seen.some((l) => /Web logs listen on/.test(l)), agent.seen.join('\n'));
  const [, chatPort, token] = /:(\d+)\/#token=([0-9a-f]+)/.exec(agent.seen.find((l) => /Web chat listen on/.test(l)));
  const chat = await openPage(`http://127.0.0.1:${chatPort}/#token=${token}`);
  await chat.waitForSelector('#status-text:has-text("Connected")');
  await chat.close();
  await agent.stop();
});

test('saving keeps what the form does not show and refuses calls without the token', async () => {
  const original = [
    '# my settings', '[llm]', 'model = "m1"   # chosen by hand', 'connect_timeout = 9', '',
    '[[mcp.servers]]', 'name = "files"', 'endpoint = "filesystem"', 'disallow_agent_event = true', '',
    '[[mcp.servers]]', 'name = "clock"', 'endpoint = "time"', '',
  ].join('\n');
  const editor = await startEditor(original);

  const stranger = await openPage(editor.url.replace(/#.*/, ''));
  await stranger.waitForSelector('.toast.error:has-text("Failed to load config: 403")');
  await stranger.close();

  const page = await openPage(editor.url);
  await loaded(page);
  await page.click('nav [data-section=llm]');
  await page.fill('#llm-model', 'm2');
  await page.click('nav [data-section=servers]');
  await page.locator('.server-card').nth(1).locator('button.danger').click();
  await save(page);
  assert.equal(readFileSync(editor.file, 'utf8'), [
    '# my settings', '[llm]', 'model = "m2"   # chosen by hand', 'connect_timeout = 9', '',
    '[[mcp.servers]]', 'name = "files"', 'endpoint = "filesystem"', 'disallow_agent_event = true', '', '',
  ].join('\n'));
  assert.deepEqual(page.errors, []);
  await page.close();
  await editor.stop();
});
