// For pages outside the kit: loads the shared chat helpers and renders every
// element with a data-markdown attribute as Markdown (with code, diagrams and
// maths).
(function () {
  'use strict';
  const chat = document.createElement('script');
  chat.src = document.currentScript.src.replace(/markdown\.js(\?.*)?$/, 'chat.js');
  chat.onload = () => {
    const render = () => document.querySelectorAll('[data-markdown]').forEach((el) => {
      el.classList.add('markdown-body');
      window.renderInto(el, el.textContent);
    });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', render);
    else render();
  };
  document.head.appendChild(chat);
})();
