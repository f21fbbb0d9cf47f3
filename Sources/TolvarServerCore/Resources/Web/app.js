// The web player: pairing, browsing, playback. The API token lives only in the HttpOnly cookie that
// pairing sets; any 401 brings back the pairing form. Text from the library is always set as text.
"use strict";

const PATHS = {
  pair: "/tolvar/v1/pair",
  logout: "/tolvar/v1/web/logout",
  albums: "/tolvar/v1/library/albums",
  album: "/tolvar/v1/library/albums/",
  artists: "/tolvar/v1/library/artists",
  artist: "/tolvar/v1/library/artists/",
  track: "/tolvar/v1/library/tracks/",
  search: "/tolvar/v1/library/search",
  artwork: "/tolvar/v1/artwork/",
  playback: "/tolvar/v1/web/playback/",
};

const PAGE_SIZE = 120;

const $ = (id) => document.getElementById(id);

class Unauthorized extends Error {}

// Builds an element; strings become text nodes, never markup.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child == null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function api(path, options = {}) {
  const init = { credentials: "same-origin", ...options, headers: { ...(options.headers || {}) } };
  if (init.method && init.method !== "GET") init.headers["x-tolvar-web"] = "1";
  const response = await fetch(path, init);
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

// "small" covers load only when they scroll into view.
const coverObserver = "IntersectionObserver" in window
  ? new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const img = entry.target;
        img.src = img.dataset.src;
        coverObserver.unobserve(img);
      }
    }, { rootMargin: "400px" })
  : null;

function coverImage(artworkID, className, variant = "small") {
  const img = el("img", { className: `cover ${className || ""}`, alt: "", decoding: "async" });
  if (artworkID) {
    img.dataset.src = artworkURL(artworkID, variant);
    if (coverObserver) coverObserver.observe(img);
    else img.src = img.dataset.src;
  }
  return img;
}

function albumArtwork(album) {
  return album.enrichedArtworkID || album.artworkID || null;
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

function showPairing() {
  player.stop();
  $("library").hidden = true;
  $("player").hidden = true;
  $("tabs").hidden = true;
  $("search-form").hidden = true;
  $("signout").hidden = true;
  $("pairing").hidden = false;
  $("pairing-code").focus();
}

function showLibrary() {
  $("pairing").hidden = true;
  $("library").hidden = false;
  $("player").hidden = false;
  $("tabs").hidden = false;
  $("search-form").hidden = false;
  $("signout").hidden = false;
}

async function pair(event) {
  event.preventDefault();
  const code = $("pairing-code").value.trim();
  $("pairing-error").textContent = "";
  try {
    const response = await fetch(PATHS.pair, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, clientID: clientID(), clientLabel: `Web Player (${navigator.platform || "browser"})` }),
    });
    // The reply's token is not kept: the cookie the server set is the session.
    const body = await response.json().catch(() => null);
    if (response.status !== 201) {
      $("pairing-error").textContent = (body && body.message) || `Pairing failed (${response.status}).`;
      return;
    }
    $("pairing-code").value = "";
    await start();
  } catch (error) {
    $("pairing-error").textContent = error.message;
  }
}

async function signOut() {
  try {
    await api(PATHS.logout, { method: "POST" });
  } catch (_) {}
  window.TolvarLastFM && window.TolvarLastFM.reset();
  showPairing();
}

// MARK: - Views

const views = ["albums", "artists", "artist", "album", "search"];
const viewHistory = [];
let currentView = "albums";

function show(view, remember = true) {
  if (remember && currentView !== view) viewHistory.push(currentView);
  currentView = view;
  for (const name of views) $(`view-${name}`).hidden = name !== view;
  for (const tab of document.querySelectorAll(".tab")) tab.classList.toggle("active", tab.dataset.view === view);
  window.scrollTo(0, 0);
}

function back() {
  show(viewHistory.pop() || "albums", false);
}

function albumTile(album) {
  return el("div", { className: "album", dataset: { albumId: album.id }, onclick: () => openAlbum(album.id) },
    coverImage(albumArtwork(album)),
    el("div", { className: "name", text: album.title }),
    el("div", { className: "artist", text: album.artistName || "" }));
}

const albumList = { offset: 0, done: false, loading: false, sort: "title", generation: 0 };

