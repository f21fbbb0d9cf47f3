// The web player in Debian's chromium (headless, fake audio output), against the real tolvar-server on
// 127.0.0.1 and a stand-in Last.fm service on 127.0.0.1. Everything it sends stays on the loopback host.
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
const API_KEY = "browser-key";
const SECRET = "browser-secret";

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

function ffmpeg(args) {
  const run = spawnSync(FFMPEG, ["-v", "error", "-y", ...args], { stdio: "pipe" });
  if (run.status !== 0) throw new Error(`ffmpeg failed: ${run.stderr}`);
}

function makeLibrary(folder) {
  const album = path.join(folder, "Harbour Lights");
  fs.mkdirSync(album, { recursive: true });
  const tags = (title, track) => ["-metadata", `title=${title}`, "-metadata", "artist=Blue Lake", "-metadata",
    "album_artist=Blue Lake", "-metadata", "album=Harbour Lights", "-metadata", `track=${track}`, "-metadata", "date=2021"];
  ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=12", "-ac", "2", "-c:a", "flac", ...tags("Morning Tide", 1),
    path.join(album, "01 Morning Tide.flac")]);
  ffmpeg(["-f", "lavfi", "-i", "sine=frequency=330:duration=36", "-ac", "2", "-c:a", "pcm_s16be", "-write_id3v2", "1",
    ...tags(XSS_TITLE, 2), path.join(album, "02 Evening.aiff")]);
  ffmpeg(["-f", "lavfi", "-i", "color=c=0x2a7f8c:s=600x600", "-frames:v", "1", path.join(album, "cover.jpg")]);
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

async function main() {
  if (!SERVER) throw new Error("TOLVAR_SERVER_BINARY is not set");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tolvar-browser-"));
  let browser = null;
  try {
    makeLibrary(path.join(work, "music"));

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
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    const audioResponses = [];
    page.on("response", (response) => {
      const url = response.url();
      if (url.includes("/tolvar/v1/audio/assets/") || url.includes("/tolvar/v1/web/audio/"))
        audioResponses.push({ url, status: response.status(), at: Date.now() });
    });
    const outside = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.hostname !== "127.0.0.1") outside.push(request.url());
    });

    // Pairing in the page.
    await page.goto(`${base}/`);
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    check(true, "an unpaired browser sees the pairing form");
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

    let flacPlayed = false;
    if (albumsStatus !== 200) {
      skip("album grid, album detail, playback, scrobble", `albums list answers ${albumsStatus}`);
    } else {
      // The scan of the new root runs in the background at start-up.
      await within(60000, "the album to be indexed", async () => {
        await page.evaluate(() => window.TolvarApp && document.querySelector("#album-sort").dispatchEvent(new Event("change")));
        return page.$(".album");
      });
      timings.gridAfterPairingMs = Date.now() - pairedAt;
      const tile = await page.$(".album");
      check((await tile.innerText()).includes("Harbour Lights"), "the album grid shows the album");
      if ((await probe("/tolvar/v1/artwork/00000000-0000-0000-0000-000000000000")) === 404) {
        await within(10000, "a cover", () => page.evaluate(() => {
          const img = document.querySelector(".album img.cover");
          return img && img.complete && img.naturalWidth > 0;
        }));
        check(true, "the grid shows the album cover");
      } else {
        skip("covers", "artwork endpoint missing");
      }
      await page.screenshot({ path: path.join(ARTIFACTS, "album-grid-desktop.png") });

      await tile.click();
      await page.waitForSelector("#view-album:not([hidden]) #album-tracks li", { timeout: 10000 });
      const rows = await page.$$eval("#album-tracks li .name", (names) => names.map((name) => name.textContent));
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
      } else {
        // FLAC plays directly, with byte ranges.
        const clickedAt = Date.now();
        await page.click("#album-tracks li:nth-child(1)");
        await within(15000, "FLAC playback", () => page.evaluate(() => document.getElementById("audio").currentTime > 0));
        timings.firstAudioFrameFLACMs = Date.now() - clickedAt;
        const t0 = await page.evaluate(() => document.getElementById("audio").currentTime);
        await page.waitForTimeout(1500);
        const t1 = await page.evaluate(() => document.getElementById("audio").currentTime);
        check(t1 > t0, "FLAC currentTime advances");
        check(audioResponses.some((r) => r.url.includes("/tolvar/v1/audio/assets/") && r.status === 206), "the FLAC arrives as a 206");
        flacPlayed = t1 > t0;
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.screenshot({ path: path.join(ARTIFACTS, "player-desktop.png") });

        // Link Last.fm before the AIFF, so its play is scrobbled.
        await linkLastFM(page, standinCalls);

        // AIFF: this browser cannot play it, so a live Opus transcode.
        const aiffClicked = Date.now();
        await page.click("#album-tracks li:nth-child(2)");
        await within(20000, "AIFF playback", () => page.evaluate(() => {
          const audio = document.getElementById("audio");
          return audio.src.includes("/tolvar/v1/web/audio/") && audio.currentTime > 0;
        }));
        timings.firstAudioFrameLiveOpusMs = Date.now() - aiffClicked;
        const src = await page.evaluate(() => document.getElementById("audio").src);
        check(src.includes("output=opus") && src.includes("stream=1"), "the AIFF plays as a live Opus stream");

        // One scrobble after half of the 36 s track has been heard; the drain submits it.
        await within(40000, "the scrobble to be queued", () => page.evaluate(async () => {
          const status = await (await fetch("/tolvar/v1/web/lastfm/status")).json();
          return status.pending >= 1;
        }));
        check(true, "half the track heard queues one scrobble");
        const scrobble = await within(45000, "the drain to submit", () =>
          standinCalls().find((call) => call.params.method === "track.scrobble"));
        check(scrobble.params["track[0]"] === XSS_TITLE && scrobble.problems.length === 0, "the scrobble reaches Last.fm signed");

        // A seek in a live stream reloads it from the new time.
        const before = audioResponses.length;
        await page.evaluate(() => {
          const seek = document.getElementById("player-seek");
          seek.value = "25";
          seek.dispatchEvent(new Event("input"));
          seek.dispatchEvent(new Event("change"));
        });
        const reloaded = await within(10000, "the seek to reload", () => audioResponses.slice(before).find((r) => r.url.includes("&start=25.000")));
        check(!!reloaded, "a seek reloads the stream with &start=");
        await within(10000, "position after the seek", () => page.evaluate(() => {
          const text = document.getElementById("player-position").textContent;
          return text.startsWith("0:2") || text.startsWith("0:3");
        }));
        check(true, "the position shows start + time");
        await page.setViewportSize({ width: 390, height: 844 });
        await page.screenshot({ path: path.join(ARTIFACTS, "player-phone.png") });
      }
      await page.setViewportSize({ width: 390, height: 844 });
      await page.click("#view-album .back");
      await page.screenshot({ path: path.join(ARTIFACTS, "album-grid-phone.png") });
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    if (!flacPlayed) await linkLastFM(page, standinCalls);

    // Sign out: the cookie goes, the page asks to pair again and the API answers 401.
    await page.click("#signout");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 10000 });
    check(!(await context.cookies(base)).some((cookie) => cookie.name === "tolvar_web_session"), "sign-out drops the cookie");
    check((await probe("/tolvar/v1/web/lastfm/status")) === 401, "after sign-out the API answers 401");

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
