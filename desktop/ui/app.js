'use strict';
// Tavro's pop-over page. One classic script: the page state, start-up, the
// "tavro" event handler, the views, and a demo backend for plain browsers.

// Last uncaught error or unhandled rejection, for inspection from outside.
window.__tavroError = null;
window.addEventListener('error', (e) => { window.__tavroError = String(e.message); });
window.addEventListener('unhandledrejection', (e) => { window.__tavroError = String(e.reason); });

const BRIDGE = window.__TAVRO__ || null;
const SCREEN = new URLSearchParams(location.search).get('screen') || 'home';
const TURKISH = String(navigator.language || '').toLowerCase().startsWith('tr');

const DELIVERED_MS = 6000;
// The devices float while someone may be looking; after this long without
// input or news they hold still, because every floating frame re-blurs the
// sky behind each orb, which costs a fifth of a core without a GPU.
const CALM_AFTER_MS = 15000;
const RECENT_ROWS = 30;
const HIT_MARGIN = 18;

const TR = {
  'Paste & Send': 'Yapıştır ve Gönder',
  'Clipboard sync': 'Pano senkronu',
  'Open links here': 'Linkleri burada aç',
  'Links you send from your phone open in your browser.': 'Telefondan gönderdiğin linkler tarayıcında açılır.',
  'Copy here, paste on your other devices.': 'Burada kopyala, diğer cihazlarında yapıştır.',
  'Off': 'Kapalı',
  'Recent': 'Son Gelenler',
  'Open received folder': 'Gelenler klasörünü aç',
  'Quit': 'Çık',
  'Starting…': 'Başlatılıyor…',
  'Pair with this code': 'Bu kodla eşleştir',
  'Nearby': 'Yakındakiler',
  'Does {0} show these digits?': '{0} bu rakamları gösteriyor mu?',
  'They match': 'Aynı',
  'They differ': 'Farklı',
  'On your other device, choose': 'Diğer cihazında şunu seç:',
  'Waiting for your device…': 'Cihazın bekleniyor…',
  'Copy code': 'Kodu kopyala',
  'Enter a code': 'Kod gir',
  'Pair': 'Eşleştir',
  'Paired': 'Eşleşti',
  'Copy something here and paste it there.': 'Burada bir şey kopyala, orada yapıştır.',
  'Done': 'Bitti',
  'Send Files…': 'Dosya Gönder…',
  'Send Folder…': 'Klasör Gönder…',
  'Send Text…': 'Metin Gönder…',
  'Forget Device': 'Cihazı Unut',
  'Drop on a device to send': 'Göndermek için bir cihaza bırak',
  'This PC': 'Bu PC',
  'This computer': 'Bu bilgisayar',
  'Pair a device': 'Bir cihaz eşleştir',
  'Then everything you copy can cross over.': 'Sonra kopyaladığın her şey karşıya geçebilir.',
  'Sending to {0}': '{0} cihazına gönderiliyor',
  'Receiving from {0}': '{0} cihazından alınıyor',
  'Delivered to {0}': '{0} cihazına ulaştı',
  '1 device nearby': 'Yakında 1 cihaz',
  '{0} devices nearby': 'Yakında {0} cihaz',
  'Not connected': 'Bağlı değil',
  'Will send when {0} is back': '{0} geri gelince gönderilecek',
  'Drop files on a device, or paste below': 'Dosyaları bir cihaza bırak ya da aşağıdan yapıştır',
  '{0} of {1}': '{0} / {1}',
  'Send 1 file': '1 dosya gönder',
  'Send {0} files': '{0} dosya gönder',
  'Send 1 folder': '1 klasör gönder',
  'Send {0} folders': '{0} klasör gönder',
  'Send 1 file and 1 folder': '1 dosya ve 1 klasör gönder',
  'Send {0} files and 1 folder': '{0} dosya ve 1 klasör gönder',
  'Send 1 file and {0} folders': '1 dosya ve {0} klasör gönder',
  'Send {0} files and {1} folders': '{0} dosya ve {1} klasör gönder',
  'Keep folders as archives': 'Klasörleri arşiv olarak sakla',
  'Unfinished files': 'Yarım kalan dosyalar',
  'None waiting': 'Bekleyen yok',
  '1 file · {0}': '1 dosya · {0}',
  '{0} files · {1}': '{0} dosya · {1}',
  'Clear': 'Temizle',
  'Received folders stay .zip files.': 'Gelen klasörler .zip dosyası olarak kalır.',
  '{0} · tap a device': '{0} · bir cihaza dokun',
  'Tap a device · Esc to cancel': 'Bir cihaza dokun · Esc ile vazgeç',
  'to {0}': '{0} cihazına',
  'Add a device': 'Bir cihaz ekle',
  'Sent to {0}': '{0} cihazına gönderildi',
  'Couldn\'t send {0}': '{0} gönderilemedi',
  '{0} may have arrived': '{0} ulaşmış olabilir',
  'Not enough space for {0}': '{0} için yeterli yer yok',
  'Waiting for {0}': '{0} bekleniyor',
  'Code copied': 'Kod kopyalandı',
  'Paired with {0}': '{0} ile eşleşti',
  'Forgot {0}': '{0} unutuldu',
  'Text to {0}': '{0} cihazına metin',
  'Forget {0}? You can pair again any time.': '{0} unutulsun mu? İstediğin zaman yeniden eşleştirebilirsin.',
  'What you receive shows up here.': 'Gelenler burada görünür.',
  'Copied': 'Kopyalandı',
  'Clipboard': 'Pano',
  'Copied image': 'Kopyalanan görsel',
  'Unknown': 'Bilinmeyen',
  'Just now': 'Az önce',
  '{0} min ago': '{0} dk. önce',
  '{0} hr ago': '{0} sa. önce',
  'Settings': 'Ayarlar',
  'Start with Windows': 'Windows ile başlat',
  'Start at login': 'Oturum açılınca başlat',
  'Tavro waits quietly in the tray.': 'Tavro tepside sessizce bekler.',
  'Devices': 'Cihazlar',
  'Add Device…': 'Cihaz Ekle…',
  'About': 'Hakkında',
  'Forget': 'Unut',
  'No devices yet.': 'Henüz cihaz yok.',
  "Everything you send goes straight to your own devices, end-to-end encrypted. Tavro has no accounts and can't see your data.":
    "Gönderdiğin her şey uçtan uca şifreli olarak doğrudan kendi cihazlarına gider. Tavro'da hesap yoktur ve verilerini göremez.",
  'Privacy Policy': 'Gizlilik Politikası',
  'Help & Support': 'Yardım ve Destek',
  'Open Tavro from anywhere': "Tavro'yu her yerden aç",
  'Cancel': 'Vazgeç',
  'Add device': 'Cihaz ekle',
  'Close': 'Kapat',
  'Your devices': 'Cihazların',
  'Pairing code': 'Eşleştirme kodu',
  'Send': 'Gönder',
  'Sending {0} to {1}': '{0}, {1} cihazına gönderiliyor',
  'Receiving {0} from {1}': '{0}, {1} cihazından alınıyor',
  '{0}: {1}%': '{0}: %{1}',
  'Sent {0} to {1}': '{0}, {1} cihazına gönderildi',
  '{0} cancelled': '{0} iptal edildi',
  'From {0}: {1}': '{0} cihazından: {1}',
};

