// Rendering helpers shared by the chat-like pages: Markdown (GitHub flavour,
// highlighted code with Copy, Mermaid diagrams with a zoom lightbox, KaTeX
// maths), the connection status indicator and an event-stream helper.
//
// Everything the model writes is untrusted: rendered HTML goes through
// DOMPurify, diagrams render with Mermaid's strict security level, and plain
// text is escaped.
(function (root) {
  'use strict';

  const script = document.currentScript;
  const LIB = script ? script.src.replace(/chat\.js(\?.*)?$/, 'lib/') : 'public/lib/';

  // Texts a page may translate (the web chat page does).
  const chatTexts = {
    copy: 'Copy',
    copied: 'Copied!',
    zoomHint: '🔍 Click to zoom',
    diagramError: 'Diagram error: ',
  };

  function escHtml(text) {
    return String(text ?? '')
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  const loading = {};
  function loadScript(path) {
    if (!loading[path]) {
      loading[path] = new Promise((resolve, reject) => {
        const el = document.createElement('script');
        el.src = LIB + path;
        el.onload = resolve;
        el.onerror = () => reject(new Error('failed to load ' + path));
        document.head.appendChild(el);
      });
    }
    return loading[path];
  }
  function loadStyle(path) {
    if (!loading[path]) {
      loading[path] = new Promise((resolve) => {
        const el = document.createElement('link');
        el.rel = 'stylesheet';
        el.href = LIB + path;
        el.onload = resolve;
        el.onerror = resolve;
        document.head.appendChild(el);
      });
    }
    return loading[path];
  }

  // ---- Markdown ----

  // Maths is taken out before Markdown sees it (so that "_" and "\\" stay
  // intact) and put back as escaped text in spans that renderMath typesets.
  const MATH = /\$\$([\s\S]+?)\$\$|\$(?![\s$])([^$\n]+?)(?<!\s)\$/g;
  const CODE = /(```[\s\S]*?(?:```|$)|~~~[\s\S]*?(?:~~~|$)|`[^`\n]*`)/;

  function stashMath(text, stash) {
    const parts = text.split(CODE);
    for (let i = 0; i < parts.length; i += 2) {
      parts[i] = parts[i].replace(MATH, (whole, display, inline) => {
        stash.push({ whole, tex: display ?? inline, display: display !== undefined });
        return 'TWMATH' + (stash.length - 1) + 'END';
      });
    }
    return parts.join('');
  }

  function restoreMath(html, stash) {
    return html.replace(/TWMATH(\d+)END/g, (whole, i) => {
      const m = stash[Number(i)];
      if (!m) return whole;
      return '<span class="math' + (m.display ? ' math-display' : '') + '" data-tex="' + escHtml(m.tex) + '">' +
        escHtml(m.whole) + '</span>';
    });
  }

  // An image address the page may load: its own server's, or inline data.
  // Any other is never fetched (it could carry data away without a click):
  // it is shown as a link the user may open.
  function isLocalImage(src) {
    if (/^(data|blob):/i.test(src)) return true;
    try {
      return new URL(src, location.href).origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  let configured = false;
  function configure() {
    if (configured) return;
    configured = true;
    root.marked.use({
      gfm: true,
      breaks: true,
      renderer: {
        code(token) {
          const text = token.text || '';
          const lang = (token.lang || '').trim().split(/\s+/)[0].toLowerCase();
          if (lang === 'mermaid') {
            return '<div class="mermaid-block"><pre class="mermaid-src">' + escHtml(text) +
              '</pre><div class="zoom-hint">' + escHtml(chatTexts.zoomHint) + '</div></div>';
          }
          // Highlighted once the highlighter has loaded (renderCode).
          return '<div class="code-block"><div class="code-header"><span class="code-lang">' + escHtml(lang) +
            '</span><button type="button" class="copy-btn">' + escHtml(chatTexts.copy) +
            '</button></div><pre><code class="hljs"' + (lang ? ' data-lang="' + escHtml(lang) + '"' : '') + '>' +
            escHtml(text) + '</code></pre></div>';
        },
        image(token) {
          const href = token.href || '';
          if (isLocalImage(href)) return false;  // the usual <img>
          return '<a class="remote-image" href="' + escHtml(href) + '">' + escHtml(token.text || href) + '</a>';
        },
      },
    });
    root.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      // An <img> written as HTML in an answer: never fetched from elsewhere.
      if (node.tagName === 'IMG' && !isLocalImage(node.getAttribute('src') || '')) node.removeAttribute('src');
      if (node.tagName === 'IMG') node.removeAttribute('srcset');
      if (node.tagName === 'A' && node.getAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }

  // The Markdown renderer and the sanitiser load after the page: nothing
  // needs them before the first answer.
  function loadMarkdown() {
    return Promise.all([loadScript('marked/marked.min.js'), loadScript('dompurify/purify.min.js')]).then(configure);
  }

  // Markdown to sanitised HTML; the renderer must have loaded (loadMarkdown).
  function renderMarkdown(text) {
    if (!root.marked || !root.DOMPurify) return '<p>' + escHtml(text).replace(/\n/g, '<br>') + '</p>';
    configure();
    const stash = [];
    const html = restoreMath(root.marked.parse(stashMath(String(text ?? ''), stash)), stash);
    return root.DOMPurify.sanitize(html, { ADD_ATTR: ['target'] });
  }

  // ---- Code ----

  // Highlights the code blocks of a rendered block: by the named language
  // when the highlighter knows it, else by detection.
  function renderCode(el) {
    const blocks = el.querySelectorAll('.code-block code:not([data-done])');
    if (blocks.length === 0) return Promise.resolve();
    return Promise.all([loadStyle('highlight/github.min.css'), loadScript('highlight/highlight.min.js')]).then(() => {
      const hljs = root.hljs;
      blocks.forEach((code) => {
        code.dataset.done = '1';
        const text = code.textContent;
        const lang = code.dataset.lang;
        let result;
        if (lang && hljs.getLanguage(lang)) {
          result = hljs.highlight(text, { language: lang, ignoreIllegals: true });
        } else {
          result = hljs.highlightAuto(text);
          const label = code.closest('.code-block').querySelector('.code-lang');
          if (label && !label.textContent) label.textContent = result.language || '';
        }
        // The highlighter escapes the text it wraps in its spans.
        code.innerHTML = result.value;
      });
    }).catch(() => {});
  }

  // ---- Maths ----

  function renderMath(el) {
    const spans = el.querySelectorAll('.math:not([data-done])');
    if (spans.length === 0) return Promise.resolve();
    return Promise.all([loadStyle('katex/katex.min.css'), loadScript('katex/katex.min.js')]).then(() => {
      spans.forEach((span) => {
        span.dataset.done = '1';
        try {
          root.katex.render(span.dataset.tex, span, {
            displayMode: span.classList.contains('math-display'),
            throwOnError: true,
          });
        } catch (e) {
          // Left as the text it was.
        }
      });
    }).catch(() => {});
  }

  // ---- Diagrams ----

  let mermaidReady = null;
  let diagramSeq = 0;
  function loadMermaid() {
    if (!mermaidReady) {
      mermaidReady = loadScript('mermaid/mermaid.min.js').then(() => {
        root.mermaid.initialize({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' });
      });
    }
    return mermaidReady;
  }

  function renderDiagrams(el) {
    const blocks = el.querySelectorAll('.mermaid-block:not([data-done])');
    if (blocks.length === 0) return Promise.resolve();
    blocks.forEach((b) => { b.dataset.done = '1'; });
    return loadMermaid().then(() => Promise.all(Array.from(blocks).map(async (block) => {
      const src = block.querySelector('.mermaid-src');
      const source = src ? src.textContent : '';
      const id = 'tw-diagram-' + (++diagramSeq);
      const target = document.createElement('div');
      target.className = 'mermaid-svg';
      try {
        const { svg } = await root.mermaid.render(id, source);
        target.innerHTML = root.DOMPurify
          ? root.DOMPurify.sanitize(svg, { ADD_TAGS: ['foreignObject'], HTML_INTEGRATION_POINTS: { foreignobject: true } })
          : svg;
        block.classList.add('rendered');
      } catch (e) {
        target.className = 'diagram-error';
        target.textContent = chatTexts.diagramError + (e && e.message ? e.message : String(e));
        block.classList.add('failed');
        const leftover = document.getElementById('d' + id);
        if (leftover) leftover.remove();
      }
      if (src) src.remove();
      block.insertBefore(target, block.firstChild);
    }))).catch((e) => {
      blocks.forEach((block) => {
        const msg = document.createElement('div');
        msg.className = 'diagram-error';
        msg.textContent = chatTexts.diagramError + e.message;
        block.insertBefore(msg, block.firstChild);
      });
    });
  }

  // ---- Lightbox ----

  let lightbox = null;
  function openLightbox(content) {
    closeLightbox();
    lightbox = document.createElement('div');
    lightbox.className = 'lightbox';
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'lightbox-close';
    close.textContent = '×';
    close.title = root.i18n ? root.i18n.t('common.closeEsc') : 'Close (Esc)';
    const box = document.createElement('div');
    box.className = 'lightbox-content';
    box.appendChild(content);
    lightbox.append(close, box);
    lightbox.addEventListener('click', closeLightbox);
    document.body.appendChild(lightbox);
  }
  function closeLightbox() {
    if (lightbox) lightbox.remove();
    lightbox = null;
  }

  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeLightbox(); });
  document.addEventListener('click', (e) => {
    const copy = e.target.closest && e.target.closest('.copy-btn');
    if (copy) {
      const code = copy.closest('.code-block').querySelector('code');
      copyText(code ? code.textContent : '').then(() => {
        copy.textContent = chatTexts.copied;
        setTimeout(() => { copy.textContent = chatTexts.copy; }, 1500);
      });
      return;
    }
    const diagram = e.target.closest && e.target.closest('.mermaid-block.rendered');
    if (diagram) {
      const svg = diagram.querySelector('svg');
      if (svg) {
        const clone = svg.cloneNode(true);
        clone.removeAttribute('style');
        clone.setAttribute('width', '100%');
        clone.setAttribute('height', '100%');
        openLightbox(clone);
      }
    }
  });

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text).catch(() => fallbackCopy(text));
    return Promise.resolve(fallbackCopy(text));
  }
  function fallbackCopy(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
    area.remove();
  }

  // Renders Markdown into el, then its code, diagrams and maths.
  function renderInto(el, text) {
    return loadMarkdown().catch(() => {}).then(() => {
      el.innerHTML = renderMarkdown(text);
      return Promise.all([renderCode(el), renderDiagrams(el), renderMath(el)]);
    });
  }

  // ---- Connection status and event streams ----

  function setStatus(state) {
    const dot = document.getElementById('status-dot');
    const text = document.getElementById('status-text');
    if (dot) dot.className = 'status-dot ' + state;
    if (text) text.textContent = root.i18n ? root.i18n.t('status.' + state) : state;
  }

  // Opens a server-sent event stream; every message's data is JSON for
  // handlers.onEvent. The browser reconnects by itself.
  function connectSSE(url, handlers) {
    const report = (state) => { setStatus(state); if (handlers.onStatus) handlers.onStatus(state); };
    report('connecting');
    const source = new EventSource(url);
    source.onopen = () => report('connected');
    source.onerror = () => report('disconnected');
    source.onmessage = (e) => {
      let data;
      try { data = JSON.parse(e.data); } catch (err) { return; }
      if (handlers.onEvent) handlers.onEvent(data);
    };
    return source;
  }

  // Fetched while the page is idle, so that the first answer renders at once.
  window.addEventListener('load', () => setTimeout(loadMarkdown, 0));

  Object.assign(root, {
    chatTexts, escHtml, loadMarkdown, renderMarkdown, renderInto, renderCode, renderDiagrams, renderMath,
    openLightbox, closeLightbox, setStatus, connectSSE,
  });
})(window);
