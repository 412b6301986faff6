// The app's server: the pages in "public" and a small JSON API under "/api/", with no
// dependencies, so `npm start` runs it as it is. Replace the list with your own app and keep
// what is around it: plain HTTP on 127.0.0.1, the caller taken from the connector's headers,
// and one data file written whole.
import http from "node:http";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { StringDecoder } from "node:string_decoder";
import { fileURLToPath } from "node:url";

// The connector sets both when it runs the app. 127.0.0.1, never "localhost" (which may be the
// IPv6 loopback) nor every interface: the connector forwards only to 127.0.0.1.
const HOST = process.env.HOST || "127.0.0.1";
const PORT = Number(process.env.PORT || {{port}});

const here = path.dirname(fileURLToPath(import.meta.url));
const publicDir = path.join(here, "public");
// Outside "public", so it is never served, and at the top of the app's folder, so a new version
// copied over the app leaves it alone.
const dataFile = path.join(here, "data", "data.json");

const MAX_BODY = 10000; // characters in a request body
const MAX_TEXT = 200; // characters in an item

const types = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".webmanifest": "application/manifest+json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// --- The data: one JSON file, read once at start and written whole after each change. ---

let data = { items: [], people: [] };
try {
  const saved = JSON.parse(await fs.readFile(dataFile, "utf8"));
  data = { items: saved.items ?? [], people: saved.people ?? [] };
} catch (err) {
  // A missing file is a new app. Anything else stops here rather than start empty and then
  // overwrite the list that is there.
  if (err.code !== "ENOENT") {
    console.error(`Can't read ${dataFile}: ${err.message}`);
    process.exit(1);
  }
}

// Writes run one after another, each with the whole data as it was when asked for; a failed
// write doesn't stop the ones after it.
let lastWrite = Promise.resolve();

function save() {
  const text = JSON.stringify(data, null, 2) + "\n";
  const write = lastWrite.then(() => writeWhole(text));
  lastWrite = write.catch(() => {});
  return write;
}

// Into a temporary file that is flushed to disk, then renamed over the data file: a crash or a
// power cut leaves the old file or the new one, never half a file or an empty one.
async function writeWhole(text) {
  const dir = path.dirname(dataFile);
  await fs.mkdir(dir, { recursive: true });
  const tmp = dataFile + ".tmp";
  const file = await fs.open(tmp, "w");
  try {
    await file.writeFile(text);
    await file.sync();
  } finally {
    await file.close();
  }
  await fs.rename(tmp, dataFile);
  // The folder too, so that the rename itself survives a power cut.
  const folder = await fs.open(dir, "r");
  try {
    await folder.sync();
  } finally {
    await folder.close();
  }
}

// People are remembered by ID with the latest name and role seen: names are labels that change.
function remember(caller) {
  const known = data.people.find((p) => p.id === caller.id);
  if (known) {
    known.name = caller.name;
    known.owner = caller.owner;
  } else {
    data.people.push({ id: caller.id, name: caller.name, owner: caller.owner });
  }
}

function nameOf(id) {
  return data.people.find((p) => p.id === id)?.name || "Someone";
}

function listView(caller) {
  return {
    me: { name: caller.name, owner: caller.owner },
    items: data.items.map((item) => ({
      id: item.id,
      text: item.text,
      by: item.by === caller.id ? "You" : nameOf(item.by),
      removable: item.by === caller.id || caller.owner,
    })),
  };
}

function peopleView(caller) {
  return {
    people: data.people.map((p) => ({
      name: p.name,
      you: p.id === caller.id,
      owner: p.owner,
      items: data.items.filter((item) => item.by === p.id).length,
    })),
  };
}

// --- Who is calling. ---

