'use strict';
i18n.register('en', {
  'logs.title': 'Logs', 'logs.filter': 'Filter', 'logs.searchPh': 'Search text…', 'logs.allSessions': 'All sessions',
  'logs.clear': 'Clear', 'logs.date': 'Date', 'logs.today': 'Today', 'logs.live': 'Live', 'logs.historyOnly': 'History only',
  'logs.empty': 'No session events yet. Waiting for activity…', 'logs.user': 'user', 'logs.llm': 'llm',
  'logs.newChat': 'new chat', 'logs.retry': 'retry', 'logs.error': 'error', 'logs.done': 'done', 'logs.tokens': 'tokens',
  'logs.prompt': 'Prompt', 'logs.completion': 'Completion', 'logs.total': 'Total', 'logs.errorPrefix': '⚠',
  'logs.outputPlaceholder': '…', 'logs.duration': '⏱ {secs}s', 'logs.llmDuration': 'LLM duration: {secs}s',
  'logs.earlier': 'Show {n} earlier events', 'logs.usage': 'Usage',
});
i18n.register('zh', {
  'logs.title': '会话日志', 'logs.filter': '筛选', 'logs.searchPh': '搜索文本…', 'logs.allSessions': '所有会话',
  'logs.clear': '清除', 'logs.date': '日期', 'logs.today': '今天', 'logs.live': '实时', 'logs.historyOnly': '仅历史',
  'logs.empty': '暂无会话事件。', 'logs.user': '用户', 'logs.llm': '模型', 'logs.newChat': '新会话', 'logs.retry': '重试',
  'logs.error': '错误', 'logs.done': '完成', 'logs.tokens': 'tokens', 'logs.prompt': '提示', 'logs.completion': '补全',
  'logs.total': '总计', 'logs.errorPrefix': '⚠', 'logs.outputPlaceholder': '…', 'logs.duration': '⏱ {secs} 秒',
  'logs.llmDuration': 'LLM 耗时：{secs} 秒', 'logs.earlier': '显示更早的 {n} 条事件', 'logs.usage': '用量',
});
i18n.apply();
{
  const lang = new URLSearchParams(location.search).get('lang');
  if (lang) document.getElementById('to-usage').href = 'usage.html?lang=' + encodeURIComponent(lang);
}

