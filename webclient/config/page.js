'use strict';
i18n.register('en', {
  'config.title': 'MCP Agent Configuration', 'config.reloadTitle': 'Load the file again',
  'config.nav.basics': 'Basics', 'config.nav.runtime': 'Runtime', 'config.nav.observability': 'Observability',
  'config.nav.agent': 'Agent Identity', 'config.nav.prompt': 'System Prompt', 'config.nav.llm': 'LLM Model',
  'config.nav.terminals': 'Terminals', 'config.nav.servers': 'MCP Servers', 'config.nav.logs': 'Logs',
  'config.nav.otel': 'OpenTelemetry',
  'config.agent.title': 'Agent Identity', 'config.agent.desc': 'How the agent is named. The name also names its state, memory and log files.',
  'config.agent.name': 'Name', 'config.agent.localeName': 'Display name', 'config.agent.description': 'Description',
  'config.agent.namePh': 'assistant', 'config.agent.localeNamePh': 'Assistant', 'config.agent.descPh': 'What this agent is for',
  'config.prompt.title': 'System Prompt', 'config.prompt.desc': 'The instructions every conversation starts with.',
  'config.prompt.inline': 'Prompt text', 'config.prompt.inlineHint': 'Kept exactly as typed; it takes priority over the file.',
  'config.prompt.file': 'Prompt file', 'config.prompt.fileHint': 'Read whole; a relative path starts from the working directory.',
  'config.prompt.inlinePh': 'You are a helpful assistant…', 'config.prompt.filePh': '~/prompts/assistant.md',
  'config.llm.title': 'LLM Model', 'config.llm.desc': 'The OpenAI-compatible endpoint and how the agent loop uses it.',
  'config.llm.baseUrl': 'Base URL', 'config.llm.apiKey': 'API key', 'config.llm.model': 'Model',
  'config.llm.temperature': 'Temperature', 'config.llm.maxIterations': 'Max iterations', 'config.llm.retryCount': 'Retries',
  'config.llm.autoCompact': 'Auto-compact threshold (bytes)', 'config.llm.vision': 'Send images to the model (vision)',
  'config.llm.stream': 'Stream answers', 'config.llm.thinking': 'Thinking', 'config.llm.thinkingDefault': 'Default',
  'config.llm.thinkingOn': 'On', 'config.llm.thinkingOff': 'Off', 'config.llm.reasoningEffort': 'Reasoning effort',
  'config.llm.reasoningEffortDefault': 'Default', 'config.llm.baseUrlPh': 'http://127.0.0.1:11434/v1',
  'config.llm.apiKeyPh': '${OPENAI_API_KEY}', 'config.llm.modelPh': 'qwen3.5',
  'config.terminals.title': 'Terminals', 'config.terminals.desc': 'Where people reach the agent. All run side by side.',
  'config.terminals.add': '+ Add Terminal', 'config.terminals.empty': 'No terminals: the agent runs on its own (autopilot without a page).',
  'config.terminals.open': 'Open terminal', 'config.terminals.openLink': 'Open in a new tab', 'config.terminals.config': 'Settings (key = value)',
  'config.terminals.missingHostPort': 'Host or port is missing in the terminal configuration.',
  'config.servers.title': 'MCP Servers', 'config.servers.desc': 'Toolkits the model may use: built-in ones by their word, or external MCP servers.',
  'config.servers.add': '+ Add MCP Server', 'config.servers.empty': 'No MCP servers configured.', 'config.servers.builtin': 'built-in',
  'config.servers.unnamed': '(unnamed)', 'config.servers.name': 'Name', 'config.servers.description': 'Description',
  'config.servers.endpoint': 'Endpoint', 'config.servers.args': 'Arguments (one per line)', 'config.servers.advanced': 'Advanced options',
  'config.servers.env': 'Environment (KEY=VALUE per line)', 'config.servers.httpHeaders': 'HTTP headers (KEY=VALUE per line)',
  'config.servers.workdir': 'Working directory', 'config.servers.allowed': 'Allowed tools (comma-separated)',
  'config.servers.denied': 'Denied tools (comma-separated)',
  'config.servers.nameRequired': 'MCP server #{n}: name is required', 'config.servers.endpointRequired': 'MCP server #{n}: endpoint is required',
  'config.logs.title': 'Logs', 'config.logs.desc': 'A page that shows every session event live and keeps the history.',
  'config.logs.host': 'Host', 'config.logs.hostHint': 'Listen address; 127.0.0.1 keeps it on this machine.',
  'config.logs.port': 'Port', 'config.logs.portHint': 'A busy port falls back to a free one.',
  'config.logs.enabled': 'Enable web session logs', 'config.logs.autoOpen': 'Open in the browser at start',
  'config.otel.title': 'OpenTelemetry', 'config.otel.desc': 'Traces of turns, model calls and tool calls.',
  'config.otel.serviceName': 'Service name', 'config.otel.serviceVersion': 'Service version',
  'config.otel.tracesRatio': 'Trace sample ratio (0–1)', 'config.otel.tracesEnabled': 'Tracing on',
  'config.otel.metricsEnabled': 'Metrics on', 'config.otel.serviceNamePh': 'tarnwick', 'config.otel.serviceVersionPh': '1.0.6',
  'config.otel.exportersTitle': 'Exporters', 'config.otel.exportersDesc': 'Spans go to every exporter.',
  'config.otel.addExporter': '+ Add Exporter', 'config.otel.noExporters': 'No exporters.', 'config.otel.exporterType': 'Type',
  'config.otel.exporterConfig': 'Settings (key = value)', 'config.otel.otlpPh': 'otlp.protocol = "grpc"\notlp.endpoint = "127.0.0.1:4317"',
  'config.otel.langfusePh': 'langfuse.host = "https://cloud.langfuse.com"',
  'config.modal.addServer': 'Add MCP Server', 'config.modal.addServerDesc': 'Start from a built-in toolkit or from a blank entry.',
  'config.modal.template': 'Template', 'config.modal.customBlank': 'Custom (blank)', 'config.modal.name': 'Name',
  'config.modal.nameHint': 'Letters, digits, _ and -', 'config.modal.description': 'Description', 'config.modal.endpoint': 'Endpoint',
  'config.modal.args': 'Arguments', 'config.modal.argsHint': 'One argument per line',
  'config.modal.addTerminal': 'Add Terminal', 'config.modal.addTerminalDesc': 'Choose how people reach the agent.',
  'config.modal.mode': 'Mode', 'config.modal.modeChat': 'Chat', 'config.modal.modeAutopilot': 'Autopilot',
  'config.modal.terminalType': 'Type', 'config.modal.config': 'Settings', 'config.modal.configHint': 'key = value per line; lines starting with # are skipped.',
  'config.modal.confirmSave': 'Confirm Save', 'config.modal.confirmSaveDesc': 'This text will be written to the configuration file.',
  'config.modal.confirmSaveBtn': 'Confirm & Save', 'config.modal.emptyConfig': '(empty configuration)',
  'config.terminal.consolePh': '# The console needs no settings',
  'config.terminal.webPh': 'host = "127.0.0.1"\nport = 8088', 'config.terminal.autopilotPh': 'host = "127.0.0.1"\nport = 8089',
  'config.terminal.feishuPh': 'app_id = "${FEISHU_APP_ID}"', 'config.terminal.weixinPh': 'bot_token = "${WEIXIN_BOT_TOKEN}"',
  'config.terminal.qqPh': 'app_id = "${QQ_APP_ID}"',
  'config.loadFailed': 'Failed to load config: {status}', 'config.toast.loaded': 'Loaded: {path}',
  'config.toast.saved': 'Configuration saved to {path}', 'config.toast.savedStatus': 'Saved: {path}',
  'config.toast.saveFailed': 'Save failed: {error}', 'config.toast.serverNameRequired': 'Server: name is required',
  'config.toast.serverNameInvalid': 'Server: name may only contain letters, digits, _ and -',
  'config.toast.serverEndpointRequired': 'Server: endpoint is required',
  'config.confirm.reload': 'You have unsaved changes. Reload and discard them?',
});
i18n.register('zh', {
  'config.title': 'MCP 智能体配置', 'config.reloadTitle': '重新读取配置文件',
  'config.nav.basics': '基础', 'config.nav.runtime': '运行', 'config.nav.observability': '可观测性',
  'config.nav.agent': '智能体身份', 'config.nav.prompt': '系统提示词', 'config.nav.llm': '大模型',
  'config.nav.terminals': '终端', 'config.nav.servers': 'MCP 服务器', 'config.nav.logs': '日志', 'config.nav.otel': 'OpenTelemetry',
  'config.agent.title': '智能体身份', 'config.agent.desc': '智能体的名称，也用于命名它的状态、记忆和日志文件。',
  'config.agent.name': '名称', 'config.agent.localeName': '显示名称', 'config.agent.description': '描述',
  'config.agent.namePh': 'assistant', 'config.agent.localeNamePh': '助手', 'config.agent.descPh': '这个智能体的用途',
  'config.prompt.title': '系统提示词', 'config.prompt.desc': '每次对话开始时的指令。',
  'config.prompt.inline': '提示词文本', 'config.prompt.inlineHint': '按输入原样保存，优先于文件。',
  'config.prompt.file': '提示词文件', 'config.prompt.fileHint': '读取整个文件；相对路径从工作目录算起。',
  'config.prompt.inlinePh': '你是一个乐于助人的助手……', 'config.prompt.filePh': '~/prompts/assistant.md',
  'config.llm.title': '大模型', 'config.llm.desc': '兼容 OpenAI 的接口，以及智能体循环如何使用它。',
  'config.llm.baseUrl': '基础 URL', 'config.llm.apiKey': 'API 密钥', 'config.llm.model': '模型',
  'config.llm.temperature': '温度', 'config.llm.maxIterations': '最大迭代次数', 'config.llm.retryCount': '重试次数',
  'config.llm.autoCompact': '自动压缩阈值（字节）', 'config.llm.vision': '向模型发送图片（视觉）', 'config.llm.stream': '流式回答',
  'config.llm.thinking': '思考', 'config.llm.thinkingDefault': '默认', 'config.llm.thinkingOn': '开启', 'config.llm.thinkingOff': '关闭',
  'config.llm.reasoningEffort': '推理强度', 'config.llm.reasoningEffortDefault': '默认',
  'config.llm.baseUrlPh': 'http://127.0.0.1:11434/v1', 'config.llm.apiKeyPh': '${OPENAI_API_KEY}', 'config.llm.modelPh': 'qwen3.5',
  'config.terminals.title': '终端', 'config.terminals.desc': '用户与智能体交流的入口，全部同时运行。',
  'config.terminals.add': '+ 添加终端', 'config.terminals.empty': '没有终端：智能体独自运行（无页面的自动驾驶）。',
  'config.terminals.open': '打开终端', 'config.terminals.openLink': '在新标签页中打开', 'config.terminals.config': '设置（key = value）',
  'config.terminals.missingHostPort': '终端配置中缺少主机或端口。',
  'config.servers.title': 'MCP 服务器', 'config.servers.desc': '模型可以使用的工具集：内置工具集或外部 MCP 服务器。',
  'config.servers.add': '+ 添加 MCP 服务器', 'config.servers.empty': '尚未配置 MCP 服务器。', 'config.servers.builtin': '内置',
  'config.servers.unnamed': '（未命名）', 'config.servers.name': '名称', 'config.servers.description': '描述',
  'config.servers.endpoint': '端点', 'config.servers.args': '参数（每行一个）', 'config.servers.advanced': '高级选项',
  'config.servers.env': '环境变量（每行 KEY=VALUE）', 'config.servers.httpHeaders': 'HTTP 头（每行 KEY=VALUE）',
  'config.servers.workdir': '工作目录', 'config.servers.allowed': '允许的工具（逗号分隔）', 'config.servers.denied': '禁止的工具（逗号分隔）',
  'config.servers.nameRequired': 'MCP 服务器 #{n}：名称必填', 'config.servers.endpointRequired': 'MCP 服务器 #{n}：端点必填',
  'config.logs.title': '日志', 'config.logs.desc': '实时显示每个会话事件并保存历史的页面。',
  'config.logs.host': '主机', 'config.logs.hostHint': '监听地址；127.0.0.1 只允许本机访问。',
  'config.logs.port': '端口', 'config.logs.portHint': '端口被占用时改用空闲端口。',
  'config.logs.enabled': '启用网页会话日志', 'config.logs.autoOpen': '启动时在浏览器中打开',
  'config.otel.title': 'OpenTelemetry', 'config.otel.desc': '对话轮次、模型调用和工具调用的追踪。',
  'config.otel.serviceName': '服务名称', 'config.otel.serviceVersion': '服务版本', 'config.otel.tracesRatio': '追踪采样率（0–1）',
  'config.otel.tracesEnabled': '开启追踪', 'config.otel.metricsEnabled': '开启指标', 'config.otel.serviceNamePh': 'tarnwick',
  'config.otel.serviceVersionPh': '1.0.6', 'config.otel.exportersTitle': '导出器', 'config.otel.exportersDesc': 'Span 会发送到每个导出器。',
  'config.otel.addExporter': '+ 添加导出器', 'config.otel.noExporters': '没有导出器。', 'config.otel.exporterType': '类型',
  'config.otel.exporterConfig': '设置（key = value）', 'config.otel.otlpPh': 'otlp.protocol = "grpc"\notlp.endpoint = "127.0.0.1:4317"',
  'config.otel.langfusePh': 'langfuse.host = "https://cloud.langfuse.com"',
  'config.modal.addServer': '添加 MCP 服务器', 'config.modal.addServerDesc': '从内置工具集或空白条目开始。',
  'config.modal.template': '模板', 'config.modal.customBlank': '自定义（空白）', 'config.modal.name': '名称',
  'config.modal.nameHint': '字母、数字、_ 和 -', 'config.modal.description': '描述', 'config.modal.endpoint': '端点',
  'config.modal.args': '参数', 'config.modal.argsHint': '每行一个参数',
  'config.modal.addTerminal': '添加终端', 'config.modal.addTerminalDesc': '选择用户与智能体交流的方式。',
  'config.modal.mode': '模式', 'config.modal.modeChat': '聊天', 'config.modal.modeAutopilot': '自动驾驶',
  'config.modal.terminalType': '类型', 'config.modal.config': '设置', 'config.modal.configHint': '每行 key = value；以 # 开头的行会被忽略。',
  'config.modal.confirmSave': '确认保存', 'config.modal.confirmSaveDesc': '以下文本将写入配置文件。',
  'config.modal.confirmSaveBtn': '确认并保存', 'config.modal.emptyConfig': '（空配置）',
  'config.terminal.consolePh': '# 控制台不需要设置',
  'config.terminal.webPh': 'host = "127.0.0.1"\nport = 8088', 'config.terminal.autopilotPh': 'host = "127.0.0.1"\nport = 8089',
  'config.terminal.feishuPh': 'app_id = "${FEISHU_APP_ID}"', 'config.terminal.weixinPh': 'bot_token = "${WEIXIN_BOT_TOKEN}"',
  'config.terminal.qqPh': 'app_id = "${QQ_APP_ID}"',
  'config.loadFailed': '加载配置失败：{status}', 'config.toast.loaded': '已加载：{path}',
  'config.toast.saved': '配置已保存到 {path}', 'config.toast.savedStatus': '已保存：{path}',
  'config.toast.saveFailed': '保存失败：{error}', 'config.toast.serverNameRequired': '服务器：名称必填',
  'config.toast.serverNameInvalid': '服务器：名称只能包含字母、数字、_ 和 -', 'config.toast.serverEndpointRequired': '服务器：端点必填',
  'config.confirm.reload': '您有未保存的更改。重新加载并放弃它们？',
});

