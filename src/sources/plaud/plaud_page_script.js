// The Plaud sign-in window's page script. The program runs it at the start of
// every page of the window, in the top frame and in a script world of its
// own, as `(this file)(config, window)` with config = {origins, handoverHost,
// nonce}. On a page of the Plaud web app it looks through the page's storage
// for a usable sign-in token, at once and then every 700 ms, and hands the
// first one it finds to the program by navigating to the reserved hand-over
// address, which the window's navigation handler intercepts. The nonce rides
// in the query so a hand-over the page makes up on its own is not believed.
// Tests load this file under Node and call the returned functions.
(function (config, win) {
  'use strict';

  const TOKEN_RUN = /eyJ[A-Za-z0-9_\-=]{5,}\.[A-Za-z0-9_\-=]+\.[A-Za-z0-9_\-=]+/;
  const BEARER = /Bearer\s+(.+)/i;
  const ACCOUNT_KEYS = ['pld_tokenstr', 'tokenstr', 'token', 'access_token', 'plaud_token', 'auth_token'];
  // Keys of other services' widgets, whose tokens would sign in to nothing.
  const WIDGET_KEY = /frill|intercom|segment|sentry|amplitude/i;
  const WORKSPACE_KEY = /^pld_(.+):currentWorkspaceId$/;
  const MAX_DEPTH = 8;
  const EXPIRY_MARGIN_MS = 60000;
  const LOOK_EVERY_MS = 700;

  // A token in a stored text: only texts count; the whole rest after
  // "Bearer " when that rest holds a token, else the first token-shaped run.
  function extractToken(value) {
    if (typeof value !== 'string') return null;
    let text = value;
    if (text.startsWith('"')) text = text.slice(1);
    if (text.endsWith('"')) text = text.slice(0, -1);
    text = text.trim();
    const bearer = BEARER.exec(text);
    if (bearer) {
      const rest = bearer[1].trim();
      if (TOKEN_RUN.test(rest)) return rest;
    }
    const run = TOKEN_RUN.exec(text);
    return run ? run[0] : null;
  }

  // The token's middle part as JSON, or null when it cannot be read.
  function payloadOf(token) {
    try {
      const parts = String(token).split('.');
      if (parts.length < 2) return null;
      let b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
      while (b64.length % 4) b64 += '=';
      const binary = win.atob(b64);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      const payload = JSON.parse(new TextDecoder().decode(bytes));
      return payload !== null && typeof payload === 'object' ? payload : null;
    } catch (e) {
      return null;
    }
  }

  // Expired when it says so, or will within a minute; a token whose payload
  // cannot be read or has no numeric "exp" is taken as not expired.
  function isExpired(token) {
    const payload = payloadOf(token);
    if (!payload || typeof payload.exp !== 'number') return false;
    return payload.exp * 1000 <= Date.now() + EXPIRY_MARGIN_MS;
  }

  // A stored value as JSON when it parses, else the raw text; undefined when
  // missing or unreadable.
  function readValue(area, key) {
    let raw;
    try {
      raw = area.getItem(key);
    } catch (e) {
      return undefined;
    }
    if (raw === null || raw === undefined) return undefined;
    try {
      return JSON.parse(raw);
    } catch (e) {
      return raw;
    }
  }

  function keysOf(area) {
    const keys = [];
    try {
      for (let i = 0; i < area.length; i++) {
        const key = area.key(i);
        if (typeof key === 'string') keys.push(key);
      }
    } catch (e) {
      // A storage that cannot be listed offers nothing more.
    }
    return keys;
  }

  // The token of the current workspace of a signed-in user: the account
  // token and a workspace token look alike, and only the latter works with
  // the cloud.
  function workspaceToken(area) {
    const users = [];
    const account = readValue(area, 'pld_tokenstr');
    if (typeof account === 'string') {
      const token = extractToken(account);
      const payload = token ? payloadOf(token) : null;
      if (payload && (typeof payload.sub === 'string' || typeof payload.sub === 'number'))
        users.push(String(payload.sub));
    }
    for (const key of keysOf(area)) {
      const m = WORKSPACE_KEY.exec(key);
      if (m && !users.includes(m[1])) users.push(m[1]);
    }
    const now = Date.now();
    for (const user of users) {
      const current = readValue(area, 'pld_' + user + ':currentWorkspaceId');
      const list = readValue(area, 'pld_' + user + ':workspaceList');
      if (current === undefined || current === null || !Array.isArray(list)) continue;
      for (const entry of list) {
        if (!entry || typeof entry !== 'object') continue;
        if (entry.workspaceId === undefined || String(entry.workspaceId) !== String(current)) continue;
        if (entry.workspaceToken === undefined || entry.workspaceToken === null) continue;
        if (entry.expiresAt !== undefined && entry.expiresAt !== null && Number(entry.expiresAt) <= now) continue;
        const token = extractToken(entry.workspaceToken);
        if (token && !isExpired(token)) return token;
      }
    }
    return null;
  }

  // Depth first through a stored value; the first token that is not expired.
  function search(value, depth) {
    if (depth > MAX_DEPTH) return null;
    if (typeof value === 'string') {
      const token = extractToken(value);
      if (token && !isExpired(token)) return token;
      // A text whose first token has expired may still hold a JSON value
      // with a later one.
      let parsed;
      try {
        parsed = JSON.parse(value);
      } catch (e) {
        return null;
      }
      return search(parsed, depth + 1);
    }
    if (Array.isArray(value)) {
      for (const item of value) {
        const token = search(item, depth + 1);
        if (token) return token;
      }
      return null;
    }
    if (value !== null && typeof value === 'object') {
      for (const item of Object.values(value)) {
        const token = search(item, depth + 1);
        if (token) return token;
      }
    }
    return null;
  }

  function accountToken(area) {
    for (const key of ACCOUNT_KEYS) {
      const token = extractToken(readValue(area, key));
      if (token && !isExpired(token)) return token;
    }
    for (const key of keysOf(area)) {
      if (WIDGET_KEY.test(key)) continue;
      const token = search(readValue(area, key), 0);
      if (token) return token;
    }
    return null;
  }

  function areas() {
    const found = [];
    for (const name of ['localStorage', 'sessionStorage']) {
      try {
        const area = win[name];
        if (area) found.push(area);
      } catch (e) {
        // Storage the page may not use (blocked, sandboxed) is skipped.
      }
    }
    return found;
  }

  // One look: workspace tokens in every area before any account token.
  function look() {
    const stores = areas();
    for (const area of stores) {
      const token = workspaceToken(area);
      if (token) return token;
    }
    for (const area of stores) {
      const token = accountToken(area);
      if (token) return token;
    }
    return null;
  }

  // Characters outside the token alphabet are escaped, so they can neither
  // end the path nor reach the query; the program then sees "%" and refuses
  // the token.
  function handoverAddress(token) {
    const path = String(token).replace(/[^A-Za-z0-9._=\-]/g, (c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0'));
    return 'https://' + config.handoverHost + '/plaud/token/' + path + '?n=' + config.nonce;
  }

  function start() {
    let topFrame = false;
    try {
      topFrame = win.top === win.self;
    } catch (e) {
      topFrame = false;
    }
    if (!topFrame) return false;
    let origin = '';
    try {
      origin = win.location.origin;
    } catch (e) {
      return false;
    }
    if (!config.origins.includes(origin)) return false;
    let done = false;
    let timer = null;
    const tick = () => {
      if (done) return;
      const token = look();
      if (!token) return;
      done = true;
      if (timer !== null) win.clearInterval(timer);
      win.location.replace(handoverAddress(token));
    };
    tick();
    if (!done) timer = win.setInterval(tick, LOOK_EVERY_MS);
    return true;
  }

  const running = start();
  return { running, extractToken, isExpired, workspaceToken, accountToken, look, handoverAddress };
})
