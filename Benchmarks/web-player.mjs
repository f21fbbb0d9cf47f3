// Times the web player in Debian's chromium against a library of 10,000 albums:
//   - first paint of the album grid: from the start of a page load (already paired) to the frame after
//     the first album tile is in the document;
//   - time to the first audio frame after a click on a track: until the <audio> element's currentTime
//     moves, for a FLAC played directly and for an AIFF played as a live Opus transcode;
//   - scrolling the grid to its end: whether every album arrives, how long it takes, and how many
//     cover requests it made (covers load near the screen only, not all at once).
// Prints the medians of --runs runs. Everything runs on 127.0.0.1.
//
//   node Benchmarks/web-player.mjs [--runs N] [--server PATH] [--work DIR] [--albums N] [--scroll 0]
//
// --work keeps the generated library and its database between runs (default build/bench-web). Needs
// Debian's ffmpeg for the fixtures and chromium with playwright-core (Scripts/install-dependencies).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(repo, "Tests", "Browser", "package.json"));
const { chromium } = require("playwright-core");

const options = { runs: 5, server: path.join(repo, "build", "bin", "tolvar-server"), work: path.join(repo, "build", "bench-web"), albums: 10000 };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
options.runs = Number(options.runs);
options.albums = Number(options.albums);
options.scroll = options.scroll !== "0"; // --scroll 0 leaves out the scroll to the end of the grid

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function within(ms, description, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out: ${description}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One FLAC made by ffmpeg, copied with a fresh Vorbis comment block per album (so 10,000 albums take
// seconds, not hours), one shared cover per album folder (hard links), and a few AIFF albums from ffmpeg.
function tagged(base, tags) {
  const blocks = [];
  let offset = 4;
  let last = false;
  while (!last) {
    last = (base[offset] & 0x80) !== 0;
    const type = base[offset] & 0x7f;
    const length = base.readUIntBE(offset + 1, 3);
    if (type === 0) blocks.push(base.subarray(offset + 4, offset + 4 + length));
    offset += 4 + length;
  }
  const text = (value) => {
    const bytes = Buffer.from(value, "utf8");
    const size = Buffer.alloc(4);
    size.writeUInt32LE(bytes.length);
    return Buffer.concat([size, bytes]);
  };
  const entries = Object.entries(tags).map(([key, value]) => text(`${key}=${value}`));
  const count = Buffer.alloc(4);
  count.writeUInt32LE(entries.length);
  const comment = Buffer.concat([text("tolvar-bench"), count, ...entries]);
  const header = (type, length, isLast) => {
    const h = Buffer.alloc(4);
    h[0] = (isLast ? 0x80 : 0) | type;
    h.writeUIntBE(length, 1, 3);
    return h;
  };
  return Buffer.concat([Buffer.from("fLaC"), header(0, blocks[0].length, false), blocks[0],
    header(4, comment.length, true), comment, base.subarray(offset)]);
}

function ffmpeg(args) {
  const run = spawnSync("/usr/bin/ffmpeg", ["-v", "error", "-y", ...args], { stdio: "inherit" });
  if (run.status !== 0) throw new Error("ffmpeg failed");
}

function prepareLibrary() {
  const library = path.join(options.work, `library-${options.albums}`);
  const database = path.join(options.work, `library-${options.albums}.sqlite`);
  if (!fs.existsSync(path.join(library, ".complete"))) {
    fs.rmSync(library, { recursive: true, force: true });
    fs.rmSync(database, { force: true });
    fs.mkdirSync(library, { recursive: true });
    console.log(`generating ${options.albums} albums in ${library} ...`);
    const baseFile = path.join(options.work, "base.flac");
    const cover = path.join(options.work, "cover.jpg");
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-ac", "2", "-map_metadata", "-1", "-c:a", "flac", baseFile]);
    ffmpeg(["-f", "lavfi", "-i", "color=c=0x2a7f8c:s=600x600", "-frames:v", "1", cover]);
    const base = fs.readFileSync(baseFile);
    for (let index = 0; index < options.albums; index += 1) {
      const artist = `Artist ${String(index % 997).padStart(3, "0")}`;
      const album = `Album ${String(index).padStart(5, "0")}`;
      const folder = path.join(library, artist, album);
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, "01 Opening.flac"), tagged(base, {
        TITLE: `Opening ${index}`, ARTIST: artist, ALBUMARTIST: artist, ALBUM: album, TRACKNUMBER: "1",
        DATE: String(1960 + (index % 60)), GENRE: ["Rock", "Jazz", "Folk", "Pop"][index % 4],
      }));
      fs.linkSync(cover, path.join(folder, "cover.jpg"));
    }
    for (let index = 0; index < 3; index += 1) {
      const folder = path.join(library, "AIFF Artist", `AIFF Album ${index}`);
      fs.mkdirSync(folder, { recursive: true });
      ffmpeg(["-f", "lavfi", "-i", "sine=frequency=330:duration=60", "-ac", "2", "-c:a", "pcm_s16be", "-write_id3v2", "1",
        "-metadata", `title=Long Evening ${index}`, "-metadata", "artist=AIFF Artist", "-metadata", "album_artist=AIFF Artist",
        "-metadata", `album=AIFF Album ${index}`, "-metadata", "track=1", path.join(folder, "01 Long Evening.aiff")]);
    }
    fs.writeFileSync(path.join(library, ".complete"), "");
  }
  if (!fs.existsSync(database)) {
    console.log("indexing ...");
    const scanned = spawnSync(options.server, ["--scan", library, "--database", database], { stdio: "inherit" });
    if (scanned.status !== 0) throw new Error("the scan failed");
  }
  return { library, database };
}