const t = i18n.t;
const $ = (id) => document.getElementById(id);

// The access token of this run comes in the address ("#token=…"); it is
// kept for the tab's reloads and taken out of the address bar.
const TOKEN = (() => {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('configToken', m[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('configToken') || '';
})();

function api(path, options = {}) {
  const headers = Object.assign({ 'X-Config-Token': TOKEN }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, cache: 'no-store' }));
}

const TERMINAL_KEYS = ['app_id', 'app_secret', 'user_open_id', 'bot_open_id', 'group_id', 'media_proxy_url', 'base_url',
  'token_url', 'cdn_base_url', 'bot_token', 'ilink_bot_id', 'ilink_user_id', 'host', 'port', 'auto_open'];
const TERMINAL_TYPES = { chat: ['console', 'web', 'feishu', 'weixin', 'qq'], autopilot: ['autopilot'] };
const TERMINAL_TEMPLATES = {
  console: '',
  web: 'host = "127.0.0.1"\nport = 8088\nauto_open = false',
  autopilot: 'host = "127.0.0.1"\nport = 8089\nauto_open = false',
  feishu: 'app_id = "${FEISHU_APP_ID}"\napp_secret = "${FEISHU_APP_SECRET}"\n' +
    '# optional: only this user\'s private messages are answered\n# user_open_id = "ou_xxxxxxxx"\n' +
    '# optional: found at start when empty\n# bot_open_id = "ou_xxxxxxxx"\n' +
    '# optional: the Lark domain or a test platform\n# base_url = "https://open.larksuite.com"',
  weixin: 'bot_token = "${WEIXIN_BOT_TOKEN}"\nilink_bot_id = "xxxxxxxx@im.bot"\n' +
    '# optional: only this user\'s messages are answered\n# ilink_user_id = "xxxxxxxx@im.wechat"\n' +
    '# optional\n# base_url = "https://ilinkai.weixin.qq.com"\n# cdn_base_url = "https://novac2c.cdn.weixin.qq.com/c2c"',
  qq: 'app_id = "${QQ_APP_ID}"\napp_secret = "${QQ_APP_SECRET}"\n' +
    '# optional: only this user\'s private messages are answered\n# user_open_id = "xxxxxxxx"\n' +
    '# optional: only this group\n# group_id = "xxxxxxxx"\n# optional: proxy for media downloads\n# media_proxy_url = "socks5://127.0.0.1:1080"',
};
const SERVER_TEMPLATES = [
  { name: 'filesystem', endpoint: 'filesystem', args: ['~'], description: 'File system read operations, etc.' },
  { name: 'time', endpoint: 'time', args: ['--with-timer'], description: 'Get current time/timezone, view and set scheduled tasks, etc.' },
  { name: 'skill', endpoint: 'skill', args: [], description: 'Skill guide, learn how to do things' },
  { name: 'subagent', endpoint: 'subagent', args: [], description: 'Sub-agent, good for small tasks with clear goals and potentially long context' },
  { name: 'nodejs', endpoint: 'nodejs', args: [], description: 'Node.js environment, run JavaScript code' },
  { name: 'command', endpoint: 'command', args: ['--workdir=.', '--allow=go,git,pnpm', '--deny=rm,powershell'],
    description: 'Safe command execution tool', label: 'Safe command execution tool (no shell)' },
  { name: 'git', endpoint: 'git', args: ['--write-access', '--discover-level=1', '~'], description: 'Run various git commands' },
  { name: 'email', endpoint: 'email', args: ['--host=smtp.example.com', '--port=465', '--username=${SMTP_USERNAME}',
    '--password=${SMTP_PASSWORD}', '--encryption=ssl'], description: 'Send email', label: 'Send email via SMTP' },
  { name: 'feishu', endpoint: 'feishu', args: ['--app-id=${FEISHU_APP_ID}', '--app-secret=${FEISHU_APP_SECRET}',
    '--with-receiver', '--with-all-tools'], description: 'Feishu send/receive messages, cloud docs, sheets, calendar, etc.' },
  { name: 'weixin', endpoint: 'weixin', args: ['--with-receiver', '--base-url=https://ilinkai.weixin.qq.com',
    '--cdn-base-url=https://novac2c.cdn.weixin.qq.com/c2c', '--bot-token=${WEIXIN_BOT_TOKEN}',
    '--ilink-bot-id=xxxxxxxx@im.bot', '--ilink-user-id=xxxxxxxx@im.wechat'], description: 'WeChat send/receive messages' },
  { name: 'qq', endpoint: 'qq', args: ['--with-receiver', '--app-id=${QQ_APP_ID}', '--app-secret=${QQ_APP_SECRET}'],
    description: 'QQ send/receive messages' },
];
const EXPORTER_TEMPLATES = {
  stdout: '',
  otlp: 'otlp.protocol = "grpc"\notlp.endpoint = "127.0.0.1:4317"',
  langfuse: 'langfuse.host = ""\nlangfuse.public_key = ""\nlangfuse.secret_key = ""',
};

