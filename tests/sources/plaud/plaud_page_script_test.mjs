// The Plaud sign-in page script under Node, against stub storage: which token
// it hands over (workspace before account, expired ones passed over, widget
// keys never searched), when (top frame of a Plaud origin only, once), and
// the hand-over address it builds.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const SCRIPT = process.env.BM_PLAUD_PAGE_SCRIPT;
const factory = vm.runInThisContext(readFileSync(SCRIPT, 'utf8'), { filename: SCRIPT });

const CONFIG = { origins: ['https://web.plaud.test', 'https://app.plaud.test'], handoverHost: 'h.test.invalid', nonce: '0123456789abcdef0123456789abcdef' };

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
// A signed web token whose payload is `payload`; `tag` keeps tokens apart.
const jwt = (payload, tag = 'sig') => `eyJhbGciOiJIUzI1NiJ9.${b64url(payload)}.${tag}`;
const inSeconds = (s) => Math.floor(Date.now() / 1000) + s;
const fresh = (tag, extra = {}) => jwt({ exp: inSeconds(3600), ...extra }, tag);

class StubStorage {
  constructor(entries = {}) { this.items = new Map(Object.entries(entries)); this.reads = []; }
  get length() { return this.items.size; }
  key(i) { return [...this.items.keys()][i] ?? null; }
  getItem(k) { this.reads.push(k); return this.items.has(k) ? this.items.get(k) : null; }
  setItem(k, v) { this.items.set(k, String(v)); }
}

// A window whose location replacements and interval are recorded; ticks are
// driven by the test.
function fakeWindow({ local = new StubStorage(), session = new StubStorage(), origin = 'https://web.plaud.test', top = true } = {}) {
  const win = {
    localStorage: local,
    sessionStorage: session,
    location: { origin, replaced: [], replace(u) { this.replaced.push(u); } },
    atob: (s) => globalThis.atob(s),
    timers: [],
    cleared: [],
    setInterval(fn, ms) { this.timers.push({ fn, ms }); return this.timers.length; },
    clearInterval(id) { this.cleared.push(id); },
  };
  win.self = win;
  win.top = top ? win : {};
  return win;
}

const run = (win, config = CONFIG) => factory(config, win);
const tick = (win) => win.timers.forEach((t) => t.fn());

test('hands over the first usable token once, passing over one that expires within a minute', () => {
  const local = new StubStorage({ pld_tokenstr: JSON.stringify(jwt({ exp: inSeconds(30) }, 'soon')) });
  const win = fakeWindow({ local });
  assert.equal(run(win).running, true);
  assert.deepEqual(win.location.replaced, [], 'a token expiring in 30 s is not handed over');
  assert.equal(win.timers.length, 1);
  assert.equal(win.timers[0].ms, 700);

  tick(win);
  assert.deepEqual(win.location.replaced, [], 'still nothing usable');
  const good = fresh('good');
  local.setItem('access_token', good);
  tick(win);
  tick(win);
  assert.deepEqual(win.location.replaced, [`https://h.test.invalid/plaud/token/${good}?n=${CONFIG.nonce}`]);
  assert.deepEqual(win.cleared, [1]);
});

test('the current workspace token is preferred over the account token, in either storage area', () => {
  const account = fresh('account', { sub: 'u1' });
  const workspace = fresh('workspace');
  const list = [
    { workspaceId: 'w1', workspaceToken: fresh('other-workspace') },
    { workspaceId: 'w2', workspaceToken: fresh('lapsed'), expiresAt: Date.now() - 1000 },
    { workspaceId: 'w2', workspaceToken: jwt({ exp: inSeconds(10) }, 'expiring') },
    { workspaceId: 'w2', workspaceToken: `Bearer ${workspace}` },
  ];
  const local = new StubStorage({ pld_tokenstr: JSON.stringify(account) });
  const session = new StubStorage({ 'pld_u1:currentWorkspaceId': JSON.stringify('w2'), 'pld_u1:workspaceList': JSON.stringify(list) });
  const win = fakeWindow({ local, session });
  run(win);
  assert.equal(win.location.replaced.length, 1);
  assert.match(win.location.replaced[0], new RegExp(`/plaud/token/${workspace}\\?n=`));

  // A user known only from its workspace key, with a numeric current id.
  const api = run(fakeWindow());
  const byKey = new StubStorage({ 'pld_77:currentWorkspaceId': '5', 'pld_77:workspaceList': JSON.stringify([{ workspaceId: '5', workspaceToken: workspace }]) });
  assert.equal(api.workspaceToken(byKey), workspace);
  // A list that is not an array, or no current id: no workspace token.
  assert.equal(api.workspaceToken(new StubStorage({ 'pld_77:currentWorkspaceId': '5', 'pld_77:workspaceList': '{"workspaceId":"5"}' })), null);
  assert.equal(api.workspaceToken(new StubStorage({ 'pld_77:workspaceList': JSON.stringify([{ workspaceId: '5', workspaceToken: workspace }]) })), null);
});

