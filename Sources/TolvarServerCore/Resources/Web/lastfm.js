// Last.fm for the web player: linking, the on/off switch, now-playing at the start of a track and one
// scrobble per play once half the track or four minutes have been heard (tracks over 30 seconds).
"use strict";

(function () {
  const PREFIX = "/tolvar/v1/web/lastfm/";
  const $ = (id) => document.getElementById(id);

  const NOT_CONFIGURED = "Last.fm is not configured on this server.";

  let status = null;
  let unavailable = ""; // why this server cannot link an account at all (a 503), shown in place of Connect
  let play = null; // the play in progress: { entry, duration, timestamp, id, heard, lastPosition, sent }

  async function call(action, body) {
    const options = { method: "GET", credentials: "same-origin", headers: {} };
    if (action !== "status") {
      options.method = "POST";
      options.headers["x-tolvar-web"] = "1";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body || {});
    }
    const response = await fetch(PREFIX + action, options);
    const reply = await response.json().catch(() => ({}));
    if (!response.ok) {
      const error = new Error(reply.message || `Last.fm: HTTP ${response.status}`);
      error.status = response.status;
      throw error;
    }
    return reply;
  }

  function render() {
    const linked = !!(status && status.connected);
    // A server without Last.fm settings has nothing to offer here; an account linked before keeps its
    // Disconnect.
    $("lastfm").hidden = unavailable === NOT_CONFIGURED && !linked;
    if ($("lastfm").hidden) $("lastfm").open = false;
    if (unavailable && !linked) {
      $("lastfm-state").textContent = unavailable;
      $("lastfm-message").textContent = "";
      for (const id of ["lastfm-connect", "lastfm-complete", "lastfm-enabled-label", "lastfm-retry", "lastfm-disconnect"]) $(id).hidden = true;
      return;
    }
    $("lastfm-state").textContent = !status ? "Last.fm is unavailable."
      : linked ? `Linked as ${status.username}${status.pending ? ` · ${status.pending} waiting` : ""}`
      : status.authorizing ? "Approve the link on Last.fm, then confirm here." : "Not linked.";
    $("lastfm-message").textContent = (status && status.message) || "";
    $("lastfm-connect").hidden = linked;
    $("lastfm-complete").hidden = linked || !(status && status.authorizing);
    $("lastfm-enabled-label").hidden = !linked;
    $("lastfm-enabled").checked = linked && status.enabled;
    $("lastfm-retry").hidden = !linked || !status.pending;
    $("lastfm-disconnect").hidden = !linked;
  }

  async function refresh() {
    try {
      status = await call("status");
      unavailable = !status.connected && status.message === NOT_CONFIGURED ? status.message : "";
    } catch (error) {
      status = null;
      unavailable = error.status === 503 ? error.message : "";
    }
    render();
  }

  async function act(action, body) {
    try {
      const reply = await call(action, body);
      await refresh();
      return reply;
    } catch (error) {
      await refresh();
      if (error.status === 503) {
        // Asking again gets the same answer until the server is set up: say why, offer no button.
        unavailable = error.message;
        render();
      } else {
        $("lastfm-message").textContent = error.message;
      }
      return null;
    }
  }

  function eventID() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function listenBody(current) {
    const entry = current.entry;
    const body = {
      id: current.id,
      artist: entry.artist || entry.albumArtist || "",
      track: entry.track.title,
      album: entry.albumTitle || "",
      timestamp: current.timestamp,
      duration: current.duration || 0,
      username: status.username,
    };
    if (entry.albumArtist) body.albumArtist = entry.albumArtist;
    if (entry.track.trackNumber > 0) body.trackNumber = entry.track.trackNumber;
    return body;
  }

  function active() {
    return !!(status && status.connected && status.enabled);
  }

  // Called by the player when a track starts loading.
  function trackStarted(entry, duration) {
    if (play && play.entry === entry) return; // a seek or a quality change reloads the same play
    play = {
      entry,
      duration: typeof duration === "number" ? duration : 0,
      timestamp: Math.floor(Date.now() / 1000),
      id: eventID(),
      heard: 0,
      lastPosition: null,
      sent: false,
    };
    if (active()) call("now-playing", listenBody(play)).catch(() => {});
  }

  function seeked() {
    if (play) play.lastPosition = null;
  }

  // Counts only time actually heard, so seeking ahead does not earn a scrobble.
  function progress(position, playing) {
    if (!play) return;
    if (playing && play.lastPosition != null) {
      const step = position - play.lastPosition;
      if (step > 0 && step < 5) play.heard += step;
    }
    play.lastPosition = playing ? position : null;
    const needed = Math.min(play.duration / 2, 240);
    if (!play.sent && play.duration > 30 && play.heard >= needed && active()) {
      play.sent = true;
      call("scrobble", listenBody(play)).then(refresh).catch(() => { play && (play.sent = false); });
    }
  }

  function reset() {
    status = null;
    unavailable = "";
    play = null;
    render();
  }

  function wire() {
    $("lastfm-connect").addEventListener("click", async () => {
      const reply = await act("connect");
      if (reply && reply.url) window.open(reply.url, "_blank", "noopener");
    });
    $("lastfm-complete").addEventListener("click", () => act("complete"));
    $("lastfm-disconnect").addEventListener("click", () => act("disconnect"));
    $("lastfm-retry").addEventListener("click", () => act("retry"));
    $("lastfm-enabled").addEventListener("change", () => act("enabled", { enabled: $("lastfm-enabled").checked }));
    $("lastfm").addEventListener("toggle", () => { if ($("lastfm").open) refresh(); });
  }

  window.TolvarLastFM = { refresh, trackStarted, progress, seeked, reset, status: () => status };
  document.addEventListener("DOMContentLoaded", wire);
})();
