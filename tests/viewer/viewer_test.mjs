// A real viewer opens a pyramid: serves it over loopback HTTP with
// docs/viewer.html and OpenSeadragon, opens the page in headless Chromium,
// shows every level of the pyramid (tests/viewer/sweep.js), and fails on
// any tile that the viewer asked for and could not load, any tile of a
// level that it never loaded, an error of the page, or a timeout, naming
// the URLs.
//
// usage: node viewer_test.mjs OPTIONS open PYRAMID       NAME.dzi or NAME/info.json
//        node viewer_test.mjs OPTIONS make [missing-tile] -- PROGRAM ARGUMENT...
// OPTIONS: --page docs/viewer.html --openseadragon DIR [--chromium PATH]
//
// "make" runs the program with {image} in its arguments replaced by a
// generated 1500x1000 PPM and {name} by the pyramid's NAME, and opens the
// NAME.dzi or NAME/info.json that it wrote; it skips where the program is
// absent. "missing-tile" deletes the bottom-right tile of the pyramid's top
// level first, and then passes only when the viewer fails on that tile and
// on no other.
// Exits 0 when the test passes, 1 when it fails and 77 when it cannot run.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const skip_status = 77;
const timeout_ms = 90000;

function fail_to_run(message) {
  console.log(message);
  process.exit(1);
}

function skip(message) {
  console.log(`skipped: ${message}`);
  process.exit(skip_status);
}

function parse_arguments(argv) {
  const options = {};
  const words = [];
  let command = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--") {
      command = argv.slice(i + 1);
      break;
    }
    if (argv[i].startsWith("--")) {
      if (i + 1 >= argv.length) {
        fail_to_run(`The option ${argv[i]} needs a value.`);
      }
      options[argv[i].slice(2)] = argv[++i];
    } else {
      words.push(argv[i]);
    }
  }
  for (const name of ["page", "openseadragon"]) {
    if (!options[name]) {
      fail_to_run(`The option --${name} is missing.`);
    }
  }
  return { options, words, command };
}

// A program on PATH, for a setting that names none.
function on_path(name) {
  for (const directory of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(directory, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // Not in this directory.
    }
  }
  return null;
}

// A 1500x1000 RGB image: not a power of two, several tiles wide at both
// layouts' tile sizes, and its top levels larger than the window, so that
// the viewer pans across them.
function write_test_image(file) {
  const width = 1500;
  const height = 1000;
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      pixels[i] = (x * 255) / (width - 1);
      pixels[i + 1] = (y * 255) / (height - 1);
      pixels[i + 2] = ((x >> 4) + (y >> 4)) % 2 ? 200 : 40;
    }
  }
  fs.writeFileSync(file, Buffer.concat([header, pixels]));
}

// Runs the command that makes the pyramid of a generated image in the
// directory, and gives the pyramid's path relative to the directory.
function make_pyramid(command, directory) {
  const image = path.join(directory, "image.ppm");
  write_test_image(image);
  const name = path.join(directory, "photo");
  const words = command.map((word) => word.replaceAll("{image}", image).replaceAll("{name}", name));
  const run = spawnSync(words[0], words.slice(1), { encoding: "utf8" });
  if (run.status !== 0) {
    fail_to_run(`${words.join(" ")} failed (${run.status ?? run.signal}): ${run.stderr}`);
  }
  fs.rmSync(image);
  const made = ["photo.dzi", path.join("photo", "info.json")].filter((file) => fs.existsSync(path.join(directory, file)));
  if (made.length !== 1) {
    fail_to_run(`${words.join(" ")} wrote ${made.length === 0 ? "neither" : "both"} of ${name}.dzi and ${name}/info.json.`);
  }
  return made[0];
}

function files_under(root) {
  return fs.readdirSync(root, { recursive: true })
    .filter((name) => fs.statSync(path.join(root, name)).isFile());
}