const state = {
  me: 'This PC',
  // This device's own kind, from the snapshot: Linux gets its own words and
  // picture, everything else the Windows ones.
  meKind: 'windows',
  peers: [],
  inbox: [],
  transfers: new Map(),
  clipboardSync: true,
  pairingCode: null,
  nearby: [],
  comparing: null,
  dropTarget: null,
  pendingFiles: [],
  pendingFolders: 0,  // how many of the pending paths are folders
  // Per transfer id, what the live region has said of it: the last quarter
  // (0 to 3) and whether its end was said.
  spoken: new Map(),
  // Until the snapshot has come: what events and the user said meanwhile
  // ('peers', 'clipboardSync', 'keepArchives'). That is as new as the
  // snapshot or newer, so the snapshot does not overwrite it.
  starting: true,
  saidWhileStarting: new Set(),
};

function said(what) {
  if (state.starting) state.saidWhileStarting.add(what);
}

const $ = (id) => document.getElementById(id);

// ---- texts and formatting -------------------------------------------------

function hasTr(key) {
  return Object.prototype.hasOwnProperty.call(TR, key);
}

function t(key, ...args) {
  const text = TURKISH && hasTr(key) ? TR[key] : key;
  return text.replace(/\{(\d)\}/g, (_, i) => String(args[Number(i)]));
}

function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// Decimal units and three figures, as the program's own size_text writes
// them: computed on whole bytes, so halves round up exactly, not as binary
// fractions would make them.
function fmtBytes(n) {
  const bytes = Math.max(0, Math.floor(Number(n) || 0));
  if (bytes < 1000) return bytes + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let divisor = 1000;
  let unit = 0;
  while (unit < units.length - 1 && Math.floor(bytes / divisor) >= 1000) {
    divisor *= 1000;
    unit += 1;
  }
  const whole = Math.floor(bytes / divisor);
  const rest = bytes - whole * divisor;
  if (whole < 10) {
    const tenths = whole * 10 + Math.floor((rest * 20 + divisor) / (2 * divisor));
    return `${Math.floor(tenths / 10)}.${tenths % 10} ${units[unit]}`;
  }
  return `${whole + (rest * 2 >= divisor ? 1 : 0)} ${units[unit]}`;
}

function fmtAgo(ms) {
  const s = (Date.now() - ms) / 1000;
  if (s < 60) return t('Just now');
  if (s < 3600) return t('{0} min ago', Math.floor(s / 60));
  if (s < 86400) return t('{0} hr ago', Math.floor(s / 3600));
  return new Date(ms).toLocaleDateString();
}

function peerName(id) {
  const peer = state.peers.find((p) => p.id === id);
  return peer ? peer.name : t('Unknown');
}

function glyph(kind) {
  switch (kind) {
    case 'iphone': return 'd-iphone';
    case 'ipad': return 'd-ipad';
    case 'mac': return 'd-mac';
    default: return 'd-windows';
  }
}

function icon(id) {
  return `<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><use href="#${id}"/></svg>`;
}

function baseName(path) {
  return String(path).split(/[\\/]/).pop();
}

// An item's text on one line and short enough to say or show in a row.
const SNIPPET_CHARS = 60;
function snippet(text) {
  const line = String(text ?? '').replace(/\s+/g, ' ').trim();
  return line.length > SNIPPET_CHARS ? line.slice(0, SNIPPET_CHARS - 1).trimEnd() + '…' : line;
}

// Translates the markup's own texts once, before any handler is attached.
function translateStatic() {
  document.documentElement.lang = 'tr';
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const raw = node.nodeValue;
    const key = raw.trim();
    if (!key) continue;
    let text = null;
    if (hasTr(key)) text = TR[key];
    else if (key.endsWith('.') && hasTr(key.slice(0, -1))) text = TR[key.slice(0, -1)];
    if (text === null) continue;
    const at = raw.indexOf(key);
    node.nodeValue = raw.slice(0, at) + text + raw.slice(at + key.length);
  }
  for (const el of document.body.querySelectorAll('[placeholder], [aria-label], [title]')) {
    for (const attr of ['aria-label', 'title']) {
      const value = el.getAttribute(attr);
      if (value !== null && hasTr(value)) el.setAttribute(attr, TR[value]);
    }
  }
}

// ---- commands -------------------------------------------------------------

