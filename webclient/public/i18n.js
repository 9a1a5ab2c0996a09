// Page translations: a global `i18n` with the language resolved once from
// ?lang=, else the browser language, else English. Pages register their own
// keys for "en" and "zh" and then call i18n.apply().
(function (root) {
  'use strict';
  const tables = {
    en: {
      'status.connected': 'Connected',
      'status.connecting': 'Connecting…',
      'status.disconnected': 'Disconnected',
      'common.newChat': 'New Chat',
      'common.close': 'Close',
      'common.closeEsc': 'Close (Esc)',
      'common.cancel': 'Cancel',
      'common.add': 'Add',
      'common.save': 'Save',
      'common.reload': 'Reload',
      'common.delete': 'Delete',
      'common.optional': 'optional',
      'common.required': 'required',
      'common.none': '(none)',
      'common.empty': '(empty)',
    },
    zh: {
      'status.connected': '已连接',
      'status.connecting': '连接中…',
      'status.disconnected': '未连接',
      'common.newChat': '新对话',
      'common.close': '关闭',
      'common.closeEsc': '关闭 (Esc)',
      'common.cancel': '取消',
      'common.add': '添加',
      'common.save': '保存',
      'common.reload': '重新加载',
      'common.delete': '删除',
      'common.optional': '可选',
      'common.required': '必填',
      'common.none': '（无）',
      'common.empty': '（空）',
    },
  };

  const CHINESE = ['zh', 'zh-cn', 'zh-hans', 'zh_cn'];
  const ENGLISH = ['en', 'en-us'];

  function resolveLang() {
    let asked = '';
    try {
      asked = (new URLSearchParams(root.location ? root.location.search : '').get('lang') || '').toLowerCase();
    } catch (e) { /* no location */ }
    if (CHINESE.includes(asked)) return 'zh';
    if (ENGLISH.includes(asked)) return 'en';
    const nav = root.navigator ? (root.navigator.language || '') : '';
    return nav.toLowerCase().startsWith('zh') ? 'zh' : 'en';
  }

  function t(key, params) {
    let text = (tables[i18n.lang] && tables[i18n.lang][key]) ?? tables.en[key] ?? key;
    if (params) {
      text = text.replace(/\{(\w+)\}/g, (whole, name) =>
        Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
    }
    return text;
  }

  function register(lang, entries) {
    tables[lang] = Object.assign(tables[lang] || {}, entries);
  }

  function apply(scope) {
    const rootEl = scope || document;
    rootEl.querySelectorAll('[data-i18n]').forEach((el) => { el.textContent = t(el.dataset.i18n); });
    rootEl.querySelectorAll('[data-i18n-placeholder]').forEach((el) => { el.placeholder = t(el.dataset.i18nPlaceholder); });
    rootEl.querySelectorAll('[data-i18n-title]').forEach((el) => { el.title = t(el.dataset.i18nTitle); });
    // Only for page-authored entries, never for text from outside.
    rootEl.querySelectorAll('[data-i18n-html]').forEach((el) => { el.innerHTML = t(el.dataset.i18nHtml); });
    if (document.documentElement) document.documentElement.lang = i18n.lang === 'zh' ? 'zh-CN' : 'en';
  }

  const i18n = { lang: 'en', t, apply, register, resolveLang };
  i18n.lang = resolveLang();
  root.i18n = i18n;
})(window);
