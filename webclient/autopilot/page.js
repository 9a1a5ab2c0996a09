'use strict';
i18n.apply();

window.addEventListener('DOMContentLoaded', () => {
  const t = i18n.t;
  Object.assign(window.chatTexts, {
    copy: t('chat.copy'), copied: t('chat.copied'), zoomHint: t('chat.zoomHint'), diagramError: t('chat.diagramError'),
  });

  const list = document.getElementById('message-list');
  const scroller = document.getElementById('messages');
  const input = document.getElementById('input');
  const sendBtn = document.getElementById('send');

  const view = ChatView(list, scroller, t);

  let connected = false;
  let busy = false;
  let stopping = false;

  async function post(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) {
      const text = (await res.text()).trim();
      throw new Error(text || 'HTTP ' + res.status);
    }
  }

  // ---- Input ----

  function updateButton() {
    sendBtn.classList.toggle('stop', busy);
    sendBtn.textContent = busy ? '■' : '↑';
    sendBtn.title = busy ? (stopping ? t('chat.stoppingTitle') : t('chat.stopTitle')) : t('chat.sendTitle');
    sendBtn.disabled = busy ? stopping : !connected;
    input.disabled = busy || !connected;
  }

  async function submit() {
    const text = input.value.trim();
    if (!text || busy || !connected) return;
    busy = true;
    stopping = false;
    input.value = '';
    grow();
    view.userBubble(text);
    updateButton();
    try {
      await post('/event', { content: text });
    } catch (err) {
      view.notice('error', t('chat.failedSend', { error: err.message }));
      finishTurn();
    }
  }

  const grow = view.bindInput(input, submit);
  sendBtn.addEventListener('click', async () => {
    if (!busy) return submit();
    if (stopping) return;
    stopping = true;
    updateButton();
    try {
      await post('/stop');
    } catch (err) {
      view.notice('error', t('chat.failedStop', { error: err.message }));
      stopping = false;
      updateButton();
    }
  });
  document.getElementById('new-chat').addEventListener('click', async () => {
    if (busy || !connected) return;
    view.forgetTurn();
    input.disabled = true;
    try {
      await post('/event', { content: '/newchat' });
    } catch (err) {
      view.notice('error', t('chat.failedNewChat', { error: err.message }));
      view.forgetTurn();
      updateButton();
    }
  });

  // ---- Turns ----

  function finishTurn() {
    view.closeTurn();
    busy = false;
    stopping = false;
    updateButton();
    if (connected) input.focus();
  }

  // The text the session is about to work on, as a collapsed card.
  function messageCard(data) {
    const el = view.element;
    const card = el('details', 'tool-card message-card');
    const summary = card.appendChild(el('summary'));
    const firstLine = data.text.split('\n')[0].trim();
    const preview = firstLine.length > 72 ? firstLine.slice(0, 72) + '…' : firstLine;
    summary.append(el('span', '', '📨'), el('span', 'tool-name', t('chat.message')), el('span', 'preview', preview));
    const section = card.appendChild(el('div', 'section'));
    section.append(el('div', 'section-title', t('chat.message')), el('pre', 'tool-input', data.text));
    if (Array.isArray(data.image_urls) && data.image_urls.length) {
      const images = card.appendChild(el('div', 'section'));
      images.appendChild(el('div', 'section-title', t('chat.images')));
      for (const url of data.image_urls) {
        const img = images.appendChild(el('img', 'message-image'));
        img.src = url;
        img.alt = '';
      }
    }
    return card;
  }

  function onSessionEvent(ev) {
    const type = ev.type;
    const data = ev.data || {};
    const subagent = ev.agent_type === 'subagent';
    if (type === 'tool_call' && subagent) {
      view.notice('info', t('chat.subagentCalling', { agent: ev.agent_name || '', name: data.name || '' }));
    }
    if (view.show(type, data)) {
      if (type === 'llm_start' && subagent) view.notice('info', t('chat.subagentStarted', { name: ev.agent_name || '' }));
      return;
    }
    switch (type) {
      case 'user_message':
        if (!data.text) break;
        view.closeTurn();
        view.openTurn().bubble.appendChild(messageCard(data));
        if (!busy) { busy = true; updateButton(); }
        view.scrollDown();
        break;
      case 'error':
        view.notice('error', '⚠ ' + (data.message || data.error || ''));
        finishTurn();
        break;
      case 'done':
        finishTurn();
        break;
      case 'new_chat':
        view.forgetTurn();
        view.add(view.element('div', 'system-line', t('chat.sessionChanged', { id: data.new_chat_id || '' })));
        busy = false;
        stopping = false;
        updateButton();
        break;
      default:
        view.notice('info', type + ': ' + JSON.stringify(ev.data));
        break;
    }
  }

  connectSSE('/events', {
    onStatus: (state) => {
      connected = state === 'connected';
      updateButton();
    },
    onEvent: onSessionEvent,
  });
  updateButton();
});
