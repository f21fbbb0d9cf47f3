// The web player in Debian's chromium (headless, fake audio output), against the real tolvar-server on
// 127.0.0.1 and a stand-in Last.fm service on 127.0.0.1. Everything it sends stays on the loopback host.
// The library comes from Scripts/make-test-library (multi-disc, AIFF, ALAC, cue sheets) plus a few
// files made here for the cases a listener runs into: a file gone from disk, a title of 1,000
// characters, an album without a cover, a file without tags.
//
//   node web-player.mjs            (TOLVAR_SERVER_BINARY, TOLVAR_WEB_ARTIFACTS set by the build)
//
// Steps whose server endpoints this build does not have yet are reported as skipped, by name.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "package.json"));
const { chromium } = require("playwright-core");

const SERVER = process.env.TOLVAR_SERVER_BINARY;
const ARTIFACTS = process.env.TOLVAR_WEB_ARTIFACTS || path.join(os.tmpdir(), "tolvar-web-artifacts");
const CHROMIUM = process.env.TOLVAR_CHROMIUM || "/usr/bin/chromium";
const FFMPEG = fs.existsSync("/usr/bin/ffmpeg") ? "/usr/bin/ffmpeg" : path.join(process.env.TOLVAR_MEDIA_TOOLS_PATH || "", "ffmpeg");
const XSS_TITLE = '<img src=x onerror="window.__xss=1">';
const LONG_TITLE = `Endless ${"la".repeat(496)}`;
const API_KEY = "browser-key";
const SECRET = "browser-secret";
const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };
const NARROW = { width: 360, height: 740 };
// A compilation: one album artist over tracks that each name their own performer.
const LONG_ALBUM = "The Complete Lighthouse Recordings, Volume Seven: Nocturnes, Sea Shanties and Other Pieces for Evening Boats, " +
  "Lighthouses and Late Ferries Crossing the Sound (Remastered Anniversary Edition with Rehearsals and Alternate Takes)";
const COMPILATION = { title: "Night Ferry", artist: "Various Artists", performers: ["Ana Ruiz", "Kofi Mensah", "Lena Vogel"] };

const results = { passed: 0, failed: 0, skipped: [] };
const timings = {};
const children = [];

function check(condition, name) {
  if (condition) {
    results.passed += 1;
  } else {
    results.failed += 1;
    console.error(`FAILED: ${name}`);
  }
}

function skip(name, why) {
  results.skipped.push(`${name} (${why})`);
  console.log(`SKIPPED: ${name}: ${why}`);
}

async function within(ms, description, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out: ${description}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Like `within`, but a time-out is a failed check and the run goes on.
async function eventually(ms, name, probe) {
  try {
    return await within(ms, name, probe);
  } catch (_) {
    check(false, name);
    return null;
  }
}

function ffmpeg(args) {
  const run = spawnSync(FFMPEG, ["-v", "error", "-y", ...args], { stdio: "pipe" });
  if (run.status !== 0) throw new Error(`ffmpeg failed: ${run.stderr}`);
}

function makeLibrary(folder) {
  const generated = spawnSync("/usr/bin/python3", [path.join(here, "..", "..", "Scripts", "make-test-library"),
    path.join(folder, "Generated"), "--albums", "5", "--tracks", "2", "--seconds", "4", "--jobs", "4"], { stdio: "pipe" });
  if (generated.status !== 0) throw new Error(`make-test-library failed: ${generated.stderr}`);

  const album = path.join(folder, "Harbour Lights");
  fs.mkdirSync(album, { recursive: true });
  const tags = (title, track, albumTitle = "Harbour Lights") => ["-metadata", `title=${title}`, "-metadata", "artist=Blue Lake",
    "-metadata", "album_artist=Blue Lake", "-metadata", `album=${albumTitle}`, "-metadata", `track=${track}`, "-metadata", "date=2021"];
  const sine = (hz, seconds) => ["-f", "lavfi", "-i", `sine=frequency=${hz}:duration=${seconds}`, "-ac", "2"];
  ffmpeg([...sine(440, 12), "-c:a", "flac", ...tags("Morning Tide", 1), path.join(album, "01 Morning Tide.flac")]);
  ffmpeg([...sine(330, 36), "-c:a", "pcm_s16be", "-write_id3v2", "1", ...tags(XSS_TITLE, 2), path.join(album, "02 Evening.aiff")]);
  ffmpeg([...sine(550, 4), "-c:a", "flac", ...tags("Lost Song", 3), path.join(album, "03 Lost Song.flac")]);
  ffmpeg([...sine(660, 4), "-c:a", "flac", ...tags("Last Light", 4), path.join(album, "04 Last Light.flac")]);
  ffmpeg(["-f", "lavfi", "-i", "color=c=0x2a7f8c:s=600x600", "-frames:v", "1", path.join(album, "cover.jpg")]);

  const coverless = path.join(folder, "Coverless");
  fs.mkdirSync(coverless, { recursive: true });
  ffmpeg([...sine(500, 4), "-c:a", "flac", ...tags(LONG_TITLE, 1, "Coverless"), path.join(coverless, "01 Long.flac")]);
  const loose = path.join(folder, "Loose");
  fs.mkdirSync(loose, { recursive: true });
  ffmpeg([...sine(600, 3), "-map_metadata", "-1", "-c:a", "flac", path.join(loose, "loose-take.flac")]);

  const compilation = path.join(folder, "Night Ferry");
  fs.mkdirSync(compilation, { recursive: true });
  COMPILATION.performers.forEach((performer, index) => {
    ffmpeg([...sine(700 + 50 * index, 4), "-c:a", "flac", "-metadata", `title=Crossing ${index + 1}`, "-metadata", `artist=${performer}`,
      "-metadata", `album_artist=${COMPILATION.artist}`, "-metadata", `album=${COMPILATION.title}`, "-metadata", `track=${index + 1}`,
      path.join(compilation, `0${index + 1} Crossing.flac`)]);
  });
  const longAlbum = path.join(folder, "Long Album");
  fs.mkdirSync(longAlbum, { recursive: true });
  ffmpeg([...sine(520, 6), "-c:a", "flac", ...tags("Evening Nocturne", 1, LONG_ALBUM), path.join(longAlbum, "01 Nocturne.flac")]);
  ffmpeg(["-f", "lavfi", "-i", "color=c=0x8c5a2a:s=600x600", "-frames:v", "1", path.join(longAlbum, "cover.jpg")]);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startProcess(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  child.output = "";
  child.stdout.on("data", (data) => { child.output += data; });
  child.stderr.on("data", (data) => { child.output += data; });
  return child;
}

async function startServer(database, root, env) {
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await freePort();
    const server = startProcess(SERVER, ["--serve", database, "--bind", "127.0.0.1", "--port", String(port), "--root", root], env);
    try {
      await within(20000, "server listening", () => server.exitCode !== null || server.output.includes("Tolvar Server listening on port "));
    } catch (error) {
      server.kill("SIGKILL");
      throw error;
    }
    if (server.exitCode === null) return { server, port };
  }
  throw new Error("the server never listened");
}

// Both screen sizes of one moment; the page goes back to the desktop size.
async function shots(page, name) {
  await page.setViewportSize(DESKTOP);
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-desktop.png`) });
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-phone.png`) });
  await page.setViewportSize(DESKTOP);
}

const state = (page) => page.evaluate(() => {
  const player = window.TolvarApp.player;
  const audio = document.getElementById("audio");
  return {
    hash: location.hash,
    title: document.getElementById("player-title").textContent,
    reason: document.getElementById("player-reason").textContent,
    shown: Number(document.getElementById("player-seek").value),
    currentTime: audio.currentTime,
    paused: audio.paused,
    src: audio.getAttribute("src") || "",
    index: player.index,
    queue: player.queue.map((entry) => entry.track.id),
    titles: player.queue.map((entry) => entry.track.title),
    discs: player.queue.map((entry) => entry.track.discNumber),
    tabTitle: document.title,
  };
});