// The tile at the bottom right of the top level, relative to the
// directory: its last column and row in Deep Zoom's NAME_files/LEVEL/,
// the full-resolution region (size equal to it) with the largest origin in
// IIIF's.
function bottom_right_tile(directory, pyramid) {
  const tiles = [];
  if (pyramid.endsWith(".dzi")) {
    const levels_dir = path.join(directory, pyramid.replace(/\.dzi$/, "_files"));
    const top = Math.max(...fs.readdirSync(levels_dir).filter((name) => /^\d+$/.test(name)).map(Number));
    for (const name of fs.readdirSync(path.join(levels_dir, String(top)))) {
      const [column, row] = name.split(".")[0].split("_").map(Number);
      tiles.push({ file: path.relative(directory, path.join(levels_dir, String(top), name)), x: column, y: row });
    }
  } else {
    const root = path.dirname(pyramid);
    for (const name of files_under(path.join(directory, root))) {
      const parts = name.split(path.sep);
      if (parts.length !== 4) {
        continue;
      }
      const [region, size] = parts;
      const [x, y, w, h] = region.split(",").map(Number);
      const [sw, sh] = size.split(",").map((n) => (n === "" ? NaN : Number(n)));
      if (Number.isInteger(h) && sw === w && (Number.isNaN(sh) || sh === h)) {
        tiles.push({ file: path.join(root, name), x, y });
      }
    }
  }
  if (tiles.length === 0) {
    fail_to_run(`The pyramid ${pyramid} has no tiles at its top level to delete.`);
  }
  tiles.sort((a, b) => a.y - b.y || a.x - b.x);
  return tiles[tiles.length - 1].file;
}

const content_types = {
  ".html": "text/html", ".js": "text/javascript", ".json": "application/json", ".dzi": "application/xml",
  ".xml": "application/xml", ".jpeg": "image/jpeg", ".jpg": "image/jpeg", ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The page, OpenSeadragon and the pyramid's directory on one loopback
// server, which records every request's status and takes the sweep's
// result.
function start_server(page, openseadragon, directory, sweep) {
  const requests = [];
  let deliver;
  const result = new Promise((resolve) => { deliver = resolve; });
  const mounts = [["/openseadragon/", openseadragon], ["/pyramid/", directory]];
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://loopback");
    const answer = (status, body, type) => {
      requests.push({ path: url.pathname, status });
      response.writeHead(status, { "Content-Type": type || "text/plain", "Cache-Control": "no-store" });
      response.end(body);
    };
    if (request.method === "POST" && url.pathname === "/result") {
      const chunks = [];
      request.on("data", (chunk) => chunks.push(chunk));
      request.on("end", () => {
        response.end();
        deliver(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      });
      return;
    }
    if (url.pathname === "/favicon.ico") {
      response.writeHead(204);
      response.end();
      return;
    }
    if (url.pathname === "/viewer.html") {
      const html = fs.readFileSync(page, "utf8").replace("</body>", `<script>\n${sweep}</script>\n</body>`);
      answer(200, html, content_types[".html"]);
      return;
    }
    for (const [prefix, root] of mounts) {
      if (!url.pathname.startsWith(prefix)) {
        continue;
      }
      const file = path.join(root, decodeURIComponent(url.pathname.slice(prefix.length)));
      if (!file.startsWith(root + path.sep)) {
        break;
      }
      fs.readFile(file, (error, data) => {
        if (error) {
          answer(404, `${url.pathname} is not there.`);
        } else {
          answer(200, data, content_types[path.extname(file)] || "application/octet-stream");
        }
      });
      return;
    }
    answer(404, `${url.pathname} is not served.`);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, result, port: server.address().port }));
  });
}

// Chromium in its own process group, so that the test ends it and all the
// processes it started, and no other.
function start_chromium(chromium, url, directory) {
  const log = fs.openSync(path.join(directory, "chromium.log"), "w");
  const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", `--user-data-dir=${path.join(directory, "profile")}`,
                 "--window-size=1024,768"];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) {
    flags.push("--no-sandbox");
  }
  const child = spawn(chromium, [...flags, url], { detached: true, stdio: ["ignore", log, log] });
  fs.closeSync(log);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return { child, exited };
}

async function stop_chromium({ child, exited }) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  process.kill(-child.pid, "SIGTERM");
  const killer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 5000);
  await exited;
  clearTimeout(killer);
}

