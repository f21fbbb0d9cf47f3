// The web player: pairing, browsing, a play queue and playback. The API token lives only in the HttpOnly
// cookie that pairing sets; any 401 brings back the pairing form. Text from the library is always set
// as text. Views have hash routes (#/albums, #/album/ID, ...), so Back, Forward and reload work.
"use strict";

const PATHS = {
  pair: "/tolvar/v1/pair",
  logout: "/tolvar/v1/web/logout",
  albums: "/tolvar/v1/library/albums",
  album: "/tolvar/v1/library/albums/",
  artists: "/tolvar/v1/library/artists",
  artist: "/tolvar/v1/library/artists/",
  track: "/tolvar/v1/library/tracks/",
  tracks: "/tolvar/v1/library/tracks",
  snapshot: "/tolvar/v1/library/snapshot",
  search: "/tolvar/v1/library/search",
  artwork: "/tolvar/v1/artwork/",
  playback: "/tolvar/v1/web/playback/",
};

const PAGE_SIZE = 120;
const RANDOM_PAGE_SIZE = 60;
const STORE = { queue: "tolvar.queue", volume: "tolvar.volume", muted: "tolvar.muted", shuffle: "tolvar.shuffle", repeat: "tolvar.repeat" };

const $ = (id) => document.getElementById(id);

class Unauthorized extends Error {}

function load(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text == null ? fallback : JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}

function save(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {}
}

