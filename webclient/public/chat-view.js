// The conversation view shared by the chat and autopilot pages: user
// bubbles, assistant turns with the thinking indicator, streamed text that
// becomes Markdown, tool cards and notices. Pages decide when a turn ends.
'use strict';
(function (root) {
  function ChatView(list, scroller, t) {
    let turn = null;  // the assistant bubble of the turn in progress

    function element(tag, className, text) {
      const el = document.createElement(tag);
      if (className) el.className = className;
      if (text !== undefined) el.textContent = text;
      return el;
    }

    function scrollDown() {
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 160) scroller.scrollTop = scroller.scrollHeight;
    }

    function add(el) {
      list.appendChild(el);
      scroller.scrollTop = scroller.scrollHeight;
      return el;
    }

    function userBubble(text) {
      const row = add(element('div', 'msg user'));
      row.appendChild(element('div', 'bubble', text));
    }

    function openTurn() {
      if (turn) return turn;
      const row = add(element('div', 'msg assistant'));
      row.appendChild(element('div', 'avatar', '🤖'));
      const bubble = row.appendChild(element('div', 'bubble'));
      const thinking = element('div', 'thinking');
      thinking.append(element('span', 'dots'), element('span', '', t('chat.thinking')));
      thinking.firstChild.append(element('span'), element('span'), element('span'));
      turn = { row, bubble, thinking, stream: null, cards: new Map() };
      return turn;
    }

    function showThinking(on) {
      if (!turn) return;
      if (on) turn.bubble.appendChild(turn.thinking);
      else turn.thinking.remove();
    }

    // Ends the turn's look: no indicator, no live stream, no empty bubble.
    function closeTurn() {
      if (turn) {
        showThinking(false);
        if (turn.stream) turn.stream.classList.remove('live');
        if (turn.bubble.childElementCount === 0) turn.row.remove();
      }
      turn = null;
    }

    // Forgets the turn without touching what is shown.
    function forgetTurn() { turn = null; }

    function notice(kind, text) {
      openTurn();
      showThinking(false);
      turn.bubble.appendChild(element('div', 'notice ' + kind, text));
      scrollDown();
    }

    function pretty(value) {
      if (value === undefined || value === null || value === '') return '';
      if (typeof value === 'string') {
        try { return JSON.stringify(JSON.parse(value), null, 2); } catch (e) { return value; }
      }
      return JSON.stringify(value, null, 2);
    }

    function toolCard(data) {
      const card = element('details', 'tool-card');
      card.open = true;
      const summary = card.appendChild(element('summary'));
      summary.append(element('span', '', '🔧'), element('span', 'tool-name', data.name || ''));
      const status = summary.appendChild(element('span', 'tool-status'));
      status.append(element('span', 'spinner'), element('span', '', t('chat.running')));
      const inSection = card.appendChild(element('div', 'section'));
      inSection.append(element('div', 'section-title', t('chat.input')), element('pre', 'tool-input', pretty(data.arguments) || '{}'));
      const outSection = card.appendChild(element('div', 'section'));
      const output = element('pre', 'tool-output', '…');
      outSection.append(element('div', 'section-title', t('chat.output')), output);
      return { card, status, output };
    }

    // Shows the session events every page shows alike; false for the others.
    function show(type, data) {
      data = data || {};
      switch (type) {
        case 'llm_start':
          openTurn();
          showThinking(true);
          return true;
        case 'llm_chunk':
          openTurn();
          showThinking(false);
          if (!turn.stream) turn.stream = turn.bubble.appendChild(element('div', 'stream live'));
          turn.stream.textContent += data.text || '';
          scrollDown();
          return true;
        case 'llm_response':
          if (data.text) {
            openTurn();
            showThinking(false);
            const body = element('div', 'markdown-body');
            if (turn.stream) turn.stream.replaceWith(body);
            else turn.bubble.appendChild(body);
            turn.stream = null;
            renderInto(body, data.text).then(scrollDown);
            scrollDown();
          }
          return true;
        case 'tool_call': {
          openTurn();
          showThinking(false);
          if (turn.stream) { turn.stream.classList.remove('live'); turn.stream = null; }
          const card = toolCard(data);
          turn.cards.set(data.id, card);
          turn.bubble.appendChild(card.card);
          scrollDown();
          return true;
        }
        case 'tool_result': {
          const card = turn && turn.cards.get(data.id);
          if (!card) return true;
          const result = data.result;
          card.output.textContent = result === undefined || result === null || result === '' ? t('common.empty') : pretty(result);
          card.status.replaceChildren(element('span', '', '✓ ' + t('chat.done')));
          card.card.classList.add('done');
          card.card.open = false;
          return true;
        }
        case 'retry':
          notice('retry', t('chat.retry', { attempt: data.attempt, error: data.error, delay: data.delay }));
          return true;
        default:
          return false;
      }
    }

    // The message box: grows with its text; Enter (not Shift+Enter, not while
    // an input method composes) submits. Returns the resize function.
    function bindInput(input, submit) {
      const grow = () => {
        input.style.height = 'auto';
        input.style.height = Math.min(input.scrollHeight, 200) + 'px';
      };
      input.addEventListener('input', grow);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
          e.preventDefault();
          submit();
        }
      });
      return grow;
    }

    return {
      element, add, scrollDown, userBubble, openTurn, showThinking, closeTurn, forgetTurn, notice, show, bindInput,
      get turn() { return turn; },
    };
  }
  root.ChatView = ChatView;
})(window);
