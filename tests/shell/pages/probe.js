// Exercises the bridge from inside a real page and reports each outcome to the
// probe program through the "probe_report" command.
const b = window.__BRINDLEMOOR__;
const report = (step, value) => b.invoke('probe_report', {step, value});
const settle = (p) => p.then((v) => ({ok: v}), (e) => ({error: String(e)}));

async function fetchText(url) {
  try {
    const r = await fetch(url);
    return {status: r.status, text: r.ok ? await r.text() : null};
  } catch (e) {
    return {failed: String(e)};
  }
}

function loadImage(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('refused');
    img.src = url;
    setTimeout(() => resolve('timeout'), 5000);
  });
}

b.listen('archive-changed', (e) => report('event', {event: e.event, payload: e.payload}));
b.listen('deep-link://new-url', (e) => report('deep-link', e.payload));

async function main() {
  const query = location.search;
  const cfg = await b.invoke('probe_config');
  await report('answer', await settle(b.invoke('sources_list', {})));
  await report('style', getComputedStyle(document.body).backgroundColor);
  if (query.includes('queue=1') || query.includes('short=1')) {
    await report('permissions', {
      show: await settle(b.shell('window:show')),
      focus: await settle(b.shell('window:set-focus')),
      html: await settle(b.shell('clipboard:write-html', {html: '<b>x</b>', altText: 'x'})),
    });
    await report('ready', query);
    return;
  }
  await report('unknown', await settle(b.invoke('no_such_command', {})));
  await report('failure', await settle(b.invoke('probe_fail', {})));
  await report('bytes', await settle(b.invoke('probe_bytes', new Uint8Array([1, 2, 3, 4, 5]))));
  const got = [];
  const channel = new b.Channel((m) => got.push(m));
  const answer = await settle(b.invoke('probe_stream', {channel, count: 3}));
  await new Promise((r) => setTimeout(r, 300));
  await report('channel', {answer, messages: got});
  // Over the request cap: refused before any command sees it.
  await report('cap', await settle(b.invoke('probe_bytes', {text: 'x'.repeat(17 * 1024 * 1024)})));
  // A key given twice inside the arguments, as a page could post it.
  const raw = window.webkit.messageHandlers.brindlemoor.postMessage(
      '{"kind":"command","cmd":"probe_faults","args":{"filter":{"kinds":[],"kinds":[]},"n":1}}');
  await report('repeated', await raw);
  const assets = {};
  for (const [name, path] of Object.entries(cfg.assets || {})) {
    assets[name] = await fetchText(b.convertFileSrc(path));
  }
  for (const [name, path] of Object.entries(cfg.raw || {})) {
    assets[name] = await fetchText('asset://localhost' + path);
  }
  await report('assets', assets);
  if (cfg.cspUrl) {
    await report('csp', {fetch: await fetchText(cfg.cspUrl), image: await loadImage(cfg.cspUrl + '/img.png')});
  }
  await report('permissions', {
    show: await settle(b.shell('window:show')),
    focus: await settle(b.shell('window:set-focus')),
    html: await settle(b.shell('clipboard:write-html', {html: '<b>x</b>', altText: 'x'})),
    shortcut: await settle(b.shell('global-shortcut:register', {shortcut: 'Ctrl+Q'})),
  });
  await report('current-link', await settle(b.shell('deep-link:get-current')));
  await report('opener', {
    file: await settle(b.shell('opener:open-url', {url: 'file:///etc/passwd'})),
    smb: await settle(b.shell('opener:open-url', {url: 'SMB://host/share'})),
  });
  await report('ready', query);
}

main().catch((e) => report('crash', String(e)));