// A fresh load of an address, as a bookmark or a shared link opens it (not a same-page hash change).
async function openAddress(page, url) {
  await page.goto("about:blank");
  await page.goto(url);
}

const visibleView = (page) => page.evaluate(() => [...document.querySelectorAll("main .view")].filter((v) => !v.hidden).map((v) => v.id).join(","));

async function main() {
  if (!SERVER) throw new Error("TOLVAR_SERVER_BINARY is not set");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tolvar-browser-"));
  let browser = null;
  try {
    const madeAt = Date.now();
    makeLibrary(path.join(work, "music"));
    timings.libraryMs = Date.now() - madeAt;

    const standin = startProcess("/usr/bin/python3", [path.join(here, "..", "Support", "lastfm_standin.py"), work, API_KEY, SECRET], {});
    const standinPort = Number((await within(10000, "stand-in port", () => /PORT (\d+)/.exec(standin.output)))[1]);
    const lastfm = `http://127.0.0.1:${standinPort}`;
    const standinCalls = () => fs.existsSync(path.join(work, "requests.jsonl"))
      ? fs.readFileSync(path.join(work, "requests.jsonl"), "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];

    const { server, port } = await startServer(path.join(work, "library.sqlite"), path.join(work, "music"), {
      TOLVAR_LASTFM_API_URL: `${lastfm}/2.0/`,
      TOLVAR_LASTFM_AUTH_URL: `${lastfm}/api/auth/`,
      TOLVAR_LASTFM_API_KEY: API_KEY,
      TOLVAR_LASTFM_SECRET: SECRET,
    });
    const base = `http://127.0.0.1:${port}`;
    const code = (await within(10000, "pairing code", () => /Pairing code: (\d{6})/.exec(server.output)))[1];

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--autoplay-policy=no-user-gesture-required", "--no-sandbox", "--disable-audio-output", "--mute-audio"],
    });
    const context = await browser.newContext({ viewport: DESKTOP });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    const audioResponses = [];
    page.on("response", (response) => {
      const url = response.url();
      if (url.includes("/tolvar/v1/audio/assets/") || url.includes("/tolvar/v1/web/audio/")) {
        const headers = response.headers();
        audioResponses.push({ url, method: response.request().method(), status: response.status(), at: Date.now(),
          live: headers["x-tolvar-stream"] === "1", start: Number(headers["x-tolvar-stream-start"] || 0) });
      }
    });
    const outside = [];
    const unmarked = [];
    const decisions = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.hostname !== "127.0.0.1") outside.push(request.url());
      const method = request.method();
      if (method !== "GET" && method !== "HEAD" && request.headers()["x-tolvar-web"] !== "1") unmarked.push(`${method} ${url.pathname}`);
      if (url.pathname.startsWith("/tolvar/v1/web/playback/")) decisions.push({ url: request.url(), at: Date.now() });
    });

    // Pairing in the page; nothing plays yet, so there is no player bar.
    await page.goto(`${base}/`);
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    check(true, "an unpaired browser sees the pairing form");
    check(await page.evaluate(() => document.getElementById("player").hidden), "no player bar on the pairing form");
    await shots(page, "pairing");
    await page.fill("#pairing-code", code);
    const pairedAt = Date.now();
    await page.click("#pairing-form button[type=submit]");
    await page.waitForSelector("#library:not([hidden])", { timeout: 10000 });
    check(true, "pairing in the page opens the library");
    const cookies = await context.cookies(base);
    const session = cookies.find((cookie) => cookie.name === "tolvar_web_session");
    check(session && session.httpOnly && session.sameSite === "Strict", "the session lives in an HttpOnly cookie");
    check(await page.evaluate(() => !document.cookie.includes("tolvar_web_session")), "page script cannot read the token");
    check(await page.evaluate(() => Object.keys(localStorage).every((key) => key !== "token")), "no token in storage");

    const probe = (p) => page.evaluate(async (target) => (await fetch(target)).status, p);
    const albumsStatus = await probe("/tolvar/v1/library/albums?limit=1");
    if (albumsStatus !== 200) {
      skip("everything after pairing", `albums list answers ${albumsStatus}`);
      return;
    }

    // The scan of the new root runs in the background at start-up: 5 generated albums, 3 cue albums,
    // Harbour Lights, Coverless (and the loose file, which has no album).
    await within(60000, "the library to be indexed", async () => {
      await page.evaluate(() => document.querySelector("#album-sort").dispatchEvent(new Event("change")));
      await page.waitForTimeout(300);
      return (await page.$$(".album:not(.skeleton)")).length >= 10;
    });
    timings.gridAfterPairingMs = Date.now() - pairedAt;
    check(await page.evaluate(() => document.getElementById("player").hidden), "no empty player bar before anything plays");
    const tileText = await page.$$eval(".album", (tiles) => tiles.map((tile) => tile.innerText).join("\n"));
    check(tileText.includes("Harbour Lights"), "the album grid shows the album");
    if ((await probe("/tolvar/v1/artwork/00000000-0000-0000-0000-000000000000")) === 404) {
      // Covers are attached by the scan's artwork step, after its tracks are committed: on a busy
      // machine the grid may have been read before, so it is read again until the cover is there.
      await eventually(60000, "the grid shows the album cover", async () => {
        const shown = await page.evaluate(() => [...document.querySelectorAll(".album")]
          .some((tile) => tile.innerText.includes("Harbour Lights") && tile.querySelector(".cover.loaded img")));
        if (!shown) {
          await page.evaluate(() => document.querySelector("#album-sort").dispatchEvent(new Event("change")));
          await page.waitForTimeout(300);
        }
        return shown;
      });
    } else {
      skip("covers", "artwork endpoint missing");
    }
    const coverless = await page.evaluate(() => {
      const tile = [...document.querySelectorAll(".album")].find((t) => t.innerText.includes("Coverless"));
      const cover = tile && tile.querySelector(".cover");
      const drawn = cover && getComputedStyle(cover, "::before");
      return { found: !!tile, placeholder: !!drawn && drawn.content !== "none" && drawn.backgroundColor !== "rgba(0, 0, 0, 0)",
        broken: [...document.querySelectorAll("img")].filter((img) => img.complete && img.naturalWidth === 0 && img.getAttribute("src") !== null).length,
        unsourced: tile ? [...tile.querySelectorAll("img")].filter((img) => !img.getAttribute("src")).length : -1 };
    });
    check(coverless.found && coverless.placeholder && coverless.unsourced === 0 && coverless.broken === 0,
      `an album without a cover shows a drawn placeholder, no broken image (${JSON.stringify(coverless)})`);
    await shots(page, "album-grid");

    // Random: a different order on each asking, always every album once.
    const order = () => page.$$eval("#album-grid .album:not(.skeleton)", (tiles) => tiles.map((tile) => tile.dataset.albumId));
    const byTitle = await order();
    await page.selectOption("#album-sort", "random");
    await within(10000, "random order", async () => (await order()).length === byTitle.length);
    const firstRandom = await order();
    let changed = false;
    for (let attempt = 0; attempt < 5 && !changed; attempt += 1) {
      await page.click("#album-reshuffle");
      await within(10000, "another random order", async () => (await order()).length === byTitle.length);
      changed = (await order()).join() !== firstRandom.join();
    }
    check(changed, "Random gives a new album order when asked again");
    check([...firstRandom].sort().join() === [...byTitle].sort().join(), "a random order holds every album once");
    await page.selectOption("#album-sort", "title");
    await within(10000, "title order", async () => (await order()).join() === byTitle.join());

    // A two-disc album (its tracks tagged disc 1/2 and 2/2): headings, and disc 1 plays before disc 2
    // whatever order the server lists them in.
    const discAlbum = await page.evaluate(async () => {
      const list = await (await fetch("/tolvar/v1/library/albums?limit=100")).json();
      const album = list.albums.find((a) => a.discCount === 2);
      return album ? { id: album.id, title: album.title, artistID: album.artistID } : null;
    });
    if (!discAlbum) {
      check(false, "the generated library has a two-disc album");
    } else {
      await page.click(`.album[data-album-id="${discAlbum.id}"]`);
      await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
      check((await page.evaluate(() => location.hash)) === `#/album/${discAlbum.id}`, "an album has its own address");
      const layout = await page.$$eval("#album-tracks > *", (nodes) => nodes.map((node) =>
        node.tagName === "H2" ? node.textContent : [...node.querySelectorAll("li.track")].length));
      check(JSON.stringify(layout) === JSON.stringify(["Disc 1", 2, "Disc 2", 2]), `disc headings over their tracks (${JSON.stringify(layout)})`);
      await page.click("#album-play");
      await eventually(20000, "the two-disc album plays", async () => (await state(page)).currentTime > 0);
      const played = await state(page);
      check(JSON.stringify(played.discs) === "[1,1,2,2]", `disc 1 plays before disc 2 (${JSON.stringify(played.discs)})`);
      check(await page.evaluate(() => !document.getElementById("player").hidden), "the player bar shows once something plays");
      await shots(page, "album-two-discs");

      // The artist, then Back to the album.
      await page.click("#album-artist");
      await page.waitForSelector("#view-artist:not([hidden]) .album", { timeout: 10000 });
      check((await page.evaluate(() => location.hash)) === `#/artist/${discAlbum.artistID}`, "an artist has its own address");
      await shots(page, "artist");
      await page.goBack();
      await eventually(5000, "Back returns to the album", async () => (await visibleView(page)) === "view-album" &&
        (await page.textContent("#album-title")) === discAlbum.title);
      await page.goForward();
      await eventually(5000, "Forward returns to the artist", async () => (await visibleView(page)) === "view-artist");
    }

    // A second server, without Last.fm settings, paired from a phone.
    await secondServer(browser, work);

    // Search, then Harbour Lights from the results.
    await page.keyboard.press("/");
    check(await page.evaluate(() => document.activeElement === document.getElementById("search-input")), "/ focuses the search");
    await page.keyboard.type("Harbour");
    await page.waitForSelector("#view-search:not([hidden]) #search-results a", { timeout: 10000 });
    check((await page.evaluate(() => location.hash)) === "#/search/Harbour", "a search has its own address");
    await shots(page, "search");
    await page.click("#search-results a:has-text('Harbour Lights')");
    await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
    const rows = await page.$$eval("#album-tracks li .track-title", (names) => names.map((name) => name.textContent));
    check(rows.includes(XSS_TITLE), "a title with markup shows as text");
    check(await page.evaluate(() => !document.querySelector("#album-tracks img") && window.__xss === undefined),
      "a title with markup runs no script");

    // An unknown asset is a server error there; only the router's own 404 means the row is missing.
    const decisionReply = await page.evaluate(async () => {
      const response = await fetch("/tolvar/v1/web/playback/00000000-0000-0000-0000-000000000000");
      return { status: response.status, body: await response.text() };
    });
    if (decisionReply.body.includes("Unknown Tolvar Server endpoint.")) {
      skip("playback", `playback decision answers ${decisionReply.status}`);
      return;
    }

    // FLAC plays directly, with byte ranges; title, tab title, highlight and media session follow it.
    // The two-disc album may still be playing: its time counts only once the clicked track's source is in.
    const playingBefore = (await state(page)).src;
    const clickedAt = Date.now();
    await page.click("#album-tracks li.track:nth-child(1) .track-main");
    await within(15000, "FLAC playback", async () => {
      const now = await state(page);
      return now.src !== playingBefore && now.currentTime > 0.3;
    });
    timings.firstAudioFrameFLACMs = Date.now() - clickedAt;
    // On a loaded machine the next range can take a while to arrive: wait for the time to move on.
    const t0 = (await state(page)).currentTime;
    await eventually(10000, "FLAC currentTime advances", async () => (await state(page)).currentTime > t0);
    check(audioResponses.some((r) => r.url.includes("/tolvar/v1/audio/assets/") && r.status === 206), "the FLAC arrives as a 206");
    const now = await state(page);
    check(now.tabTitle.includes("Morning Tide"), `the tab title shows what plays (${now.tabTitle})`);
    check(await page.evaluate(() => {
      const row = document.querySelector("#album-tracks li.track.playing .track-title");
      return row && row.textContent === "Morning Tide";
    }), "the playing track is highlighted");
    const metadata = await page.evaluate(() => {
      const m = navigator.mediaSession && navigator.mediaSession.metadata;
      return m ? { title: m.title, artist: m.artist, album: m.album, artwork: m.artwork.length } : null;
    });
    check(metadata && metadata.title === "Morning Tide" && metadata.artist === "Blue Lake" && metadata.album === "Harbour Lights" &&
      metadata.artwork > 0, `media session metadata (${JSON.stringify(metadata)})`);
    const icons = await page.evaluate(() => ["player-prev", "player-next", "player-toggle"].map((id) => {
      const button = document.getElementById(id);
      const svg = button.querySelector("svg");
      const box = svg ? svg.getBoundingClientRect() : { width: 0 };
      return { text: button.textContent.trim(), width: box.width, name: button.getAttribute("aria-label") };
    }));
    check(icons.every((i) => i.text === "" && i.width >= 12 && i.name), `player buttons are drawn icons with names (${JSON.stringify(icons)})`);
    await shots(page, "player");

    // Keyboard: space pauses and resumes, arrows seek and change the volume.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press("Space");
    await eventually(3000, "Space pauses", async () => (await state(page)).paused);
    await page.keyboard.press("Space");
    await eventually(3000, "Space resumes", async () => !(await state(page)).paused);
    const beforeArrow = (await state(page)).currentTime;
    await page.keyboard.press("ArrowRight");
    await eventually(3000, "ArrowRight seeks ahead", async () => (await state(page)).currentTime >= beforeArrow + 4);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const volume = await page.evaluate(() => document.getElementById("audio").volume);
    check(Math.abs(volume - 0.9) < 0.01, `ArrowDown lowers the volume (${volume})`);

    // Link Last.fm before the AIFF, so its play is scrobbled.
    await linkLastFM(page, standinCalls);

    // While the FLAC plays its last 20 s, the AIFF after it (a live transcode, not in the cache yet, so
    // nothing to buffer ahead) is asked for once, not on every tick of the clock.
    const aiffAsset = (await page.evaluate(() => window.TolvarApp.player.queue[1].track.playbackAssetID)).toLowerCase();
    const askedAhead = decisions.filter((d) => new URL(d.url).pathname.toLowerCase().endsWith(`/${aiffAsset}`)).length;
    check(askedAhead === 1, `a live-transcoded next track is asked for once ahead (${askedAhead} requests)`);

    // N: the AIFF, which this browser cannot play, as a live Opus transcode.
    const aiffAt = Date.now();
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press("n");
    await within(20000, "AIFF playback", async () => {
      const s = await state(page);
      return s.src.includes("/tolvar/v1/web/audio/") && s.currentTime > 0;
    });
    timings.firstAudioFrameLiveOpusMs = Date.now() - aiffAt;
    const aiff = await state(page);
    check(aiff.index === 1 && aiff.title === XSS_TITLE, "N plays the next track");
    check(aiff.src.includes("output=opus") && aiff.src.includes("stream=1"), "the AIFF plays as a live Opus stream");

    // A live transcode says so.
    check(aiff.reason.startsWith("Realtime "), `a live transcode is called realtime (${aiff.reason})`);

    // While it plays (half of it must be heard for the scrobble): the queue, reordered and trimmed.
    await page.click("#player-queue");
    await page.waitForSelector("#view-queue:not([hidden]) #queue-list li.track", { timeout: 5000 });
    check((await page.$$("#queue-list li.track")).length === 4, "the queue view lists the album");
    check(await page.evaluate(() => document.querySelector("#queue-list li.playing .track-title").textContent) === XSS_TITLE,
      "the queue highlights the playing track");
    await page.click("#queue-list li[data-queue-index='3'] button[aria-label^='Move up']");
    let queued = await state(page);
    check(JSON.stringify(queued.titles) === JSON.stringify(["Morning Tide", XSS_TITLE, "Last Light", "Lost Song"]),
      `Move up reorders the queue (${queued.titles.join(" | ")})`);
    await page.click("#queue-list li[data-queue-index='0'] button[aria-label^='Remove']");
    queued = await state(page);
    check(queued.titles.length === 3 && queued.index === 0 && queued.titles[0] === XSS_TITLE && !queued.paused,
      "removing an earlier track keeps the playing one");
    await page.click("#queue-list li[data-queue-index='1'] button[aria-label^='Move down']");
    check(JSON.stringify((await state(page)).titles) === JSON.stringify([XSS_TITLE, "Lost Song", "Last Light"]),
      "Move down reorders the queue");

    // All tracks: the untagged file (no album, no title) is there, and can be played next.
    await page.click(".tab[data-view='tracks']");
    await page.waitForSelector("#view-tracks:not([hidden]) #all-tracks li.track", { timeout: 10000 });
    const allTitles = await page.$$eval("#all-tracks li .track-title", (names) => names.map((name) => name.textContent));
    check(allTitles.includes("Untitled track"), "All tracks lists a file without tags");
    await page.click("#all-tracks li:has-text('Untitled track') button[aria-label^='Play next']");
    queued = await state(page);
    check(queued.titles.length === 4 && queued.titles[1] === "Untitled track", "Play next puts the track after the playing one");
    await page.click(".tab[data-view='queue']");
    await page.waitForSelector("#view-queue:not([hidden]) #queue-list li.track", { timeout: 5000 });
    await shots(page, "queue");

    // One scrobble after half of the 36 s track has been heard; the drain submits it.
    await within(40000, "the scrobble to be queued", () => page.evaluate(async () => {
      const status = await (await fetch("/tolvar/v1/web/lastfm/status")).json();
      return status.pending >= 1;
    }));
    check(true, "half the track heard queues one scrobble");

    // The live stream finished long ago, so the transcode is cached: a seek lands where it shows.
    const before = audioResponses.length;
    await page.evaluate(() => {
      const seek = document.getElementById("player-seek");
      seek.value = "25";
      seek.dispatchEvent(new Event("input"));
      seek.dispatchEvent(new Event("change"));
    });
    await within(10000, "audio after the seek", () => audioResponses.slice(before).some((r) => r.method === "GET"));
    await page.waitForTimeout(1200);
    const landed = await state(page);
    const media = [...audioResponses].reverse().find((r) => r.method === "GET" && r.url.endsWith(landed.src));
    const heard = media && media.live ? media.start + landed.currentTime : landed.currentTime;
    check(landed.shown >= 25 && Math.abs(landed.shown - heard) < 1,
      `a seek in a cached transcode plays where it shows (shown ${landed.shown.toFixed(1)}, heard ${heard.toFixed(1)}, ${media && media.live ? "live" : "file"})`);

    const scrobble = await within(45000, "the drain to submit", () =>
      standinCalls().find((call) => call.params.method === "track.scrobble"));
    check(scrobble.params["track[0]"] === XSS_TITLE && scrobble.problems.length === 0, "the scrobble reaches Last.fm signed");

    // The AIFF from the cache, then at Quality Original.
    await transcodeWords(page);

    // A file gone from disk: the player stops, says which track and why, and goes on to the next.
    await page.click("#queue-list li[data-queue-index='0'] .track-main");
    await within(10000, "the AIFF plays again", async () => (await state(page)).currentTime > 0.5);
    fs.rmSync(path.join(work, "music", "Harbour Lights", "03 Lost Song.flac"));
    await page.click("#queue-list li:has-text('Lost Song') .track-main");
    let seen = null;
    const failed = await within(5000, "a missing file", async () => {
      const s = (seen = await state(page));
      return s.title === "Lost Song" && s.reason.includes("Can't play") && s.reason.includes("Lost Song") && s.paused ? s : null;
    }).catch(() => null);
    check(failed, `a missing file stops with a message (${JSON.stringify(seen && [seen.title, seen.reason, seen.paused, seen.src, seen.index])})`);
    if (failed) check(!failed.src, "the previous track does not keep playing");
    await eventually(8000, "after a failed track the next one plays", async () => {
      const s = await state(page);
      return s.title === "Last Light" && s.currentTime > 0 && s.reason.includes("Skipped");
    });

    // Repeat one plays the same track again.
    await page.click("#player-repeat");
    await page.click("#player-repeat");
    check((await page.getAttribute("#player-repeat", "aria-label")) === "Repeat: this track", "repeat cycles to one track");
    await page.evaluate(() => {
      window.__ends = 0;
      document.getElementById("audio").addEventListener("ended", () => { window.__ends += 1; });
    });
    await eventually(12000, "repeat one plays the track again", async () => {
      const s = await state(page);
      return (await page.evaluate(() => window.__ends)) >= 1 && s.title === "Last Light" && !s.paused && s.currentTime > 0;
    });
    await page.click("#player-repeat");
    check((await page.getAttribute("#player-repeat", "aria-label")) === "Repeat: off", "repeat cycles back to off");

    // Shuffle: the rest of the queue in a new order, the playing track first; off restores the order.
    await page.click(".tab[data-view='tracks']");
    await page.waitForSelector("#view-tracks:not([hidden]) #all-tracks li.track", { timeout: 10000 });
    await page.click("#all-tracks li.track:nth-child(1) .track-main");
    await eventually(10000, "All tracks plays", async () => (await state(page)).currentTime > 0);
    const plain = await state(page);
    let reordered = null;
    for (let attempt = 0; attempt < 3 && !reordered; attempt += 1) {
      await page.click("#player-shuffle");
      const s = await state(page);
      if (s.queue.join() !== plain.queue.join()) reordered = s;
      else await page.click("#player-shuffle");
    }
    check(reordered && reordered.queue[0] === plain.queue[0] && [...reordered.queue].sort().join() === [...plain.queue].sort().join(),
      "shuffle changes the order of the queue and keeps the playing track");
    await page.click("#player-shuffle");
    check((await state(page)).queue.join() === plain.queue.join(), "shuffle off restores the order");

    // The next whole file buffers in a second element before the first ends, and takes over from it.
    const flacAlbum = await page.evaluate(async () => {
      const list = await (await fetch("/tolvar/v1/library/albums?limit=100")).json();
      for (const album of list.albums) {
        const detail = await (await fetch(`/tolvar/v1/library/albums/${album.id}`)).json();
        if (detail.assets.length === 2 && detail.assets.every((asset) => asset.container === "flac")) return album.id;
      }
      return null;
    });
    if (flacAlbum) {
      await openAddress(page, `${base}/#/album/${flacAlbum}`);
      await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
      await page.click("#album-tracks li.track:nth-child(1) .track-main");
      const spare = await eventually(6000, "the next track buffers before it is due", () => page.evaluate(() =>
        document.getElementById("audio").currentTime > 0 && document.getElementById("audio-next").getAttribute("src")));
      if (spare) {
        let last = null;
        const tookOver = await within(10000, "the buffered next track", async () => {
          last = await state(page);
          return last.index === 1 && last.src === spare && last.currentTime > 0;
        }).catch(() => false);
        const queueAssets = await page.evaluate(() => window.TolvarApp.player.queue.map((e) => e.track.playbackAssetID).join(","));
        check(tookOver, `the buffered next track takes over (${spare} → ${JSON.stringify(last && [last.index, last.src, last.currentTime, last.reason])} ${queueAssets})`);
      }
    } else {
      check(false, "the generated library has a two-track FLAC album");
    }

    // Words a listener understands: no results, an address that no longer leads anywhere.
    await openAddress(page, `${base}/#/search/zzqqxx`);
    await eventually(10000, "no search results are said so", async () =>
      (await page.textContent("#view-status")).includes("Nothing in the library matches “zzqqxx”"));
    check(await statusBelow(page, "#search-heading"), "the search's message sits under its heading");
    await openAddress(page, `${base}/#/album/00000000-0000-0000-0000-000000000000`);
    await eventually(10000, "an unknown album is said so", async () =>
      (await page.textContent("#view-status")).includes("no longer in the library"));
    check(await statusBelow(page, "#view-album .back"), "an unknown album's message sits under Back");

    // A compilation, gone albums and artists, a retry after a network failure; a track queued twice.
    await compilationAndGoneAlbums(page, base);
    await shuffleWithRepeats(page, base);

    // Cue sheets: one file, its tracks run on without a new request.
    const cueAlbum = await page.evaluate(async () => {
      const list = await (await fetch("/tolvar/v1/library/albums?limit=100")).json();
      return list.albums.find((a) => a.title === "Live at Ísafjörður").id;
    });
    await openAddress(page, `${base}/#/album/${cueAlbum}`);
    await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
    check(true, "a deep link opens the album");
    await page.click("#album-tracks li.track:nth-child(1) .track-main");
    await within(10000, "cue playback", async () => (await state(page)).currentTime > 0);
    const cueStart = await state(page);
    const decisionsBefore = decisions.length;
    const audioBefore = audioResponses.filter((r) => r.method === "GET").length;
    const onward = await eventually(12000, "the second cue track follows the first", async () => {
      const s = await state(page);
      return s.title === "Hoppípolla" ? s : null;
    });
    if (onward) {
      check(onward.src === cueStart.src && decisions.length === decisionsBefore &&
        audioResponses.filter((r) => r.method === "GET").length === audioBefore && onward.currentTime > 3.5,
      "the next cue track continues in the same stream");
    }
    await page.click("#player-toggle");

    // Reload keeps the view, the queue, the place in it, volume and mute.
    await page.click("#player-mute");
    await page.click("#player-queue");
    await page.waitForSelector("#view-queue:not([hidden]) #queue-list li.track", { timeout: 5000 });
    const beforeReload = await state(page);
    await page.reload();
    await page.waitForSelector("#view-queue:not([hidden]) #queue-list li.track", { timeout: 10000 });
    const afterReload = await state(page);
    check(afterReload.hash === "#/queue" && afterReload.queue.join() === beforeReload.queue.join() &&
      afterReload.index === beforeReload.index && afterReload.title === beforeReload.title &&
      Math.abs(afterReload.shown - beforeReload.shown) < 1, "a reload keeps the view, the queue and its place");
    check(await page.evaluate(() => !document.getElementById("player").hidden), "a reload keeps the player bar");
    const sound = await page.evaluate(() => ({ volume: document.getElementById("player-volume").value,
      muted: document.getElementById("player-mute").getAttribute("aria-pressed") }));
    check(Math.abs(Number(sound.volume) - 0.9) < 0.01 && sound.muted === "true", `volume and mute are remembered (${JSON.stringify(sound)})`);
    await page.click("#player-toggle");
    await eventually(10000, "play after a reload goes on from the kept place", async () => {
      const s = await state(page);
      return s.title === beforeReload.title && !s.paused && s.currentTime > 4;
    });
    await page.click("#player-mute");

    // The Queue tab after a reload elsewhere; addresses that lead nowhere; the search box.
    await reloadedQueue(page);
    await addressesAndSearchBox(page, base);

    // A 1,000-character title widens nothing, on either screen.
    const longTrack = await page.evaluate(async () => {
      const list = await (await fetch("/tolvar/v1/library/albums?limit=100")).json();
      return list.albums.find((a) => a.title === "Coverless").id;
    });
    await openAddress(page, `${base}/#/album/${longTrack}`);
    await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
    await page.click("#album-tracks li.track:nth-child(1) .track-main");
    await within(10000, "long title plays", async () => (await state(page)).title.length > 900);
    for (const size of [DESKTOP, PHONE]) {
      await page.setViewportSize(size);
      await page.waitForTimeout(150);
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      check(width <= size.width, `a 1,000-character title keeps the page ${size.width} px wide (${width})`);
    }
    await page.setViewportSize(DESKTOP);

    // A long album title on a phone, and the player bar's menus.
    await phoneHeaderAndBar(page, base);

    // Accessibility: names, a visible focus ring, contrast.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll("button, a[href], input, select, summary")]
      .filter((node) => node.offsetParent !== null)
      .filter((node) => !(node.getAttribute("aria-label") || node.textContent.trim() || (node.labels && node.labels.length)))
      .map((node) => node.outerHTML.slice(0, 80)));
    check(unnamed.length === 0, `every control has an accessible name (${unnamed.join(" ")})`);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { tag: document.activeElement.tagName, outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    check(ring.tag !== "BODY" && ring.outline !== "none" && ring.width >= 2, `Tab shows a focus ring (${JSON.stringify(ring)})`);
    const contrast = await page.evaluate(() => {
      const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
      const backdrop = (node) => {
        for (let n = node; n; n = n.parentElement) {
          const bg = getComputedStyle(n).backgroundColor;
          if (bg && !bg.startsWith("rgba(0, 0, 0, 0)") && bg !== "transparent") return rgb(bg);
        }
        return [255, 255, 255];
      };
      const selectors = [".album .artist", ".tab", "#album-count", "#player-artist", "#player-reason", "#player-position",
        "#album-reshuffle, #queue-clear", ".track-main .sub", "button:not(.icon-button):not(.link)", "button.link", ".icon-button.small"];
      const worst = [];
      for (const selector of selectors) {
        for (const node of document.querySelectorAll(selector)) {
          if (!node.textContent.trim() && !node.querySelector("svg")) continue;
          const value = ratio(rgb(getComputedStyle(node).color), backdrop(node));
          if (value < 4.5) worst.push(`${selector} ${value.toFixed(2)}`);
          break;
        }
      }
      return worst;
    });
    check(contrast.length === 0, `text contrast is at least 4.5:1 (${contrast.join(", ")})`);

    // Sign out: the cookie goes, the page asks to pair again and the API answers 401.
    await page.click("#signout");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    check(!(await context.cookies(base)).some((cookie) => cookie.name === "tolvar_web_session"), "sign-out drops the cookie");
    check((await probe("/tolvar/v1/web/lastfm/status")) === 401, "after sign-out the API answers 401");

    // Sign-out ends the session on the server too: a copy of the old cookie opens nothing.
    if (session) {
      const copied = await fetch(`${base}/tolvar/v1/library/albums?limit=1`, { headers: { Cookie: `tolvar_web_session=${session.value}` } });
      check(copied.status === 401, `a copy of the signed-out cookie is refused (${copied.status})`);
    }

    check(unmarked.length === 0, `every state-changing request carries x-tolvar-web (${unmarked.join(", ")})`);
    check(pageErrors.length === 0, `no script errors (${pageErrors.join("; ")})`);
    check(outside.length === 0, `nothing loaded from outside the server (${outside.join(", ")})`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const child of children) child.kill("SIGTERM");
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function linkLastFM(page, standinCalls) {
  await page.click("#lastfm summary");
  const popup = page.context().waitForEvent("page", { timeout: 10000 }).catch(() => null);
  await page.click("#lastfm-connect");
  const approval = await popup;
  if (approval) {
    await approval.waitForLoadState();
    check((await approval.textContent("#approved")).includes("standin-request-token"), "connect opens the approval page");
    await approval.close();
  } else {
    check(false, "connect opens the approval page");
  }
  await page.waitForSelector("#lastfm-complete:not([hidden])", { timeout: 10000 });
  await page.click("#lastfm-complete");
  await within(10000, "the link", () => page.evaluate(() => document.getElementById("lastfm-state").textContent.includes("Listener")));
  check(await page.evaluate(() => document.getElementById("lastfm-enabled").checked), "a completed link scrobbles");
  check(standinCalls().every((call) => call.problems.length === 0), "every Last.fm call is signed and encoded right");
  await page.click("#lastfm summary");
}

// Runs `probe` at the desktop width, then at the phone width; the page goes back to the desktop size.
async function atBothWidths(page, probe) {
  const seen = [];
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    seen.push(await probe(size === DESKTOP ? "desktop" : "phone"));
  }
  await page.setViewportSize(DESKTOP);
  return seen;
}