// The form's state besides the plain fields: the lists, each element with
// the index it had in the loaded file (none when added here).
let state = { terminals: [], servers: [], exporters: [] };
let dirty = false;
let prepared = null;  // the record and text of a save awaiting confirmation

// --- key = value text areas ----------------------------------------------

// A value as the text area shows it: texts in double quotes with their
// quotes and backslashes escaped, so that reading it back gives the same text.
function formatValue(v) {
  return typeof v === 'string' ? JSON.stringify(v) : String(v);
}

function parseValue(raw) {
  if (raw.length >= 2 && raw.startsWith('"') && raw.endsWith('"')) {
    try { const v = JSON.parse(raw); if (typeof v === 'string') return v; } catch (e) { /* not JSON: strip the quotes */ }
    return raw.slice(1, -1);
  }
  if (raw.length >= 2 && raw.startsWith("'") && raw.endsWith("'")) return raw.slice(1, -1);
  if (raw === 'true') return true;
  if (raw === 'false') return false;
  if (/^-?\d+(\.\d+)?$/.test(raw)) return Number(raw);
  return raw;
}

// [[key, value], …] of the text: blank lines, "#" lines and lines without
// a key before "=" are skipped; an empty value drops the key.
function parseKV(text) {
  const out = [];
  for (const line of text.split('\n')) {
    const s = line.trim();
    if (!s || s.startsWith('#')) continue;
    const eq = s.indexOf('=');
    if (eq <= 0) continue;
    const key = s.slice(0, eq).trim();
    const raw = s.slice(eq + 1).trim();
    if (!key || raw === '') continue;
    out.push([key, parseValue(raw)]);
  }
  return out;
}

