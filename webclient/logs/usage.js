'use strict';
i18n.register('en', {
  'usage.title': 'Usage', 'usage.toLogs': 'Session logs', 'usage.last24h': 'Last 24 hours', 'usage.last7d': 'Last 7 days',
  'usage.last30d': 'Last 30 days', 'usage.byHour': 'By hour', 'usage.byDay': 'By day', 'usage.refresh': 'Refresh',
  'usage.totalTokens': 'Tokens', 'usage.promptTokens': 'Prompt tokens', 'usage.completionTokens': 'Completion tokens',
  'usage.turns': 'Turns', 'usage.modelCalls': 'Model calls', 'usage.toolCalls': 'Tool calls', 'usage.failures': 'Failures',
  'usage.chartTitle': 'Tokens by source', 'usage.topConversations': 'Top conversations', 'usage.topTools': 'Top tools',
  'usage.conversation': 'Conversation', 'usage.last': 'Last', 'usage.tool': 'Tool', 'usage.calls': 'Calls',
  'usage.none': 'Nothing in this period.', 'usage.loading': 'Loading…', 'usage.loadFailed': 'Failed to load usage: {error}',
  'usage.updated': 'Updated {time}', 'usage.time': 'Time', 'usage.cost': 'Cost',
  'usage.unpriced': 'No price for: {models}',
  'usage.source.console': 'Console', 'usage.source.web': 'Web', 'usage.source.inbox': 'Autopilot / inbox',
  'usage.source.timer': 'Timers', 'usage.source.chat': 'Chat platforms', 'usage.source.task': 'Task',
  'usage.source.subagent': 'Sub-agents', 'usage.source.other': 'Other',
});
i18n.register('zh', {
  'usage.title': '用量', 'usage.toLogs': '会话日志', 'usage.last24h': '最近 24 小时', 'usage.last7d': '最近 7 天',
  'usage.last30d': '最近 30 天', 'usage.byHour': '按小时', 'usage.byDay': '按天', 'usage.refresh': '刷新',
  'usage.totalTokens': 'Tokens', 'usage.promptTokens': '提示 tokens', 'usage.completionTokens': '补全 tokens',
  'usage.turns': '轮次', 'usage.modelCalls': '模型调用', 'usage.toolCalls': '工具调用', 'usage.failures': '失败',
  'usage.chartTitle': '各来源的 tokens', 'usage.topConversations': '用量最多的会话', 'usage.topTools': '调用最多的工具',
  'usage.conversation': '会话', 'usage.last': '最近', 'usage.tool': '工具', 'usage.calls': '调用',
  'usage.none': '此期间没有记录。', 'usage.loading': '加载中…', 'usage.loadFailed': '加载用量失败：{error}',
  'usage.updated': '更新于 {time}', 'usage.time': '时间', 'usage.cost': '费用',
  'usage.unpriced': '未设价格：{models}',
  'usage.source.console': '控制台', 'usage.source.web': '网页', 'usage.source.inbox': '自动驾驶 / 收件箱',
  'usage.source.timer': '定时任务', 'usage.source.chat': '聊天平台', 'usage.source.task': '任务',
  'usage.source.subagent': '子代理', 'usage.source.other': '其他',
});
i18n.apply();
document.title = i18n.t('usage.title');