// Whether the view's message is shown below `selector`, at both widths.
const statusBelow = async (page, selector) => (await atBothWidths(page, () => page.evaluate((s) => {
  const status = document.getElementById("view-status").getBoundingClientRect();
  const head = document.querySelector(s).getBoundingClientRect();
  return status.height > 0 && head.height > 0 && status.top >= head.bottom;
}, selector))).every(Boolean);

const albumIDs = (page, titles) => page.evaluate(async (wanted) => {
  const list = await (await fetch("/tolvar/v1/library/albums?limit=100")).json();
  return wanted.map((title) => (list.albums.find((album) => album.title === title) || {}).id || null);
}, titles);

const shownAt = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)]
  .filter((node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden").length, selector);

// A compilation names each track's performer; an album page for a gone identifier offers nothing of the
// album before it, and a retry only where one can help.
async function compilationAndGoneAlbums(page, base) {
  const [compilationID, harbourID] = await albumIDs(page, [COMPILATION.title, "Harbour Lights"]);
  if (!compilationID || !harbourID) {
    check(false, `the compilation and Harbour Lights are in the library (${compilationID}, ${harbourID})`);
    return;
  }
  const subtitles = () => page.$$eval("#album-tracks li.track", (rows) => rows.map((row) => {
    const sub = row.querySelector(".track-main .sub");
    return sub && sub.getClientRects().length ? sub.textContent : "";
  }));
  await openAddress(page, `${base}/#/album/${compilationID}`);
  await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
  for (const [width, rows] of (await atBothWidths(page, async (width) => [width, await subtitles()]))) {
    check(JSON.stringify(rows) === JSON.stringify(COMPILATION.performers), `a compilation shows each track's performer, ${width} (${JSON.stringify(rows)})`);
  }
  await shots(page, "album-compilation");
  await page.evaluate((id) => { location.hash = `#/album/${id}`; }, harbourID);
  await within(10000, "Harbour Lights", async () => (await page.textContent("#album-title")) === "Harbour Lights");
  check((await subtitles()).every((text) => text === ""), "an album by one artist repeats no performer on its rows");

  // Same page, from the compilation to an identifier the library does not have (any more).
  await page.evaluate((id) => { location.hash = `#/album/${id}`; }, compilationID);
  await within(10000, "the compilation again", async () => (await page.textContent("#album-title")) === COMPILATION.title);
  const queueBefore = (await state(page)).queue.join();
  await page.evaluate(() => { location.hash = "#/album/00000000-0000-0000-0000-00000000dead"; });
  await eventually(10000, "a gone album is said so", async () => (await page.textContent("#view-status")).includes("no longer in the library"));
  for (const [width, gone] of (await atBothWidths(page, async (width) => [width, {
    actions: await shownAt(page, "#view-album #album-play, #view-album #album-shuffle, #view-album #album-enqueue"),
    retry: await shownAt(page, "#view-status button"),
    title: await page.textContent("#album-title"),
    tracks: await shownAt(page, "#album-tracks li.track"),
  }]))) {
    check(gone.actions === 0 && gone.retry === 0 && gone.tracks === 0 && !gone.title,
      `a gone album offers no Play, Shuffle or Try again, ${width} (${JSON.stringify(gone)})`);
  }
  check((await state(page)).queue.join() === queueBefore, "the gone album left the queue alone");
  await shots(page, "album-unknown");

  // The same for an artist opened after another one.
  await page.evaluate((id) => { location.hash = `#/album/${id}`; }, harbourID);
  await within(10000, "Harbour Lights again", async () => (await page.textContent("#album-title")) === "Harbour Lights");
  await page.click("#album-artist");
  await page.waitForSelector("#view-artist:not([hidden]) .album", { timeout: 10000 });
  await page.evaluate(() => { location.hash = "#/artist/00000000-0000-0000-0000-00000000dead"; });
  await eventually(10000, "a gone artist is said so", async () => (await page.textContent("#view-status")).includes("no longer in the library"));
  const goneArtist = { actions: await shownAt(page, "#artist-play, #artist-shuffle"), retry: await shownAt(page, "#view-status button") };
  check(goneArtist.actions === 0 && goneArtist.retry === 0, `a gone artist offers no Play all or Try again (${JSON.stringify(goneArtist)})`);

  // A request that never reached the server can succeed when tried again.
  const [otherID] = await albumIDs(page, ["Coverless"]);
  await page.route((url) => url.pathname === `/tolvar/v1/library/albums/${otherID}`, (route) => route.abort("connectionrefused"), { times: 1 });
  await page.evaluate((id) => { location.hash = `#/album/${id}`; }, otherID);
  const retry = await eventually(10000, "an unreachable server offers Try again", async () =>
    (await shownAt(page, "#view-status button")) === 1 && (await page.textContent("#view-status")).includes("Can't reach"));
  if (retry) {
    await page.click("#view-status button");
    await eventually(10000, "Try again opens the album", async () => (await page.textContent("#album-title")) === "Coverless" &&
      (await shownAt(page, "#album-play")) === 1);
  }
}

// One track queued twice: shuffle on and off gives back the same queue, entry for entry.
async function shuffleWithRepeats(page, base) {
  const [compilationID] = await albumIDs(page, [COMPILATION.title]);
  await openAddress(page, `${base}/#/album/${compilationID}`);
  await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
  await page.click("#album-play");
  await within(10000, "the compilation plays", async () => (await state(page)).currentTime > 0);
  await page.click("#album-tracks li.track:nth-child(1) button[aria-label^='Add to queue']");
  const plain = await state(page);
  check(JSON.stringify(plain.titles) === JSON.stringify(["Crossing 1", "Crossing 2", "Crossing 3", "Crossing 1"]),
    `Add to queue puts a second copy at the end (${plain.titles.join(" | ")})`);
  await page.click("#player-shuffle");
  await page.click("#player-shuffle");
  const back = await state(page);
  check(JSON.stringify(back.titles) === JSON.stringify(plain.titles) && back.index === plain.index,
    `shuffle off restores a queue that holds a track twice (${back.titles.join(" | ")}, at ${back.index})`);
  await page.click("#player-toggle");
}

// After a reload on another view the Queue tab counts the restored queue; the restored queue on screen.
async function reloadedQueue(page) {
  await page.evaluate(() => { location.hash = "#/albums"; });
  await page.waitForSelector("#view-albums:not([hidden]) .album", { timeout: 10000 });
  const length = (await state(page)).queue.length;
  await page.reload();
  await page.waitForSelector("#view-albums:not([hidden]) .album:not(.skeleton)", { timeout: 10000 });
  for (const [width, count] of (await atBothWidths(page, async (width) => [width,
    await page.evaluate(() => { const node = document.getElementById("queue-count"); return node.getClientRects().length ? node.textContent : ""; })]))) {
    check(length > 0 && count === String(length), `after a reload the Queue tab counts ${length}, ${width} (${JSON.stringify(count)})`);
  }
  await page.click(".tab[data-view='queue']");
  await page.waitForSelector("#view-queue:not([hidden]) #queue-list li.track", { timeout: 5000 });
  await shots(page, "queue-reloaded");
}

// An address that leads nowhere becomes the albums' own; the search box holds only the search on screen.
async function addressesAndSearchBox(page, base) {
  await openAddress(page, `${base}/#/nonsense`);
  await eventually(10000, "an unknown address shows the albums under their address", async () =>
    (await visibleView(page)) === "view-albums" && (await page.evaluate(() => location.hash)) === "#/albums");
  await page.fill("#search-input", "Harbour");
  await page.waitForSelector("#view-search:not([hidden]) #search-results a", { timeout: 10000 });
  for (const view of ["artists", "albums"]) {
    await page.click(`.tab[data-view='${view}']`);
    await page.waitForSelector(`#view-${view}:not([hidden])`, { timeout: 5000 });
    check((await page.inputValue("#search-input")) === "", `the search box is empty on ${view}`);
  }
  await page.goBack();
  await page.goBack();
  await eventually(5000, "Back to the search brings its text", async () =>
    (await visibleView(page)) === "view-search" && (await page.inputValue("#search-input")) === "Harbour");
}

// A long album title on a phone: the cover stays beside the title and Play on the first screen. The
// player bar's two menus show their whole choice and do not overlap.
async function phoneHeaderAndBar(page, base) {
  const [longID] = await albumIDs(page, [LONG_ALBUM]);
  await openAddress(page, `${base}/#/album/${longID}`);
  await page.waitForSelector("#view-album:not([hidden]) #album-tracks li.track", { timeout: 10000 });
  await page.click("#album-tracks li.track:nth-child(1) .track-main");
  await within(10000, "the long-titled album plays", async () => (await state(page)).currentTime > 0);
  await shots(page, "album-header");
  for (const [width, head] of (await atBothWidths(page, async (width) => [width, await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const cover = box("album-cover");
    const title = box("album-title");
    const play = box("album-play");
    const bar = box("player");
    return { coverTop: Math.round(cover.top), coverBottom: Math.round(cover.bottom), titleTop: Math.round(title.top),
      titleHeight: Math.round(title.height), playBottom: Math.round(play.bottom), barTop: Math.round(bar.top) };
  })]))) {
    check(head.coverTop <= head.titleTop + 4 && head.playBottom <= head.barTop && head.coverBottom <= head.barTop,
      `a long album title keeps the cover beside it and Play on screen, ${width} (${JSON.stringify(head)})`);
  }
  for (const [width, bar] of (await atBothWidths(page, async (width) => [width, await page.evaluate(() => {
    const menus = ["player-quality", "player-codec"].map((id) => {
      const select = document.getElementById(id);
      const copy = select.cloneNode(true);
      copy.removeAttribute("id");
      copy.style.cssText = "position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none; flex: none";
      document.body.append(copy);
      const natural = copy.getBoundingClientRect().width;
      copy.remove();
      return { id, width: Math.round(select.getBoundingClientRect().width), natural: Math.round(natural) };
    });
    const parts = [...document.querySelectorAll("#player .options > *")].filter((node) => node.getClientRects().length)
      .map((node) => node.getBoundingClientRect());
    const overlaps = parts.some((a, i) => parts.some((b, j) => j > i && a.left < b.right - 1 && b.left < a.right - 1 &&
      a.top < b.bottom - 1 && b.top < a.bottom - 1));
    const outside = parts.some((r) => r.left < 0 || r.right > innerWidth);
    return { menus, overlaps, outside };
  })]))) {
    check(bar.menus.every((m) => m.width >= m.natural - 1) && !bar.overlaps && !bar.outside,
      `the player bar's menus show their whole text and keep apart, ${width} (${JSON.stringify(bar)})`);
  }
}