function terminalText(entry) {
  return TERMINAL_KEYS.filter((k) => entry[k] !== undefined && entry[k] !== '')
    .map((k) => `${k} = ${formatValue(entry[k])}`).join('\n');
}

function exporterText(exp) {
  const lines = [];
  const group = exp.type === 'otlp' ? 'otlp' : exp.type === 'langfuse' ? 'langfuse' : '';
  const fields = group === 'otlp' ? ['protocol', 'endpoint', 'insecure'] : ['host', 'public_key', 'secret_key'];
  if (!group) return '';
  const g = exp[group] || {};
  for (const f of fields) if (g[f] !== undefined) lines.push(`${group}.${f} = ${formatValue(g[f])}`);
  if (group === 'otlp') for (const [h, v] of Object.entries(g.headers || {})) lines.push(`otlp.headers.${h} = ${formatValue(v)}`);
  return lines.join('\n');
}

function linesOf(text) { return text.split('\n').map((s) => s.trim()).filter(Boolean); }
function listOf(text) { return text.split(',').map((s) => s.trim()).filter(Boolean); }
function pairsOf(text) {
  const out = {};
  for (const line of linesOf(text)) {
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}
function pairsText(obj) { return Object.entries(obj || {}).map(([k, v]) => `${k}=${v}`).join('\n'); }

// --- toasts and status -------------------------------------------------------

function toast(text, isError) {
  const el = document.createElement('div');
  el.className = 'toast' + (isError ? ' error' : '');
  el.textContent = text;
  $('toasts').appendChild(el);
  setTimeout(() => el.remove(), 3000);
}
function setStatus(text, isError) {
  $('status').textContent = text;
  $('status').classList.toggle('error', !!isError);
}

// --- navigation ---------------------------------------------------------------

function show(section) {
  document.querySelectorAll('main section').forEach((s) => { s.hidden = s.id !== 'sec-' + section; });
  document.querySelectorAll('nav button').forEach((b) => b.classList.toggle('active', b.dataset.section === section));
}
document.querySelectorAll('nav button').forEach((b) => b.addEventListener('click', () => show(b.dataset.section)));

// --- lists ----------------------------------------------------------------------

function el(tag, attrs = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') e.textContent = v;
    else if (k === 'i18n') { e.dataset.i18n = v; e.textContent = t(v); }
    else if (k === 'value') e.value = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.appendChild(c);
  return e;
}

function field(labelKey, input) {
  return el('div', { class: 'field' }, [el('label', { i18n: labelKey }), input]);
}

function renderTerminals() {
  const list = $('terminal-list');
  list.replaceChildren();
  state.terminals.forEach((term, i) => {
    const text = el('textarea', { value: term.text, placeholder: t('config.terminal.' + term.type + 'Ph') });
    text.addEventListener('input', () => { term.text = text.value; });
    const del = el('button', { type: 'button', class: 'danger', i18n: 'common.delete' });
    del.addEventListener('click', () => { state.terminals.splice(i, 1); dirty = true; renderTerminals(); });
    const head = el('div', { class: 'card-head' }, [el('strong', { text: term.type })]);
    const kv = Object.fromEntries(parseKV(term.text));
    if (kv.host !== undefined && kv.port !== undefined) {
      const open = el('button', { type: 'button', class: 'link', i18n: 'config.terminals.open', title: t('config.terminals.openLink') });
      open.addEventListener('click', () => {
        const now = Object.fromEntries(parseKV(text.value));
        if (now.host === undefined || now.port === undefined || now.host === '') {
          toast(t('config.terminals.missingHostPort'), true);
          return;
        }
        window.open('http://' + now.host + ':' + now.port, '_blank', 'noopener');
      });
      head.appendChild(open);
    }
    head.appendChild(del);
    list.appendChild(el('div', { class: 'card terminal-card' }, [head, field('config.terminals.config', text)]));
  });
  $('terminals-empty').hidden = state.terminals.length > 0;
}

function renderServers() {
  const list = $('server-list');
  list.replaceChildren();
  state.servers.forEach((srv, i) => {
    const tpl = SERVER_TEMPLATES.find((x) => x.name === srv.name);
    const input = (key, labelKey, kind = 'input', ph = '') => {
      const e = kind === 'textarea' ? el('textarea', { value: srv[key] }) : el('input', { type: 'text', value: srv[key] });
      if (ph) e.placeholder = ph;
      e.dataset.key = key;
      e.addEventListener('input', () => { srv[key] = e.value; if (key === 'name') title.textContent = e.value || t('config.servers.unnamed'); });
      return field(labelKey, e);
    };
    const title = el('strong', { text: srv.name || t('config.servers.unnamed') });
    const head = el('div', { class: 'card-head' }, [title]);
    if (tpl) head.appendChild(el('span', { class: 'badge', i18n: 'config.servers.builtin' }));
    const del = el('button', { type: 'button', class: 'danger', i18n: 'common.delete' });
    del.addEventListener('click', () => { state.servers.splice(i, 1); dirty = true; renderServers(); });
    head.appendChild(del);
    const advanced = el('div', { hidden: '' }, [
      input('env', 'config.servers.env', 'textarea'), input('http_headers', 'config.servers.httpHeaders', 'textarea'),
      input('workdir', 'config.servers.workdir'), input('allowed', 'config.servers.allowed'),
      input('denied', 'config.servers.denied')]);
    const toggle = el('button', { type: 'button', class: 'link', i18n: 'config.servers.advanced' });
    toggle.addEventListener('click', () => { advanced.hidden = !advanced.hidden; });
    list.appendChild(el('div', { class: 'card server-card' }, [head,
      el('div', { class: 'grid' }, [input('name', 'config.servers.name'),
        input('endpoint', 'config.servers.endpoint', 'input', tpl ? tpl.endpoint : ''),
        input('description', 'config.servers.description', 'input', tpl ? (tpl.label || tpl.description) : '')]),
      input('args', 'config.servers.args', 'textarea', tpl ? tpl.args.join('\n') : ''), toggle, advanced]));
  });
  $('servers-empty').hidden = state.servers.length > 0;
}

function renderExporters() {
  const list = $('exporter-list');
  list.replaceChildren();
  state.exporters.forEach((exp, i) => {
    const type = el('select', {}, ['stdout', 'otlp', 'langfuse'].map((v) => el('option', { value: v, text: v })));
    type.value = exp.type;
    type.addEventListener('change', () => { exp.type = type.value; exp.text = EXPORTER_TEMPLATES[exp.type] || ''; renderExporters(); });
    const del = el('button', { type: 'button', class: 'danger', i18n: 'common.delete' });
    del.addEventListener('click', () => { state.exporters.splice(i, 1); dirty = true; renderExporters(); });
    const children = [el('div', { class: 'card-head' }, [el('strong', { text: '#' + (i + 1) }), del]), field('config.otel.exporterType', type)];
    if (exp.type !== 'stdout') {
      const text = el('textarea', { value: exp.text, placeholder: t(exp.type === 'otlp' ? 'config.otel.otlpPh' : 'config.otel.langfusePh') });
      text.addEventListener('input', () => { exp.text = text.value; });
      children.push(field('config.otel.exporterConfig', text));
    }
    list.appendChild(el('div', { class: 'card exporter-card' }, children));
  });
  $('exporters-empty').hidden = state.exporters.length > 0;
}

function renderLists() { renderTerminals(); renderServers(); renderExporters(); }

// --- loading --------------------------------------------------------------------

function fill(cfg) {
  const agent = cfg.agent || {}, prompt = cfg.prompt || {}, llm = cfg.llm || {}, log = cfg.log, otel = cfg.otel || {};
  $('agent-name').value = agent.name || '';
  $('agent-locale').value = agent.locale_name || '';
  $('agent-desc').value = agent.description || '';
  $('prompt-system').value = prompt.system || '';
  $('prompt-file').value = prompt.file || '';
  $('llm-base-url').value = llm.base_url || '';
  $('llm-api-key').value = llm.api_key || '';
  $('llm-model').value = llm.model || '';
  $('llm-thinking').value = llm.thinking === undefined ? '' : String(llm.thinking);
  $('llm-effort').value = llm.reasoning_effort || '';
  setNumber('llm-temperature', llm.temperature);
  setNumber('llm-iterations', llm.max_iterations);
  setNumber('llm-retries', llm.retry_count);
  setNumber('llm-compact', llm.auto_compact_threshold);
  $('llm-vision').checked = !!llm.vision;
  $('llm-stream').checked = !!llm.stream;
  $('log-enabled').checked = !!log;
  $('log-host').value = (log && log.host) || '127.0.0.1';
  setNumber('log-port', log && log.port !== undefined ? log.port : 8090);
  $('log-auto-open').checked = !!(log && log.auto_open);
  syncLogFields();
  $('otel-name').value = otel.service_name || '';
  $('otel-version').value = otel.service_version || '';
  setNumber('otel-ratio', otel.traces && otel.traces.sample_ratio);
  $('otel-traces').checked = !!(otel.traces && otel.traces.enabled);
  $('otel-metrics').checked = !!(otel.metrics && otel.metrics.enabled);

  state.terminals = (cfg.terminals || []).map((e, i) => ({ index: i, type: e.type || 'console', text: terminalText(e) }));
  state.servers = ((cfg.mcp && cfg.mcp.servers) || []).map((s, i) => ({
    index: i, name: s.name || '', description: s.description || '', endpoint: s.endpoint || '',
    args: (s.args || []).join('\n'), env: pairsText(s.env), http_headers: pairsText(s.http_headers),
    workdir: s.workdir || '', allowed: (s.allowed_tools || []).join(', '), denied: (s.denied_tools || []).join(', '),
  }));
  // A single exporter is edited as a list of one.
  const exporters = otel.exporters && otel.exporters.length ? otel.exporters.map((e, i) => [e, i])
    : otel.exporter ? [[otel.exporter, undefined]] : [];
  state.exporters = exporters.map(([e, i]) => ({ index: i, type: e.type || 'stdout', text: exporterText(e) }));
  renderLists();
}

async function load() {
  let res;
  try {
    res = await api('/api/config');
  } catch (e) {
    toast(t('config.loadFailed', { status: e.message }), true);
    return;
  }
  if (!res.ok) {
    const detail = (await res.text()).trim();
    toast(t('config.loadFailed', { status: res.status + (detail ? ' ' + detail : '') }), true);
    return;
  }
  const data = await res.json();
  $('path').textContent = data.path;
  fill(data.cfg || {});
  dirty = false;
  setStatus(t('config.toast.loaded', { path: data.path }));
}

// --- the record --------------------------------------------------------------------

// A number field may hold a placeholder (${NAME}) that the environment fills
// in when the program reads the file: the field then takes text, and the
// placeholder is saved as it stands.
const PLACEHOLDER = /^\$\{[A-Za-z0-9_]+\}$/;
function setNumber(id, value) {
  const input = $(id);
  const placeholder = typeof value === 'string' && PLACEHOLDER.test(value);
  input.type = placeholder ? 'text' : 'number';
  input.value = value ?? '';
}
function numberOf(id) {
  const v = $(id).value.trim();
  if (PLACEHOLDER.test(v)) return v;
  return v === '' || Number.isNaN(Number(v)) ? undefined : Number(v);
}
function textOf(id) { return $(id).value.trim(); }

// Keys whose value is empty are left out; an object without keys too.
function compact(obj) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) {
    if (v === undefined || v === '' || (Array.isArray(v) && !v.length)) continue;
    if (v && typeof v === 'object' && !Array.isArray(v) && !Object.keys(v).length) continue;
    out[k] = v;
  }
  return out;
}

