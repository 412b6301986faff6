// Draws the screen that the URL names and calls the API. Every screen has a real URL and a
// history entry, so the phone's back swipe and a reload both work. Elements are built from text,
// never from HTML, so whatever people type stays text.

const main = document.getElementById("app");

// --- A tiny element builder. ---

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "on") {
      for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
    } else if (key in node) {
      node[key] = value;
    } else {
      node.setAttribute(key, value);
    }
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

// --- Talking to the server. ---

async function call(method, path, body) {
  const options = { method, headers: {} };
  // JSON only when there is a body: the server refuses bodies of any other type.
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  let answer = null;
  try {
    answer = await res.json();
  } catch {
    // Not JSON: the message below says what the server answered.
  }
  if (!res.ok) throw new Error(answer?.error || `The server answered ${res.status}`);
  return answer;
}

// A change: redraws the list from the answer, or shows the refusal.
async function change(method, path, body) {
  try {
    drawList(await call(method, path, body));
    return true;
  } catch (err) {
    alert(err.message);
    return false;
  }
}

// --- Screens. ---

function header(title, subtitle) {
  return el("header", {}, el("h1", { textContent: title }), subtitle && el("p", { className: "subtitle", textContent: subtitle }));
}

function drawList(view) {
  const field = el("input", {
    type: "text",
    name: "text",
    required: true,
    maxLength: 200,
    placeholder: "Add something",
    autocomplete: "off",
    enterKeyHint: "send",
    "aria-label": "New item",
  });
  const form = el(
    "form",
    {
      className: "add",
      on: {
        submit: async (event) => {
          event.preventDefault();
          if (await change("POST", "/api/items", { text: field.value })) {
            main.querySelector("input[name=text]")?.focus();
          }
        },
      },
    },
    field,
    el("button", { type: "submit", textContent: "Add" }),
  );

  const items = view.items.length
    ? el(
        "ul",
        { className: "group" },
        ...view.items.map((item) =>
          el(
            "li",
            { className: "row" },
            el("span", { className: "text", textContent: item.text }),
            el("span", { className: "by", textContent: item.by }),
            item.removable &&
              el("button", {
                className: "remove",
                type: "button",
                textContent: "×",
                "aria-label": `Remove ${item.text}`,
                on: { click: () => change("DELETE", `/api/items/${encodeURIComponent(item.id)}`) },
              }),
          ),
        ),
      )
    : el("p", { className: "empty", textContent: "Nothing here yet." });

  // The owner check is the server's; the page only doesn't offer what would be refused.
  let clear = null;
  if (view.me.owner && view.items.length) {
    clear = el("button", {
      className: "danger",
      type: "button",
      textContent: "Clear the List",
      on: {
        click: () => {
          if (confirm("Clear the list for everyone?")) change("DELETE", "/api/items");
        },
      },
    });
  } else if (!view.me.owner) {
    clear = el("p", { className: "note", textContent: "Only the owner can clear the list." });
  }

  main.replaceChildren(
    header(document.title, `Hi, ${view.me.name}`),
    form,
    items,
    el("div", { className: "group" }, el("a", { className: "row", href: "/people", textContent: "People" })),
    clear,
  );
}

function drawPeople(view) {
  const rows = view.people.length
    ? el(
        "ul",
        { className: "group" },
        ...view.people.map((p) =>
          el(
            "li",
            { className: "row" },
            el("span", { className: "text", textContent: p.name + (p.you ? " (you)" : "") }),
            el("span", { className: "by", textContent: p.owner ? "Owner" : "Guest" }),
            el("span", { className: "count", textContent: String(p.items) }),
          ),
        ),
      )
    : el("p", { className: "empty", textContent: "Nobody has added anything yet." });
  main.replaceChildren(
    el("a", { className: "back", href: "/", textContent: "‹ List", on: { click: back } }),
    header("People", "How many items each person has on the list"),
    rows,
  );
}

function drawNotFound() {
  main.replaceChildren(header("Not found"), el("a", { className: "back", href: "/", textContent: "Back to the list" }));
}

const screens = {
  "/": async () => drawList(await call("GET", "/api/items")),
  "/people": async () => drawPeople(await call("GET", "/api/people")),
};

async function draw() {
  const screen = screens[location.pathname];
  if (!screen) return drawNotFound();
  try {
    await screen();
  } catch (err) {
    main.replaceChildren(el("p", { className: "empty", textContent: `Couldn't load this: ${err.message}` }));
  }
}

// --- Navigation: links to the app's own paths move without a page load. ---

function go(path) {
  if (path === location.pathname) return;
  history.pushState({ own: true }, "", path);
  window.scrollTo(0, 0);
  draw();
}

// A back link goes back in history when the previous entry is the app's own, as the edge swipe
// does; opened straight at this screen, it moves to the list instead.
function back(event) {
  if (history.state?.own) {
    event.preventDefault();
    history.back();
  }
}

document.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0) return;
  // Clicks with a modifier key are the browser's: a new tab, a download.
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest("a[href]");
  if (!link || link.origin !== location.origin) return;
  event.preventDefault();
  go(link.pathname);
});

window.addEventListener("popstate", draw);

// Others change the list too: coming back to the app reloads the current screen.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") draw();
});

// An empty touch listener makes the phone apply the :active (pressed) look.
document.addEventListener("touchstart", () => {}, { passive: true });

draw();