// What the player says about a transcode: a cached file is not "Realtime"; an original that cannot
// play names the setting to change.
async function transcodeWords(page) {
  await page.click("#queue-list li[data-queue-index='0'] .track-main");
  const cached = await eventually(10000, "the AIFF plays from the cache", async () => {
    const s = await state(page);
    return s.title === XSS_TITLE && s.src.includes("/tolvar/v1/web/audio/") && s.currentTime > 0.3 ? s : null;
  });
  if (cached) {
    for (const [width, shown] of (await atBothWidths(page, async (width) => [width,
      await page.evaluate(() => { const node = document.getElementById("player-reason"); return node.getClientRects().length ? node.textContent : ""; })]))) {
      check(!cached.src.includes("stream=1") && shown.startsWith("Cached ") && !shown.includes("Realtime"),
        `a cached transcode is called cached, ${width} (${shown}; ${cached.src})`);
    }
  }
  await page.selectOption("#player-quality", "original");
  const refused = await eventually(5000, "Original for the AIFF is refused", async () => {
    const s = await state(page);
    return s.reason.includes("Can't play") ? s : null;
  });
  if (refused) {
    check(refused.reason.includes("Quality") && !refused.reason.includes("MP3 or Opus"),
      `an unplayable original names the Quality setting (${refused.reason})`);
  }
  await page.selectOption("#player-quality", "auto");
}