// Behind the connector every request carries the caller's identity. Requests can also come
// straight to the port from this computer, so headers are trusted only with a Host that is
// local or the app's tailnet name, and a request without them is the computer's own user only
// when it comes from the app's own pages (or from no page: a person typing the address).
function callerOf(req) {
  const host = hostName(req.headers.host ?? "");
  const local = host === "127.0.0.1" || host === "localhost";
  if (!local && !host.endsWith(".ts.net")) return null;
  const id = req.headers["zantrobel-user-id"];
  if (id !== undefined) {
    return {
      id: decodeWords(id),
      name: decodeWords(req.headers["zantrobel-user"] ?? id),
      owner: req.headers["zantrobel-role"] === "owner",
    };
  }
  const site = req.headers["sec-fetch-site"];
  const origin = req.headers.origin;
  const ownPage =
    site !== undefined
      ? site === "same-origin" || site === "none"
      : origin === undefined || origin === `http://${req.headers.host}`;
  if (local && ownPage) return { id: "local", name: os.userInfo().username, owner: true };
  return null;
}

function hostName(host) {
  host = host.toLowerCase();
  if (host.startsWith("[")) return host.slice(0, host.indexOf("]") + 1);
  const colon = host.indexOf(":");
  return colon < 0 ? host : host.slice(0, colon);
}

// Names outside plain ASCII arrive as RFC 2047 encoded words ("=?utf-8?b?...?="). White space
// between two encoded words is dropped; a word in a charset this can't read stays as it is.
const word = /=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=/g;
const betweenWords = /(=\?[^?\s]+\?[bBqQ]\?[^?\s]*\?=)\s+(?==\?[^?\s]+\?[bBqQ]\?[^?\s]*\?=)/g;