window.addEventListener('DOMContentLoaded', () => {
  const t = i18n.t;
  Object.assign(window.chatTexts, {
    copy: t('chat.copy'), copied: t('chat.copied'), zoomHint: t('chat.zoomHint'), diagramError: t('chat.diagramError'),
  });
  const PAGE = 300;  // rows put into the page at a time; the rest stay data until asked for

  const rowsEl = document.getElementById('rows');
  const scroller = document.getElementById('messages');
  const empty = document.getElementById('empty');
  const earlier = document.getElementById('earlier');
  const search = document.getElementById('search');
  const sessionSel = document.getElementById('session');
  const datePicker = document.getElementById('date');

  // ---- The day shown ----

  const pad = (n) => String(n).padStart(2, '0');
  const dayText = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  const now = new Date();
  let day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const param = new URLSearchParams(location.search).get('date');
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(param || '');
  if (m) {
    const d = new Date(+m[1], +m[2] - 1, +m[3]);
    if (d.getFullYear() === +m[1] && d.getMonth() === +m[2] - 1 && d.getDate() === +m[3]) day = d;
  }
  const isToday = dayText(day) === dayText(now);
  datePicker.value = dayText(day);
  datePicker.addEventListener('change', () => {
    const url = new URL(location.href);
    if (!datePicker.value || datePicker.value === dayText(new Date())) url.searchParams.delete('date');
    else url.searchParams.set('date', datePicker.value);
    location.href = url.toString();
  });

  // ---- Rows: every event becomes data; only a window of rows is in the page ----

  let loading = true;
  let rows = [];           // all row models of the day, in order
  let shown = [];          // the filtered rows
  let windowStart = 0;     // index in shown of the first row in the page
  let convs = new Map();   // conversation key -> { card, toolCards }
  const keys = new Set();

  const element = (tag, className, text) => {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  };
  const number = (n) => Number(n || 0).toLocaleString();
  const pretty = (value) => {
    if (value === undefined || value === null || value === '') return '';
    if (typeof value === 'string') {
      try { return JSON.stringify(JSON.parse(value), null, 2); } catch (e) { return value; }
    }
    return JSON.stringify(value, null, 2);
  };
  const convKey = (ev) => [ev.terminal_type, ev.session_key, ev.agent_name].filter(Boolean).join('.') || 'agent';
  const badges = {
    user_message: 'logs.user', llm_start: 'logs.llm', llm_chunk: 'logs.llm', llm_response: 'logs.llm',
    tool_call: 'logs.llm', tool_result: 'logs.llm', new_chat: 'logs.newChat', retry: 'logs.retry',
    error: 'logs.error', done: 'logs.done',
  };

  function newRow(ev, kind) {
    const row = {
      kind, type: ev.type, key: convKey(ev), ts: ev.timestamp || 0,
      badge: badges[ev.type] ? t(badges[ev.type]) : ev.type,
      text: '', stream: '', markdown: '', tools: [], footer: null, el: null, live: false,
    };
    rows.push(row);
    if (!keys.has(row.key)) {
      keys.add(row.key);
      const opt = element('option', '', row.key);
      opt.value = row.key;
      sessionSel.appendChild(opt);
    }
    if (matches(row)) {
      shown.push(row);
      // While the history loads nothing is drawn; the page shows its end once.
      if (!loading) {
        place(row);
        if (shown.length - windowStart > PAGE && isToday) {
          shown[windowStart].el && shown[windowStart].el.remove();
          shown[windowStart].el = null;
          windowStart++;
        }
      }
    }
    return row;
  }

  function searchable(row) {
    return [row.badge, row.key, row.text, row.stream, row.markdown,
      ...row.tools.map((x) => x.name + ' ' + x.input + ' ' + x.output)].join('\n').toLowerCase();
  }

  function matches(row) {
    const q = search.value.trim().toLowerCase();
    const sel = sessionSel.value;
    return (!sel || row.key === sel) && (!q || searchable(row).includes(q));
  }

  function render(row) {
    const card = element('div', 'log-row ' + row.kind);
    const head = card.appendChild(element('div', 'log-head'));
    const when = row.ts ? new Date(row.ts * 1000) : null;
    head.append(element('span', 'log-time', when ? when.toLocaleString() : ''),
      element('span', 'log-badge badge-' + row.type, row.badge), element('span', 'log-key', row.key));
    const body = card.appendChild(element('div', 'log-body'));
    if (row.text) body.appendChild(element('div', 'log-text', row.text));
    if (row.markdown) {
      const md = body.appendChild(element('div', 'markdown-body'));
      renderInto(md, row.markdown);
    } else if (row.stream) {
      body.appendChild(element('div', 'stream' + (row.live ? ' live' : ''), row.stream));
    }
    for (const tool of row.tools) {
      const d = body.appendChild(element('details', 'tool-card' + (tool.done ? ' done' : '')));
      const s = d.appendChild(element('summary'));
      s.append(element('span', '', '🔧'), element('span', 'tool-name', tool.name),
        element('span', 'tool-status', tool.done ? '✓ ' + t('chat.done') + (tool.secs ? ' ' + t('logs.duration', { secs: tool.secs }) : '') : t('chat.running')));
      const a = d.appendChild(element('div', 'section'));
      a.append(element('div', 'section-title', t('chat.input')), element('pre', 'tool-input', tool.input || '{}'));
      const b = d.appendChild(element('div', 'section'));
      b.append(element('div', 'section-title', t('chat.output')), element('pre', 'tool-output', tool.output));
    }
    if (row.footer) {
      const f = card.appendChild(element('div', 'log-footer', '◈ ' + number(row.footer.total) + ' ' + t('logs.tokens')));
      f.title = t('logs.prompt') + ': ' + number(row.footer.prompt) + '\n' + t('logs.completion') + ': ' + number(row.footer.completion) +
        '\n' + t('logs.total') + ': ' + number(row.footer.total) + (row.footer.secs ? '\n' + t('logs.llmDuration', { secs: row.footer.secs }) : '');
    }
    return card;
  }

  function place(row) {
    row.el = render(row);
    rowsEl.appendChild(row.el);
  }

  function refresh(row) {
    if (loading || !row.el || !row.el.isConnected) return;
    const el = render(row);
    row.el.replaceWith(el);
    row.el = el;
  }

  function relayout() {
    shown = rows.filter(matches);
    windowStart = Math.max(0, shown.length - PAGE);
    rowsEl.replaceChildren();
    for (const row of rows) row.el = null;
    for (const row of shown.slice(windowStart)) place(row);
    updateChrome();
  }

  function updateChrome() {
    empty.hidden = shown.length > 0;
    earlier.hidden = windowStart === 0;
    earlier.textContent = t('logs.earlier', { n: number(windowStart) });
  }

  earlier.addEventListener('click', () => {
    const from = Math.max(0, windowStart - PAGE);
    const first = rowsEl.firstChild;
    for (const row of shown.slice(from, windowStart)) {
      row.el = render(row);
      rowsEl.insertBefore(row.el, first);
    }
    windowStart = from;
    updateChrome();
  });

  let filterTimer = null;
  search.addEventListener('input', () => { clearTimeout(filterTimer); filterTimer = setTimeout(relayout, 150); });
  sessionSel.addEventListener('change', relayout);
  document.getElementById('clear').addEventListener('click', () => {
    rows = [];
    convs = new Map();
    keys.clear();
    sessionSel.replaceChildren(sessionSel.options[0]);
    relayout();
  });

  // ---- Events ----

  function conv(ev) {
    const key = convKey(ev);
    if (!convs.has(key)) convs.set(key, { card: null, tools: new Map(), started: 0 });
    return convs.get(key);
  }

  function current(ev) {
    const c = conv(ev);
    if (!c.card) c.card = newRow(ev, 'llm');
    return c;
  }

  function onEvent(ev) {
    const data = ev.data || {};
    const c = conv(ev);
    switch (ev.type) {
      case 'user_message':
        if (!data.text) return;
        newRow(ev, 'user').text = data.text;
        break;
      case 'llm_start': {
        c.card = null;
        c.tools = new Map();
        c.started = ev.timestamp || 0;
        const row = current(ev).card;
        row.text = t('chat.modelInfo', { model: data.model || '', tools: data.tools || 0, messages: data.messages || 0 });
        refresh(row);
        break;
      }
      case 'llm_chunk': {
        const row = current(ev).card;
        row.stream += data.text || '';
        row.live = true;
        refresh(row);
        break;
      }
      case 'llm_response': {
        if (!data.text) break;
        const row = current(ev).card;
        row.markdown = data.text;
        row.stream = '';
        row.live = false;
        const total = data.total_tokens || 0;
        if (total > 0) {
          const secs = c.started && ev.timestamp ? (ev.timestamp - c.started).toFixed(2) : '';
          row.footer = { prompt: data.prompt_tokens, completion: data.completion_tokens, total, secs };
        }
        refresh(row);
        break;
      }
      case 'tool_call': {
        const row = current(ev).card;
        const tool = { id: data.id, name: data.name || '', input: pretty(data.arguments), output: t('logs.outputPlaceholder'), done: false, ts: ev.timestamp || 0 };
        row.tools.push(tool);
        c.tools.set(data.id, { tool, row });
        refresh(row);
        break;
      }
      case 'tool_result': {
        const hit = c.tools.get(data.id);
        const output = data.result === undefined || data.result === null || data.result === '' ? t('common.empty') : pretty(data.result);
        if (!hit) {
          const row = newRow(ev, 'llm');
          row.tools.push({ name: data.name || '', input: '', output, done: true });
          refresh(row);
          break;
        }
        hit.tool.output = output;
        hit.tool.done = true;
        if (hit.tool.ts && ev.timestamp) hit.tool.secs = (ev.timestamp - hit.tool.ts).toFixed(2);
        refresh(hit.row);
        break;
      }
      case 'retry':
        newRow(ev, 'notice').text = t('chat.retry', { attempt: data.attempt, error: data.error, delay: data.delay });
        break;
      case 'error':
        newRow(ev, 'notice error').text = t('logs.errorPrefix') + ' ' + (data.message || data.error || '');
        break;
      case 'done':
        if (c.card) { c.card.live = false; refresh(c.card); }
        c.card = null;
        break;
      case 'new_chat':
        newRow(ev, 'system').text = t('chat.sessionChanged', { id: data.new_chat_id || '' });
        break;
      default:
        newRow(ev, 'notice').text = ev.type + ': ' + JSON.stringify(ev.data);
        break;
    }
  }

  function afterEvents() {
    updateChrome();
    if (isToday) scroller.scrollTop = scroller.scrollHeight;
  }

  // ---- Loading ----

  async function load() {
    const since = Math.floor(day.getTime() / 1000);
    const until = Math.floor(new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1).getTime() / 1000);
    try {
      const res = await fetch('/history?since=' + since + '&until=' + until, { cache: 'no-store' });
      if (res.ok) {
        const history = await res.json();
        for (const row of history) {
          delete row.id;
          onEvent(row);
        }
      }
    } catch (err) { /* shown as an empty day */ }
    loading = false;
    relayout();
    afterEvents();
    if (isToday) {
      connectSSE('/events', { onEvent: (ev) => { onEvent(ev); afterEvents(); } });
    } else {
      document.getElementById('status-dot').className = 'status-dot';
      document.getElementById('status-text').textContent = t('logs.historyOnly');
    }
  }
  load();
});