// A second server without Last.fm settings, paired from a phone: the pairing page's tab title, a code
// pasted with spaces, no Last.fm in the player bar; then, at 360 px, rows from many albums without a
// number column, an unknown album's tab title, and how long a refused pairing has to wait.
async function secondServer(browser, work) {
  const music = path.join(work, "solo-music");
  fs.mkdirSync(path.join(music, "Solo"), { recursive: true });
  // "artist · album" fits a 360 px row beside the title's column, not beside an empty number column too.
  ffmpeg(["-f", "lavfi", "-i", "sine=frequency=480:duration=6", "-c:a", "flac", "-metadata", "title=Solo Take", "-metadata", `artist=${SOLO.artist}`,
    "-metadata", `album=${SOLO.album}`, path.join(music, "Solo", "01 Solo Take.flac")]);
  const { server, port } = await startServer(path.join(work, "solo.sqlite"), music,
    { TOLVAR_LASTFM_API_KEY: "", TOLVAR_LASTFM_SECRET: "" });
  const base = `http://127.0.0.1:${port}`;
  const code = (await within(10000, "second pairing code", () => /Pairing code: (\d{6})/.exec(server.output)))[1];
  const context = await browser.newContext({ viewport: PHONE });
  try {
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    await page.waitForLoadState("networkidle");
    check((await page.title()) === "Pair this browser · Tolvar", `the pairing page's tab title (${await page.title()})`);

    const wrong = `${(Number(code[0]) + 1) % 10}${code.slice(1)}`;
    await page.fill("#pairing-code", wrong);
    await page.click("#pairing-form button[type=submit]");
    await within(10000, "a wrong code is refused", async () => (await page.textContent("#pairing-error")) !== "");
    await page.fill("#pairing-code", "");
    await page.focus("#pairing-code");
    await page.keyboard.insertText(` ${code.slice(0, 3)} ${code.slice(3)} `);
    await page.click("#pairing-form button[type=submit]");
    const paired = await eventually(10000, "a code pasted with spaces pairs", async () =>
      page.evaluate(() => !document.getElementById("library").hidden));
    if (!paired) {
      console.error(`  pairing error: ${await page.textContent("#pairing-error")}; field: ${JSON.stringify(await page.inputValue("#pairing-code"))}`);
      return;
    }

    // All tracks reads the library once: open it after the start-up scan has indexed the file.
    await within(30000, "the second library to be indexed", () => page.evaluate(async () =>
      (await (await fetch("/tolvar/v1/library/albums?limit=1")).json()).albums.length > 0));
    await page.goto(`${base}/#/tracks`);
    await page.waitForSelector("#view-tracks:not([hidden]) #all-tracks li.track", { timeout: 10000 });
    await page.click("#all-tracks li.track:nth-child(1) .track-main");
    await page.waitForSelector("#player:not([hidden])", { timeout: 10000 });
    // The server says so in its Last.fm status; the player bar then has no Last.fm at all.
    const lastfm = await page.evaluate(async () => (await (await fetch("/tolvar/v1/web/lastfm/status")).json()).message);
    check(lastfm === "Last.fm is not configured on this server.", `the second server has no Last.fm settings (${lastfm})`);
    for (const [width, size] of [["360", NARROW], ["phone", PHONE], ["desktop", DESKTOP]]) {
      await page.setViewportSize(size);
      await eventually(5000, `no Last.fm in the player bar of a server without its settings, ${width}`, () =>
        page.evaluate(() => document.getElementById("lastfm").getClientRects().length === 0));
      await page.screenshot({ path: path.join(ARTIFACTS, `lastfm-unconfigured-${width}.png`) });
    }
    // At 360 px with something playing: the tabs keep to one row, and the header and the player bar
    // leave most of the screen to the list.
    await page.setViewportSize(NARROW);
    const room = await page.evaluate(() => {
      const header = document.querySelector(".topbar").getBoundingClientRect();
      const bar = document.getElementById("player").getBoundingClientRect();
      return { tabRows: new Set([...document.querySelectorAll(".tab")].map((tab) => Math.round(tab.getBoundingClientRect().top))).size,
        header: Math.round(header.height), bar: Math.round(bar.height), list: Math.round(bar.top - header.bottom) };
    });
    check(room.tabRows === 1 && room.list >= 460, `at 360 px the tabs keep to one row and the list keeps the room (${JSON.stringify(room)})`);
    await page.evaluate(() => window.TolvarApp.player.stop());
    await narrowAnswers(page, base, code);
  } finally {
    await context.close();
    server.kill("SIGTERM");
  }
}

