'use strict';
i18n.apply();

window.addEventListener('DOMContentLoaded', () => {
  const t = i18n.t;
  Object.assign(window.chatTexts, {
    copy: t('chat.copy'), copied: t('chat.copied'), zoomHint: t('chat.zoomHint'), diagramError: t('chat.diagramError'),
  });

  const base = document.querySelector('meta[name="base-url"]').content;
  const list = document.getElementById('message-list');
  const scroller = document.getElementById('messages');
  const input = document.getElementById('input');
  const sendBtn = document.getElementById('send');

  const view = ChatView(list, scroller, t);

  let ws = null;
  let connected = false;
  let delay = 1000;
  let heartbeat = null;
  let busy = false;
  let stopping = false;

  // ---- Input ----

  function updateButton() {
    sendBtn.classList.toggle('stop', busy);
    sendBtn.textContent = busy ? '■' : '↑';
    sendBtn.title = busy ? (stopping ? t('chat.stoppingTitle') : t('chat.stopTitle')) : t('chat.sendTitle');
    sendBtn.disabled = !connected || (busy && stopping);
    input.disabled = busy;
  }

  function send(message) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(TxtBin.encode(JSON.stringify(message)));
    return true;
  }

  function submit() {
    const text = input.value.trim();
    if (!text || busy || !connected) return;
    if (!send({ type: 'message', text })) return;
    view.userBubble(text);
    input.value = '';
    grow();
    busy = true;
    stopping = false;
    updateButton();
  }

  const grow = view.bindInput(input, submit);
  sendBtn.addEventListener('click', () => {
    if (!busy) return submit();
    if (stopping) return;
    stopping = true;
    send({ type: 'stop' });
    updateButton();
  });
  document.getElementById('new-chat').addEventListener('click', () => {
    if (busy) return;
    list.replaceChildren();
    view.add(view.element('div', 'system-line', t('chat.newConversation')));
    send({ type: 'newchat' });
  });

  // ---- Turns ----

  function finishTurn() {
    view.closeTurn();
    busy = false;
    stopping = false;
    updateButton();
    if (connected) input.focus();
  }

  function onSessionEvent(type, data) {
    if (view.show(type, data)) return;
    data = data || {};
    if (type === 'error') {
      view.notice('error', '⚠ ' + (data.message || data.error || ''));
      finishTurn();
    } else if (type === 'done') {
      finishTurn();
    }
  }

  // ---- Connection ----

  function startHeartbeat() {
    clearInterval(heartbeat);
    heartbeat = setInterval(() => send({ type: 'heartbeat' }), 25000);
  }

  function connect() {
    setStatus('connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(scheme + '//' + location.host + base + '/ws');
    socket.binaryType = 'arraybuffer';
    ws = socket;
    socket.onopen = () => {
      connected = true;
      delay = 1000;
      setStatus('connected');
      startHeartbeat();
      updateButton();
    };
    socket.onclose = () => {
      if (ws !== socket) return;
      connected = false;
      setStatus('disconnected');
      clearInterval(heartbeat);
      finishTurn();
      updateButton();
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 30000);
    };
    socket.onerror = () => setStatus('disconnected');
    socket.onmessage = (e) => {
      if (heartbeat) startHeartbeat();
      let message;
      try {
        const decoded = TxtBin.decode(typeof e.data === 'string' ? new TextEncoder().encode(e.data) : e.data);
        if (!decoded.text) return;
        message = JSON.parse(decoded.text);
      } catch (err) {
        return;
      }
      if (message.event === 'session_event' && message.data) onSessionEvent(message.data.type, message.data.data);
    };
  }

  updateButton();
  connect();
  input.focus();
});