async function loadAlbums(reset) {
  if (reset) {
    albumList.offset = 0;
    albumList.done = false;
    albumList.generation += 1;
    $("album-grid").replaceChildren();
  }
  if (albumList.loading || albumList.done) return;
  albumList.loading = true;
  const generation = albumList.generation;
  try {
    const query = `sort=${encodeURIComponent(albumList.sort)}&limit=${PAGE_SIZE}&offset=${albumList.offset}`;
    const page = await api(`${PATHS.albums}?${query}`);
    if (generation !== albumList.generation) return;
    const fragment = document.createDocumentFragment();
    for (const album of page.albums) fragment.append(albumTile(album));
    $("album-grid").append(fragment);
    albumList.offset += page.albums.length;
    albumList.done = page.albums.length < PAGE_SIZE;
    if (typeof page.totalAlbums === "number") $("album-count").textContent = `${page.totalAlbums} albums`;
  } finally {
    albumList.loading = false;
  }
  // Keep filling while the end of the grid is still on screen.
  if (!albumList.done && $("album-more").getBoundingClientRect().top < window.innerHeight + 400) loadAlbums(false);
}

async function loadArtists() {
  const page = await api(`${PATHS.artists}?limit=10000`);
  const list = $("artist-list");
  list.replaceChildren();
  for (const artist of page.artists) {
    list.append(el("li", { onclick: () => openArtist(artist.id) },
      el("span", { text: artist.name }),
      el("span", { className: "muted", text: typeof artist.albumCount === "number" ? ` · ${artist.albumCount}` : "" })));
  }
}

async function openArtist(id) {
  const detail = await api(`${PATHS.artist}${encodeURIComponent(id)}`);
  $("artist-name").textContent = detail.artist.name;
  const grid = $("artist-albums");
  grid.replaceChildren(...detail.albums.map((album) => albumTile({ ...album, artistName: album.artistName || detail.artist.name })));
  show("artist");
}

function trackDuration(track, asset) {
  const total = asset && asset.technical && typeof asset.technical.durationSeconds === "number"
    ? asset.technical.durationSeconds : null;
  if (typeof track.segmentEndSeconds === "number") return track.segmentEndSeconds - track.segmentStartSeconds;
  if (total != null) return total - (track.segmentStartSeconds || 0);
  return null;
}

async function openAlbum(id) {
  const detail = await api(`${PATHS.album}${encodeURIComponent(id)}`);
  const album = detail.album;
  const assets = new Map(detail.assets.map((asset) => [asset.id, asset]));
  const artistName = detail.artistName || album.artistName || "";
  const artworkID = albumArtwork(album);
  const cover = $("album-cover");
  cover.removeAttribute("src");
  if (artworkID) cover.src = artworkURL(artworkID, "medium");
  $("album-title").textContent = album.title;
  $("album-artist").textContent = artistName;
  $("album-meta").textContent = [album.releaseYear, album.genre].filter(Boolean).join(" · ");

  const entries = detail.tracks.map((track) => ({
    track,
    asset: assets.get(track.playbackAssetID) || null,
    albumTitle: album.title,
    albumArtist: artistName,
    artist: track.performer || artistName,
    artworkID,
    duration: trackDuration(track, assets.get(track.playbackAssetID)),
  }));
  const list = $("album-tracks");
  list.replaceChildren(...entries.map((entry, index) => el("li", {
      dataset: { trackId: entry.track.id },
      onclick: () => player.playQueue(entries, index),
    },
    el("span", { className: "number", text: entry.track.trackNumber > 0 ? String(entry.track.trackNumber) : "" }),
    el("span", { className: "name", text: entry.track.title }),
    el("span", { className: "length", text: entry.duration != null ? formatTime(entry.duration) : "" }))));
  $("album-play").onclick = () => player.playQueue(entries, 0);
  show("album");
  player.markPlaying();
}

async function openTrack(id) {
  const reply = await api(`${PATHS.track}${encodeURIComponent(id)}`);
  const track = reply.track;
  player.playQueue([{
    track,
    asset: null,
    albumTitle: track.albumTitle || "",
    albumArtist: track.performer || "",
    artist: track.performer || "",
    artworkID: track.enrichedArtworkID || track.artworkID || null,
    duration: typeof track.segmentEndSeconds === "number" ? track.segmentEndSeconds - track.segmentStartSeconds : null,
  }], 0);
}