async function main() {
  const { library, database } = prepareLibrary();
  const port = await freePort();
  const server = spawn(options.server, ["--serve", database, "--bind", "127.0.0.1", "--port", String(port), "--root", library],
    { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  server.stdout.on("data", (data) => { output += data; });
  server.stderr.on("data", (data) => { output += data; });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--autoplay-policy=no-user-gesture-required", "--no-sandbox", "--disable-audio-output", "--mute-audio"] });
  try {
    const code = (await within(30000, "pairing code", () => /Pairing code: (\d{6})/.exec(output)))[1];
    const base = `http://127.0.0.1:${port}`;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(base);
    await page.fill("#pairing-code", code);
    await page.click("#pairing-form button[type=submit]");
    await page.waitForSelector(".album[data-album-id]", { timeout: 30000 });

    // Records the frame after the first album tile appears, measured from the start of navigation.
    await context.addInitScript(() => {
      const observer = new MutationObserver(() => {
        if (!document.querySelector(".album[data-album-id]")) return;
        observer.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__gridPaint = performance.now(); }));
      });
      observer.observe(document, { childList: true, subtree: true });
    });
    const paints = [];
    for (let run = 0; run < options.runs; run += 1) {
      await page.goto(base);
      paints.push(await within(30000, "grid paint", () => page.evaluate(() => window.__gridPaint)));
    }
    const total = await page.evaluate(() => document.getElementById("album-count").textContent);

    // Scrolling to the end of the grid: every album arrives, covers load only near the screen.
    await page.goto(base);
    await page.waitForSelector(".album[data-album-id]");
    const artworkRequests = [];
    const countArtwork = (request) => { if (request.url().includes("/tolvar/v1/artwork/")) artworkRequests.push(request.url()); };
    page.on("request", countArtwork);
    const expected = Number(total.replace(/\D/g, ""));
    const scrollStarted = Date.now();
    let tiles = 0;
    for (let step = 0; options.scroll && step < 2000 && Date.now() - scrollStarted < 180000; step += 1) {
      tiles = await page.evaluate(() => {
        window.scrollTo(0, document.body.scrollHeight);
        return document.querySelectorAll(".album[data-album-id]").length;
      });
      if (tiles >= expected) break;
      await page.waitForTimeout(50);
    }
    const scroll = { tiles, expected, ms: Date.now() - scrollStarted, artworkRequests: artworkRequests.length,
      imagesWithSource: await page.evaluate(() => document.querySelectorAll(".album img[src]").length) };
    page.off("request", countArtwork);

    // Albums to play: the first FLAC album and an AIFF album.
    const albums = await page.evaluate(async () => {
      const list = async (query) => (await (await fetch(`/tolvar/v1/library/albums?${query}`)).json()).albums;
      return [...(await list("limit=10")), ...(await (await fetch("/tolvar/v1/library/search?q=AIFF%20Album&limit=5")).json()).results
          .filter((result) => result.document.entityType === "album").map((result) => ({ id: result.document.entityID }))];
    });
    const byContainer = {};
    for (const album of albums) {
      const detail = await page.evaluate(async (id) => (await fetch(`/tolvar/v1/library/albums/${id}`)).json(), album.id);
      const container = detail.assets[0] && detail.assets[0].container;
      if (container && !byContainer[container]) byContainer[container] = album.id;
    }
    const firstFrame = async (albumID) => {
      const samples = [];
      for (let run = 0; run < options.runs; run += 1) {
        await page.evaluate((id) => window.TolvarApp.openAlbum(id), albumID);
        await page.waitForSelector("#view-album:not([hidden]) #album-tracks li");
        await page.evaluate(() => {
          const audio = document.getElementById("audio");
          audio.pause();
          audio.removeAttribute("src");
          audio.load();
          window.__firstFrame = null;
          const moved = () => {
            if (audio.currentTime > 0 && window.__firstFrame == null) window.__firstFrame = performance.now() - window.__clickedAt;
          };
          audio.addEventListener("timeupdate", moved);
          window.__clickedAt = performance.now();
          const row = document.querySelector("#album-tracks li");
          (row.querySelector("button") || row).click();
        });
        samples.push(await within(30000, "first audio frame", () => page.evaluate(() => window.__firstFrame)));
      }
      return samples;
    };
    const flac = byContainer.flac ? await firstFrame(byContainer.flac) : [];
    const aiff = byContainer.aiff ? await firstFrame(byContainer.aiff) : [];

    const report = {
      albums: total,
      runs: options.runs,
      gridFirstPaintMs: { median: median(paints), samples: paints },
      gridScrollToEnd: scroll,
      firstAudioFrameFLACMs: flac.length ? { median: median(flac), samples: flac } : null,
      firstAudioFrameLiveOpusMs: aiff.length ? { median: median(aiff), samples: aiff } : null,
    };
    console.log(JSON.stringify(report, null, 2));
    const artifacts = path.join(repo, "build", "test-artifacts", "web");
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, "benchmark.json"), JSON.stringify(report, null, 2));
  } finally {
    await browser.close();
    server.kill("SIGTERM");
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
