// Trades the access token in the page's address ("#token=...") for the
// server's cookie before anything else on the page talks to the server,
// then takes the token out of the address (and so out of the history and
// of bookmarks; the cookie keeps the page signed in).
(function () {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (!m) return;
  const script = document.currentScript;
  const base = script ? script.src.replace(/\/public\/access\.js(\?.*)?$/, '') : '';
  try {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', base + '/auth', false);  // synchronous: the page's own scripts run after it
    xhr.setRequestHeader('Authorization', 'Bearer ' + m[1]);
    xhr.send();
  } catch (e) {
    // The page then says that it cannot connect.
  }
  const rest = location.hash.slice(1).split('&').filter((p) => !p.startsWith('token=')).join('&');
  history.replaceState(null, '', location.pathname + location.search + (rest ? '#' + rest : ''));
})();
