// The web messaging toolkit in headless Chromium: an agent on autopilot hears
// a browser through the toolkit's own chat page and answers into that tab.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Agent, FakeModel, launchBrowser, say } from './harness.mjs';

let model, agent, browser;

before(async () => {
  model = await FakeModel.start();
  agent = await new Agent(model, {
    listen: 'Web messaging',
    toml: ['[[terminals]]', 'type = "autopilot"', '[[mcp.servers]]', 'name = "web"', 'endpoint = "web -port 0"'].join('\n'),
  }).start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  agent?.cleanup();
  model?.stop();
});

test('a browser message reaches the model as an event and send_message answers in that tab', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(agent.signed(`http://127.0.0.1:${agent.port}/`));
  await page.locator('#status-text', { hasText: 'Connected' }).waitFor();
  const cookie = (await context.cookies()).find((c) => c.name === 'mcp_session');
  assert.ok(cookie, 'the page got its session cookie');
  // The model knows the browser by a digest of its cookie, never by the cookie.
  const sessionId = 'w-' + createHash('sha256').update(cookie.value).digest('hex').slice(0, 32);

  await model.reply({ tool_calls: [{ id: 'call-1', name: 'send_message',
    arguments: JSON.stringify({ session_id: sessionId, content: 'Hello from the **agent**' }) }] });
  await model.reply({ text: 'answered the browser' });
  await say(page, 'is anyone there?');
  await page.locator('.markdown-body strong', { hasText: 'agent' }).waitFor({ timeout: 15000 });

  const first = (await model.requests()).last;
  const prompt = JSON.stringify(first.messages);
  assert.match(prompt, /is anyone there\?/);
  assert.ok(prompt.includes(sessionId), prompt);
  assert.ok(!prompt.includes(cookie.value), 'the cookie never reaches the model');
  assert.deepEqual(errors, []);
  await context.close();
});