class FormError extends Error {}

function buildRecord() {
  const cfg = {};
  const agent = compact({ name: textOf('agent-name'), locale_name: textOf('agent-locale'), description: $('agent-desc').value.trim() });
  if (Object.keys(agent).length) cfg.agent = agent;
  const thinking = $('llm-thinking').value;
  const llm = compact({
    base_url: textOf('llm-base-url'), api_key: textOf('llm-api-key'), model: textOf('llm-model'),
    thinking: thinking === '' ? undefined : thinking === 'true', reasoning_effort: $('llm-effort').value,
    temperature: numberOf('llm-temperature'), max_iterations: numberOf('llm-iterations'),
    retry_count: numberOf('llm-retries'), auto_compact_threshold: numberOf('llm-compact'),
    vision: $('llm-vision').checked || undefined, stream: $('llm-stream').checked || undefined,
  });
  if (Object.keys(llm).length) cfg.llm = llm;
  // The prompt text is kept exactly as typed.
  const prompt = compact({ system: $('prompt-system').value, file: textOf('prompt-file') });
  if (Object.keys(prompt).length) cfg.prompt = prompt;

  if (state.terminals.length) {
    cfg.terminals = state.terminals.map((term) => {
      const entry = { type: term.type || 'console' };
      for (const [k, v] of parseKV(term.text)) {
        if (k === 'type') continue;
        if (k === 'port' && typeof v === 'string' && /^\d+$/.test(v)) entry.port = Number(v);
        else if (k === 'auto_open') entry.auto_open = String(v).toLowerCase() === 'true';
        else entry[k] = v;
      }
      if (term.index !== undefined) entry.__index = term.index;
      return entry;
    });
  }

  const servers = state.servers.map((srv, i) => {
    const name = srv.name.trim(), endpoint = srv.endpoint.trim();
    if (!name) throw new FormError(t('config.servers.nameRequired', { n: i + 1 }));
    if (!endpoint) throw new FormError(t('config.servers.endpointRequired', { n: i + 1 }));
    // An empty description is left out: the loader reads it as absent, and a
    // save that changes nothing must not add it.
    const entry = Object.assign({ name }, compact({ description: srv.description.trim() }), { endpoint }, compact({
      args: linesOf(srv.args), env: pairsOf(srv.env), http_headers: pairsOf(srv.http_headers),
      allowed_tools: listOf(srv.allowed), denied_tools: listOf(srv.denied), workdir: srv.workdir.trim(),
    }));
    if (srv.index !== undefined) entry.__index = srv.index;
    return entry;
  });
  if (servers.length) cfg.mcp = { servers };

  if ($('log-enabled').checked) {
    cfg.log = { host: textOf('log-host') || '127.0.0.1', port: numberOf('log-port') ?? 8090 };
    if ($('log-auto-open').checked) cfg.log.auto_open = true;
  }

  const ratio = numberOf('otel-ratio');
  const otel = compact({ service_name: textOf('otel-name'), service_version: textOf('otel-version') });
  if ($('otel-traces').checked || ratio !== undefined) {
    otel.traces = compact({ enabled: $('otel-traces').checked || undefined, sample_ratio: ratio });
  }
  if ($('otel-metrics').checked) otel.metrics = { enabled: true };
  if (state.exporters.length) {
    otel.exporters = state.exporters.map((exp) => {
      const entry = { type: exp.type };
      for (const [k, v] of exp.type === 'stdout' ? [] : parseKV(exp.text)) {
        const parts = k.split('.');
        if (parts.length === 2) {
          (entry[parts[0]] = entry[parts[0]] || {})[parts[1]] = v;
        } else if (parts.length === 3 && parts[1] === 'headers') {
          const g = (entry[parts[0]] = entry[parts[0]] || {});
          (g.headers = g.headers || {})[parts[2]] = String(v);
        }
      }
      if (exp.index !== undefined) entry.__index = exp.index;
      return entry;
    });
  }
  if (Object.keys(otel).length) cfg.otel = otel;
  return cfg;
}