// Builds an element; strings become text nodes, never markup.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value == null || value === false) continue;
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) {
    if (child == null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// The SVG namespace, as the page's own icon sheet carries it.
const SVG_NS = () => document.querySelector("svg.icons").namespaceURI;

function icon(name) {
  const svg = document.createElementNS(SVG_NS(), "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(SVG_NS(), "use");
  use.setAttribute("href", `#i-${name}`);
  svg.append(use);
  return svg;
}

function setIcon(button, name) {
  button.querySelector("use").setAttribute("href", `#i-${name}`);
}

// Every request that changes state carries the header the server asks of the page.
function withWebHeader(options) {
  const init = { credentials: "same-origin", ...options, headers: { ...(options.headers || {}) } };
  const method = (init.method || "GET").toUpperCase();
  if (method !== "GET" && method !== "HEAD") init.headers["x-tolvar-web"] = "1";
  return init;
}

// What a listener is told when a request fails.
function friendly(error) {
  if (error instanceof Unauthorized) return "This browser is no longer paired.";
  if (error.status == null) return "Can't reach the Tolvar server. Check that it is running and try again.";
  if (error.status === 404) return "This item is no longer in the library.";
  if (error.status >= 500) return "The server ran into a problem. Try again in a moment.";
  return error.message || `The server answered ${error.status}.`;
}

function retryable(error) {
  return !(error instanceof Unauthorized) && (error.status == null || error.status >= 500);
}

async function api(path, options = {}) {
  let response;
  try {
    response = await fetch(path, withWebHeader(options));
  } catch (_) {
    throw new Error("network");
  }
  if (response.status === 401) {
    showPairing();
    throw new Unauthorized("Not paired");
  }
  let body = null;
  try {
    body = await response.json();
  } catch (_) {
    body = null;
  }
  if (!response.ok) {
    const error = new Error((body && body.message) || `HTTP ${response.status}`);
    error.status = response.status;
    error.body = body;
    throw error;
  }
  return body;
}

function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function artworkURL(id, variant) {
  return `${PATHS.artwork}${encodeURIComponent(id)}?variant=${variant}`;
}

function shuffled(list) {
  const copy = list.slice();
  for (let i = copy.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

// A cover: the image once it scrolls into view, a drawn note while there is none or it fails.
const coverObserver = "IntersectionObserver" in window
  ? new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const img = entry.target;
        img.src = img.dataset.src;
        coverObserver.unobserve(img);
      }
    }, { rootMargin: "300px" })
  : null;

function coverImage(artworkID, className, variant = "small", lazy = true) {
  // Without artwork (or when it fails) the box shows a drawn note from the style sheet.
  const box = el("div", { className: `cover ${className || ""}${artworkID ? "" : " no-art"}` });
  if (artworkID) {
    const img = el("img", { alt: "", decoding: "async" });
    img.addEventListener("load", () => box.classList.add("loaded"));
    img.addEventListener("error", () => {
      img.remove();
      box.classList.add("no-art");
    });
    img.dataset.src = artworkURL(artworkID, variant);
    if (lazy && coverObserver) coverObserver.observe(img);
    else img.src = img.dataset.src;
    box.append(img);
  }
  return box;
}

function setCover(box, artworkID, variant) {
  const fresh = coverImage(artworkID, "", variant, false);
  box.replaceChildren(...fresh.childNodes);
  box.classList.remove("loaded");
  box.classList.toggle("no-art", !artworkID);
  const img = box.querySelector("img");
  if (img) {
    img.addEventListener("load", () => box.classList.add("loaded"));
    img.addEventListener("error", () => box.classList.add("no-art"));
  }
}

function albumArtwork(album) {
  return album.enrichedArtworkID || album.artworkID || null;
}

// The title a listener sees: the tag, else a plain label (the library API does not name files).
function trackTitle(track) {
  return (track.title || "").trim() || "Untitled track";
}

// MARK: - Pairing

function randomUUID() {
  // randomUUID needs a secure context; plain http on the local network is not one.
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`.toUpperCase();
}

function clientID() {
  let id = null;
  try {
    id = localStorage.getItem("tolvar.clientID");
  } catch (_) {}
  if (!id) {
    id = randomUUID();
    try {
      localStorage.setItem("tolvar.clientID", id);
    } catch (_) {}
  }
  return id;
}

let paired = false;

function showPairing() {
  paired = false;
  player.stop();
  $("library").hidden = true;
  $("player").hidden = true;
  $("tabs").hidden = true;
  $("search-form").hidden = true;
  $("signout").hidden = true;
  $("pairing").hidden = false;
  document.title = "Pair this browser · Tolvar";
  $("pairing-code").focus();
}

function showLibrary() {
  paired = true;
  $("pairing").hidden = true;
  $("library").hidden = false;
  $("tabs").hidden = false;
  $("search-form").hidden = false;
  $("signout").hidden = false;
  player.showBar();
}

// "Retry-After" in seconds, as a listener reads it; "" when the server gave none.
function retryWait(header) {
  const seconds = Number(header);
  if (!header || !Number.isInteger(seconds) || seconds < 1) return "";
  if (seconds < 60) return seconds === 1 ? "1 second" : `${seconds} seconds`;
  const minutes = Math.ceil(seconds / 60);
  return minutes === 1 ? "1 minute" : `${minutes} minutes`;
}

async function pair(event) {
  event.preventDefault();
  // A code is often pasted or read out in groups: " 677110 ", "677 110", "677-110".
  const code = $("pairing-code").value.replace(/[\s\-\u2010\u2011\u2013\u2014\u2212]/g, "");
  $("pairing-error").textContent = "";
  if (!/^[0-9]{6}$/.test(code)) {
    $("pairing-error").textContent = "Enter the six digits of the pairing code shown by the server.";
    return;
  }
  try {
    const response = await fetch(PATHS.pair, withWebHeader({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, clientID: clientID(), clientLabel: `Web Player (${navigator.platform || "browser"})` }),
    }));
    // The reply's token is not kept: the cookie the server set is the session.
    const body = await response.json().catch(() => null);
    if (response.status !== 201) {
      const wait = response.status === 429 ? retryWait(response.headers.get("Retry-After")) : "";
      $("pairing-error").textContent = wait ? `Too many pairing attempts; try again in ${wait}.`
        : (body && body.message) || `Pairing failed (${response.status}).`;
      return;
    }
    $("pairing-code").value = "";
    await start();
  } catch (_) {
    $("pairing-error").textContent = "Can't reach the Tolvar server. Check that it is running and try again.";
  }
}

async function signOut() {
  try {
    await api(PATHS.logout, { method: "POST" });
  } catch (_) {}
  window.TolvarLastFM && window.TolvarLastFM.reset();
  player.clear();
  showPairing();
}

// MARK: - Views and routes

const views = ["albums", "artists", "artist", "album", "search", "tracks", "queue"];
let currentView = null;
let routeGeneration = 0;

function parseRoute() {
  const hash = location.hash.replace(/^#\/?/, "");
  const [name, ...rest] = hash.split("/");
  const arg = rest.length ? decodeURIComponent(rest.join("/")) : "";
  if (views.includes(name)) return { view: name, arg };
  return { view: "albums", arg: "", unknown: name !== "" };
}

function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

function setStatus(text, retry) {
  const status = $("view-status");
  status.replaceChildren();
  if (!text) return;
  status.append(el("span", { text }));
  if (retry) status.append(" ", el("button", { type: "button", className: "secondary", text: "Try again", onclick: retry }));
}

function show(view) {
  currentView = view;
  for (const name of views) $(`view-${name}`).hidden = name !== view;
  // A view's messages sit under its heading (under Back where an album or artist is gone).
  const head = $(`view-${view}`).querySelector(":scope > .view-head, :scope > .album-head, :scope > h1");
  const status = $("view-status");
  if (head && status.previousElementSibling !== head) head.after(status);
  const tabView = view === "album" || view === "artist" ? null : view;
  for (const tab of document.querySelectorAll(".tab")) {
    const active = tab.dataset.view === tabView;
    tab.classList.toggle("active", active);
    if (active) tab.setAttribute("aria-current", "page");
    else tab.removeAttribute("aria-current");
  }
}

async function route() {
  if (!paired) return;
  const { view, arg, unknown } = parseRoute();
  // An address that leads nowhere shows the albums under their own address (without a history entry).
  if (unknown) history.replaceState(null, "", "#/albums");
  const generation = ++routeGeneration;
  const previous = currentView;
  setStatus("");
  // The search box holds the search on screen, and nothing on other views.
  if (view !== "search") $("search-input").value = "";
  const failed = (error) => {
    if (error instanceof Unauthorized || generation !== routeGeneration) return;
    // Only a network failure or a server error can go away on its own; a 404 stays a 404.
    setStatus(friendly(error), retryable(error) ? () => route() : null);
    // The tab must not go on naming the view shown before.
    const missing = error.status === 404 ? MISSING_TITLES[view] : null;
    document.title = missing ? `${missing} · Tolvar` : "Tolvar";
  };
  try {
    if (view === "albums") {
      show("albums");
      if (!$("album-grid").childElementCount && !albumList.loading) await loadAlbums(true);
    } else if (view === "artists") {
      show("artists");
      if (!$("artist-list").childElementCount) await loadArtists();
    } else if (view === "artist") {
      await openArtist(arg, generation);
    } else if (view === "album") {
      await openAlbum(arg, generation);
    } else if (view === "search") {
      if ($("search-input").value.trim() !== arg) $("search-input").value = arg;
      await runSearch(arg, generation);
    } else if (view === "tracks") {
      show("tracks");
      if (!allTracks.loaded && !allTracks.loading) await loadAllTracks();
    } else if (view === "queue") {
      show("queue");
      renderQueue();
    }
  } catch (error) {
    failed(error);
  }
  // A 401 on the way brought back the pairing form, which keeps its own tab title.
  if (!paired) return;
  if (generation === routeGeneration && previous !== null && view !== "albums") window.scrollTo(0, 0);
  if (generation === routeGeneration && VIEW_TITLES[view]) document.title = `${VIEW_TITLES[view]} · Tolvar`;
  player.markPlaying();
  player.updateTitle();
}

const VIEW_TITLES = { albums: "Albums", artists: "Artists", tracks: "All tracks", queue: "Queue" };
const MISSING_TITLES = { album: "Album not found", artist: "Artist not found" };

// Back to the previous view of this tab; a deep link opened on its own goes to the albums.
function back() {
  let navigated = false;
  try { navigated = sessionStorage.getItem("tolvar.navigated") === "1"; } catch (_) {}
  if (navigated) history.back();
  else go("#/albums");
}

// MARK: - Albums

function albumTile(album) {
  return el("a", { className: "album", href: `#/album/${album.id}`, dataset: { albumId: album.id } },
    coverImage(albumArtwork(album)),
    el("span", { className: "name", text: album.title || "Untitled album" }),
    el("span", { className: "artist", text: album.artistName || "" }));
}

function skeletonTiles(count) {
  return Array.from({ length: count }, () => el("div", { className: "album skeleton", "aria-hidden": "true" },
    el("div", { className: "cover" }), el("span", { className: "name" }), el("span", { className: "artist" })));
}

const albumList = { offset: 0, done: false, loading: false, sort: "title", generation: 0, total: null, pages: null, pageIndex: 0 };

function albumQuery() {
  if (albumList.sort !== "random") return `sort=${encodeURIComponent(albumList.sort)}&limit=${PAGE_SIZE}&offset=${albumList.offset}`;
  // The server lists "random" in identifier order, which is itself unrelated to titles or artists; a
  // fresh order each time comes from taking its pages in a shuffled order and shuffling each page.
  const offset = albumList.pages[albumList.pageIndex] * RANDOM_PAGE_SIZE;
  return `sort=random&limit=${RANDOM_PAGE_SIZE}&offset=${offset}`;
}

async function loadAlbums(reset) {
  const grid = $("album-grid");
  if (reset) {
    albumList.offset = 0;
    albumList.pageIndex = 0;
    albumList.done = false;
    albumList.loading = false;
    albumList.generation += 1;
    // Placeholders only while the grid is on screen (at start the page shows once the first page is in).
    grid.replaceChildren(...($("library").hidden ? [] : skeletonTiles(12)));
    grid.setAttribute("aria-busy", "true");
    if (albumList.sort === "random") {
      if (albumList.total == null) {
        const probe = await api(`${PATHS.albums}?sort=title&limit=1&offset=0`);
        albumList.total = typeof probe.totalAlbums === "number" ? probe.totalAlbums : probe.albums.length;
      }
      albumList.pages = shuffled(Array.from({ length: Math.ceil(albumList.total / RANDOM_PAGE_SIZE) }, (_, i) => i));
    }
  }
  if (albumList.loading || albumList.done) return;
  albumList.loading = true;
  const generation = albumList.generation;
  try {
    if (albumList.sort === "random" && albumList.pageIndex >= albumList.pages.length) {
      albumList.done = true;
    } else {
      const page = await api(`${PATHS.albums}?${albumQuery()}`);
      if (generation !== albumList.generation) return;
      grid.querySelectorAll(".skeleton").forEach((tile) => tile.remove());
      grid.removeAttribute("aria-busy");
      const albums = albumList.sort === "random" ? shuffled(page.albums) : page.albums;
      const fragment = document.createDocumentFragment();
      for (const album of albums) fragment.append(albumTile(album));
      grid.append(fragment);
      if (typeof page.totalAlbums === "number") albumList.total = page.totalAlbums;
      if (albumList.sort === "random") {
        albumList.pageIndex += 1;
        albumList.done = albumList.pageIndex >= albumList.pages.length;
      } else {
        albumList.offset += page.albums.length;
        albumList.done = page.albums.length < PAGE_SIZE;
      }
      const total = albumList.total;
      $("album-count").textContent = total == null ? "" : total === 1 ? "1 album" : `${total} albums`;
      if (!grid.childElementCount) {
        setStatus("Your library is empty. Add a music folder in the Tolvar Server admin app; albums appear here once it has been scanned.");
      }
    }
  } catch (error) {
    if (generation === albumList.generation) {
      grid.querySelectorAll(".skeleton").forEach((tile) => tile.remove());
      grid.removeAttribute("aria-busy");
    }
    throw error;
  } finally {
    if (generation === albumList.generation) albumList.loading = false;
  }
  // Keep filling while the end of the grid is still on screen, also after this frame's layout.
  if (generation === albumList.generation) requestAnimationFrame(fillWhileVisible);
}

// The end of a list near the screen asks for more. Checked on scroll and after each page, since an
// intersection observer misses a sentinel that leaves and comes back within one frame.
function fillWhileVisible() {
  const near = (id) => $(id).getBoundingClientRect().top < window.innerHeight + 600;
  if (currentView === "albums" && !albumList.loading && !albumList.done && near("album-more")) {
    loadAlbums(false).catch((error) => setStatus(friendly(error), () => loadAlbums(false)));
  }
  if (currentView === "tracks" && allTracks.shown < allTracks.entries.length && near("tracks-more")) moreTrackRows();
}

// MARK: - Artists

async function loadArtists() {
  const list = $("artist-list");
  setStatus("Loading artists…");
  const page = await api(`${PATHS.artists}?limit=10000`);
  setStatus(page.artists.length ? "" : "No artists yet. They appear once the library has been scanned.");
  list.replaceChildren(...page.artists.map((artist) => el("li", {},
    el("a", { href: `#/artist/${artist.id}` },
      el("span", { className: "wrap", text: artist.name || "Unknown artist" }),
      el("span", { className: "muted", text: typeof artist.albumCount === "number" ? ` · ${artist.albumCount === 1 ? "1 album" : `${artist.albumCount} albums`}` : "" })))));
}

const artistView = { id: null, detail: null };

async function openArtist(id, generation) {
  if (artistView.id !== id) {
    // Until this artist is in, nothing on the page may act on the one shown before.
    artistView.id = null;
    artistView.detail = null;
    show("artist");
    $("artist-name").textContent = "";
    $("artist-actions").hidden = true;
    $("artist-albums").replaceChildren(...skeletonTiles(4));
    let detail;
    try {
      detail = await api(`${PATHS.artist}${encodeURIComponent(id)}`);
    } catch (error) {
      if (generation === routeGeneration) $("artist-albums").replaceChildren();
      throw error;
    }
    if (generation !== routeGeneration) return;
    artistView.id = id;
    artistView.detail = detail;
  }
  const detail = artistView.detail;
  $("artist-actions").hidden = false;
  $("artist-name").textContent = detail.artist.name || "Unknown artist";
  $("artist-albums").replaceChildren(...detail.albums.map((album) => albumTile({ ...album, artistName: album.artistName || detail.artist.name })));
  document.title = `${detail.artist.name} · Tolvar`;
  show("artist");
  player.updateTitle();
}

async function artistEntries() {
  const detail = artistView.id ? artistView.detail : null;
  if (!detail) return [];
  const entries = [];
  for (const album of detail.albums) entries.push(...(await albumEntries(album.id)).entries);
  return entries;
}

// MARK: - Album

const albumCache = new Map();

function trackDuration(track, asset) {
  const total = asset && asset.technical && typeof asset.technical.durationSeconds === "number"
    ? asset.technical.durationSeconds : null;
  if (typeof track.segmentEndSeconds === "number") return track.segmentEndSeconds - (track.segmentStartSeconds || 0);
  if (total != null) return total - (track.segmentStartSeconds || 0);
  return null;
}

// A queue entry keeps only what playback and display need, so the queue fits in local storage.
function makeEntry(track, asset, album) {
  const artistName = album ? album.artistName : "";
  return {
    track: {
      id: track.id,
      title: trackTitle(track),
      trackNumber: track.trackNumber || 0,
      discNumber: track.discNumber || 0,
      albumID: track.albumID || null,
      playbackAssetID: track.playbackAssetID,
      segmentStartSeconds: track.segmentStartSeconds || 0,
      segmentEndSeconds: typeof track.segmentEndSeconds === "number" ? track.segmentEndSeconds : null,
    },
    albumTitle: (album && album.title) || track.albumTitle || "",
    albumArtist: artistName || "",
    artist: track.performer || artistName || "",
    artworkID: (album && album.artworkID) || track.enrichedArtworkID || track.artworkID || null,
    duration: trackDuration(track, asset),
  };
}

// Disc by disc, then by track number; the server's order (the files' paths, then a file's own
// segments) breaks ties, so equal numbers on two discs never interleave.
function inAlbumOrder(tracks) {
  return tracks.map((track, index) => ({ track, index })).sort((a, b) =>
    (a.track.discNumber || 0) - (b.track.discNumber || 0) ||
    (a.track.trackNumber || 0) - (b.track.trackNumber || 0) ||
    a.index - b.index).map((item) => item.track);
}

async function albumEntries(id) {
  if (albumCache.has(id)) return albumCache.get(id);
  const detail = await api(`${PATHS.album}${encodeURIComponent(id)}`);
  const album = detail.album;
  const assets = new Map(detail.assets.map((asset) => [asset.id, asset]));
  const info = {
    id: album.id,
    title: album.title || "Untitled album",
    artistName: detail.artistName || album.artistName || "",
    artistID: album.artistID || null,
    artworkID: albumArtwork(album),
    meta: [album.releaseYear, album.genre].filter(Boolean).join(" · "),
  };
  const entries = inAlbumOrder(detail.tracks).map((track) => makeEntry(track, assets.get(track.playbackAssetID), info));
  const result = { info, entries };
  albumCache.set(id, result);
  if (albumCache.size > 50) albumCache.delete(albumCache.keys().next().value);
  return result;
}

// One track row: the main button plays from here; the small buttons queue it. A list of tracks from
// many albums (numbered: false) has no number column, which leaves its room to the title lines.
function trackRow(entry, onPlay, options = {}) {
  const number = options.number != null ? options.number : entry.track.trackNumber > 0 ? String(entry.track.trackNumber) : "";
  const subtitle = options.subtitle || "";
  const numbered = options.numbered !== false;
  const main = el("button", { type: "button", className: numbered ? "track-main" : "track-main unnumbered", onclick: onPlay },
    numbered ? el("span", { className: "number", text: number }) : null,
    el("span", { className: "name" },
      el("span", { className: "track-title", text: entry.track.title }),
      subtitle ? el("span", { className: "sub muted", text: subtitle }) : null),
    el("span", { className: "length", text: entry.duration != null ? formatTime(entry.duration) : "" }));
  const tools = options.tools || [
    el("button", { type: "button", className: "icon-button small", "aria-label": `Play next: ${entry.track.title}`, title: "Play next",
      onclick: () => player.playNext([entry]) }, icon("next-up")),
    el("button", { type: "button", className: "icon-button small", "aria-label": `Add to queue: ${entry.track.title}`, title: "Add to queue",
      onclick: () => player.enqueue([entry]) }, icon("add")),
  ];
  return el("li", { className: "track", dataset: { trackId: entry.track.id } }, main, el("span", { className: "tools" }, ...tools));
}

async function openAlbum(id, generation) {
  show("album");
  if (!albumCache.has(id)) {
    // The head (cover, Play, Shuffle) stays hidden until this album is in: its buttons still hold the
    // album shown before, and a gone album has nothing to offer.
    $("album-head").hidden = true;
    for (const button of ["album-play", "album-shuffle", "album-enqueue"]) $(button).onclick = null;
    $("album-title").textContent = "";
    $("album-artist").textContent = "";
    $("album-meta").textContent = "";
    $("album-tracks").replaceChildren();
    setStatus("Loading album…");
  }
  const { info, entries } = await albumEntries(id);
  if (generation !== undefined && generation !== routeGeneration) return;
  $("album-head").hidden = false;
  setStatus(entries.length ? "" : "This album has no playable tracks.");
  setCover($("album-cover"), info.artworkID, "medium");
  $("album-title").textContent = info.title;
  $("album-title").title = info.title; // the whole title where a phone shows only its first lines
  const artistLink = $("album-artist");
  artistLink.textContent = info.artistName;
  if (info.artistID) artistLink.setAttribute("href", `#/artist/${info.artistID}`);
  else artistLink.removeAttribute("href");
  $("album-meta").textContent = info.meta;

  const discs = new Set(entries.map((entry) => entry.track.discNumber || 0));
  const list = $("album-tracks");
  const children = [];
  let disc = null;
  let ol = null;
  entries.forEach((entry, index) => {
    if (ol === null || (discs.size > 1 && entry.track.discNumber !== disc)) {
      disc = entry.track.discNumber;
      if (discs.size > 1) children.push(el("h2", { className: "disc", text: disc > 0 ? `Disc ${disc}` : "Other tracks" }));
      ol = el("ol", { className: "tracks" });
      children.push(ol);
    }
    // On a compilation each track names its own performer; an album by one artist does not repeat it.
    const performer = entry.artist.trim();
    const subtitle = performer && performer !== info.artistName.trim() ? performer : "";
    ol.append(trackRow(entry, () => player.playQueue(entries, index), { subtitle }));
  });
  list.replaceChildren(...children);
  $("album-play").onclick = () => player.playQueue(entries, 0);
  $("album-shuffle").onclick = () => player.playQueue(entries, 0, { shuffle: true });
  $("album-enqueue").onclick = () => player.enqueue(entries);
  document.title = `${info.title} · Tolvar`;
  player.updateTitle();
  player.markPlaying();
}

// MARK: - Search

let searchTimer = null;
let searchEntries = [];

async function tracksByID(ids) {
  if (!ids.length) return [];
  const reply = await api(`${PATHS.tracks}?ids=${ids.map(encodeURIComponent).join(",")}`);
  const assets = new Map(reply.assets.map((asset) => [asset.id, asset]));
  const byID = new Map(reply.tracks.map((track) => [track.id, track]));
  return ids.map((id) => byID.get(id)).filter(Boolean).map((track) => makeEntry(track, assets.get(track.playbackAssetID), null));
}

async function runSearch(text, generation) {
  const query = text.trim();
  show("search");
  const list = $("search-results");
  if (!query) {
    list.replaceChildren();
    $("search-play").hidden = true;
    setStatus("Type to search albums, artists and tracks.");
    return;
  }
  setStatus("Searching…");
  const reply = await api(`${PATHS.search}?q=${encodeURIComponent(query)}&limit=50`);
  if (generation !== routeGeneration) return;
  const docs = reply.results.map((result) => result.document);
  const albums = docs.filter((doc) => doc.entityType === "album");
  const artists = docs.filter((doc) => doc.entityType === "artist");
  const trackIDs = docs.filter((doc) => doc.entityType === "track").map((doc) => doc.entityID);
  searchEntries = await tracksByID(trackIDs);
  if (generation !== routeGeneration) return;
  setStatus(docs.length ? "" : `Nothing in the library matches “${query}”.`);
  const sections = [];
  if (artists.length) {
    sections.push(el("h2", { text: "Artists" }), el("ul", { className: "rows" }, ...artists.map((doc) =>
      el("li", {}, el("a", { href: `#/artist/${doc.entityID}`, className: "wrap", text: doc.title })))));
  }
  if (albums.length) {
    sections.push(el("h2", { text: "Albums" }), el("ul", { className: "rows" }, ...albums.map((doc) =>
      el("li", {}, el("a", { href: `#/album/${doc.entityID}` },
        el("span", { className: "wrap", text: doc.title }),
        el("span", { className: "muted", text: doc.artists && doc.artists.length ? ` — ${doc.artists.join(", ")}` : "" }))))));
  }
  if (searchEntries.length) {
    const entries = searchEntries;
    sections.push(el("h2", { text: "Tracks" }), el("ol", { className: "tracks" }, ...entries.map((entry, index) =>
      trackRow(entry, () => player.playQueue(entries, index), {
        numbered: false,
        subtitle: [entry.artist, entry.albumTitle].filter(Boolean).join(" · "),
      }))));
  }
  list.replaceChildren(...sections);
  $("search-play").hidden = !searchEntries.length;
  document.title = `Search: ${query} · Tolvar`;
  player.updateTitle();
}

// MARK: - All tracks

const allTracks = { loaded: false, loading: false, entries: [], shown: 0 };
const TRACK_ROWS = 200;

function entrySortKey(entry) {
  return `${entry.artist}\u0000${entry.albumTitle}\u0000${String(entry.track.discNumber).padStart(3, "0")}\u0000${String(entry.track.trackNumber).padStart(5, "0")}\u0000${entry.track.title}`.toLocaleLowerCase();
}

async function loadAllTracks() {
  allTracks.loading = true;
  setStatus("Loading tracks…");
  try {
    const entries = [];
    let cursor = null;
    const albums = new Map();
    for (let pages = 0; pages < 200; pages += 1) {
      const reply = await api(`${PATHS.snapshot}?limit=1000${cursor ? `&pageCursor=${encodeURIComponent(cursor)}` : ""}`);
      for (const album of reply.albums || []) {
        albums.set(album.id, { title: album.title, artistName: album.artistName || "", artworkID: albumArtwork(album) });
      }
      const assets = new Map((reply.assets || []).map((asset) => [asset.id, asset]));
      for (const track of reply.tracks || []) {
        entries.push(makeEntry(track, assets.get(track.playbackAssetID), albums.get(track.albumID) || null));
      }
      cursor = reply.nextPageCursor;
      if (!cursor) break;
    }
    const keyed = entries.map((entry) => [entrySortKey(entry), entry]);
    keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    allTracks.entries = keyed.map((pair) => pair[1]);
    allTracks.loaded = true;
    allTracks.shown = 0;
    $("all-tracks").replaceChildren();
    $("tracks-count").textContent = allTracks.entries.length === 1 ? "1 track" : `${allTracks.entries.length} tracks`;
    setStatus(allTracks.entries.length ? "" : "No tracks yet. They appear once the library has been scanned.");
    moreTrackRows();
  } finally {
    allTracks.loading = false;
  }
}

function moreTrackRows() {
  const entries = allTracks.entries;
  const end = Math.min(entries.length, allTracks.shown + TRACK_ROWS);
  const fragment = document.createDocumentFragment();
  for (let index = allTracks.shown; index < end; index += 1) {
    const entry = entries[index];
    fragment.append(trackRow(entry, () => player.playQueue(entries, index), {
      numbered: false,
      subtitle: [entry.artist, entry.albumTitle].filter(Boolean).join(" · "),
    }));
  }
  $("all-tracks").append(fragment);
  allTracks.shown = end;
  player.markPlaying();
  requestAnimationFrame(fillWhileVisible);
}

// MARK: - Queue view

function renderQueue() {
  const list = $("queue-list");
  const queue = player.queue;
  $("queue-clear").disabled = !queue.length;
  if (currentView === "queue") setStatus(queue.length ? "" : "The queue is empty. Play an album, or add tracks with the + buttons.");
  list.replaceChildren(...queue.map((entry, index) => {
    const label = entry.track.title;
    const tools = [
      el("button", { type: "button", className: "icon-button small", "aria-label": `Move up: ${label}`, title: "Move up",
        disabled: index === 0, onclick: () => player.move(index, index - 1) }, icon("up")),
      el("button", { type: "button", className: "icon-button small", "aria-label": `Move down: ${label}`, title: "Move down",
        disabled: index === queue.length - 1, onclick: () => player.move(index, index + 1) }, icon("down")),
      el("button", { type: "button", className: "icon-button small", "aria-label": `Remove from queue: ${label}`, title: "Remove",
        onclick: () => player.remove(index) }, icon("remove")),
    ];
    const row = trackRow(entry, () => player.jump(index), {
      number: String(index + 1),
      subtitle: [entry.artist, entry.albumTitle].filter(Boolean).join(" · "),
      tools,
    });
    row.dataset.queueIndex = String(index);
    return row;
  }));
  showQueueCount();
  player.markPlaying();
}

// The Queue tab's count, also for a queue restored at start.
function showQueueCount() {
  $("queue-count").textContent = player.queue.length ? String(player.queue.length) : "";
}

// MARK: - Playback

// What this browser says it can decode, as the server's capability tokens.
function capabilities() {
  const probe = document.createElement("audio");
  const can = (type) => probe.canPlayType(type) !== "";
  const tokens = [];
  if (can("audio/flac") || can('audio/ogg; codecs="flac"')) tokens.push("flac");
  if (can('audio/mp4; codecs="alac"')) tokens.push("alac");
  if (can('audio/mp4; codecs="mp4a.40.2"')) tokens.push("aac", "mp4");
  if (can("audio/wav") || can('audio/wav; codecs="1"')) tokens.push("wav", "pcm");
  if (can("audio/aiff") || can("audio/x-aiff")) tokens.push("aiff", "aif");
  if (can("audio/mpeg")) tokens.push("mp3", "mpeg");
  if (can('audio/webm; codecs="opus"') || can('audio/ogg; codecs="opus"')) tokens.push("opus");
  return tokens.join(",");
}

// Asks the server how this browser gets a track; a 500 here means the file is gone or unreadable.
async function playbackDecision(entry, start) {
  const quality = $("player-quality").value;
  const codec = $("player-codec").value;
  const query = `quality=${encodeURIComponent(quality)}&codec=${encodeURIComponent(codec)}` +
    (start > 0 ? `&start=${start.toFixed(3)}` : "");
  return api(`${PATHS.playback}${encodeURIComponent(entry.track.playbackAssetID)}?${query}`, {
    headers: { "X-Tolvar-Web-Capabilities": player.capabilityTokens },
  });
}

// Which media a URL gives: a live stream answers "X-Tolvar-Stream: 1" with the file time it starts at;
// anything else is a whole file (a cached transcode ignores "start") that seeks with byte ranges.
async function deliveryOf(url) {
  try {
    const response = await fetch(url, { method: "HEAD", credentials: "same-origin" });
    if (!response.ok) return { ok: false, status: response.status };
    if (response.headers.get("x-tolvar-stream") === "1") {
      const start = Number(response.headers.get("x-tolvar-stream-start"));
      return { ok: true, live: true, start: Number.isFinite(start) ? start : 0 };
    }
    return { ok: true, live: false, start: 0 };
  } catch (_) {
    return { ok: false, status: null };
  }
}

const QUALITY_LEVELS = ["high", "balanced", "data"];

// What the player bar says about how a track arrives. The server's reason calls every lossy transcode
// "Realtime", also when its URL is the finished file from the cache; and an original that this browser
// cannot play is a matter of the Quality setting, not of the codec.
function deliveryNote(decision) {
  if (decision.mode === "transcodedLossy" && !decision.streaming && decision.codec && decision.bitrate != null) {
    const codec = decision.codec.toUpperCase();
    return QUALITY_LEVELS.includes(decision.quality)
      ? `Cached ${decision.quality} transcode · ${decision.bitrate} kbps ${codec}.`
      : `Cached ${decision.bitrate} kbps ${codec} transcode.`;
  }
  if (decision.mode === "unsupported" && decision.quality === "original") {
    const format = (decision.sourceContainer || "").toUpperCase();
    return `This browser can't play ${format ? `original ${format} files` : "this original file"}. Set Quality to Auto to have it converted.`;
  }
  return decision.reason || "";
}

function withoutStart(url) {
  return url.replace(/&start=[^&]*/g, "");
}

// Each place in the queue is an entry of its own with a key, so a track queued twice is two entries;
// the order before shuffling is kept as these keys.
let queueKeys = 0;

function queued(entries) {
  return entries.map((entry) => ({ ...entry, key: ++queueKeys }));
}

// A restored queue keeps its keys; a queue saved before there were keys gets them, and its order (then
// a list of track identifiers) is matched to the entries one by one.
function restoredQueue(saved) {
  queueKeys = saved.queue.reduce((most, entry) => (Number.isInteger(entry.key) ? Math.max(most, entry.key) : most), 0);
  const queue = saved.queue.map((entry) => (Number.isInteger(entry.key) ? entry : { ...entry, key: ++queueKeys }));
  let order = null;
  if (Array.isArray(saved.order)) {
    const unused = queue.slice();
    order = [];
    for (const item of saved.order) {
      const at = unused.findIndex((entry) => (typeof item === "number" ? entry.key === item : entry.track.id === item));
      if (at >= 0) order.push(unused.splice(at, 1)[0].key);
    }
  }
  return { queue, order };
}

const player = {
  audio: null,
  spare: null,
  queue: [],
  order: null, // when shuffled: the entries' keys in the order before shuffling, to return to
  index: -1,
  decision: null,
  fileOffset: 0, // the file time at which the current media begins (a live stream's start)
  duration: null,
  seeking: false,
  capabilityTokens: "",
  shuffle: false,
  repeat: "off",
  failures: 0,
  loadToken: 0,
  preloaded: null, // { entry, decision, fileOffset } for the element in `spare`
  preloadAsked: null, // { current, next }: the entries of the last early decision asked for
  pendingPosition: 0, // where a restored queue resumes
  savedAt: 0,
  note: "",

  init() {
    this.audio = $("audio");
    this.spare = $("audio-next");
    this.capabilityTokens = capabilities();
    for (const audio of [this.audio, this.spare]) {
      const mine = (handler) => (event) => { if (event.target === this.audio) handler(event); };
      audio.addEventListener("timeupdate", mine(() => this.update()));
      audio.addEventListener("loadedmetadata", mine(() => this.update()));
      audio.addEventListener("play", mine(() => this.renderState()));
      audio.addEventListener("pause", mine(() => { this.renderState(); this.persist(); }));
      audio.addEventListener("playing", mine(() => {
        this.failures = 0;
        this.renderState();
        this.updateMetadata();
        this.updatePositionState();
      }));
      audio.addEventListener("ended", mine(() => this.advance(true)));
      audio.addEventListener("error", mine(() => {
        if (this.audio.getAttribute("src")) this.failed("The browser could not play this track.");
      }));
    }
    $("player-toggle").addEventListener("click", () => this.toggle());
    $("player-next").addEventListener("click", () => this.next());
    $("player-prev").addEventListener("click", () => this.previous());
    $("player-shuffle").addEventListener("click", () => this.setShuffle(!this.shuffle));
    $("player-repeat").addEventListener("click", () => this.setRepeat({ off: "all", all: "one", one: "off" }[this.repeat]));
    $("player-mute").addEventListener("click", () => this.setMuted(!this.audio.muted));
    $("player-volume").addEventListener("input", () => this.setVolume(Number($("player-volume").value)));
    const seek = $("player-seek");
    seek.addEventListener("input", () => { this.seeking = true; $("player-position").textContent = formatTime(Number(seek.value)); });
    seek.addEventListener("change", () => { this.seeking = false; this.seek(Number(seek.value)); });
    for (const id of ["player-quality", "player-codec"]) {
      $(id).addEventListener("change", () => {
        try { localStorage.setItem(`tolvar.${id}`, $(id).value); } catch (_) {}
        this.dropPreload();
        if (this.current() && this.decision) this.load(this.position(), !this.audio.paused);
      });
      try {
        const saved = localStorage.getItem(`tolvar.${id}`);
        if (saved) $(id).value = saved;
      } catch (_) {}
    }
    this.setVolume(Number(load(STORE.volume, 1)));
    this.setMuted(!!load(STORE.muted, false));
    this.shuffle = !!load(STORE.shuffle, false);
    this.setRepeat(load(STORE.repeat, "off"));
    const saved = load(STORE.queue, null);
    if (saved && Array.isArray(saved.queue) && saved.queue.length) {
      ({ queue: this.queue, order: this.order } = restoredQueue(saved));
      this.index = Math.min(Math.max(0, saved.index | 0), this.queue.length - 1);
      this.pendingPosition = Number(saved.position) || 0;
    }
    showQueueCount();
    this.renderState();
    this.mediaSession();
    window.addEventListener("pagehide", () => this.persist());
  },

  current() { return this.queue[this.index] || null; },

  segmentStart() {
    const entry = this.current();
    return entry ? entry.track.segmentStartSeconds || 0 : 0;
  },

  // The position within the track, whichever way it is delivered.
  position() {
    if (!this.decision) return this.pendingPosition;
    return Math.max(0, this.fileOffset + (this.audio.currentTime || 0) - this.segmentStart());
  },

  showBar() {
    $("player").hidden = !paired || this.index < 0;
    document.body.classList.toggle("with-player", !$("player").hidden);
  },

  persist() {
    if (!this.queue.length) {
      try { localStorage.removeItem(STORE.queue); } catch (_) {}
      return;
    }
    save(STORE.queue, { queue: this.queue, order: this.order, index: this.index, position: this.position() });
    this.savedAt = Date.now();
  },

  // Queue changes

  playQueue(entries, index, options = {}) {
    this.queue = queued(entries);
    this.order = null;
    this.index = index;
    if (options.shuffle || this.shuffle) {
      this.shuffle = true;
      save(STORE.shuffle, true);
      this.shuffleRest(options.shuffle ? -1 : index);
    }
    this.failures = 0;
    this.dropPreload();
    this.queueChanged();
    this.load(0, true);
  },

  // Shuffles everything after `keep` (or all of it, the first one then playing) and remembers the order.
  shuffleRest(keep) {
    this.order = this.queue.map((entry) => entry.key);
    if (keep < 0) {
      this.queue = shuffled(this.queue);
      this.index = 0;
    } else {
      const head = this.queue[keep];
      const rest = this.queue.filter((_, i) => i !== keep);
      this.queue = [head, ...shuffled(rest)];
      this.index = 0;
    }
  },

  setShuffle(on) {
    this.shuffle = on;
    save(STORE.shuffle, on);
    if (on && this.queue.length > 1) {
      this.shuffleRest(this.index);
    } else if (!on && this.order) {
      const current = this.current();
      const position = new Map(this.order.map((key, i) => [key, i]));
      this.queue = this.queue.slice().sort((a, b) => (position.get(a.key) ?? 1e9) - (position.get(b.key) ?? 1e9));
      this.index = current ? this.queue.indexOf(current) : -1;
      this.order = null;
    }
    this.dropPreload();
    this.queueChanged();
  },

  setRepeat(mode) {
    this.repeat = ["off", "all", "one"].includes(mode) ? mode : "off";
    save(STORE.repeat, this.repeat);
    const button = $("player-repeat");
    button.dataset.mode = this.repeat;
    button.setAttribute("aria-label", `Repeat: ${{ off: "off", all: "all tracks", one: "this track" }[this.repeat]}`);
    button.setAttribute("aria-pressed", String(this.repeat !== "off"));
    button.querySelector(".badge").textContent = this.repeat === "one" ? "1" : "";
    this.dropPreload();
  },

  enqueue(entries) {
    const wasEmpty = !this.queue.length;
    this.queue.push(...queued(entries));
    if (wasEmpty) {
      this.index = 0;
      this.pendingPosition = 0;
    }
    this.queueChanged(`${entries.length === 1 ? `“${entries[0].track.title}”` : `${entries.length} tracks`} added to the queue.`);
  },

  playNext(entries) {
    if (!this.queue.length) return this.enqueue(entries);
    this.queue.splice(this.index + 1, 0, ...queued(entries));
    this.dropPreload();
    this.queueChanged(`${entries.length === 1 ? `“${entries[0].track.title}”` : `${entries.length} tracks`} will play next.`);
  },

  remove(index) {
    if (index === this.index) {
      const wasPlaying = !this.audio.paused;
      this.queue.splice(index, 1);
      if (this.index >= this.queue.length) this.index = this.queue.length - 1;
      if (this.queue.length && wasPlaying) this.load(0, true);
      else this.unload();
    } else {
      this.queue.splice(index, 1);
      if (index < this.index) this.index -= 1;
    }
    this.dropPreload();
    this.queueChanged();
  },

  move(from, to) {
    if (to < 0 || to >= this.queue.length) return;
    const current = this.current();
    const [entry] = this.queue.splice(from, 1);
    this.queue.splice(to, 0, entry);
    this.index = this.queue.indexOf(current);
    this.dropPreload();
    this.queueChanged();
    const row = document.querySelector(`#queue-list li[data-queue-index="${to}"] button[aria-label^="${from < to ? "Move down" : "Move up"}"]`);
    if (row && !row.disabled) row.focus();
    else {
      const fallback = document.querySelector(`#queue-list li[data-queue-index="${to}"] .track-main`);
      if (fallback) fallback.focus();
    }
  },

  clear() {
    this.unload();
    this.queue = [];
    this.order = null;
    this.index = -1;
    this.queueChanged();
  },

  jump(index) {
    this.index = index;
    this.load(0, true);
  },

  queueChanged(message) {
    this.persist();
    if (currentView === "queue") renderQueue();
    else showQueueCount();
    if (message) this.toast(message);
    this.renderState();
    this.showBar();
  },

  toast(message) {
    const status = $("view-status");
    setStatus(message);
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => { if (status.textContent.startsWith(message)) setStatus(""); }, 4000);
  },

  // Loading and playing

  showEntry(entry) {
    $("player-title").textContent = entry.track.title;
    $("player-title").title = entry.track.title;
    $("player-artist").textContent = [entry.artist, entry.albumTitle].filter(Boolean).join(" · ");
    setCover($("player-cover"), entry.artworkID, "small");
    this.duration = entry.duration;
    $("player-seek").max = String(this.duration || 0);
    $("player-duration").textContent = formatTime(this.duration || 0);
    this.showBar();
    this.markPlaying();
    this.updateTitle();
    // Lock-screen artwork is fetched once the track plays, not while its audio is being asked for.
    if (this.audio && !this.audio.paused) this.updateMetadata();
  },

  unload() {
    this.loadToken += 1;
    this.audio.pause();
    this.audio.removeAttribute("src");
    this.audio.load();
    this.decision = null;
    this.renderState();
  },

  async load(position, autoplay) {
    const entry = this.current();
    if (!entry) return;
    const token = ++this.loadToken;
    this.pendingPosition = 0;
    this.showEntry(entry);
    $("player-reason").textContent = this.note || "";
    $("player").classList.remove("failed");

    // The next track may already be waiting in the spare element.
    if (position === 0 && this.preloaded && this.preloaded.entry === entry && this.spare.getAttribute("src")) {
      const ready = this.preloaded;
      this.preloaded = null;
      this.audio.pause();
      this.audio.removeAttribute("src");
      this.audio.load();
      [this.audio, this.spare] = [this.spare, this.audio];
      this.audio.id = "audio";
      this.spare.id = "audio-next";
      this.decision = ready.decision;
      this.fileOffset = ready.fileOffset;
      $("player-reason").textContent = deliveryNote(ready.decision) || this.note || "";
      this.note = "";
      window.TolvarLastFM && window.TolvarLastFM.trackStarted(entry, this.duration);
      if (autoplay) this.play();
      this.update();
      this.persist();
      return;
    }

    this.audio.pause();
    const start = this.segmentStart() + position;
    let decision;
    try {
      decision = await playbackDecision(entry, start);
    } catch (error) {
      if (token !== this.loadToken || error instanceof Unauthorized) return;
      this.failed(error.status >= 500 ? "The file is missing or unreadable on the server." : friendly(error));
      return;
    }
    if (token !== this.loadToken) return;
    if (decision.mode === "unsupported" || !decision.url) {
      this.decision = null;
      this.failed(deliveryNote(decision) || "This track cannot be played in this browser.");
      return;
    }
    let fileOffset = 0;
    let url = decision.url;
    if (decision.streaming && start > 0) {
      // From the start, a live stream and a cached file begin at the same place; later, ask which it is.
      const delivery = await deliveryOf(url);
      if (token !== this.loadToken) return;
      if (!delivery.ok) {
        this.failed(delivery.status >= 500 ? "The file is missing or unreadable on the server." : "The server could not send this track.");
        return;
      }
      fileOffset = delivery.live ? delivery.start : 0;
      // The transcode finished in the meantime: this URL now gives the whole cached file.
      if (!delivery.live) decision = { ...decision, streaming: false, seekMode: "byteRange" };
    }
    this.decision = decision;
    this.fileOffset = fileOffset;
    $("player-reason").textContent = deliveryNote(decision) || this.note || "";
    this.note = "";
    this.audio.src = url;
    const fileStart = this.segmentStart() + position;
    if (fileStart > fileOffset + 0.05) {
      // A whole file (original or cached transcode) seeks in the browser.
      this.audio.addEventListener("loadedmetadata", () => {
        if (token === this.loadToken) this.audio.currentTime = fileStart - this.fileOffset;
      }, { once: true });
    }
    window.TolvarLastFM && window.TolvarLastFM.trackStarted(entry, this.duration);
    if (autoplay) this.play();
    this.update();
    this.persist();
  },

  play() {
    this.audio.play().catch((error) => {
      if (error && error.name === "NotAllowedError") $("player-reason").textContent = "Press play to start.";
    });
  },

  // A track that cannot play: stop, say why, and go on with the next one (once round the queue at most).
  failed(reason) {
    const entry = this.current();
    this.unload();
    $("player").classList.add("failed");
    $("player-reason").textContent = `Can't play “${entry ? entry.track.title : "this track"}”: ${reason}`;
    for (const row of document.querySelectorAll(`li.track[data-track-id="${entry ? entry.track.id : ""}"]`)) row.classList.add("unplayable");
    this.failures += 1;
    const token = this.loadToken;
    if (this.failures < this.queue.length && (this.index + 1 < this.queue.length || this.repeat === "all")) {
      setTimeout(() => {
        if (token !== this.loadToken) return;
        // The skip stays visible while the next track starts.
        this.note = `Skipped “${entry ? entry.track.title : "a track"}”: ${reason}`;
        this.advance(false);
      }, 1500);
    }
  },

  // After a track: the next by repeat and queue; `ended` when the previous one played to its end.
  advance(ended) {
    if (ended && this.repeat === "one") {
      this.load(0, true);
      return;
    }
    if (this.index + 1 < this.queue.length) {
      this.index += 1;
      this.load(0, true);
    } else if (this.repeat === "all" && this.queue.length) {
      this.index = 0;
      this.load(0, true);
    } else {
      this.audio.pause();
      this.seekDisplay(this.duration || 0);
      this.persist();
    }
  },

  seek(position) {
    const entry = this.current();
    if (!entry) return;
    position = Math.max(0, Math.min(position, this.duration != null ? Math.max(0, this.duration - 0.25) : position));
    if (!this.decision || !this.decision.url) {
      this.pendingPosition = position;
      this.seekDisplay(position);
      return;
    }
    const fileTime = this.segmentStart() + position;
    if (this.decision.streaming) {
      // A live stream cannot seek: ask again from the new time. Whether the reply is a live stream
      // again or the cached file (which ignores "start") decides how the time is reached.
      this.restartAt(fileTime);
    } else {
      this.audio.currentTime = fileTime - this.fileOffset;
    }
    this.seekDisplay(position);
    window.TolvarLastFM && window.TolvarLastFM.seeked();
    this.updatePositionState();
  },

  async restartAt(fileTime) {
    const token = ++this.loadToken;
    const wasPlaying = !this.audio.paused || this.audio.autoplay;
    const base = withoutStart(this.decision.url);
    const url = fileTime > 0 ? `${base}&start=${fileTime.toFixed(3)}` : base;
    const delivery = await deliveryOf(url);
    if (token !== this.loadToken) return;
    if (!delivery.ok) {
      this.failed("The server could not send this track.");
      return;
    }
    if (delivery.live) {
      this.fileOffset = delivery.start;
      this.audio.src = url;
    } else {
      // The cached file: the whole track, seekable in place.
      this.fileOffset = 0;
      this.decision = { ...this.decision, streaming: false, seekMode: "byteRange", url: base.replace(/&stream=1/g, "") };
      $("player-reason").textContent = deliveryNote(this.decision);
      this.audio.src = this.decision.url;
      this.audio.addEventListener("loadedmetadata", () => {
        if (token === this.loadToken) this.audio.currentTime = fileTime;
      }, { once: true });
    }
    if (wasPlaying) this.play();
  },

  seekDisplay(position) {
    if (this.seeking) return;
    $("player-seek").value = String(position);
    $("player-position").textContent = formatTime(position);
  },

  update() {
    const entry = this.current();
    if (!entry || !this.decision) return;
    const position = this.position();
    const end = entry.track.segmentEndSeconds;
    // A cue segment ends before its file does: the next segment of the same file goes on in place.
    if (typeof end === "number" && this.fileOffset + this.audio.currentTime >= end && !this.audio.paused) {
      const next = this.queue[this.index + 1];
      if (this.repeat !== "one" && next && next.track.playbackAssetID === entry.track.playbackAssetID &&
          Math.abs((next.track.segmentStartSeconds || 0) - end) < 0.5) {
        this.index += 1;
        this.showEntry(next);
        window.TolvarLastFM && window.TolvarLastFM.trackStarted(next, this.duration);
        this.persist();
        return;
      }
      this.advance(true);
      return;
    }
    this.seekDisplay(position);
    if (Date.now() - this.savedAt > 5000) {
      this.persist();
      this.updatePositionState();
    }
    this.maybePreload(position);
    window.TolvarLastFM && window.TolvarLastFM.progress(position, !this.audio.paused);
  },

  nextEntry() {
    if (this.repeat === "one") return null;
    if (this.index + 1 < this.queue.length) return this.queue[this.index + 1];
    if (this.repeat === "all" && this.queue.length > 1) return this.queue[0];
    return null;
  },

  dropPreload() {
    this.preloaded = null;
    this.preloadAsked = null;
    this.preloadToken = (this.preloadToken || 0) + 1;
    if (this.spare && this.spare.getAttribute("src")) {
      this.spare.removeAttribute("src");
      this.spare.load();
    }
  },

  // Some seconds before the end, the next whole file starts buffering in the spare element. Live
  // streams are not started early: the server would stop a stream nobody reads. The next track is
  // asked for once while this one plays, whatever the answer; a change to the queue or the settings
  // lets it be asked again.
  async maybePreload(position) {
    const next = this.nextEntry();
    const current = this.current();
    if (this.preloaded && this.preloaded.entry !== next) this.dropPreload();
    if (!next || this.preloaded || this.preloading || this.duration == null) return;
    if (this.duration - position > 20) return;
    if (next.track.playbackAssetID === current.track.playbackAssetID) return;
    if (this.preloadAsked && this.preloadAsked.current === current && this.preloadAsked.next === next) return;
    this.preloadAsked = { current, next };
    this.preloading = true;
    const token = (this.preloadToken = (this.preloadToken || 0) + 1);
    try {
      const decision = await playbackDecision(next, next.track.segmentStartSeconds || 0);
      if (token !== this.preloadToken || !decision.url || decision.streaming) return;
      this.spare.src = decision.url;
      if (next.track.segmentStartSeconds > 0) {
        this.spare.addEventListener("loadedmetadata", () => { this.spare.currentTime = next.track.segmentStartSeconds; }, { once: true });
      }
      this.spare.load();
      this.preloaded = { entry: next, decision, fileOffset: 0 };
    } catch (_) {
      // The track is asked for again when it is due; its error shows then.
    } finally {
      this.preloading = false;
    }
  },

  toggle() {
    if (!this.current()) return;
    if (!this.decision) {
      this.load(this.pendingPosition, true);
      return;
    }
    if (this.audio.paused) this.play();
    else this.audio.pause();
  },

  next() {
    if (!this.queue.length) return;
    if (this.index + 1 < this.queue.length) this.index += 1;
    else if (this.repeat === "all") this.index = 0;
    else return;
    this.failures = 0;
    this.load(0, true);
  },

  previous() {
    if (!this.queue.length) return;
    if (this.position() > 3 || this.index === 0) {
      this.seek(0);
      return;
    }
    this.index -= 1;
    this.failures = 0;
    this.load(0, true);
  },

  stop() {
    if (!this.audio) return;
    this.unload();
  },

  setVolume(value) {
    const volume = Math.max(0, Math.min(1, Number.isFinite(value) ? value : 1));
    this.audio.volume = volume;
    this.spare.volume = volume;
    $("player-volume").value = String(volume);
    $("player-volume").setAttribute("aria-valuetext", `${Math.round(volume * 100)}%`);
    save(STORE.volume, volume);
    if (volume > 0 && this.audio.muted) this.setMuted(false);
  },

  setMuted(muted) {
    this.audio.muted = muted;
    this.spare.muted = muted;
    const button = $("player-mute");
    button.setAttribute("aria-pressed", String(muted));
    button.setAttribute("aria-label", muted ? "Unmute" : "Mute");
    setIcon(button, muted ? "mute" : "volume");
    save(STORE.muted, muted);
  },

  renderState() {
    const playing = this.audio && !this.audio.paused;
    const toggle = $("player-toggle");
    toggle.setAttribute("aria-label", playing ? "Pause" : "Play");
    setIcon(toggle, playing ? "pause" : "play");
    const shuffle = $("player-shuffle");
    shuffle.setAttribute("aria-pressed", String(this.shuffle));
    const entry = this.current();
    if (entry && !this.decision && $("player-title").textContent !== entry.track.title) this.showEntry(entry);
    if (entry && !this.decision && this.pendingPosition) this.seekDisplay(this.pendingPosition);
    this.updateTitle();
    if ("mediaSession" in navigator) navigator.mediaSession.playbackState = !entry ? "none" : playing ? "playing" : "paused";
  },

  updateTitle() {
    const entry = this.current();
    const playing = this.audio && !this.audio.paused && entry;
    if (playing) document.title = `▶ ${entry.track.title}${entry.artist ? ` – ${entry.artist}` : ""} · Tolvar`;
    else if (document.title.startsWith("▶ ")) document.title = entry ? `${entry.track.title} · Tolvar` : "Tolvar";
  },

  markPlaying() {
    const entry = this.current();
    const id = entry ? entry.track.id : null;
    for (const row of document.querySelectorAll("li.track")) {
      const queueRow = row.dataset.queueIndex != null;
      const on = queueRow ? Number(row.dataset.queueIndex) === this.index : !!id && row.dataset.trackId === id;
      row.classList.toggle("playing", on);
      const main = row.querySelector(".track-main");
      if (on) main.setAttribute("aria-current", "true");
      else main.removeAttribute("aria-current");
    }
  },

  // Lock screen and headset controls.
  mediaSession() {
    if (!("mediaSession" in navigator)) return;
    const session = navigator.mediaSession;
    const handlers = {
      play: () => { if (this.audio.paused) this.toggle(); },
      pause: () => { if (!this.audio.paused) this.audio.pause(); },
      previoustrack: () => this.previous(),
      nexttrack: () => this.next(),
      seekbackward: (details) => this.seek(this.position() - ((details && details.seekOffset) || 10)),
      seekforward: (details) => this.seek(this.position() + ((details && details.seekOffset) || 10)),
      seekto: (details) => { if (details && typeof details.seekTime === "number") this.seek(details.seekTime); },
      stop: () => this.audio.pause(),
    };
    for (const [action, handler] of Object.entries(handlers)) {
      try {
        session.setActionHandler(action, handler);
      } catch (_) {}
    }
  },

  updateMetadata() {
    if (!("mediaSession" in navigator) || typeof MediaMetadata === "undefined") return;
    const entry = this.current();
    if (!entry) {
      navigator.mediaSession.metadata = null;
      return;
    }
    const artwork = entry.artworkID ? [
      { src: new URL(artworkURL(entry.artworkID, "small"), location.href).href, sizes: "300x300" },
      { src: new URL(artworkURL(entry.artworkID, "medium"), location.href).href, sizes: "600x600" },
    ] : [];
    navigator.mediaSession.metadata = new MediaMetadata({
      title: entry.track.title, artist: entry.artist || "", album: entry.albumTitle || "", artwork,
    });
  },

  updatePositionState() {
    if (!("mediaSession" in navigator) || !navigator.mediaSession.setPositionState || !this.duration) return;
    try {
      navigator.mediaSession.setPositionState({ duration: this.duration, position: Math.min(this.position(), this.duration), playbackRate: 1 });
    } catch (_) {}
  },
};