function invoke(command, args = {}) {
  if (!BRIDGE) return demoInvoke(command, args);
  try {
    return Promise.resolve(BRIDGE.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Commands whose outcome the user is never told about.
function fire(command, args) {
  invoke(command, args).catch(() => {});
}

async function run(promise, okText, pulsePeer) {
  let result;
  try {
    result = await promise;
  } catch (e) {
    toast(String(e));
    return;
  }
  // The device is away: the send waits in the outbox, shown in the list.
  if (result && result.queued === true) {
    if (pulsePeer) toast(t('Waiting for {0}', peerName(pulsePeer)));
    return;
  }
  if (pulsePeer) comet(pulsePeer, false);
  if (okText) toast(okText);
}

// The one polite live region: each message is a node of its own, so two
// said in one turn are both read; old ones go once there are more than a few.
const SPOKEN_KEPT = 6;
function announce(text) {
  const region = $('announcer');
  const line = document.createElement('p');
  line.textContent = text;
  region.appendChild(line);
  while (region.childElementCount > SPOKEN_KEPT) region.firstElementChild.remove();
}

let toastTimer = 0;
// The toast is only seen; what it says is read out through the live region.
function toast(text) {
  announce(text);
  const el = $('toast');
  el.textContent = text;
  el.hidden = true;
  void el.offsetWidth; // restart the pop-in
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 1800);
}

// ---- derived state --------------------------------------------------------

function activeTransfers() {
  return [...state.transfers.values()].filter((r) => r.state === 'running');
}

// Sends kept in the outbox until their device can be reached.
function queuedTransfers() {
  return [...state.transfers.values()].filter((r) => r.state === 'queued');
}

function activeFor(peerId) {
  return activeTransfers().find((r) => r.peer === peerId) || null;
}

function recentDelivery(peerId) {
  const now = Date.now();
  for (const r of state.transfers.values()) {
    if (r.state === 'done' && !r.incoming && now - r.at < DELIVERED_MS &&
        (peerId === undefined || r.peer === peerId)) return r;
  }
  return null;
}

function fraction(r) {
  return r.size > 0 ? r.bytes / r.size : 0;
}

// ---- status header --------------------------------------------------------

// "Send 2 files and 1 folder": a folder travels as one item.
function sendTitle(files, folders) {
  if (!folders) return files === 1 ? t('Send 1 file') : t('Send {0} files', files);
  if (!files) return folders === 1 ? t('Send 1 folder') : t('Send {0} folders', folders);
  if (files === 1 && folders === 1) return t('Send 1 file and 1 folder');
  if (folders === 1) return t('Send {0} files and 1 folder', files);
  if (files === 1) return t('Send 1 file and {0} folders', folders);
  return t('Send {0} files and {1} folders', files, folders);
}

// Sets the paths waiting for a device, counting the folders among them.
async function setPending(paths) {
  state.pendingFiles = paths;
  state.pendingFolders = 0;
  if (!BRIDGE || !paths.length) return;
  try {
    const kinds = await invoke('path_kinds', { paths });
    // Paths taken meanwhile (by a newer hand-over or a send) keep their own count.
    if (state.pendingFiles === paths && Array.isArray(kinds)) state.pendingFolders = kinds.filter((k) => k === true).length;
  } catch (e) {
    // Counted as files: the send itself tells folders apart.
  }
}

// Whether the program counts the device as there now; a list without the
// word (an older program's) says nothing of presence.
function isPresent(peer) {
  return peer.present !== false;
}

function renderHeader() {
  const files = state.pendingFiles;
  const count = state.peers.length;
  const here = state.peers.filter(isPresent).length;
  const active = activeTransfers()[0];
  const delivered = recentDelivery();
  let title;
  let subtitle;
  if (files.length && count) {
    title = sendTitle(files.length - state.pendingFolders, state.pendingFolders);
    subtitle = files.length === 1 ? t('{0} · tap a device', baseName(files[0])) : t('Tap a device · Esc to cancel');
  } else if (!count) {
    title = t('Pair a device');
    subtitle = t('Then everything you copy can cross over.');
  } else if (active) {
    title = t(active.incoming ? 'Receiving from {0}' : 'Sending to {0}', peerName(active.peer));
    subtitle = active.name + ' · ' + t('{0} of {1}', fmtBytes(active.bytes), fmtBytes(active.size));
  } else if (delivered) {
    title = t('Delivered to {0}', peerName(delivered.peer));
    subtitle = delivered.name;
  } else {
    if (!here) title = t('Not connected');
    else title = here === 1 ? t('1 device nearby') : t('{0} devices nearby', here);
    subtitle = t('Drop files on a device, or paste below');
  }
  $('title').textContent = title;
  $('subtitle').textContent = subtitle;
}

// ---- orbit ----------------------------------------------------------------

// Centre, radii and node centres of the orbit for a box of w × h and n nodes.
function orbitLayout(w, h, n) {
  const c = { x: w / 2, y: 0.74 * h };
  const r = { x: 0.37 * w, y: 0.5 * h };
  let angles;
  if (n === 1) angles = [90];
  else if (n === 2) angles = [145, 35];
  else if (n === 3) angles = [160, 90, 20];
  else angles = Array.from({ length: n }, (_, i) => 168 - (i * 156) / (n - 1));
  const points = angles.map((deg) => {
    const a = (deg * Math.PI) / 180;
    return { x: c.x + Math.cos(a) * r.x, y: c.y - Math.sin(a) * r.y, angle: deg };
  });
  return { c, r, points };
}

function curve(a, b, bow) {
  const mx = (a.x + b.x) / 2 + bow * (b.y - a.y);
  const my = (a.y + b.y) / 2 - bow * Math.abs(b.x - a.x);
  return `M${a.x.toFixed(1)} ${a.y.toFixed(1)}Q${mx.toFixed(1)} ${my.toFixed(1)} ${b.x.toFixed(1)} ${b.y.toFixed(1)}`;
}

const RING_C = 2 * Math.PI * 38;

function sparks(path) {
  let dots = '';
  for (const start of [0, 0.47, 0.94]) {
    dots += `<circle class="spark-dot" r="4.5" opacity="0">` +
      `<animateMotion dur="1.4s" begin="-${start}s" repeatCount="indefinite" path="${path}"/>` +
      `<animate attributeName="opacity" values="0;1;0" dur="1.4s" begin="-${start}s" repeatCount="indefinite"/>` +
      `</circle>`;
  }
  return `<path class="spark-path" d="${path}"/>${dots}`;
}

function peerNode(peer, point) {
  const active = activeFor(peer.id);
  const delivered = active ? null : recentDelivery(peer.id);
  const f = active ? fraction(active) : 1;
  const ring = active || delivered
    ? `<svg class="ring" viewBox="0 0 82 82" aria-hidden="true"><circle cx="41" cy="41" r="38"` +
      ` stroke-dasharray="${RING_C.toFixed(2)}" style="stroke-dashoffset:${(RING_C * (1 - f)).toFixed(2)}"/></svg>`
    : '';
  const dot = active || delivered || !isPresent(peer) ? '' : '<span class="online"></span>';
  const label = esc(peer.name) + (active ? ' ' + Math.round(f * 100) + '%' : '');
  const drop = state.dropTarget === peer.id ? ' drop' : '';
  const away = isPresent(peer) ? '' : ' away';
  return `<div class="node${drop}${away}" role="listitem" style="left:${point.x.toFixed(1)}px;top:${point.y.toFixed(1)}px">` +
    `<button class="orb" type="button" data-peer="${esc(peer.id)}" aria-label="${label}">` +
    `${icon(delivered ? 'i-check' : glyph(peer.kind))}${ring}${dot}</button>` +
    `<span class="label" aria-hidden="true">${label}</span></div>`;
}

function renderOrbit() {
  const box = $('orbit');
  const w = box.clientWidth || 352;
  const h = box.clientHeight || 236;
  const peers = state.peers;
  const { c, r, points } = orbitLayout(w, h, Math.max(peers.length, 1));
  // Carry ring offsets over the redraw so that their change animates.
  const before = new Map();
  for (const orb of box.querySelectorAll('.orb[data-peer]')) {
    const circle = orb.querySelector('.ring circle');
    if (circle) before.set(orb.dataset.peer, circle.style.strokeDashoffset);
  }

  let lines = '';
  peers.forEach((peer, i) => {
    const active = activeFor(peer.id);
    if (!active) return;
    lines += sparks(active.incoming ? curve(points[i], c, 0.25) : curve(c, points[i], 0.25));
  });
  let html = `<svg class="orbit-bg" viewBox="0 0 ${w} ${h}" aria-hidden="true">` +
    `<defs><radialGradient id="orbit-glow"><stop offset="0" stop-color="#fff" stop-opacity=".55"/>` +
    `<stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient></defs>` +
    `<ellipse class="orbit-path" cx="${c.x}" cy="${c.y}" rx="${r.x}" ry="${r.y}"/>` +
    `<ellipse class="orbit-inner" cx="${c.x}" cy="${c.y}" rx="${0.55 * r.x}" ry="${0.5 * r.y}"/>` +
    `<circle class="orbit-glow" cx="${c.x}" cy="${c.y}" r="90" fill="url(#orbit-glow)"/>${lines}</svg>`;
  if (!peers.length) {
    const p = points[0];
    html += `<div class="node" role="listitem" style="left:${p.x.toFixed(1)}px;top:${p.y.toFixed(1)}px">` +
      `<button class="orb add" type="button" aria-label="${esc(t('Add a device'))}">${icon('i-plus')}</button>` +
      `<span class="label" aria-hidden="true">${esc(t('Add a device'))}</span></div>`;
  }
  peers.forEach((peer, i) => { html += peerNode(peer, points[i]); });
  html += `<div class="node me" role="listitem" style="left:${c.x.toFixed(1)}px;top:${(c.y + 8).toFixed(1)}px">` +
    `<span class="orb me-orb">${icon(state.meKind === 'linux' ? 'd-linux' : 'd-windows')}</span>` +
    `<span class="label">${esc(t(state.meKind === 'linux' ? 'This computer' : 'This PC'))}</span></div>`;
  const focused = box.contains(document.activeElement) ? document.activeElement : null;
  const focusKey = focused && (focused.dataset.peer ? `.orb[data-peer="${CSS.escape(focused.dataset.peer)}"]` : '.orb.add');
  box.innerHTML = html;
  if (focusKey) {
    const again = box.querySelector(focusKey) || box.querySelector('.orb[data-peer], .orb.add');
    if (again) again.focus({ preventScroll: true });
  }

  const moved = [];
  for (const orb of box.querySelectorAll('.orb[data-peer]')) {
    const circle = orb.querySelector('.ring circle');
    const from = before.get(orb.dataset.peer);
    if (!circle || !from || from === circle.style.strokeDashoffset) continue;
    moved.push([circle, circle.style.strokeDashoffset]);
    circle.style.strokeDashoffset = from;
  }
  if (moved.length) {
    void box.offsetWidth;
    for (const [circle, to] of moved) circle.style.strokeDashoffset = to;
  }
}

function orbCentre(orb, box) {
  const o = orb.getBoundingClientRect();
  const b = box.getBoundingClientRect();
  return { x: o.left + o.width / 2 - b.left, y: o.top + o.height / 2 - b.top, radius: o.width / 2 };
}

// The delivery animation: a comet from this computer to a peer or back.
function comet(peerId, incoming) {
  if (matchMedia('(prefers-reduced-motion: reduce)').matches) return;
  const box = $('orbit');
  const orb = [...box.querySelectorAll('.orb[data-peer]')].find((o) => o.dataset.peer === peerId);
  const me = box.querySelector('.me-orb');
  if (!orb || !me) return;
  const peer = orbCentre(orb, box);
  const mine = orbCentre(me, box);
  const [a, b] = incoming ? [peer, mine] : [mine, peer];
  const path = curve(a, b, 0.3);

  let trail = '';
  for (let i = 6; i >= 0; i -= 1) {
    const begin = (0.025 * i).toFixed(3) + 's';
    trail += `<circle class="comet-dot${i === 0 ? ' head' : ''}" r="${(7 - 0.8 * i).toFixed(1)}" visibility="hidden">` +
      `<set attributeName="visibility" to="visible" begin="${begin}" fill="freeze"/>` +
      `<animateMotion dur="0.65s" begin="${begin}" fill="freeze" calcMode="spline" keyTimes="0;1" keySplines=".65 0 .35 1" path="${path}"/>` +
      `<animate attributeName="opacity" values="${(1 - 0.13 * i).toFixed(2)};${(1 - 0.13 * i).toFixed(2)};0" keyTimes="0;0.92;1" dur="0.7s" begin="${begin}" fill="freeze"/>` +
      `</circle>`;
  }
  let rings = '';
  for (const start of [0.65, 0.83, 1.01]) {
    rings += `<circle class="comet-ring" cx="${b.x.toFixed(1)}" cy="${b.y.toFixed(1)}" r="${b.radius}" opacity="0" stroke-width="3">` +
      `<animate attributeName="r" from="${b.radius}" to="${(2.4 * b.radius).toFixed(1)}" dur="1s" begin="${start}s" fill="freeze"/>` +
      `<animate attributeName="stroke-width" from="3" to="0.5" dur="1s" begin="${start}s" fill="freeze"/>` +
      `<animate attributeName="opacity" values="0;0.9;0" keyTimes="0;0.05;1" dur="1s" begin="${start}s" fill="freeze"/>` +
      `</circle>`;
  }
  const layer = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  layer.setAttribute('class', 'comet');
  layer.setAttribute('aria-hidden', 'true');
  layer.setAttribute('viewBox', `0 0 ${box.clientWidth} ${box.clientHeight}`);
  layer.style.left = box.offsetLeft + 'px';
  layer.style.top = box.offsetTop + 'px';
  layer.style.width = box.clientWidth + 'px';
  layer.style.height = box.clientHeight + 'px';
  layer.innerHTML = rings + trail;
  box.parentElement.appendChild(layer);
  setTimeout(() => layer.remove(), 2200);
}

// ---- keyboard -------------------------------------------------------------

// What had focus when each layer (overlay, menu) opened: it gets it back
// when the layer closes.
const focusBefore = new Map();

function focusables(root) {
  return [...root.querySelectorAll('button, input, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);
}

// The first device, or "Add device" while there is none.
function focusStart() {
  const orb = $('orbit').querySelector('.orb[data-peer], .orb.add');
  if (orb) orb.focus({ preventScroll: true });
}

function openLayer(id, first = null) {
  if (!focusBefore.has(id)) focusBefore.set(id, document.activeElement);
  $(id).hidden = false;
  const target = first || focusables($(id))[0];
  if (target) target.focus();
}

function closeLayer(id) {
  $(id).hidden = true;
  const back = focusBefore.get(id);
  focusBefore.delete(id);
  if (back && back.isConnected && back.getClientRects().length) back.focus();
  else if (!topLayer()) focusStart();
}

// The open layer that holds the keyboard, topmost first.
function topLayer() {
  return ['ask', 'pairing', 'settings', 'menu'].find((id) => !$(id).hidden) || null;
}

// Tab and Shift+Tab stay inside an open layer.
function keepFocusIn(layer, e) {
  const items = focusables($(layer));
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at === -1 || at === items.length - 1 ? 0 : at + 1);
  e.preventDefault();
  items[next].focus();
}

// Arrow keys step through the orbit's devices, or the menu's items.
function stepFocus(items, e) {
  const at = items.indexOf(document.activeElement);
  if (at === -1 || !items.length) return false;
  const back = e.key === 'ArrowLeft' || e.key === 'ArrowUp';
  items[(at + (back ? items.length - 1 : 1)) % items.length].focus();
  e.preventDefault();
  return true;
}

// ---- device menu ----------------------------------------------------------

function openMenu(peerId, x, y) {
  const peer = state.peers.find((p) => p.id === peerId);
  if (!peer) return;
  const menu = $('menu');
  menu.dataset.peer = peerId;
  $('menuTitle').textContent = peer.name;
  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const left = Math.max(8, Math.min(x - w / 2, window.innerWidth - w - 8));
  const top = Math.min(y + 10, window.innerHeight - h - 8);
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  if (!focusBefore.has('menu')) focusBefore.set('menu', $('orbit').querySelector(`.orb[data-peer="${CSS.escape(peerId)}"]`));
  menu.querySelector('.menu-item').focus({ preventScroll: true });
}

function closeMenu() {
  if (!$('menu').hidden) closeLayer('menu');
}

async function menuAction(action) {
  closeMenu();
  const peer = state.peers.find((p) => p.id === $('menu').dataset.peer);
  if (!peer) return;
  if (action === 'paste') {
    run(invoke('send_clipboard', { peer: peer.id }), t('Sent to {0}', peer.name), peer.id);
  } else if (action === 'files' || action === 'folder') {
    if (!BRIDGE) return;
    let paths = null;
    try {
      paths = await BRIDGE.openFiles(action === 'folder' ? { folders: true } : undefined);
    } catch (e) {
      return;
    }
    if (paths && paths.length) run(invoke('send_files', { peer: peer.id, paths }));
  } else if (action === 'text') {
    const text = await ask({ title: t('Text to {0}', peer.name), withText: true, ok: t('Send') });
    if (text && text.trim()) {
      run(invoke('send_text', { peer: peer.id, text, clipboard: false }), t('Sent to {0}', peer.name), peer.id);
    }
  } else if (action === 'unpair') {
    forget(peer);
  }
}

// The page's own dialog, in its language and style: a multi-line text
// (resolves to it, or null when cancelled) or a yes or no (true or false).
// Focus goes into it and back where it was when it closes.
let asking = null;

function ask({ title, message = '', withText = false, ok, danger = false }) {
  if (asking) asking.finish(null);
  $('askTitle').textContent = title;
  $('askMessage').textContent = message;
  $('askMessage').hidden = !message;
  $('askText').hidden = !withText;
  $('askText').value = '';
  $('askOk').textContent = ok;
  $('askOk').classList.toggle('danger', danger);
  $('askCancel').textContent = t('Cancel');
  openLayer('ask', withText ? $('askText') : $('askOk'));
  return new Promise((resolve) => {
    asking = {
      finish(answer) {
        asking = null;
        closeLayer('ask');
        resolve(answer);
      },
      answer: () => (withText ? $('askText').value : true),
      refusal: withText ? null : false,
    };
  });
}

function forget(peer) {
  ask({ title: t('Forget Device'), message: t('Forget {0}? You can pair again any time.', peer.name), ok: t('Forget'), danger: true })
    .then((yes) => { if (yes) forgetConfirmed(peer); });
}

function forgetConfirmed(peer) {
  run(invoke('unpair', { peer: peer.id }), t('Forgot {0}', peer.name));
}

function onOrbitClick(e) {
  if (e.target.closest('.orb.add')) {
    openPairing();
    return;
  }
  const orb = e.target.closest('.orb[data-peer]');
  if (!orb) return;
  const peerId = orb.dataset.peer;
  // Said at once: what goes to a device that is away waits for it.
  const peer = state.peers.find((p) => p.id === peerId);
  if (peer && !isPresent(peer)) toast(t('Will send when {0} is back', peer.name));
  if (state.pendingFiles.length) {
    const paths = state.pendingFiles;
    state.pendingFiles = [];
    state.pendingFolders = 0;
    run(invoke('send_files', { peer: peerId, paths }));
    render();
    return;
  }
  if (e.detail === 0) {
    // Enter or Space: there is no pointer, so the menu goes under the orb.
    const r = orb.getBoundingClientRect();
    openMenu(peerId, r.left + r.width / 2, r.bottom - 10);
    return;
  }
  openMenu(peerId, e.clientX, e.clientY);
}

// ---- drag and drop --------------------------------------------------------

function hitPeer(x, y) {
  for (const orb of $('orbit').querySelectorAll('.orb[data-peer]')) {
    const r = orb.getBoundingClientRect();
    if (x >= r.left - HIT_MARGIN && x <= r.right + HIT_MARGIN &&
        y >= r.top - HIT_MARGIN && y <= r.bottom + HIT_MARGIN) return orb.dataset.peer;
  }
  return state.peers.length === 1 ? state.peers[0].id : null;
}

function onDragDrop(ev) {
  const ratio = window.devicePixelRatio || 1;
  const pos = ev && ev.position;
  const hit = pos ? hitPeer(pos.x / ratio, pos.y / ratio) : null;
  const hint = $('hint');
  const type = ev && ev.type;
  if (type === 'enter' || type === 'over') {
    hint.hidden = hit !== null;
    if (hit !== state.dropTarget) {
      state.dropTarget = hit;
      renderOrbit();
    }
    return;
  }
  if (type === 'drop') {
    const target = state.dropTarget || hit;
    state.dropTarget = null;
    hint.hidden = true;
    const paths = ev.paths || [];
    if (target && paths.length) run(invoke('send_files', { peer: target, paths }));
    renderOrbit();
    return;
  }
  state.dropTarget = null;
  hint.hidden = true;
  renderOrbit();
}

// ---- sheet ----------------------------------------------------------------

const PICTURE = /\.(jpe?g|png|heic|gif|webp)$/i;

function itemView(item) {
  const c = item.content || {};
  const from = peerName(item.from);
  switch (c.type) {
    case 'link': {
      let title;
      try {
        title = new URL(c.url).host;
      } catch (e) {
        title = c.url;
      }
      return { icon: 'i-link', title, sub: from };
    }
    case 'clipboard':
      return { icon: 'i-clipboard', title: c.text, sub: from + ' · ' + t('Clipboard') };
    case 'text':
      return { icon: 'i-text', title: c.text, sub: from };
    case 'image':
      return { icon: 'i-photo', title: t('Copied image'), sub: from + ' · ' + t('Clipboard'), picture: c.path };
    case 'file': {
      if (c.folder === true) return { icon: 'i-folder', title: c.name, sub: from + ' · ' + fmtBytes(c.size) };
      const picture = PICTURE.test(String(c.name));
      return {
        icon: picture ? 'i-photo' : 'i-doc', title: c.name, sub: from + ' · ' + fmtBytes(c.size),
        picture: picture ? c.path : undefined,
      };
    }
    default:
      return { icon: 'i-text', title: '', sub: from };
  }
}

function thumbnail(path) {
  if (!BRIDGE || !path) return '';
  let src;
  try {
    src = BRIDGE.fileSrc(path);
  } catch (e) {
    return '';
  }
  return `<img class="thumb" alt="" loading="lazy" src="${esc(src)}">`;
}

function recentRow(item) {
  const view = itemView(item);
  const title = String(view.title ?? '').replace(/\s+/g, ' ').trim();
  return `<div class="row item" data-id="${esc(item.id)}">` +
    `<span class="tile">${icon(view.icon)}${thumbnail(view.picture)}</span>` +
    `<span class="row-text"><span class="item-title">${esc(title)}</span><small>${esc(view.sub)}</small></span>` +
    `<span class="age">${esc(fmtAgo(item.date))}</span></div>`;
}

// A row per running or waiting transfer: which way it goes (arrow down for
// what comes in), what it is, and how far it got or whom it waits for.
function transferRow(r) {
  const pct = 100 * fraction(r);
  const queued = r.state === 'queued';
  const detail = queued ? t('Waiting for {0}', peerName(r.peer)) :
    t('{0} of {1}', fmtBytes(r.bytes), fmtBytes(r.size));
  // A queued text is named by its words, on one line.
  const name = queued ? snippet(r.name) : String(r.name);
  const cancel = t('Cancel');
  return `<div class="xfer${queued ? ' queued' : ''}" data-id="${esc(r.id)}">` +
    `<span class="tile round">${icon(r.incoming ? 'i-down' : 'i-up')}</span>` +
    `<span class="xfer-main"><span class="xfer-line"><b title="${esc(name)}">${esc(name)}</b>` +
    `<span class="xfer-size">${esc(detail)}</span></span>` +
    `<span class="track"><i style="width:${pct.toFixed(2)}%"></i></span></span>` +
    `<button class="xfer-cancel" type="button" data-id="${esc(r.id)}" aria-label="${esc(cancel)}" title="${esc(cancel)}">${icon('i-x')}</button></div>`;
}

function renderSheet() {
  const first = state.peers[0];
  $('sendBar').hidden = !first;
  $('sendTo').textContent = first ? t('to {0}', first.name) : '';

  const list = $('transfers');
  const before = new Map();
  for (const fill of list.querySelectorAll('.xfer .track i')) {
    before.set(fill.closest('.xfer').dataset.id, fill.style.width);
  }
  list.innerHTML = [...activeTransfers(), ...queuedTransfers()].map(transferRow).join('');
  const moved = [];
  for (const fill of list.querySelectorAll('.xfer .track i')) {
    const from = before.get(fill.closest('.xfer').dataset.id);
    if (!from || from === fill.style.width) continue;
    moved.push([fill, fill.style.width]);
    fill.style.width = from;
  }
  if (moved.length) {
    void list.offsetWidth;
    for (const [fill, to] of moved) fill.style.width = to;
  }

  $('swClip').checked = state.clipboardSync;
  $('clipLine').textContent = state.clipboardSync ? t('Copy here, paste on your other devices.') : t('Off');

  const recent = $('recent');
  recent.innerHTML = state.inbox.length
    ? state.inbox.slice(0, RECENT_ROWS).map(recentRow).join('')
    : `<div class="empty">${esc(t('What you receive shows up here.'))}</div>`;
}

function openItem(row) {
  const item = state.inbox.find((i) => i.id === row.dataset.id);
  if (!item) return;
  const c = item.content || {};
  if (c.type === 'file' || c.type === 'image') {
    fire('open_path', { path: c.path });
    return;
  }
  fire('copy_text', { text: c.type === 'link' ? c.url : c.text });
  if (row.querySelector('.badge')) return;
  const badge = document.createElement('span');
  badge.className = 'badge';
  badge.textContent = t('Copied');
  row.appendChild(badge);
  setTimeout(() => badge.remove(), 1200);
}

function render() {
  renderHeader();
  renderOrbit();
  renderSheet();
}

// ---- pairing overlay ------------------------------------------------------

async function openPairing() {
  openLayer('pairing');
  $('pairWait').hidden = false;
  $('pairDone').hidden = true;
  $('pairError').hidden = true;
  $('codeForm').hidden = true;
  $('compare').hidden = true;
  state.comparing = null;
  // While the view is open, nearby computers may pair by comparing digits.
  fire('pairing_view', { open: true });
  invoke('nearby').then((list) => showNearby(list), () => showNearby([]));
  $('codeText').hidden = true;
  const qr = $('qr');
  qr.innerHTML = '<span class="spinner"></span>';
  try {
    const result = await invoke('pairing_code');
    state.pairingCode = result.code;
    qr.innerHTML = result.svg;
    // The code as text, for a computer that cannot scan: selectable whole.
    $('codeText').textContent = result.code;
    $('codeText').hidden = false;
  } catch (e) {
    qr.innerHTML = `<p class="qr-error">${esc(String(e))}</p>`;
  }
}

function closePairing() {
  if ($('pairing').hidden) return;
  fire('pairing_view', { open: false });
  closeLayer('pairing');
}

// The computers nearby that offer to pair by comparing digits.
function showNearby(list) {
  state.nearby = Array.isArray(list) ? list : [];
  $('nearby').hidden = !state.nearby.length;
  $('nearbyList').innerHTML = state.nearby.map((d) =>
    `<button class="chip" type="button" data-nearby="${esc(d.id)}">${icon(glyph(d.kind))}${esc(d.name)}</button>`).join('');
}

async function pairNearby(id) {
  const error = $('pairError');
  error.hidden = true;
  try {
    showPaired(await invoke('pair_nearby', { peer: id }));
  } catch (err) {
    error.textContent = String(err);
    error.hidden = false;
  }
  $('compare').hidden = true;
}

// A comparison: the digits to check against the other device, then how it
// ended; a failed one is always said.
function onComparison(p) {
  if (p.state === 'shown') {
    state.comparing = p.peer;
    $('compareQuestion').textContent = t('Does {0} show these digits?', p.name);
    $('compareDigits').textContent = String(p.digits).replace(/^(\d{3})/, '$1 ');
    $('compare').hidden = false;
    $('pairError').hidden = true;
    return;
  }
  if (p.peer !== state.comparing) return;
  state.comparing = null;
  $('compare').hidden = true;
  if (p.state === 'failed') {
    $('pairError').textContent = String(p.error || '');
    $('pairError').hidden = false;
  }
}

function answerComparison(accepted) {
  if (!state.comparing) return;
  fire('answer_comparison', { peer: state.comparing, accepted });
  $('compare').hidden = true;
}

function showPaired(peer) {
  const name = peer && peer.name;
  if ($('pairing').hidden) {
    toast(t('Paired with {0}', name));
    return;
  }
  $('pairWait').hidden = true;
  $('pairDone').hidden = false;
  $('pairedTitle').textContent = t('Paired with {0}', name);
  $('pairOk').focus();
}

async function submitCode(e) {
  e.preventDefault();
  const error = $('pairError');
  error.hidden = true;
  try {
    showPaired(await invoke('pair', { code: $('codeInput').value }));
  } catch (err) {
    error.textContent = String(err);
    error.hidden = false;
  }
}

// ---- settings overlay -----------------------------------------------------

function renderSettingsDevices() {
  const list = $('settingsDevices');
  list.innerHTML = state.peers.length
    ? state.peers.map((p) => `<div class="row device">` +
        `<span class="tile">${icon(glyph(p.kind))}</span>` +
        `<span class="row-text"><b>${esc(p.name)}</b></span>` +
        `<button class="forget" type="button" data-peer="${esc(p.id)}">${esc(t('Forget'))}</button></div>`).join('')
    : `<div class="empty">${esc(t('No devices yet.'))}</div>`;
}

async function openSettings() {
  renderSettingsDevices();
  openLayer('settings');
  if (!BRIDGE) return;
  const sw = $('swAuto');
  try {
    sw.checked = (await invoke('autostart_enabled')) === true;
  } catch (e) {
    sw.checked = false;
  }
  let version = '';
  try {
    version = String(await BRIDGE.appVersion());
  } catch (e) {
    version = '';
  }
  $('version').textContent = version;
  await showPartials(invoke('waiting_partials'));
}

// The partial files kept for resuming, as the program counts them.
async function showPartials(counting) {
  let waiting = null;
  try {
    waiting = await counting;
  } catch (e) {
    waiting = null;
  }
  const files = waiting && Number(waiting.files) > 0 ? Number(waiting.files) : 0;
  const bytes = fmtBytes(waiting ? Number(waiting.bytes) || 0 : 0);
  $('partialsLine').textContent =
    files === 0 ? t('None waiting') : files === 1 ? t('1 file · {0}', bytes) : t('{0} files · {1}', files, bytes);
  $('partialsClear').hidden = files === 0;
}

async function onAutostart() {
  const sw = $('swAuto');
  const wanted = sw.checked;
  try {
    sw.checked = (await invoke('set_autostart', { enabled: wanted })) === true;
  } catch (e) {
    sw.checked = !wanted;
    toast(String(e));
  }
}

// ---- events from the program ---------------------------------------------

let calmTimer = null;

// Lets the devices float again, and hold still once nothing has happened
// for CALM_AFTER_MS.
function stir() {
  document.body.classList.remove('calm');
  clearTimeout(calmTimer);
  calmTimer = setTimeout(() => document.body.classList.add('calm'), CALM_AFTER_MS);
}

function onTavro(event) {
  const p = (event && event.payload) || {};
  stir();
  setTimeout(renderSettingsDevices, 0);
  switch (p.type) {
    case 'peers':
      state.peers = Array.isArray(p.peers) ? p.peers : [];
      said('peers');
      break;
    case 'paired':
      if (p.peer && !state.peers.some((x) => x.id === p.peer.id)) state.peers.push(p.peer);
      showPaired(p.peer);
      break;
    case 'inbox':
      if (p.item) {
        state.inbox.unshift(p.item);
        announce(t('From {0}: {1}', peerName(p.item.from), snippet(itemView(p.item).title)));
        setTimeout(() => comet(p.item.from, true), 30);
      }
      break;
    case 'nearby':
      showNearby(p.devices);
      break;
    case 'comparison':
      onComparison(p);
      break;
    case 'files':
      setPending(Array.isArray(p.paths) ? p.paths : []).then(renderHeader);
      break;
    case 'pair':
      // "Pair a device…" in the tray's menu.
      openPairing();
      break;
    case 'shortcut':
      // The session gave the program no Ctrl+Alt+F.
      $('kbd').hidden = p.available === false;
      break;
    case 'transfer': {
      const record = { ...p, at: Date.now() };
      state.transfers.set(p.id, record);
      speakTransfer(record);
      if (record.state === 'failed' && record.kind === 'no_space') {
        toast(t('Not enough space for {0}', record.name));
      } else if (record.state === 'failed' && record.kind === 'unconfirmed') {
        // The device took it in and never answered: it was perhaps stored.
        toast(t('{0} may have arrived', record.name));
      } else if (record.state === 'failed') {
        toast(t("Couldn't send {0}", record.name));
      }
      if (record.state === 'done') {
        setTimeout(render, DELIVERED_MS + 100);
        if (!record.incoming) setTimeout(() => comet(record.peer, false), 30);
      }
      break;
    }
    default:
      break;
  }
  render();
}

// What the live region says of a transfer: its start, each quarter it
// passes, and its end, never every step of its progress. A failure is said
// by its toast; a file that came in is said when it arrives in the inbox.
function speakTransfer(r) {
  let said = state.spoken.get(r.id);
  if (!said) {
    said = { started: false, quarter: 0, ended: false };
    state.spoken.set(r.id, said);
  }
  const who = peerName(r.peer);
  if (r.state === 'running') {
    if (!said.started) {
      said.started = true;
      announce(t(r.incoming ? 'Receiving {0} from {1}' : 'Sending {0} to {1}', r.name, who));
    }
    // A jump past several quarters says only the last.
    const quarter = Math.min(3, Math.floor(4 * fraction(r)));
    if (quarter > said.quarter) {
      said.quarter = quarter;
      announce(t('{0}: {1}%', r.name, quarter * 25));
    }
    return;
  }
  if (said.ended || r.state === 'queued') return;
  said.ended = true;
  if (r.state === 'done' && !r.incoming) announce(t('Sent {0} to {1}', r.name, who));
  else if (r.state === 'cancelled') announce(t('{0} cancelled', r.name));
}

// ---- handlers -------------------------------------------------------------

function wire() {
  $('btnSettings').addEventListener('click', openSettings);
  $('btnAdd').addEventListener('click', openPairing);
  $('orbit').addEventListener('click', onOrbitClick);
  $('menu').addEventListener('click', (e) => {
    const item = e.target.closest('[data-act]');
    if (item) menuAction(item.dataset.act);
  });

  $('sendBar').addEventListener('click', () => {
    const peer = state.peers[0];
    if (peer) run(invoke('send_clipboard', { peer: peer.id }), t('Sent to {0}', peer.name), peer.id);
  });
  $('transfers').addEventListener('click', (e) => {
    const button = e.target.closest('.xfer-cancel');
    if (button) fire('cancel', { id: String(button.dataset.id) });
  });
  $('swClip').addEventListener('change', (e) => {
    state.clipboardSync = e.target.checked;
    said('clipboardSync');
    fire('set_clipboard_sync', { on: state.clipboardSync });
    render();
  });
  const links = $('swLinks');
  links.checked = readOpenLinks();
  fire('set_open_links', { on: links.checked });
  links.addEventListener('change', () => {
    try {
      localStorage.setItem('openLinks', links.checked ? '1' : '0');
    } catch (e) {
      // Storage refused: the switch still applies for this run.
    }
    fire('set_open_links', { on: links.checked });
  });
  $('partialsClear').addEventListener('click', () => showPartials(invoke('clear_partials')));
  $('swArchives').addEventListener('change', (e) => {
    said('keepArchives');
    try {
      localStorage.setItem('keepArchives', e.target.checked ? '1' : '0');
    } catch (err) {
      // Storage refused: the switch still applies for this run.
    }
    fire('set_keep_archives', { on: e.target.checked });
  });
  const recent = $('recent');
  recent.addEventListener('click', (e) => {
    const row = e.target.closest('.item');
    if (row) openItem(row);
  });
  // A thumbnail that fails to load leaves the icon underneath.
  recent.addEventListener('error', (e) => {
    if (e.target.classList && e.target.classList.contains('thumb')) e.target.remove();
  }, true);
  $('btnFolder').addEventListener('click', () => fire('open_downloads'));
  $('btnQuit').addEventListener('click', () => fire('quit'));

  $('pairClose').addEventListener('click', closePairing);
  $('pairOk').addEventListener('click', closePairing);
  $('copyCode').addEventListener('click', () => {
    if (!state.pairingCode) return;
    fire('copy_text', { text: state.pairingCode });
    toast(t('Code copied'));
  });
  $('enterCode').addEventListener('click', () => {
    $('codeForm').hidden = false;
    $('codeInput').focus();
  });
  $('codeForm').addEventListener('submit', submitCode);
  $('nearbyList').addEventListener('click', (e) => {
    const button = e.target.closest('[data-nearby]');
    if (button) pairNearby(button.dataset.nearby);
  });
  $('compareYes').addEventListener('click', () => answerComparison(true));
  $('compareNo').addEventListener('click', () => answerComparison(false));

  $('settingsClose').addEventListener('click', () => closeLayer('settings'));
  $('swAuto').addEventListener('change', onAutostart);
  $('settingsDevices').addEventListener('click', (e) => {
    const button = e.target.closest('.forget');
    const peer = button && state.peers.find((p) => p.id === button.dataset.peer);
    if (peer) forget(peer);
  });
  $('settingsAdd').addEventListener('click', () => {
    closeLayer('settings');
    openPairing();
  });
  for (const link of document.querySelectorAll('.weblink')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      fire('open_path', { path: link.getAttribute('href') });
    });
  }

  document.addEventListener('keydown', onKey);
  $('askForm').addEventListener('submit', (e) => {
    e.preventDefault();
    if (asking) asking.finish(asking.answer());
  });
  $('askCancel').addEventListener('click', () => { if (asking) asking.finish(asking.refusal); });
  $('ask').addEventListener('pointerdown', (e) => {
    if (e.target === $('ask') && asking) asking.finish(asking.refusal);
  });
  document.addEventListener('pointerdown', (e) => {
    if ($('menu').hidden) return;
    if ($('menu').contains(e.target) || e.target.closest('.orb[data-peer]')) return;
    closeMenu();
  });
  window.addEventListener('resize', renderOrbit);
  for (const name of ['pointermove', 'pointerdown', 'keydown', 'focusin', 'dragenter', 'wheel']) {
    window.addEventListener(name, stir, { passive: true });
  }
  document.addEventListener('visibilitychange', () => {
    stir();
    if (document.visibilityState === 'visible' && !topLayer()) focusStart();
  });
  stir();
  setInterval(() => {
    if (!activeTransfers().length) renderSheet();
  }, 30000);

  if (BRIDGE) {
    BRIDGE.listen('tavro', onTavro);
    BRIDGE.onDragDrop(onDragDrop);
  }
}

// The user's own choice from an earlier run, which wins over the
// program's start value (TAVRO_KEEP_ARCHIVES); none when never chosen.
function readKeepArchives() {
  try {
    const kept = localStorage.getItem('keepArchives');
    return kept === null ? null : kept === '1';
  } catch (e) {
    return null;
  }
}

function readOpenLinks() {
  try {
    return localStorage.getItem('openLinks') !== '0';
  } catch (e) {
    return true;
  }
}

function onKey(e) {
  const layer = topLayer();
  if (e.key === 'Tab' && layer) {
    keepFocusIn(layer, e);
    return;
  }
  if (e.key.startsWith('Arrow')) {
    if (layer === 'menu') stepFocus(focusables($('menu')), e);
    else if (!layer && e.target.closest && e.target.closest('#orbit')) stepFocus(focusables($('orbit')), e);
    return;
  }
  if (asking && e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    asking.finish(asking.answer());
    return;
  }
  if (e.key !== 'Escape') return;
  if (asking) {
    asking.finish(asking.refusal);
  } else if (state.pendingFiles.length) {
    state.pendingFiles = [];
    state.pendingFolders = 0;
    render();
  } else if (!$('menu').hidden) {
    closeMenu();
  } else if (!$('pairing').hidden) {
    closePairing();
  } else if (BRIDGE) {
    fire('hide');
  }
}

// ---- demo backend ---------------------------------------------------------

function demoQr() {
  let cells = '';
  for (let i = 0; i < 29 * 29; i += 1) {
    if ((i * 7919) % 13 < 6) cells += `<rect x="${i % 29}" y="${Math.floor(i / 29)}" width="1" height="1"/>`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" fill="#0b1f3a" shape-rendering="crispEdges">${cells}</svg>`;
}

function demoInvoke(command) {
  if (command === 'snapshot') {
    const now = Date.now();
    const empty = SCREEN === 'empty';
    if (SCREEN === 'sending') {
      state.transfers.set('t1', {
        id: 't1', peer: 'iphone', incoming: false, name: 'Q4 Report.pdf',
        bytes: 31000000, size: 48000000, state: 'running', at: now,
      });
    }
    return Promise.resolve({
      me: 'Studio PC',
      clipboardSync: true,
      peers: empty ? [] : [
        { id: 'iphone', name: 'iPhone', kind: 'iphone', present: true },
        { id: 'mac', name: 'MacBook Air', kind: 'mac', present: true },
      ],
      inbox: empty ? [] : [
        { id: 'd1', from: 'iphone', date: now - 20e3, content: { type: 'link', url: 'https://maps.example.com/place/moda-sahili' } },
        { id: 'd2', from: 'iphone', date: now - 7 * 60e3, content: { type: 'file', name: 'IMG_4021.HEIC', size: 3100000, path: '' } },
        { id: 'd3', from: 'mac', date: now - 26 * 60e3, content: { type: 'clipboard', text: 'Kargo takip no: TR 4829 1137 05' } },
        { id: 'd4', from: 'mac', date: now - 2 * 3600e3, content: { type: 'file', name: 'Sunum taslağı v3.key', size: 18400000, path: '' } },
        { id: 'd5', from: 'iphone', date: now - 5 * 3600e3, content: { type: 'text', text: "Toplantı notları: 14:30'da görüşürüz" } },
      ],
    });
  }
  if (command === 'pairing_code') return Promise.resolve({ code: 'TAVRO1:DEMO', svg: demoQr() });
  return Promise.resolve();
}

// ---- start-up -------------------------------------------------------------

async function boot() {
  if (String(navigator.platform).includes('Mac')) $('kbd').textContent = '⌥⌘F';
  if (TURKISH) translateStatic();
  // The program's notifications speak the page's language.
  if (BRIDGE) fire('set_language', { language: TURKISH ? 'tr' : 'en' });
  wire();
  try {
    const snap = await invoke('snapshot');
    state.me = snap.me;
    if (snap.meKind === 'linux') {
      state.meKind = 'linux';
      $('autoTitle').textContent = t('Start at login');
    }
    // What came by event while the snapshot was on its way is as new as the
    // snapshot or newer: a peers list stays, a device paired meanwhile, an
    // inbox item or a transfer's later state may be missing from it.
    const said = state.saidWhileStarting;
    const peers = Array.isArray(snap.peers) ? snap.peers : [];
    if (!said.has('peers')) state.peers = [...peers, ...state.peers.filter((p) => !peers.some((s) => s.id === p.id))];
    const listed = Array.isArray(snap.inbox) ? snap.inbox : [];
    state.inbox = [...state.inbox.filter((i) => !listed.some((s) => s.id === i.id)), ...listed];
    if (!said.has('clipboardSync')) state.clipboardSync = snap.clipboardSync;
    if (!said.has('keepArchives')) $('swArchives').checked = snap.keepArchives === true;
    for (const row of Array.isArray(snap.queued) ? snap.queued : []) {
      if (row && typeof row.id === 'string' && !state.transfers.has(row.id)) {
        state.transfers.set(row.id, { ...row, at: Date.now() });
      }
    }
    state.starting = false;
  } catch (e) {
    state.starting = false;
    window.__tavroError = String(e);
    $('subtitle').textContent = '';
    return;
  }
  if (BRIDGE) {
    try {
      // Files handed over while the page was starting are already pending.
      const launch = (await invoke('take_launch_files')) || [];
      await setPending([...launch, ...state.pendingFiles.filter((p) => !launch.includes(p))]);
    } catch (e) {
      window.__tavroError = String(e);
    }
    const kept = readKeepArchives();
    if (kept !== null) {
      $('swArchives').checked = kept;
      fire('set_keep_archives', { on: kept });
    }
  }
  render();
  focusStart();
  if (SCREEN === 'pairing') openPairing();
  else if (SCREEN === 'settings') openSettings();
  else if (SCREEN === 'comet') setTimeout(() => comet('mac', false), 300);
}

boot();
