// The first page of the program: asks the core for the sources, counts
// "archive-changed" events and shows the address that opened the program.
const bridge = window.__BRINDLEMOOR__;
const $ = (id) => document.getElementById(id);

function show(id, text, state) {
  const el = $(id);
  el.textContent = text;
  el.className = state;
}

function describeSources(list) {
  if (!Array.isArray(list)) return JSON.stringify(list);
  if (list.length === 0) return 'No sources yet';
  const names = list.map((s) => (s && (s.name || s.displayName || s.id)) || '?');
  return `${list.length} sources: ${names.join(', ')}`;
}

async function loadSources() {
  try {
    show('answer', describeSources(await bridge.invoke('sources_list', {})), 'ok');
  } catch (error) {
    show('answer', `Error: ${error}`, 'error');
  }
}

function showLinks(links) {
  const list = Array.isArray(links) ? links : [links];
  if (list.length > 0) show('deep-link', list.join('\n'), 'ok');
}

if (!bridge) {
  show('answer', 'Error: this page is not inside the program', 'error');
} else {
  let changes = 0;
  bridge.listen('archive-changed', () => {
    changes += 1;
    $('changes').textContent = String(changes);
    loadSources();
  });
  bridge.listen('deep-link://new-url', (e) => showLinks(e.payload));
  bridge.shell('deep-link:get-current').then((links) => { if (links) showLinks(links); }).catch(() => {});
  loadSources();
}