// MARK: - Keyboard

function typingInto(target) {
  if (!target || !target.tagName) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return !["range", "checkbox", "button", "submit"].includes(target.type);
  return false;
}

function onKey(event) {
  if (!paired || event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  if (event.key === "Escape" && target === $("search-input")) {
    target.blur();
    return;
  }
  if (typingInto(target)) return;
  const onControl = target && (target.tagName === "BUTTON" || target.tagName === "A" || target.tagName === "SUMMARY");
  const onRange = target && target.tagName === "INPUT" && target.type === "range";
  switch (event.key) {
    case " ":
      if (onControl) return; // Space presses the focused button.
      event.preventDefault();
      player.toggle();
      break;
    case "ArrowLeft":
    case "ArrowRight":
      if (onRange) return;
      event.preventDefault();
      player.seek(player.position() + (event.key === "ArrowLeft" ? -5 : 5) * (event.shiftKey ? 6 : 1));
      break;
    case "ArrowUp":
    case "ArrowDown":
      if (onRange) return;
      event.preventDefault();
      player.setVolume(player.audio.volume + (event.key === "ArrowUp" ? 0.05 : -0.05));
      break;
    case "n":
    case "N":
      player.next();
      break;
    case "p":
    case "P":
      player.previous();
      break;
    case "m":
    case "M":
      player.setMuted(!player.audio.muted);
      break;
    case "/":
      event.preventDefault();
      $("search-input").focus();
      $("search-input").select();
      break;
    default:
  }
}

// MARK: - Start

// The first request of the view being opened also checks the pairing: a 401 shows the pairing form.
async function start() {
  paired = true;
  await route();
  if (!paired) return;
  showLibrary();
  player.renderState();
  window.TolvarLastFM && window.TolvarLastFM.refresh();
}

function wire() {
  player.init();
  $("pairing-form").addEventListener("submit", pair);
  $("signout").addEventListener("click", signOut);
  window.addEventListener("hashchange", () => {
    try { sessionStorage.setItem("tolvar.navigated", "1"); } catch (_) {}
    route();
  });
  for (const button of document.querySelectorAll(".back")) button.addEventListener("click", back);
  $("album-sort").addEventListener("change", () => {
    albumList.sort = $("album-sort").value;
    $("album-reshuffle").hidden = albumList.sort !== "random";
    setStatus("");
    loadAlbums(true).catch((error) => setStatus(friendly(error), () => loadAlbums(true)));
  });
  $("album-reshuffle").addEventListener("click", () => loadAlbums(true).catch((error) => setStatus(friendly(error))));
  $("search-input").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const text = $("search-input").value.trim();
      if (!text) return;
      const hash = `#/search/${encodeURIComponent(text)}`;
      // Typing refines one search; it does not leave a history entry per letter.
      if (currentView === "search") history.replaceState(null, "", hash);
      else history.pushState(null, "", hash);
      route();
    }, 250);
  });
  $("search-form").addEventListener("submit", (event) => {
    event.preventDefault();
    clearTimeout(searchTimer);
    const text = $("search-input").value.trim();
    if (text) go(`#/search/${encodeURIComponent(text)}`);
  });
  $("search-play").addEventListener("click", () => player.playQueue(searchEntries, 0));
  const playArtist = async (options) => {
    try {
      const entries = await artistEntries();
      if (entries.length) player.playQueue(entries, 0, options);
    } catch (error) {
      setStatus(friendly(error));
    }
  };
  $("artist-play").addEventListener("click", () => playArtist({}));
  $("artist-shuffle").addEventListener("click", () => playArtist({ shuffle: true }));
  $("queue-clear").addEventListener("click", () => player.clear());
  document.addEventListener("keydown", onKey);
  let fillQueued = false;
  window.addEventListener("scroll", () => {
    if (fillQueued) return;
    fillQueued = true;
    requestAnimationFrame(() => {
      fillQueued = false;
      fillWhileVisible();
    });
  }, { passive: true });
  window.addEventListener("resize", () => requestAnimationFrame(fillWhileVisible));
  start().catch((error) => console.error(error));
}

window.TolvarApp = { api, player, el, formatTime, openAlbum: (id) => go(`#/album/${id}`), inAlbumOrder };
document.addEventListener("DOMContentLoaded", wire);