function decodeWords(value) {
  return value.replace(betweenWords, "$1").replace(word, (all, charset, encoding, text) => {
    let bytes;
    if (encoding.toUpperCase() === "B") {
      bytes = Buffer.from(text, "base64");
    } else {
      const plain = text.replace(/_/g, " ").replace(/=([0-9a-fA-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
      bytes = Buffer.from(plain, "latin1");
    }
    try {
      return new TextDecoder(charset).decode(bytes);
    } catch {
      return all;
    }
  });
}

// --- Answers. ---

function sendJSON(res, status, value, headers = {}) {
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store", ...headers });
  res.end(JSON.stringify(value));
}

class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The body as JSON. Reading stops at the limit: a larger body is never held in memory, and the
// connection is closed, since the rest of it can't be told apart from a next request.
function readJSON(req) {
  if (!(req.headers["content-type"] ?? "").startsWith("application/json")) {
    return Promise.reject(new Refusal(415, "Send JSON"));
  }
  return new Promise((resolve, reject) => {
    const decoder = new StringDecoder("utf8");
    let text = "";
    let count = 0;
    const tooMuch = () => {
      req.removeListener("data", onData);
      req.pause();
      reject(new Refusal(413, "Too much"));
    };
    const onData = (chunk) => {
      const part = decoder.write(chunk);
      for (const _ of part) count++;
      if (count > MAX_BODY) return tooMuch();
      text += part;
    };
    // A declared length past four bytes a character can only be too much: refuse it unread.
    if (Number(req.headers["content-length"]) > MAX_BODY * 4) return tooMuch();
    req.on("data", onData);
    req.on("error", reject);
    req.on("end", () => {
      text += decoder.end();
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new Refusal(400, "Not valid JSON"));
      }
    });
  });
}

async function api(req, res, pathname) {
  const caller = callerOf(req);
  if (!caller) throw new Refusal(403, "Open this app in Zantrobel");
  const itemPath = /^\/api\/items\/([A-Za-z0-9_-]+)$/.exec(pathname);

  if (pathname === "/api/items" && req.method === "GET") return listView(caller);
  if (pathname === "/api/people" && req.method === "GET") return peopleView(caller);

  if (pathname === "/api/items" && req.method === "POST") {
    const body = await readJSON(req);
    const text = typeof body?.text === "string" ? body.text.trim() : "";
    const length = [...text].length;
    if (length < 1 || length > MAX_TEXT) throw new Refusal(400, `Write between 1 and ${MAX_TEXT} characters`);
    remember(caller);
    data.items.push({ id: randomUUID(), text, by: caller.id, at: new Date().toISOString() });
    await save();
    return listView(caller);
  }

  if (itemPath && req.method === "DELETE") {
    const item = data.items.find((i) => i.id === itemPath[1]);
    if (!item) throw new Refusal(404, "That item is already gone");
    if (item.by !== caller.id && !caller.owner) throw new Refusal(403, "Only whoever added it, or the owner, can remove it");
    remember(caller);
    data.items = data.items.filter((i) => i !== item);
    await save();
    return listView(caller);
  }

  if (pathname === "/api/items" && req.method === "DELETE") {
    // Checked here on the server: hiding the button in the page protects nothing.
    if (!caller.owner) throw new Refusal(403, "Only the owner can clear the list");
    remember(caller);
    data.items = [];
    await save();
    return listView(caller);
  }

  throw new Refusal(404, "Not found");
}

// The screens share one page, so each has a real URL that reloads and goes back properly.
const screens = new Set(["/", "/people"]);

async function serveFile(req, res, pathname) {
  if (req.method !== "GET" && req.method !== "HEAD") {
    res.writeHead(405, { "Content-Type": "text/plain; charset=utf-8", Allow: "GET, HEAD" });
    return res.end("Method not allowed");
  }
  let file = null;
  try {
    const rel = screens.has(pathname) ? "/index.html" : decodeURIComponent(pathname);
    // Normalised against "public" and refused when it climbs out: the server's own files and
    // the data must never be served.
    const resolved = path.resolve(publicDir, "." + rel);
    if (!rel.includes("\0") && resolved.startsWith(publicDir + path.sep) && (await fs.stat(resolved)).isFile()) {
      file = resolved;
    }
  } catch {
    // A malformed escape or a missing file: not found, below.
  }
  if (!file) {
    res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
    return res.end("Not found");
  }
  const body = await fs.readFile(file);
  // no-cache: the phone asks for a newer copy each time, so a change shows after a reload.
  res.writeHead(200, {
    "Content-Type": types[path.extname(file)] ?? "application/octet-stream",
    "Content-Length": body.length,
    "Cache-Control": "no-cache",
  });
  res.end(req.method === "HEAD" ? undefined : body);
}

const server = http.createServer(async (req, res) => {
  const pathname = (req.url ?? "/").split("?")[0];
  try {
    if (pathname.startsWith("/api/")) {
      sendJSON(res, 200, await api(req, res, pathname));
    } else {
      await serveFile(req, res, pathname);
    }
  } catch (err) {
    if (res.headersSent) return res.destroy();
    if (!(err instanceof Refusal)) {
      console.error(err);
      return sendJSON(res, 500, { error: "Something went wrong" });
    }
    if (err.status !== 413) return sendJSON(res, err.status, { error: err.message });
    sendJSON(res, 413, { error: err.message }, { Connection: "close" });
    // The unread rest of the body is dropped with the connection, once the answer is out.
    res.on("finish", () => setTimeout(() => req.socket.destroy(), 200).unref());
  }
});

server.on("error", (err) => {
  if (err.code === "EADDRINUSE") {
    console.error(`Port ${PORT} is in use. Stop whatever uses it, or start this with another PORT.`);
  } else {
    console.error(err.message);
  }
  process.exit(1);
});

server.listen(PORT, HOST, () => console.log(`Listening on http://${HOST}:${PORT}/`));

// The connector stops the app with SIGTERM; Ctrl-C sends SIGINT. Either waits for the last write
// so the data file is complete.
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, async () => {
    server.close();
    // A request already under way may queue one more write while this waits.
    for (let last = null; last !== lastWrite; ) {
      last = lastWrite;
      await last;
    }
    process.exit(0);
  });
}
