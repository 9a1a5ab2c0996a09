// The autopilot page and the event log viewer in headless Chromium against
// the real binary and the scripted model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Agent, FakeModel, launchBrowser, turnEnded } from './harness.mjs';

let model, agent, browser;

before(async () => {
  model = await FakeModel.start();
  agent = await new Agent(model, {
    listen: 'Autopilot',
    toml: ['[log]', 'host = "127.0.0.1"', 'port = 0', '[log.prices.fake]', 'prompt = 1000000', 'completion = 2000000', '[[terminals]]', 'type = "autopilot"', 'host = "127.0.0.1"',
      'port = 0'].join('\n'),
  }).start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  agent?.cleanup();
  model?.stop();
});

const autopilotURL = () => `http://127.0.0.1:${agent.ports.Autopilot}/`;
const logsURL = (query = '') => `http://127.0.0.1:${agent.ports['Web logs']}/${query}`;

async function open(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(agent.signed(url));
  return page;
}

async function openAutopilot() {
  const page = await open(autopilotURL());
  await page.locator('#status-text', { hasText: 'Connected' }).waitFor();
  await page.locator('#input:not([disabled])').waitFor();
  return page;
}

async function sendEvent(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

test('an event typed on the autopilot page runs a turn shown live', async () => {
  const page = await openAutopilot();
  assert.equal(await page.title(), 'Demo Bot Autopilot');
  await model.reply({ text: '**Hello** from the autopilot', chunks: ['**Hel', 'lo** from ', 'the autopilot'], chunk_delay_ms: 30 });
  await sendEvent(page, 'ping the autopilot');
  await page.locator('.msg.user .bubble', { hasText: 'ping the autopilot' }).waitFor();
  // The session's own view of the work: the inbox prompt as a message card.
  await page.locator('.message-card summary', { hasText: 'Message' }).waitFor();
  await page.locator('.markdown-body strong', { hasText: 'Hello' }).waitFor();
  await turnEnded(page);
  const sent = (await model.requests()).last.messages.at(-1).content;
  assert.match(sent, /ping the autopilot/);
  assert.deepEqual(page.errors, []);
});

test('stop ends the turn and new chat changes the session', async () => {
  const page = await openAutopilot();
  await model.reply({ text: 'word '.repeat(60), chunks: Array(60).fill('word '), chunk_delay_ms: 200 });
  await sendEvent(page, 'talk a lot');
  await page.locator('.stream.live').waitFor();
  assert.equal(await page.locator('#send').textContent(), '■');
  await page.click('#send');
  await turnEnded(page, 5000);
  assert.equal(await page.locator('#send').textContent(), '↑');

  await page.click('#new-chat');
  const line = page.locator('.system-line', { hasText: 'Session changed to' });
  await line.waitFor();
  assert.match(await line.textContent(), /Session changed to \d{14}/);
  await page.locator('#input:not([disabled])').waitFor();
});

test('the log viewer shows today from the history, then live', async () => {
  const page = await open(logsURL());
  await page.locator('#status-text', { hasText: 'Connected' }).waitFor();
  // The turns above come from the history, chunks folded into their answer.
  await page.locator('.log-row .markdown-body strong', { hasText: 'Hello' }).waitFor();
  assert.ok(await page.locator('.log-badge', { hasText: 'user' }).count() >= 1);
  await page.locator('.log-text', { hasText: /^Model: fake · Tools: \d+ · Messages: \d+$/ }).first().waitFor();
  assert.ok(await page.locator('.log-row.system', { hasText: 'Session changed to' }).count() >= 1);
  assert.ok(await page.locator('#session option', { hasText: 'autopilot.default.demo-bot' }).count() === 1);

  await model.reply({ text: 'live answer for the log' });
  // Nothing starts a turn or reads the log without the access token.
  const refused = await fetch(autopilotURL() + 'event', { method: 'POST', body: JSON.stringify({ content: 'x' }) });
  assert.equal(refused.status, 401);
  for (const path of ['history', 'usage', 'events']) assert.equal((await fetch(logsURL(path))).status, 401, path);
  const res = await fetch(autopilotURL() + 'event', { method: 'POST', headers: agent.auth,
    body: JSON.stringify({ content: 'log me' }) });
  assert.equal(res.status, 202);
  await page.locator('.log-row .markdown-body', { hasText: 'live answer for the log' }).waitFor();
  const footer = page.locator('.log-row', { hasText: 'live answer for the log' }).locator('.log-footer');
  assert.match(await footer.textContent(), /^◈ [\d,]+ tokens$/);
  assert.match(await footer.getAttribute('title'), /Prompt: [\d,]+\nCompletion: [\d,]+\nTotal: [\d,]+/);

  await page.fill('#search', 'live answer');
  await page.waitForFunction(() => document.querySelectorAll('#rows .log-row').length === 1);
  await page.fill('#search', 'no such text anywhere');
  await page.locator('#empty:not([hidden])').waitFor();
  assert.deepEqual(page.errors, []);
});

test('a past day shows its history only', async () => {
  const db = join(agent.dir, '.tarnwick', 'logs', 'demo-bot.db');
  const noon = Math.floor(new Date(2026, 0, 2, 12, 0, 0).getTime() / 1000);
  execFileSync('sqlite3', [db, `INSERT INTO agent_event (type, data, agent_name, terminal_type, session_key, timestamp)
    VALUES ('user_message', '{"text":"from the second of January"}', 'demo-bot', 'web', 'abc', ${noon});`]);
  const page = await open(logsURL('?date=2026-01-02'));
  await page.locator('.log-row', { hasText: 'from the second of January' }).waitFor();
  await page.locator('#status-text', { hasText: 'History only' }).waitFor();
  assert.equal(await page.locator('#rows .log-row').count(), 1);
  assert.equal(await page.inputValue('#date'), '2026-01-02');
});

test('a day of 100,000 events loads quickly and only a page of it is drawn', async () => {
  const db = join(agent.dir, '.tarnwick', 'logs', 'demo-bot.db');
  const start = Math.floor(new Date(2026, 0, 3, 0, 0, 0).getTime() / 1000);
  execFileSync('sqlite3', [db, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
    INSERT INTO agent_event (type, data, agent_name, terminal_type, session_key, timestamp)
    SELECT CASE i % 2 WHEN 0 THEN 'user_message' ELSE 'tool_result' END,
           '{"text":"event ' || i || '","id":"c' || i || '","result":"r"}', 'demo-bot', 'web', 's' || (i % 5),
           ${start} + i * 86400 / 100000 FROM n;`]);
  const t0 = Date.now();
  const page = await open(logsURL('?date=2026-01-03'));
  await page.locator('.log-row', { hasText: 'event 99998' }).waitFor({ timeout: 30000 });
  const took = Date.now() - t0;
  console.log(`100,000 events: shown after ${took} ms`);
  assert.ok(took < 15000, `took ${took} ms`);
  assert.ok(await page.locator('#rows .log-row').count() <= 300);
  await page.click('#earlier');
  assert.ok(await page.locator('#rows .log-row').count() > 300);
  // Filtering runs over the whole day.
  await page.fill('#search', 'event 12344');
  await page.waitForFunction(() => document.querySelectorAll('#rows .log-row').length === 1);
  assert.deepEqual(page.errors, []);
});

test('the usage page charts tokens by source and agrees with /usage', async () => {
  const db = join(agent.dir, '.tarnwick', 'logs', 'demo-bot.db');
  const now = Math.floor(Date.now() / 1000);
  // Fixture turns of the last day beside the autopilot turn of the first test.
  execFileSync('sqlite3', [db, `INSERT INTO usage_turn (timestamp, source, agent_name, agent_type, terminal_type,
      session_key, chat_id, model, trigger, prompt_tokens, completion_tokens, total_tokens, model_calls, tool_calls, failures)
    VALUES (${now - 5 * 3600}, 'web', 'demo-bot', 'agent', 'web', 'w-1', 'c1', 'm', 'person', 900, 100, 1000, 2, 1, 0),
           (${now - 5 * 3600 + 60}, 'timer', 'demo-bot', 'agent', 'console', 'console', 'c2', 'm', 'timer', 400, 100, 500, 1, 2, 1),
           (${now - 2 * 3600}, 'chat', 'demo-bot', 'agent', 'feishu', 'p2p:ou_1', 'c3', 'm', 'person', 250, 50, 300, 1, 0, 0);
    INSERT INTO usage_tool (timestamp, tool, calls, failures)
    VALUES (${now - 5 * 3600}, 'run_command', 1, 1), (${now - 5 * 3600}, 'run_command', 1, 0), (${now - 2 * 3600}, 'read_file', 1, 0);`]);

  // And a real turn, through the autopilot page.
  const autopilot = await openAutopilot();
  await model.reply({ text: 'counted' });
  await sendEvent(autopilot, 'a turn to count');
  await turnEnded(autopilot);

  const logs = await open(logsURL());
  await logs.click('#to-usage');
  await logs.waitForURL(/usage\.html/);
  const page = logs;
  await page.locator('body[data-loaded="hour"]').waitFor();
  const json = await page.evaluate(() => window.usageData);
  assert.equal(json.bucket, 'hour');
  assert.ok(json.tokens_by_source.inbox > 0, JSON.stringify(json.tokens_by_source));  // the autopilot turn
  assert.equal(json.tokens_by_source.web, 1000);
  assert.equal(json.tokens_by_source.timer, 500);
  assert.equal(json.tokens_by_source.chat, 300);
  // The page shows what the route answers, for the same period.
  const direct = await (await fetch(logsURL(`usage?since=${json.since}&until=${json.until}&bucket=hour`),
    { headers: agent.auth })).json();
  assert.equal(direct.totals.total_tokens, json.totals.total_tokens);
  assert.equal(await page.textContent('#total-tokens'), direct.totals.total_tokens.toLocaleString('en-US'));
  assert.equal(await page.textContent('#failures'), direct.totals.failures.toLocaleString('en-US'));
  // One bar slot per hour of the day, drawn on a canvas, with a legend entry per source present.
  assert.equal(Number(await page.getAttribute('#chart', 'data-buckets')), json.series.length);
  assert.ok(json.series.length >= 24 && json.series.length <= 25);
  await page.locator('#chart canvas').waitFor();
  for (const label of ['Web', 'Timers', 'Chat platforms', 'Autopilot / inbox', 'Model calls']) {
    await page.locator('.u-legend .u-label', { hasText: label }).first().waitFor();
  }
  await page.locator('#tools tbody tr', { hasText: 'run_command' }).waitFor();
  assert.equal(await page.locator('#tools tbody tr').first().locator('td').nth(2).textContent(), '1');
  await page.locator('#conversations tbody tr', { hasText: 'web · w-1' }).waitFor();
  // The configured price of the model "fake" (1 and 2 per token here) gives
  // the autopilot turns' cost; the fixture's model "m" has none and is named.
  const autopilotRow = direct.conversations.find((c) => c.terminal_type === 'autopilot');
  assert.ok(autopilotRow.cost > 0);
  assert.equal(direct.totals.cost, autopilotRow.cost);
  assert.deepEqual(direct.unpriced_models, ['m']);
  assert.equal(await page.textContent('#cost'), direct.totals.cost.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 }));
  await page.locator('#unpriced', { hasText: 'No price for: m' }).waitFor();

  if (process.env.TW_SCREENSHOTS) await page.screenshot({ path: join(process.env.TW_SCREENSHOTS, 'usage-hour.png'), fullPage: true });
  await page.selectOption('#bucket', 'day');
  await page.locator('body[data-loaded="day"]').waitFor();
  const byDay = await page.evaluate(() => window.usageData);
  assert.equal(byDay.bucket, 'day');
  assert.ok(byDay.series.length >= 1 && byDay.series.length <= 2);
  assert.equal(Number(await page.getAttribute('#chart', 'data-buckets')), byDay.series.length);
  assert.equal(byDay.totals.total_tokens, json.totals.total_tokens);
  assert.deepEqual(page.errors, []);

  const zh = await open(logsURL('usage.html?lang=zh'));
  await zh.locator('body[data-loaded="hour"]').waitFor();
  assert.equal(await zh.textContent('.header .title'), '用量');
  await zh.locator('.u-legend .u-label', { hasText: '定时任务' }).waitFor();
  assert.deepEqual(zh.errors, []);
  if (process.env.TW_SCREENSHOTS) await page.screenshot({ path: join(process.env.TW_SCREENSHOTS, 'usage.png'), fullPage: true });
});