// The path of a URL that the viewer asked for, relative to the pyramid's
// directory.
function pyramid_path(url) {
  return decodeURIComponent(new URL(url, "http://loopback").pathname).replace(/^\/pyramid\//, "");
}

// What went wrong, one line a problem, from the server's record and the
// page's result.
function problems_of(result, requests) {
  const problems = [];
  if (result.error) {
    problems.push(result.error);
  } else if (!result.levels?.length) {
    problems.push("the viewer reported no levels");
  }
  for (const error of result.page_errors || []) {
    problems.push(`the page failed: ${error}`);
  }
  const failed = new Set();
  for (const request of requests) {
    if (request.status >= 400) {
      failed.add(pyramid_path(request.path));
      problems.push(`${request.path} answered ${request.status}`);
    }
  }
  for (const url of result.failed || []) {
    if (!failed.has(pyramid_path(url))) {
      problems.push(`the viewer could not load ${url}`);
    }
    failed.add(pyramid_path(url));
  }
  for (const level of result.levels || []) {
    for (const url of level.missing) {
      if (!failed.has(pyramid_path(url))) {
        problems.push(`level ${level.level}: the viewer never loaded ${url}`);
      }
    }
    if (!level.settled && level.missing.length === 0) {
      problems.push(`level ${level.level}: the viewer was still loading after its tiles had come`);
    }
  }
  return { problems, failed };
}

async function open_in_viewer(options, chromium, directory, pyramid) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "viewer-chromium-"));
  const sweep = fs.readFileSync(new URL("sweep.js", import.meta.url), "utf8");
  const openseadragon = path.resolve(options.openseadragon);
  const { server, requests, result, port } = await start_server(path.resolve(options.page), openseadragon,
                                                                 path.resolve(directory), sweep);
  const kind = pyramid.endsWith(".dzi") ? "dzi" : "iiif";
  const url = `http://127.0.0.1:${port}/viewer.html?${kind}=pyramid/${encodeURI(pyramid)}`;
  console.log(`opening ${url}`);
  const browser = start_chromium(chromium, url, scratch);
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ error: `the viewer gave no result in ${timeout_ms / 1000} s`, silent: true }), timeout_ms);
  });
  const quit = browser.exited.then((status) => ({ error: `Chromium exited (${status}) before the viewer's result`, silent: true }));
  const outcome = await Promise.race([result, timeout, quit]);
  clearTimeout(timer);
  await stop_chromium(browser);
  server.close();
  for (const level of outcome.levels || []) {
    console.log(`level ${level.level}: ${level.tiles - level.missing.length} of ${level.tiles} tiles loaded`);
  }
  const tiles = requests.filter((request) => request.path.startsWith("/pyramid/")).length;
  console.log(`the viewer made ${tiles} requests for the pyramid's files`);
  const verdict = problems_of(outcome, requests);
  // Chromium's own words matter only when the page never answered.
  if (outcome.silent) {
    const log = fs.readFileSync(path.join(scratch, "chromium.log"), "utf8").trim();
    if (log) {
      console.log(`Chromium's last lines:\n${log.split("\n").slice(-20).join("\n")}`);
    }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
  return verdict;
}

async function main() {
  const { options, words, command } = parse_arguments(process.argv.slice(2));
  if (!fs.existsSync(path.join(options.openseadragon, "openseadragon.min.js"))) {
    skip(`needs openseadragon from npm (npm install --no-save --prefix build/npm openseadragon): ` +
         `${options.openseadragon} has no openseadragon.min.js`);
  }
  const chromium = options.chromium || on_path("chromium");
  if (!chromium) {
    skip("needs chromium (Debian's chromium package)");
  }

  let directory;
  let pyramid;
  let removed = null;
  if (words[0] === "open" && words.length === 2) {
    // The server serves the folder that holds NAME.dzi, or NAME/ of NAME/info.json.
    const file = path.resolve(words[1]);
    directory = path.basename(file) === "info.json" ? path.dirname(path.dirname(file)) : path.dirname(file);
    pyramid = path.relative(directory, file);
  } else if (words[0] === "make" && command.length > 0 &&
             (words.length === 1 || (words.length === 2 && words[1] === "missing-tile"))) {
    if (!(path.isAbsolute(command[0]) ? fs.existsSync(command[0]) : on_path(command[0]))) {
      skip(`needs ${path.basename(command[0])}`);
    }
    directory = fs.mkdtempSync(path.join(os.tmpdir(), "viewer-pyramid-"));
    process.on("exit", () => fs.rmSync(directory, { recursive: true, force: true }));
    pyramid = make_pyramid(command, directory);
    if (words[1] === "missing-tile") {
      removed = bottom_right_tile(directory, pyramid);
      fs.rmSync(path.join(directory, removed));
      console.log(`deleted the tile ${removed}`);
    }
  } else {
    fail_to_run("usage: node viewer_test.mjs OPTIONS open PYRAMID | make [missing-tile] -- PROGRAM ARGUMENT...");
  }

  const verdict = await open_in_viewer(options, chromium, directory, pyramid);
  for (const problem of verdict.problems) {
    console.log(problem);
  }
  if (removed === null) {
    if (verdict.problems.length > 0) {
      console.log(`failed: the viewer did not open ${pyramid} cleanly`);
      process.exit(1);
    }
    console.log(`passed: the viewer loaded every tile of every level of ${pyramid}`);
    return;
  }
  const others = verdict.problems.filter((problem) => !problem.includes(removed));
  if (!verdict.failed.has(removed) || others.length > 0) {
    console.log(`failed: the viewer should have failed on the deleted tile ${removed} and on no other`);
    process.exit(1);
  }
  console.log(`passed: the viewer failed on the deleted tile ${removed}, and named it`);
}

main();
