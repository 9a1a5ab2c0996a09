// The chat page in headless Chromium against the real binary and the
// scripted model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Agent, FakeModel, freePort, launchBrowser, say, turnEnded } from './harness.mjs';

let model, agent, browser;

before(async () => {
  model = await FakeModel.start();
  agent = await new Agent(model, { port: await freePort(), localeName: 'demo-bot' }).start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  agent?.cleanup();
  model?.stop();
});

async function openChat(context, query = '') {
  const page = await (context ?? browser).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  await page.goto(agent.signed(agent.url + query));
  await page.locator('#status-text', { hasText: /Connected|已连接/ }).waitFor();
  return page;
}

const ANSWER = [
  '## Result',
  '',
  'Here is the **code**:',
  '',
  '```python',
  'def add(a, b):',
  '    return a + b',
  '```',
  '',
  '```mermaid',
  'graph TD',
  '  A[Start] --> B[End]',
  '```',
  '',
  'Inline maths $a_1 + b_1 = c$ and display:',
  '',
  '$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$',
].join('\n');

test('a streamed answer renders as Markdown with highlighted code, a diagram and maths', async () => {
  const page = await openChat();
  assert.equal(await page.title(), 'Demo Bot Web');
  assert.equal(await page.locator('#agent-name').textContent(), 'Demo Bot');
  const chunks = ANSWER.match(/[\s\S]{1,12}/g);
  await model.reply({ text: ANSWER, chunks, chunk_delay_ms: 20 });
  await say(page, 'show me');
  await page.locator('.msg.user .bubble', { hasText: 'show me' }).waitFor();
  await page.locator('.stream.live').waitFor();  // streamed as plain text first
  await turnEnded(page);
  const body = page.locator('.msg.assistant .markdown-body');
  await body.locator('h2', { hasText: 'Result' }).waitFor();
  assert.equal(await page.locator('.stream').count(), 0);
  assert.equal(await body.locator('.code-lang').first().textContent(), 'python');
  // The highlighter loads on demand, so its colours may come a moment later.
  await body.locator('code.hljs .hljs-keyword', { hasText: 'def' }).first().waitFor({ timeout: 10000 });
  await body.locator('.mermaid-block svg').waitFor({ timeout: 15000 });
  assert.match(await body.locator('.mermaid-block svg').textContent(), /Start/);
  await body.locator('.math-display .katex-display').waitFor({ timeout: 10000 });
  assert.equal(await body.locator('.math-display .katex-display').count(), 1);
  assert.match(await body.locator('.math').first().locator('annotation').textContent(), /a_1 \+ b_1 = c/);

  // Copy reads "Copied!" for a moment; the diagram opens in the lightbox.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await body.locator('.copy-btn').first().click();
  await body.locator('.copy-btn', { hasText: 'Copied!' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'def add(a, b):\n    return a + b');
  await body.locator('.mermaid-block').click();
  await page.locator('.lightbox svg').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.lightbox').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the page loads only from its own server: a remote image in an answer is a link, never fetched', async () => {
  const page = await openChat();
  // Signed in by its cookie now: the address no longer carries the token.
  assert.equal(page.url(), agent.url);
  const response = await page.reload();
  const headers = response.headers();
  assert.match(headers['content-security-policy'], /default-src 'self'/);
  assert.match(headers['content-security-policy'], /img-src 'self' data: blob:/);
  assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(headers['referrer-policy'], 'no-referrer');
  await page.locator('#status-text', { hasText: /Connected/ }).waitFor();

  const hits = [];
  const leak = http.createServer((req, res) => { hits.push(req.url); res.end(); });
  await new Promise((resolve) => leak.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${leak.address().port}`;
  await model.reply({ text: `Done ![chart](${url}/leak?d=secret) and <img src="${url}/raw?d=secret">` });
  await say(page, 'draw it');
  await turnEnded(page);
  const link = page.locator('.msg.assistant .markdown-body a.remote-image');
  await link.waitFor();
  assert.equal(await link.getAttribute('href'), `${url}/leak?d=secret`);
  assert.equal(await link.textContent(), 'chart');
  await new Promise((resolve) => setTimeout(resolve, 500));
  leak.close();
  assert.deepEqual(hits, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a tool call shows a card with its input and output', async () => {
  const page = await openChat();
  await model.reply({ tool_calls: [{ id: 'call-1', name: 'read_file', arguments: JSON.stringify({ path: agent.dir + '/hello.txt' }) }] });
  await model.reply({ text: 'The file greets you.' });
  await say(page, 'read the file');
  await turnEnded(page);
  const card = page.locator('.tool-card');
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator('.tool-name').textContent(), 'read_file');
  assert.match(await card.locator('.tool-input').textContent(), /"path": ".*hello\.txt"/);
  assert.match(await card.locator('.tool-output').textContent(), /Hello from the file/);
  assert.match(await card.locator('.tool-status').textContent(), /✓ Done/);
  assert.equal(await card.evaluate((el) => el.open), false);
  await page.locator('.markdown-body', { hasText: 'The file greets you.' }).waitFor();
  await page.close();
});

test('stop ends a turn in progress and new chat starts over', async () => {
  const page = await openChat();
  await model.reply({ text: 'word '.repeat(60), chunks: Array(60).fill('word '), chunk_delay_ms: 200 });
  await say(page, 'talk a lot');
  await page.locator('.stream.live').waitFor();
  assert.equal(await page.locator('#send').textContent(), '■');
  // The button reads "Stopping…" until the turn's end arrives.
  assert.equal(await page.evaluate(() => { const b = document.getElementById('send'); b.click(); return b.title; }), 'Stopping…');
  await turnEnded(page, 5000);
  assert.equal(await page.locator('#send').textContent(), '↑');
  assert.equal(await page.locator('.stream.live').count(), 0);

  const before = (await model.requests()).count;
  await page.click('#new-chat');
  await page.locator('.system-line', { hasText: 'New conversation started' }).waitFor();
  assert.equal(await page.locator('.msg').count(), 0);
  await model.reply({ text: 'fresh start' });
  await say(page, 'hello again');
  await page.locator('.markdown-body', { hasText: 'fresh start' }).waitFor();
  const after = await model.requests();
  assert.equal(after.count, before + 1);
  const roles = after.last.messages.map((m) => m.role);
  assert.deepEqual(roles.filter((r) => r !== 'system'), ['user'], 'the new chat carries no earlier turns');
  await page.close();
});

test('two tabs of one browser share the conversation; the second gets the busy error', async () => {
  const context = await browser.newContext();
  const a = await openChat(context);
  const b = await openChat(context);
  await model.reply({ text: 'slow answer', chunks: ['slow ', 'answer'], chunk_delay_ms: 1500 });
  await say(a, 'first');
  await b.locator('.stream.live').waitFor();  // b sees a's turn live
  await say(b, 'second');
  await b.locator('.notice.error', { hasText: '⚠ Session is busy, please wait' }).waitFor();
  await a.locator('.markdown-body', { hasText: 'slow answer' }).waitFor();
  await context.close();
});

test('model output cannot run script in the page', async () => {
  const page = await openChat();
  await model.reply({
    text: 'Look: <img src=x onerror="window.__xss=1"> <script>window.__xss=2</script> ' +
      '[click](javascript:window.__xss=3) <svg><animate onbegin="window.__xss=4" attributeName="x" dur="1s"/></svg>',
  });
  await say(page, 'be nasty');
  await turnEnded(page);
  await page.waitForTimeout(300);
  const body = page.locator('.markdown-body').last();
  await body.locator('img').waitFor({ state: 'attached' });
  assert.equal(await body.locator('img').getAttribute('onerror'), null);
  assert.equal(await body.locator('script').count(), 0);
  const href = await body.locator('a').getAttribute('href');
  assert.ok(!href || !href.startsWith('javascript:'));
  await body.locator('a').click().catch(() => {});
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await page.close();
});

test('an error of the model ends the turn with a notice', async () => {
  const page = await openChat();
  await model.reply({ status: 500, error: 'model exploded' });
  await say(page, 'fail please');
  await turnEnded(page);
  await page.locator('.notice.error', { hasText: /⚠ .*model exploded/ }).waitFor();
  await page.close();
});

test('the page speaks Chinese with ?lang=zh-CN', async () => {
  const page = await openChat(undefined, '?lang=zh-CN');
  assert.equal(await page.locator('#status-text').textContent(), '已连接');
  assert.equal(await page.locator('#new-chat').textContent(), '新对话');
  assert.equal(await page.locator('#input').getAttribute('placeholder'), '发送消息…（Shift+Enter 换行）');
  assert.equal(await page.locator('.input-hint').textContent(), 'Enter 发送 · Shift+Enter 换行');
  // Keys without a Chinese text fall back to English, unknown keys to themselves.
  assert.deepEqual(await page.evaluate(() => {
    i18n.register('en', { 'only.en': 'English {n}' });
    return [i18n.t('only.en', { n: 2 }), i18n.t('no.such.key')];
  }), ['English 2', 'no.such.key']);
  await page.close();
});

function handshake(origin, cookie, token = agent.token) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    if (origin) headers.Origin = origin;
    if (cookie !== undefined) headers.Cookie = cookie;
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port: agent.port, path: '/ws', headers });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res); });
    req.on('response', (res) => { res.resume(); resolve(res); });
    req.on('error', reject);
    req.end();
  });
}

test('the WebSocket handshake checks the origin and hands out the session cookie', async () => {
  const foreign = await handshake('http://evil.example');
  assert.equal(foreign.statusCode, 403);
  // Without the access token, or from a page that has no origin, no browser gets in.
  assert.equal((await handshake(undefined, undefined, '')).statusCode, 401);
  assert.equal((await handshake(undefined, undefined, 'f'.repeat(32))).statusCode, 401);
  assert.equal((await handshake('null')).statusCode, 403);
  const sameHost = await handshake(`http://127.0.0.1:${agent.port}`);
  assert.equal(sameHost.statusCode, 101);
  assert.equal(sameHost.headers['sec-websocket-accept'], 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=');
  const cookie = sameHost.headers['set-cookie'][0];
  assert.match(cookie, /^mcp_session=[0-9A-Za-z]{27}; Path=\/; Max-Age=315360000; HttpOnly; SameSite=Lax$/);
  const kept = await handshake(undefined, cookie.split(';')[0]);
  assert.equal(kept.statusCode, 101);
  assert.equal(kept.headers['set-cookie'], undefined);
  // A cookie not of the form the server issues names no session: a new one is handed out.
  const forged = await handshake(undefined, 'mcp_session=ab');
  assert.equal(forged.statusCode, 101);
  assert.match(forged.headers['set-cookie'][0], /^mcp_session=[0-9A-Za-z]{27};/);
  const empty = await handshake(undefined, 'mcp_session=');
  assert.match(empty.headers['set-cookie'][0], /^mcp_session=[0-9A-Za-z]{27};/);
});

// Navigation to the load event with an empty cache, in a fresh context.
async function coldLoad(url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  const ms = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  await context.close();
  return ms;
}

test('a cold page load is as fast as from a plain static server', async () => {
  // The reference: the same page and files from a plain Node server.
  const html = await (await fetch(agent.url)).text();
  const types = { css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml' };
  const plain = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/') return res.end(html);
    try {
      const body = readFileSync(fileURLToPath(new URL('../../webclient' + path, import.meta.url)));
      res.setHeader('Content-Type', types[path.split('.').pop()] ?? 'application/octet-stream');
      res.end(body);
    } catch {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  // Up to three rounds: a slow server is slow in every round, while other
  // tests running beside this one on a small machine can spoil one round.
  const median = (runs) => runs.sort((a, b) => a - b)[2];
  let ours, reference;
  for (let round = 0; round < 3; round++) {
    ours = [];
    reference = [];
    for (let i = 0; i < 5; i++) {
      ours.push(await coldLoad(agent.url));
      reference.push(await coldLoad(`http://127.0.0.1:${plain.address().port}/`));
    }
    console.log(`cold page load (median of 5): ${median(ours).toFixed(1)} ms; same page from a Node static server ` +
      `${median(reference).toFixed(1)} ms`);
    if (median(ours) < median(reference) * 1.5 + 50) break;
  }
  plain.close();
  assert.ok(median(ours) < median(reference) * 1.5 + 50, `the chat page took ${median(ours)} ms`);
});

test('the page reconnects after the server restarts and keeps the conversation', async () => {
  const page = await openChat();
  await model.reply({ text: 'remember: blue' });
  await say(page, 'my colour is blue');
  await page.locator('.markdown-body', { hasText: 'remember: blue' }).waitFor();
  await agent.stop();
  await page.locator('#status-text', { hasText: 'Disconnected' }).waitFor();
  assert.equal(await page.locator('#send').isDisabled(), true);
  await agent.start();
  await page.locator('#status-text', { hasText: 'Connected' }).waitFor({ timeout: 10000 });
  await model.reply({ text: 'it is blue' });
  await say(page, 'what is my colour?');
  await page.locator('.markdown-body', { hasText: 'it is blue' }).waitFor();
  const last = (await model.requests()).last;
  const contents = last.messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content)));
  assert.ok(contents.includes('my colour is blue'), 'the restored conversation reaches the model');
  await page.close();
});