(() => {
  const t = i18n.t;
  // Stacking order, bottom first, and a colour per source.
  const SOURCES = ['console', 'web', 'inbox', 'timer', 'chat', 'task', 'subagent', 'other'];
  const COLORS = ['#4f6bed', '#12a594', '#f59e0b', '#e5484d', '#8e4ec6', '#0091ff', '#f76b15', '#8b8d98'];
  const $ = (id) => document.getElementById(id);
  const number = (n) => Number(n || 0).toLocaleString(i18n.lang === 'zh' ? 'zh-CN' : 'en-US');
  const money = (n) => Number(n || 0).toLocaleString(i18n.lang === 'zh' ? 'zh-CN' : 'en-US',
    { minimumFractionDigits: 2, maximumFractionDigits: n > 0 && n < 1 ? 4 : 2 });
  const params = new URLSearchParams(location.search);
  const lang = params.get('lang');
  if (lang) $('to-logs').href = '/?lang=' + encodeURIComponent(lang);
  if (params.get('bucket') === 'day') $('bucket').value = 'day';
  if (['86400', '604800', '2592000'].includes(params.get('period'))) $('period').value = params.get('period');

  let chart = null;
  let loaded = null;  // the last answer, for tests and redraws

  function timeText(unix, withDate) {
    const d = new Date(unix * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    const day = (d.getMonth() + 1) + '/' + d.getDate();
    return withDate ? day + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) : day;
  }

  function fillTables(data) {
    const conv = $('conversations').tBodies[0];
    conv.replaceChildren();
    for (const c of data.conversations) {
      const tr = conv.insertRow();
      const name = [c.terminal_type, c.session_key].filter(Boolean).join(' · ') || c.agent_name || '–';
      const cells = [[name + (c.agent_type === 'subagent' ? ' (' + t('usage.source.subagent') + ')' : ''), 'key'],
        [number(c.turns), 'num'], [number(c.total_tokens), 'num']];
      if (c.cost !== undefined) cells.push([money(c.cost), 'num']);
      cells.push([number(c.tool_calls), 'num'], [timeText(c.last, true), '']);
      for (const [text, cls] of cells) {
        const td = tr.insertCell();
        td.textContent = text;
        if (cls) td.className = cls;
      }
      tr.title = c.chat_id || '';
    }
    const tools = $('tools').tBodies[0];
    tools.replaceChildren();
    for (const x of data.tools) {
      const tr = tools.insertRow();
      for (const [text, cls] of [[x.name, 'key'], [number(x.calls), 'num'], [number(x.failures), 'num']]) {
        const td = tr.insertCell();
        td.textContent = text;
        td.className = cls;
      }
    }
    for (const [table, rows] of [[conv, data.conversations], [tools, data.tools]]) {
      if (rows.length) continue;
      const td = table.insertRow().insertCell();
      td.colSpan = 6;
      td.className = 'muted';
      td.textContent = t('usage.none');
    }
  }

  function drawChart(data) {
    const el = $('chart');
    const xs = data.series.map((b) => b.start + data.bucket_seconds / 2);
    const present = SOURCES.filter((s) => (data.tokens_by_source[s] || 0) > 0 || s === 'console');
    // Cumulative values: series k holds sources 0..k, drawn from the top
    // down so each source shows as its own band of the bar.
    const cumulative = [];
    let running = xs.map(() => 0);
    for (const s of present) {
      running = running.map((v, i) => v + (data.series[i].tokens_by_source[s] || 0));
      cumulative.push(running);
    }
    const bars = uPlot.paths.bars({ size: [0.8, 64] });
    const series = [{ label: t('usage.time'),
      value: (u, v) => (v == null ? '' : timeText(v - data.bucket_seconds / 2, data.bucket === 'hour')) }];
    const columns = [xs];
    for (let k = present.length - 1; k >= 0; k--) {
      const source = present[k];
      const color = COLORS[SOURCES.indexOf(source)];
      series.push({
        label: t('usage.source.' + source), fill: color, stroke: color, width: 0, paths: bars, points: { show: false },
        // The legend shows the source's own tokens, not the running sum.
        value: (u, v, si, i) => (i == null ? '' : number(data.series[i].tokens_by_source[source] || 0)),
      });
      columns.push(cumulative[k]);
    }
    series.push({ label: t('usage.modelCalls'), scale: 'calls', stroke: '#1f2328', width: 2, points: { size: 5 } });
    columns.push(data.series.map((b) => b.model_calls));
    const opts = {
      width: Math.max(320, el.clientWidth - 4), height: 320,
      scales: { x: { time: false, range: [xs[0] - data.bucket_seconds / 2, xs[xs.length - 1] + data.bucket_seconds / 2] },
        y: { range: (u, min, max) => [0, Math.max(10, max * 1.05)] }, calls: { range: (u, min, max) => [0, Math.max(5, max * 1.2)] } },
      axes: [
        // Ticks at bucket middles, few enough to read.
        { splits: () => xs.filter((x, i) => i % Math.ceil(xs.length / 12) === 0),
          values: (u, splits) => splits.map((v) => timeText(v - data.bucket_seconds / 2, data.bucket === 'hour')) },
        { values: (u, splits) => splits.map((v) => (v >= 1e6 ? (v / 1e6) + 'M' : v >= 1e3 ? (v / 1e3) + 'k' : v)), size: 60 },
        { scale: 'calls', side: 1, grid: { show: false }, label: t('usage.modelCalls') },
      ],
      series,
    };
    if (chart) chart.destroy();
    chart = new uPlot(opts, columns, el);
    el.dataset.buckets = String(xs.length);
  }

  async function load() {
    const period = Number($('period').value);
    const bucket = $('bucket').value;
    const now = Math.floor(Date.now() / 1000);
    const offset = -new Date().getTimezoneOffset() * 60;
    const query = new URLSearchParams({ since: String(now - period), bucket, offset: String(offset) });
    $('state').textContent = t('usage.loading');
    $('state').className = 'muted';
    let data;
    try {
      const res = await fetch('/usage?' + query);
      if (!res.ok) throw new Error((await res.text()).trim() || 'HTTP ' + res.status);
      data = await res.json();
    } catch (e) {
      $('state').textContent = t('usage.loadFailed', { error: e.message });
      $('state').className = 'error-line';
      return;
    }
    loaded = data;
    window.usageData = data;
    const totals = data.totals;
    $('total-tokens').textContent = number(totals.total_tokens);
    $('prompt-tokens').textContent = number(totals.prompt_tokens);
    $('completion-tokens').textContent = number(totals.completion_tokens);
    $('turns').textContent = number(totals.turns);
    $('model-calls').textContent = number(totals.model_calls);
    $('tool-calls').textContent = number(totals.tool_calls);
    $('failures').textContent = number(totals.failures);
    // Costs only when the configuration gives prices.
    const priced = totals.cost !== undefined;
    $('cost-card').hidden = !priced;
    for (const th of document.querySelectorAll('.cost-col')) th.hidden = !priced;
    if (priced) {
      $('cost').textContent = money(totals.cost);
      $('unpriced').textContent = data.unpriced_models.length
        ? t('usage.unpriced', { models: data.unpriced_models.map((m) => m || '?').join(', ') }) : '';
    }
    fillTables(data);
    drawChart(data);
    $('state').textContent = t('usage.updated', { time: new Date().toLocaleTimeString() });
    document.body.dataset.loaded = bucket;
  }

  $('period').addEventListener('change', load);
  $('bucket').addEventListener('change', load);
  $('refresh').addEventListener('click', load);
  window.addEventListener('resize', () => { if (loaded) drawChart(loaded); });
  load();
})();