// --- saving -------------------------------------------------------------------------

async function failureText(res) {
  const text = await res.text();
  try { const j = JSON.parse(text); if (j && j.error) return j.error; } catch (e) { /* plain text */ }
  return text.trim() || 'HTTP ' + res.status;
}

function saveFailed(error) {
  setStatus(t('config.toast.saveFailed', { error }), true);
  toast(t('config.toast.saveFailed', { error }), true);
}

async function prepareSave() {
  let record;
  try {
    record = buildRecord();
  } catch (e) {
    if (e instanceof FormError) { toast(e.message, true); setStatus(e.message, true); return; }
    throw e;
  }
  // The server merges the record into the file (keeping what the form does
  // not show, and its comments) and answers the text it would write.
  let res;
  try {
    res = await api('/api/config/preview', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cfg: record }) });
  } catch (e) {
    saveFailed(e.message);
    return;
  }
  if (!res.ok) { saveFailed(await failureText(res)); return; }
  const data = await res.json();
  prepared = { record, raw: data.raw };
  $('confirm-text').textContent = data.raw || t('config.modal.emptyConfig');
  $('confirm-modal').hidden = false;
}

async function confirmSave() {
  if (!prepared) return;
  const body = prepared.raw ? { raw: prepared.raw } : { cfg: prepared.record };
  prepared = null;
  $('confirm-modal').hidden = true;
  let res;
  try {
    res = await api('/api/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  } catch (e) {
    saveFailed(e.message);
    return;
  }
  if (!res.ok) { saveFailed(await failureText(res)); return; }
  const data = await res.json();
  toast(t('config.toast.saved', { path: data.path }));
  await load();
  setStatus(t('config.toast.savedStatus', { path: data.path }));
}

// --- dialogs ------------------------------------------------------------------------------

document.querySelectorAll('.modal [data-close]').forEach((b) => b.addEventListener('click', () => {
  b.closest('.modal').hidden = true;
  prepared = null;
}));
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  document.querySelectorAll('.modal').forEach((m) => { m.hidden = true; });
  prepared = null;
});