let searchTimer = null;
async function runSearch(text) {
  const query = text.trim();
  if (!query) {
    if (currentView === "search") back();
    return;
  }
  const reply = await api(`${PATHS.search}?q=${encodeURIComponent(query)}&limit=50`);
  const list = $("search-results");
  list.replaceChildren(...reply.results.map((result) => {
    const doc = result.document;
    const open = doc.entityType === "album" ? () => openAlbum(doc.entityID)
      : doc.entityType === "artist" ? () => openArtist(doc.entityID)
      : () => openTrack(doc.entityID);
    const subtitle = [doc.artists && doc.artists.join(", "), doc.album].filter(Boolean).join(" · ");
    return el("li", { onclick: open },
      el("span", { className: "kind", text: doc.entityType }),
      el("span", { text: doc.title }),
      el("span", { className: "muted", text: subtitle ? ` — ${subtitle}` : "" }));
  }));
  if (currentView !== "search") show("search");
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

const player = {
  audio: null,
  queue: [],
  index: -1,
  decision: null,
  startOffset: 0, // seconds of the track before the current live stream began
  segmentStart: 0,
  duration: null,
  seeking: false,
  capabilityTokens: "",

  init() {
    this.audio = $("audio");
    this.capabilityTokens = capabilities();
    this.audio.addEventListener("timeupdate", () => this.update());
    this.audio.addEventListener("loadedmetadata", () => this.update());
    this.audio.addEventListener("play", () => { $("player-toggle").textContent = "⏸"; });
    this.audio.addEventListener("pause", () => { $("player-toggle").textContent = "▶"; });
    this.audio.addEventListener("ended", () => this.next());
    this.audio.addEventListener("error", () => {
      if (this.audio.getAttribute("src")) $("player-reason").textContent = "The browser could not play this stream.";
    });
    $("player-toggle").addEventListener("click", () => this.toggle());
    $("player-next").addEventListener("click", () => this.next());
    $("player-prev").addEventListener("click", () => this.previous());
    const seek = $("player-seek");
    seek.addEventListener("input", () => { this.seeking = true; $("player-position").textContent = formatTime(Number(seek.value)); });
    seek.addEventListener("change", () => { this.seeking = false; this.seek(Number(seek.value)); });
    for (const id of ["player-quality", "player-codec"]) {
      $(id).addEventListener("change", () => {
        try { localStorage.setItem(`tolvar.${id}`, $(id).value); } catch (_) {}
        if (this.current()) this.load(this.position(), !this.audio.paused);
      });
      try {
        const saved = localStorage.getItem(`tolvar.${id}`);
        if (saved) $(id).value = saved;
      } catch (_) {}
    }
  },

  current() { return this.queue[this.index] || null; },

  // The position within the track, whichever way it is delivered.
  position() {
    if (!this.decision) return 0;
    const t = this.audio.currentTime || 0;
    return this.decision.streaming ? this.startOffset + t : Math.max(0, t - this.segmentStart);
  },

  playQueue(entries, index) {
    this.queue = entries.slice();
    this.index = index;
    this.load(0, true);
  },

  async load(position, autoplay) {
    const entry = this.current();
    if (!entry) return;
    const track = entry.track;
    this.segmentStart = track.segmentStartSeconds || 0;
    $("player-title").textContent = track.title;
    $("player-artist").textContent = [entry.artist, entry.albumTitle].filter(Boolean).join(" · ");
    $("player-reason").textContent = "";
    const cover = $("player-cover");
    cover.removeAttribute("src");
    if (entry.artworkID) cover.src = artworkURL(entry.artworkID, "small");
    this.markPlaying();

    const quality = $("player-quality").value;
    const codec = $("player-codec").value;
    const start = this.segmentStart + position;
    const query = `quality=${encodeURIComponent(quality)}&codec=${encodeURIComponent(codec)}` +
      (start > 0 ? `&start=${start.toFixed(3)}` : "");
    let decision;
    try {
      decision = await api(`${PATHS.playback}${encodeURIComponent(track.playbackAssetID)}?${query}`, {
        headers: { "X-Tolvar-Web-Capabilities": this.capabilityTokens },
      });
    } catch (error) {
      if (!(error instanceof Unauthorized)) $("player-reason").textContent = error.message;
      return;
    }
    if (entry !== this.current()) return;
    this.decision = decision;
    if (decision.mode === "unsupported" || !decision.url) {
      this.audio.removeAttribute("src");
      this.audio.load();
      $("player-reason").textContent = decision.reason || "This track cannot be played in this browser.";
      return;
    }
    $("player-reason").textContent = decision.reason || "";
    const segmentLength = entry.duration;
    const hint = typeof decision.durationHint === "number" ? decision.durationHint - this.segmentStart : null;
    this.duration = segmentLength != null ? segmentLength : hint;
    $("player-seek").max = String(this.duration || 0);
    $("player-duration").textContent = formatTime(this.duration || 0);

    this.startOffset = decision.streaming ? position : 0;
    this.audio.src = decision.url;
    if (!decision.streaming && start > 0) {
      this.audio.addEventListener("loadedmetadata", () => { this.audio.currentTime = start; }, { once: true });
    }
    window.TolvarLastFM && window.TolvarLastFM.trackStarted(entry, this.duration);
    if (autoplay) this.audio.play().catch(() => {});
    this.update();
  },

  seek(position) {
    if (!this.decision || !this.decision.url) return;
    if (this.decision.seekMode === "restartFromTime") {
      // A live stream cannot seek: it is asked for again from the new time.
      const base = this.decision.url.replace(/&start=[^&]*/g, "");
      const start = this.segmentStart + position;
      this.startOffset = position;
      this.audio.src = start > 0 ? `${base}&start=${start.toFixed(3)}` : base;
      this.audio.play().catch(() => {});
    } else {
      this.audio.currentTime = this.segmentStart + position;
    }
    window.TolvarLastFM && window.TolvarLastFM.seeked();
  },

  update() {
    const position = this.position();
    const entry = this.current();
    // A cue segment ends before its file does.
    if (entry && this.duration != null && position >= this.duration &&
        typeof entry.track.segmentEndSeconds === "number") {
      this.next();
      return;
    }
    if (!this.seeking) {
      $("player-seek").value = String(position);
      $("player-position").textContent = formatTime(position);
    }
    window.TolvarLastFM && window.TolvarLastFM.progress(position, !this.audio.paused);
  },

  toggle() {
    if (!this.current()) return;
    if (this.audio.paused) this.audio.play().catch(() => {});
    else this.audio.pause();
  },

  next() {
    if (this.index + 1 < this.queue.length) {
      this.index += 1;
      this.load(0, true);
    } else {
      this.audio.pause();
    }
  },

  previous() {
    if (this.position() > 3 || this.index === 0) this.seek(0);
    else {
      this.index -= 1;
      this.load(0, true);
    }
  },

  stop() {
    if (!this.audio) return;
    this.audio.pause();
    this.audio.removeAttribute("src");
    this.queue = [];
    this.index = -1;
    this.decision = null;
  },

  markPlaying() {
    const entry = this.current();
    for (const row of document.querySelectorAll("#album-tracks li"))
      row.classList.toggle("playing", !!entry && row.dataset.trackId === entry.track.id);
  },
};

// MARK: - Start

async function start() {
  try {
    await loadAlbums(true);
  } catch (error) {
    if (error instanceof Unauthorized) return;
    $("album-count").textContent = `Albums are unavailable: ${error.message}`;
  }
  showLibrary();
  window.TolvarLastFM && window.TolvarLastFM.refresh();
}

function wire() {
  player.init();
  $("pairing-form").addEventListener("submit", pair);
  $("signout").addEventListener("click", signOut);
  for (const button of document.querySelectorAll(".back")) button.addEventListener("click", back);
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => {
      viewHistory.length = 0;
      show(tab.dataset.view, false);
      if (tab.dataset.view === "artists" && !$("artist-list").childElementCount) loadArtists().catch(() => {});
    });
  }
  $("album-sort").addEventListener("change", () => {
    albumList.sort = $("album-sort").value;
    loadAlbums(true).catch(() => {});
  });
  $("search-input").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch($("search-input").value).catch(() => {}), 250);
  });
  $("search-form").addEventListener("submit", (event) => {
    event.preventDefault();
    runSearch($("search-input").value).catch(() => {});
  });
  if ("IntersectionObserver" in window) {
    new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting) && currentView === "albums") loadAlbums(false).catch(() => {});
    }, { rootMargin: "600px" }).observe($("album-more"));
  }
  start().catch((error) => console.error(error));
}

window.TolvarApp = { api, player, el, formatTime, openAlbum };
document.addEventListener("DOMContentLoaded", wire);
