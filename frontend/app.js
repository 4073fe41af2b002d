// The first page of the program: asks the core for its lists, counts
// "archive-changed" events, shows the address that opened the program, and
// reads a media file through the asset scheme.
const bridge = window.__BRINDLEMOOR__;
const $ = (id) => document.getElementById(id);

function show(id, text, state) {
  const el = $(id);
  el.textContent = text;
  el.className = state;
}

// The lists the page asks the core for. A list whose command the core does not
// answer yet keeps its section hidden instead of showing an error.
const lists = [
  {id: 'folders', command: 'folders_list', one: 'folder'},
  {id: 'sources', command: 'sources_list', one: 'source'},
];

// "1 folder", "2 folders": the list's id is its plural.
function describe({id, one}, list) {
  if (!Array.isArray(list)) return JSON.stringify(list);
  if (list.length === 0) return `No ${id} yet`;
  const names = list.map((item) => (item && (item.name || item.displayName || item.id)) || '?');
  return `${list.length} ${list.length === 1 ? one : id}: ${names.join(', ')}`;
}

async function loadList(entry) {
  const {id, command} = entry;
  try {
    show(id, describe(entry, await bridge.invoke(command, {})), 'ok');
  } catch (error) {
    if (String(error) === `Command ${command} not found`) {
      $(`${id}-section`).hidden = true;
    } else {
      show(id, `Error: ${error}`, 'error');
    }
  }
}

const loadLists = () => lists.forEach(loadList);

function showLinks(links) {
  const list = Array.isArray(links) ? links : [links];
  if (list.length > 0) show('deep-link', list.join('\n'), 'ok');
}

// Only files under the media folder are served; anything else comes back
// refused with its status, never with its content.
async function showMedia(path) {
  if (!path) return;
  const name = path.split('/').pop() || path;
  show('media', `${name}: reading…`, 'pending');
  try {
    const response = await fetch(bridge.convertFileSrc(path));
    if (!response.ok) {
      show('media', `${name}: refused (${response.status})`, 'error');
      return;
    }
    const bytes = await response.arrayBuffer();
    let text = null;
    try {
      text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch (_) {
      // not text: only its size is shown
    }
    if (text !== null && !text.includes('\0')) {
      show('media', `${name}: ${text.slice(0, 200)}`, 'ok');
    } else {
      show('media', `${name}: ${bytes.byteLength} bytes`, 'ok');
    }
  } catch (error) {
    show('media', `${name}: error: ${error}`, 'error');
  }
}

if (!bridge) {
  show('folders', 'Error: this page is not inside the program', 'error');
} else {
  let changes = 0;
  bridge.listen('archive-changed', () => {
    changes += 1;
    $('changes').textContent = String(changes);
    loadLists();
  });
  bridge.listen('deep-link://new-url', (e) => showLinks(e.payload));
  bridge.shell('deep-link:get-current').then((links) => { if (links) showLinks(links); }).catch(() => {});
  $('media-form').addEventListener('submit', (event) => {
    event.preventDefault();
    showMedia($('media-path').value.trim());
  });
  loadLists();
}