function fillServerTemplates() {
  const select = $('ms-template');
  const chosen = select.value;
  select.replaceChildren(el('option', { value: '', i18n: 'config.modal.customBlank' }),
    ...SERVER_TEMPLATES.map((x) => el('option', { value: x.name, text: x.name + ' — ' + (x.label || x.description) })));
  select.value = chosen;
}

$('add-server').addEventListener('click', () => {
  fillServerTemplates();
  $('ms-template').value = '';
  for (const id of ['ms-name', 'ms-desc', 'ms-endpoint', 'ms-args']) $(id).value = '';
  $('server-modal').hidden = false;
});
$('ms-template').addEventListener('change', () => {
  const tpl = SERVER_TEMPLATES.find((x) => x.name === $('ms-template').value);
  $('ms-name').value = tpl ? tpl.name : '';
  $('ms-desc').value = tpl ? tpl.description : '';
  $('ms-endpoint').value = tpl ? tpl.endpoint : '';
  $('ms-args').value = tpl ? tpl.args.join('\n') : '';
});
$('ms-add').addEventListener('click', () => {
  const name = $('ms-name').value.trim(), endpoint = $('ms-endpoint').value.trim();
  if (!name) { toast(t('config.toast.serverNameRequired'), true); return; }
  if (!/^[A-Za-z0-9_-]+$/.test(name)) { toast(t('config.toast.serverNameInvalid'), true); return; }
  if (!endpoint) { toast(t('config.toast.serverEndpointRequired'), true); return; }
  state.servers.push({ name, description: $('ms-desc').value.trim(), endpoint, args: linesOf($('ms-args').value).join('\n'),
    env: '', http_headers: '', workdir: '', allowed: '', denied: '' });
  dirty = true;
  $('server-modal').hidden = true;
  renderServers();
});