const SOLO = { artist: "Marta Solberg", album: "North Light" };

// At 360 px, on the second server (paired with `code` a moment ago, nothing playing).
async function narrowAnswers(page, base, code) {
  await page.setViewportSize(NARROW);
  // A row of all tracks and of the search: no empty number column, and "artist · album" whole.
  const row = (list) => page.$eval(`${list} li.track`, (track) => {
    const main = track.querySelector(".track-main").getBoundingClientRect();
    const sub = track.querySelector(".sub");
    return { number: !!track.querySelector(".number"), indent: Math.round(track.querySelector(".name").getBoundingClientRect().left - main.left),
      sub: sub.textContent, cut: sub.scrollWidth > sub.clientWidth };
  });
  const whole = `${SOLO.artist} · ${SOLO.album}`;
  await page.goto(`${base}/#/tracks`);
  await page.waitForSelector("#view-tracks:not([hidden]) #all-tracks li.track", { timeout: 10000 });
  const listed = await row("#all-tracks");
  check(!listed.number && listed.indent <= 8 && listed.sub === whole && !listed.cut,
    `all tracks at 360 px: no number column, "artist · album" whole (${JSON.stringify(listed)})`);
  await page.screenshot({ path: path.join(ARTIFACTS, "tracks-360.png") });
  await page.goto(`${base}/#/search/Solo%20Take`);
  await page.waitForSelector("#view-search:not([hidden]) #search-results li.track", { timeout: 10000 });
  const found = await row("#search-results");
  check(!found.number && found.indent <= 8 && found.sub === whole && !found.cut,
    `search at 360 px: no number column, "artist · album" whole (${JSON.stringify(found)})`);
  await page.screenshot({ path: path.join(ARTIFACTS, "search-360.png") });

  // An album that is not in the library, reached from the albums.
  await page.goto(`${base}/#/albums`);
  await page.waitForSelector("#view-albums:not([hidden]) .album:not(.skeleton)", { timeout: 10000 });
  await page.evaluate(() => { location.hash = "#/album/00000000-0000-0000-0000-000000000000"; });
  const gone = await eventually(10000, "an unknown album says it is gone", async () => {
    const status = await page.textContent("#view-status");
    return status.includes("This item is no longer in the library.") ? status : null;
  });
  check(gone && (await page.title()) === "Album not found · Tolvar", `an unknown album's tab title (${await page.title()})`);
  await page.screenshot({ path: path.join(ARTIFACTS, "album-unknown-360.png") });

  // Wrong codes from another browser on the same address until the server refuses the address for a
  // while: the page says how long, as the server's Retry-After does.
  const context = await page.context().browser().newContext({ viewport: NARROW });
  try {
    const pairing = await context.newPage();
    await pairing.goto(`${base}/`);
    await pairing.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    const wrong = `${(Number(code[0]) + 5) % 10}${code.slice(1)}`;
    let refused = null;
    for (let attempt = 0; attempt < 7 && !refused; attempt += 1) {
      await pairing.fill("#pairing-code", wrong);
      const [reply] = await Promise.all([
        pairing.waitForResponse((response) => new URL(response.url()).pathname === "/tolvar/v1/pair", { timeout: 10000 }),
        pairing.click("#pairing-form button[type=submit]"),
      ]);
      if (reply.status() === 429) refused = reply;
    }
    if (!refused) {
      check(false, "wrong pairing codes are refused for a while");
      return;
    }
    const wait = Number(refused.headers()["retry-after"]);
    const said = await eventually(5000, "a refused pairing says how long to wait", async () => {
      const text = await pairing.textContent("#pairing-error");
      return text.startsWith("Too many pairing attempts") ? text : null;
    });
    const expected = wait === 1 ? "1 second" : `${wait} seconds`;
    check(wait >= 1 && wait <= 60 && said === `Too many pairing attempts; try again in ${expected}.`,
      `a refused pairing names the wait (${said}; Retry-After ${wait})`);
    await pairing.screenshot({ path: path.join(ARTIFACTS, "pairing-refused-360.png") });
  } finally {
    await context.close();
  }
}

const started = Date.now();
main()
  .catch((error) => {
    results.failed += 1;
    console.error(`FAILED: ${error.stack || error}`);
  })
  .finally(() => {
    timings.totalMs = Date.now() - started;
    console.log(`timings ${JSON.stringify(timings)}`);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, "timings.json"), JSON.stringify({ timings, skipped: results.skipped }, null, 2));
    console.log(`${results.passed} passed, ${results.failed} failed, ${results.skipped.length} skipped`);
    process.exit(results.failed === 0 ? 0 : 1);
  });