test('the key-by-key search skips widget keys, goes depth first and stops below depth 8', () => {
  const api = run(fakeWindow());
  const planted = fresh('widget');
  const widgets = new StubStorage({
    'intercom-session-abc': planted,
    'Segment.io.user': JSON.stringify({ t: planted }),
    'frill-auth': planted,
    'SENTRY_replay': planted,
    'amplitude_x': planted,
  });
  assert.equal(api.accountToken(widgets), null);
  assert.equal(widgets.reads.filter((k) => !['pld_tokenstr', 'tokenstr', 'token', 'access_token', 'plaud_token', 'auth_token'].includes(k)).length, 0,
    'no widget key is even read');

  const deep = fresh('deep');
  const expired = jwt({ exp: inSeconds(-5) }, 'old');
  // Depth 0 object, 1 text holding JSON, 2 array, 3 object; the expired
  // token met first is passed over.
  const nested = new StubStorage({ app: JSON.stringify({ cache: JSON.stringify([{ old: expired }, { auth: deep }]) }) });
  assert.equal(api.accountToken(nested), deep);
  const header = fresh('header');
  assert.equal(api.accountToken(new StubStorage({ a: JSON.stringify({ h: `Bearer ${header}` }) })), header);

  let value = deep;
  for (let i = 0; i < 8; i++) value = [value];
  assert.equal(api.accountToken(new StubStorage({ app: JSON.stringify(value) })), deep, 'depth 8 is searched');
  assert.equal(api.accountToken(new StubStorage({ app: JSON.stringify([value]) })), null, 'depth 9 is not');
});

test('token extraction and expiry', () => {
  const api = run(fakeWindow());
  const t = fresh('x');
  const cases = [
    [t, t],
    [`"${t}"`, t],
    [`  ${t}  `, t],
    [`bearer   ${t} `, t],
    [`Bearer ${t} trailing`, `${t} trailing`],
    [`Bearer nothing-here ${t}`, `nothing-here ${t}`],
    [`prefix ${t}; more`, t],
    ['eyJabcd.a.b', null],
    ['not a token', null],
    [42, null],
    [{ token: t }, null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.equal(api.extractToken(input), want, JSON.stringify(input));

  assert.equal(api.isExpired(jwt({ exp: inSeconds(59) })), true);
  assert.equal(api.isExpired(jwt({ exp: inSeconds(-100) })), true);
  assert.equal(api.isExpired(jwt({ exp: inSeconds(120) })), false);
  assert.equal(api.isExpired(jwt({ exp: String(inSeconds(-100)) })), false, 'a text exp is not numeric');
  assert.equal(api.isExpired(jwt({ sub: 'u' })), false);
  assert.equal(api.isExpired('eyJhbGciOi.!!!not-base64.sig'), false);
});

test('runs only in the top frame of a Plaud origin', () => {
  const local = () => new StubStorage({ token: fresh('t') });
  for (const win of [fakeWindow({ local: local(), top: false }), fakeWindow({ local: local(), origin: 'https://evil.test' }),
    fakeWindow({ local: local(), origin: 'http://web.plaud.test' })]) {
    assert.equal(run(win).running, false);
    assert.deepEqual(win.location.replaced, []);
    assert.equal(win.timers.length, 0);
  }
  const ok = fakeWindow({ local: local(), origin: 'https://app.plaud.test' });
  assert.equal(run(ok).running, true);
  assert.equal(ok.location.replaced.length, 1);
});

test('storage that fails is skipped and odd token characters are escaped in the hand-over', () => {
  const broken = { get length() { throw new Error('denied'); }, key() { throw new Error('denied'); }, getItem() { throw new Error('denied'); } };
  const win = fakeWindow({ session: new StubStorage({ token: fresh('s') }) });
  Object.defineProperty(win, 'localStorage', { get() { throw new Error('SecurityError'); } });
  run(win);
  assert.equal(win.location.replaced.length, 1, 'session storage still read');
  const api = run(fakeWindow());
  assert.equal(api.accountToken(broken), null);

  const odd = api.handoverAddress(`${fresh('a')}/x?y#z%`);
  assert.match(odd, /\/plaud\/token\/eyJ[^?#/]*%2fx%3fy%23z%25\?n=0123456789abcdef0123456789abcdef$/);
});