function fillTerminalTypes() {
  const types = TERMINAL_TYPES[$('mt-mode').value];
  $('mt-type').replaceChildren(...types.map((x) => el('option', { value: x, text: x })));
  $('mt-config').value = TERMINAL_TEMPLATES[types[0]];
}
$('add-terminal').addEventListener('click', () => {
  $('mt-mode').value = 'chat';
  fillTerminalTypes();
  $('terminal-modal').hidden = false;
});
$('mt-mode').addEventListener('change', fillTerminalTypes);
$('mt-type').addEventListener('change', () => { $('mt-config').value = TERMINAL_TEMPLATES[$('mt-type').value]; });
$('mt-add').addEventListener('click', () => {
  state.terminals.push({ type: $('mt-type').value, text: $('mt-config').value });
  dirty = true;
  $('terminal-modal').hidden = true;
  renderTerminals();
});

$('add-exporter').addEventListener('click', () => {
  state.exporters.push({ type: 'stdout', text: '' });
  dirty = true;
  renderExporters();
});

function syncLogFields() {
  const on = $('log-enabled').checked;
  for (const id of ['log-host', 'log-port', 'log-auto-open']) $(id).disabled = !on;
}
$('log-enabled').addEventListener('change', syncLogFields);

$('form').addEventListener('input', () => { dirty = true; });
$('form').addEventListener('change', () => { dirty = true; });

for (const id of ['save', 'save2']) $(id).addEventListener('click', prepareSave);
$('confirm-save').addEventListener('click', confirmSave);
for (const id of ['reload', 'reload2']) {
  $(id).addEventListener('click', () => {
    if (dirty && !confirm(t('config.confirm.reload'))) return;
    load();
  });
}

function applyLanguage() {
  i18n.apply();
  document.title = 'MCP Agent Configuration';
  $('lang').textContent = i18n.lang === 'zh' ? 'English' : '中文';
  fillServerTemplates();
  renderLists();
}
$('lang').addEventListener('click', () => {
  i18n.lang = i18n.lang === 'zh' ? 'en' : 'zh';
  applyLanguage();
});

applyLanguage();
show('agent');
load();
