// Runs the expressions, plans, page-model script and row-value resolver that the core serves in
// headless Chromium, against fixture pages served on loopback by this test.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dumpScripts = process.env.DUMP_SCRIPTS;
const chromiumPath = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";
if (!dumpScripts) throw new Error("DUMP_SCRIPTS must name the dump_scripts helper");

// ---- The core's answers, through its route table ----

function api(calls) {
  const input = JSON.stringify(calls.map(([path, body, method = "POST"]) => ({ path, method, body: JSON.stringify(body) })));
  const out = JSON.parse(execFileSync(dumpScripts, { input, timeout: 30000 }).toString());
  return out.map((a) => ({ status: a.status, body: a.body ? JSON.parse(a.body) : null }));
}
function apiOne(path, body, method) {
  return api([[path, body, method]])[0];
}
const expressions = (selector) => apiOne("/api/dispatch/element-expressions", { selector }).body;
const plan = (request) => {
  const answer = apiOne("/api/dispatch/interaction-plan", request);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.steps;
};
const rowResolver = (request) => apiOne("/api/mcp/build-row-value-resolver", request).body.code;
const pageModelScript = () => apiOne("/api/dispatch/page-model-script", undefined, "GET").body.script;

// ---- Fixture server and browser ----

const dynamicPages = new Map();
let server;
let origin;
let context;
let userDataDir;

before(async () => {
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    let html = dynamicPages.get(path);
    if (html === undefined && /^\/[a-z-]+\.html$/.test(path)) {
      try {
        html = readFileSync(join(here, "fixtures", path.slice(1)), "utf8");
      } catch {
        html = undefined;
      }
    }
    if (html === undefined) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  userDataDir = mkdtempSync(join(tmpdir(), "corvane-browser-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 60000,
    viewport: { width: 1000, height: 700 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(15000);
});

after(async () => {
  if (context) await context.close();
  if (server) await new Promise((resolve) => server.close(resolve));
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// A fresh page on a fixture; page errors are collected so that a test can assert there were none.
async function open(path) {
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (err) => page.errors.push(err.message));
  await page.goto(origin + path);
  return page;
}
async function withPage(path, fn) {
  const page = await open(path);
  try {
    return await fn(page);
  } finally {
    await page.close();
  }
}

// Runs a plan as the extension does: evaluate steps in the page, cdp steps over DevTools.
async function runPlan(page, steps) {
  const cdp = await page.context().newCDPSession(page);
  const results = {};
  try {
    for (const step of steps) {
      if (step.type === "evaluate") results[step.returnKey] = await page.evaluate(step.expression);
      else if (step.type === "cdp") await cdp.send(step.method, step.params);
      else throw new Error("unknown step type " + step.type);
    }
  } finally {
    await cdp.detach();
  }
  return results;
}

async function centreOf(page, selector) {
  return page.evaluate(expressions(selector).coordinates);
}

// ---- The six expressions ----

describe("element expressions", () => {
  test("missing element: blur readback says missing, the others answer null", async () => {
    await withPage("/controls.html", async (page) => {
      const set = expressions("#does-not-exist");
      for (const [name, expr] of Object.entries(set)) {
        const want = name === "blurReadback" ? { missing: true } : null;
        assert.deepEqual(await page.evaluate(expr), want, name);
      }
    });
  });

  test("coordinates scroll the element to the middle and give its centre in viewport pixels", async () => {
    await withPage("/controls.html", async (page) => {
      const point = await centreOf(page, "#far");
      const box = await page.evaluate(() => {
        const r = document.querySelector("#far").getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, scrollY: window.scrollY, height: innerHeight };
      });
      assert.ok(Number.isInteger(point.x) && Number.isInteger(point.y), JSON.stringify(point));
      assert.equal(point.x, Math.round(box.x));
      assert.equal(point.y, Math.round(box.y));
      assert.ok(box.scrollY > 0, "the page scrolled");
      assert.ok(Math.abs(point.y - box.height / 2) <= 2, `centred vertically: ${point.y} of ${box.height}`);
    });
  });

  test("activation state, focus and keyboard activation answer the element state", async () => {
    await withPage("/controls.html", async (page) => {
      const go = expressions("#go");
      const state = { tagName: "BUTTON", role: "tab", ariaSelected: "false", dataState: "idle" };
      assert.deepEqual(await page.evaluate(go.activationState), { ...state, isFocused: false });
      assert.deepEqual(await page.evaluate(expressions("#notes").activationState), {
        tagName: "TEXTAREA", role: null, ariaSelected: null, dataState: null, isFocused: false,
      });

      assert.deepEqual(await page.evaluate(go.focus), { ...state, isFocused: true });
      assert.equal(await page.evaluate(() => document.activeElement.id), "go");

      await page.evaluate(() => { document.activeElement.blur(); window.events.length = 0; });
      assert.deepEqual(await page.evaluate(go.keyboardActivation), { ...state, isFocused: true });
      assert.deepEqual(await page.evaluate(() => window.events), [
        "keydown:Enter:go:true", "keypress:Enter:go:true", "keyup:Enter:go:true",
      ]);
      assert.deepEqual(page.errors, []);
    });
  });

  test("focus does not scroll", async () => {
    await withPage("/controls.html", async (page) => {
      const state = await page.evaluate(expressions("#far").focus);
      assert.equal(state.isFocused, true);
      assert.equal(await page.evaluate(() => window.scrollY), 0);
    });
  });

  test("blur readback reads values untrimmed and text content trimmed", async () => {
    await withPage("/controls.html", async (page) => {
      await page.focus("#name");
      assert.deepEqual(await page.evaluate(expressions("#name").blurReadback), { missing: false, value: "  Ada   Lovelace " });
      assert.notEqual(await page.evaluate(() => document.activeElement.id), "name");
      assert.deepEqual(await page.evaluate(expressions("#editable").blurReadback), { missing: false, value: "Some   text" });
      assert.deepEqual(await page.evaluate(expressions("#empty").blurReadback), { missing: false, value: "" });
    });
  });

  test("selector telemetry describes the element as always visible, without state flags or landmark roles", async () => {
    await withPage("/controls.html", async (page) => {
      const go = await page.evaluate(expressions("#go").selectorTelemetry);
      assert.deepEqual(go, {
        tag: "button",
        role: "tab",
        type: null,
        name: "Go now",
        text: "Go now",
        placeholder: null,
        href: null,
        valuePreview: "",
        visible: true,
        selectorCandidates: ["#go", 'button[data-testid="go-btn"]', 'button[role="tab"]'],
        locator: {
          recommended: "#go",
          css: ["#go", 'button[data-testid="go-btn"]', 'button[role="tab"]'],
          role: 'tab[name="Go now"]',
          text: "Go now",
        },
        attributes: { id: "go", name: null, dataTestId: "go-btn", ariaLabel: null },
      });
      const hidden = await page.evaluate(expressions("#hidden").selectorTelemetry);
      assert.equal(hidden.visible, true);
      assert.equal(hidden.text, "Hidden");
      assert.equal((await page.evaluate(expressions("main").selectorTelemetry)).role, null);
      assert.equal((await page.evaluate(expressions("nav").selectorTelemetry)).role, null);
      assert.equal((await page.evaluate(expressions("#agree").selectorTelemetry)).role, "checkbox");
      const wipe = await page.evaluate(expressions("#wipe").selectorTelemetry);
      assert.deepEqual([wipe.role, wipe.name, wipe.locator.role], ["button", "Start over", 'button[name="Start over"]']);
      assert.deepEqual(await page.evaluate(apiOne("/api/dispatch/selector-telemetry", { selector: "#zzz" }).body.expression), null);
    });
  });

  test("a selector the page cannot parse throws inside the page", async () => {
    await withPage("/controls.html", async (page) => {
      await assert.rejects(page.evaluate(expressions("[[").coordinates), /not a valid selector/);
    });
  });
});

// ---- Plans, run step by step over DevTools ----

describe("interaction plans", () => {
  test("click focuses, clicks once and reads the state back", async () => {
    await withPage("/controls.html", async (page) => {
      const { x, y } = await centreOf(page, "#go");
      const results = await runPlan(page, plan({ action: "click", selector: "#go", x, y }));
      assert.equal(results.focusState.isFocused, true);
      assert.equal(results.afterState.tagName, "BUTTON");
      assert.deepEqual(await page.evaluate(() => window.events.filter((e) => e.startsWith("click"))), ["click::go:true"]);
    });
  });

  test("double click gives two clicks and one dblclick", async () => {
    await withPage("/controls.html", async (page) => {
      const { x, y } = await centreOf(page, "#go");
      const steps = plan({ action: "doubleClick", selector: "#go", x, y });
      assert.equal(steps.length, 7);
      await runPlan(page, steps);
      assert.deepEqual(await page.evaluate(() => window.events.filter((e) => /^(click|dblclick)/.test(e))), [
        "click::go:true", "click::go:true", "dblclick::go:true",
      ]);
    });
  });

  test("write field replaces or appends the text and reads it back", async () => {
    await withPage("/controls.html", async (page) => {
      const name = await centreOf(page, "#name");
      const replaced = await runPlan(page, plan({ action: "writeField", selector: "#name", text: "Grace", ...name, clearFirst: true }));
      assert.deepEqual(replaced.readback, { missing: false, value: "Grace" });
      assert.equal(await page.inputValue("#name"), "Grace");

      const empty = await centreOf(page, "#empty");
      const written = await runPlan(page, plan({ action: "writeField", selector: "#empty", text: "héllo \"x\"", ...empty }));
      assert.deepEqual(written.readback, { missing: false, value: "héllo \"x\"" });
      assert.equal(await page.evaluate(() => document.activeElement.id === "empty"), false, "blurred");
    });
  });

  test("clear-field steps empty the focused field", async () => {
    await withPage("/controls.html", async (page) => {
      await page.focus("#notes");
      await runPlan(page, plan({ action: "clearField", selector: "#notes" }));
      assert.equal(await page.inputValue("#notes"), "");
    });
  });

  test("keyboard fallback sends Enter to the element", async () => {
    await withPage("/controls.html", async (page) => {
      const results = await runPlan(page, plan({ action: "keyboardFallback", selector: "#go" }));
      assert.equal(results.keyboardState.isFocused, true);
      assert.equal(await page.evaluate(() => window.events.filter((e) => e.startsWith("key")).length), 3);
    });
  });
});

// ---- Page-model script ----

const runModel = (page, options) => page.evaluate(`(${pageModelScript()})(${JSON.stringify(options)})`);

describe("page-model script", () => {
  test("page mode describes the page with its keys in order", async () => {
    await withPage("/controls.html", async (page) => {
      await page.focus("#name");
      const model = await runModel(page, {});
      assert.deepEqual(Object.keys(model), [
        "url", "title", "viewport", "focused", "headings", "landmarks", "interactive", "links", "buttons", "inputs",
        "forms", "pageText", "readyState",
      ]);
      assert.equal(model.url, origin + "/controls.html");
      assert.equal(model.title, "Controls");
      assert.deepEqual(Object.keys(model.viewport), ["width", "height", "devicePixelRatio", "scrollX", "scrollY"]);
      assert.equal(model.viewport.width, 1000);
      assert.equal(model.focused.attributes.id, "name");
      assert.equal(model.focused.valuePreview, "Ada Lovelace");
      assert.deepEqual(model.headings.map((h) => [h.level, h.text]), [[1, "Controls page"], [2, "Actions"]]);
      assert.deepEqual(model.landmarks.map((l) => [l.role, l.tag]), [
        ["banner", "header"], ["navigation", "nav"], ["main", "main"], ["search", "div"], ["form", "form"],
        ["form", "form"], ["contentinfo", "footer"],
      ]);
      assert.equal(model.landmarks[1].name, "Main");
      assert.equal(model.readyState, "complete");
      assert.ok(model.pageText.startsWith("Controls page Home Actions Go now"), model.pageText);

      const ids = model.interactive.map((d) => d.attributes.id);
      assert.ok(ids.includes("go") && ids.includes("editable") && ids.includes("far"));
      assert.ok(!ids.includes("hidden") && !ids.includes("invisible"), "hidden elements are left out");
      assert.ok(!ids.includes("anchor-without-href"));
      assert.deepEqual(model.links.map((d) => d.href), [origin + "/home?x=1"]);
      assert.deepEqual(model.links[0].selectorCandidates, ["#home", 'a[href="/home?x=1"]']);
      assert.ok(model.buttons.some((d) => d.attributes.id === "send"), "input type SUBMIT is a button");
      const wipe = model.buttons.find((d) => d.attributes.id === "wipe");
      assert.deepEqual([wipe && wipe.role, wipe && wipe.type], ["button", "reset"], "input type reset is a button");
      assert.ok(model.inputs.every((d) => ["input", "textarea", "select"].includes(d.tag) || ["textbox", "combobox"].includes(d.role)));

      const agree = model.interactive.find((d) => d.attributes.id === "agree");
      assert.deepEqual([agree.role, agree.checked, agree.disabled, agree.selected], ["checkbox", true, false, null]);
      const go = model.interactive.find((d) => d.attributes.id === "go");
      assert.deepEqual([go.visible, go.disabled, go.checked], [true, false, null]);
      const labelled = model.interactive.find((d) => d.attributes.id === "labelled");
      assert.equal(labelled.name, "First Second");

      assert.deepEqual(model.forms.map((f) => [f.id, f.method, f.action, f.elements.length]), [
        ["login", "post", "/login", 3],
        [null, "get", null, 1],
      ]);
      assert.deepEqual(model.forms[0].elements.map((d) => d.type), ["email", "password", "submit"]);
    });
  });

  test("selector mode describes one element", async () => {
    await withPage("/controls.html", async (page) => {
      const found = await runModel(page, { selector: "#name" });
      assert.deepEqual(Object.keys(found), ["found", "selector", "element", "url", "title"]);
      assert.equal(found.found, true);
      assert.equal(found.selector, "#name");
      assert.deepEqual(
        [found.element.tag, found.element.role, found.element.name, found.element.placeholder, found.element.valuePreview],
        ["input", "textbox", "Your name", "Your name", "Ada Lovelace"],
      );
      assert.deepEqual(found.element.selectorCandidates, ["#name", 'input[name="user"]', 'input[placeholder="Your name"]']);
      assert.equal(found.element.locator.role, 'textbox[name="Your name"]');
      const hidden = await runModel(page, { selector: "#hidden" });
      assert.equal(hidden.element.visible, false);
      assert.deepEqual(await runModel(page, { selector: "#nope" }), {
        found: false, selector: "#nope", element: null, url: origin + "/controls.html", title: "Controls",
      });
      assert.ok("interactive" in (await runModel(page, { selector: "   " })), "a blank selector means page mode");
      assert.ok("interactive" in (await page.evaluate(`(${pageModelScript()})()`)), "no options means page mode");
    });
  });

  test("output is bounded", async () => {
    const longText = "word ".repeat(1000);
    let html = `<!doctype html><title>Limits</title><body><p>${longText}</p>`;
    for (let i = 0; i < 25; i++) html += `<h3>Heading ${i}</h3>`;
    for (let i = 0; i < 30; i++) html += `<a href="/l${i}">Link ${i}</a>`;
    for (let i = 0; i < 30; i++) html += `<button>Button ${i}</button>`;
    html += `<button id="long" aria-label="${"n".repeat(300)}">long</button>`;
    for (let i = 0; i < 25; i++) {
      html += `<form name="f${i}">`;
      for (let j = 0; j < 10; j++) html += `<input name="i${i}-${j}">`;
      html += "</form>";
    }
    dynamicPages.set("/limits", html);
    await withPage("/limits", async (page) => {
      const model = await runModel(page, {});
      assert.equal(model.headings.length, 20);
      assert.equal(model.interactive.length, 40);
      assert.equal(model.links.length, 20);
      assert.equal(model.buttons.length, 20);
      assert.equal(model.inputs.length, 20);
      assert.equal(model.landmarks.length, 20);
      assert.equal(model.forms.length, 10);
      assert.ok(model.forms.every((f) => f.elements.length === 8));
      assert.equal(model.pageText.length, 2000);
      const long = (await runModel(page, { selector: "#long" })).element;
      assert.equal(long.name.length, 160);
      assert.equal(long.locator.role, `button[name="${"n".repeat(80)}"]`);
    });
  });

  test("selector candidates are escaped and at most five", async () => {
    dynamicPages.set(
      "/candidates",
      `<!doctype html><body>
        <input id="a b:c" data-testid="t" data-test="t2" data-qa="q" data-cy="c" name="n" aria-label="l">
        <input id="quoted" placeholder='say "hi"'>
      </body>`,
    );
    await withPage("/candidates", async (page) => {
      const many = (await runModel(page, { selector: "input" })).element;
      assert.deepEqual(many.selectorCandidates, [
        "#a\\ b\\:c", 'input[data-testid="t"]', 'input[data-test="t2"]', 'input[data-qa="q"]', 'input[data-cy="c"]',
      ]);
      assert.equal(await page.evaluate((s) => document.querySelector(s).id, many.selectorCandidates[0]), "a b:c");
      const quoted = (await runModel(page, { selector: "#quoted" })).element;
      assert.deepEqual(quoted.selectorCandidates, ["#quoted", 'input[placeholder="say \\"hi\\""]']);
      assert.equal(await page.evaluate((s) => document.querySelector(s).id, quoted.selectorCandidates[1]), "quoted");
    });
  });
});

// ---- Attribute values in selector candidates ----

describe("attribute selector candidates", () => {
  // Each element's candidates, as the page's CSS writes the values as strings.
  const cases = [
    { name: "backslash", want: [String.raw`input[placeholder="C:\\Users\\x"]`] },
    { name: "decoy", want: ['input[placeholder="C:Usersx"]'] },
    { name: "line-feed", want: [String.raw`input[name="first\a beef"]`] },
    { name: "tab", want: [String.raw`textarea[aria-label="a\9 b"]`] },
    { name: "cr-lf", want: [String.raw`button[data-testid="x\d \a y"]`] },
    { name: "quote", want: [String.raw`input[data-qa="say \"hi\" \\"]`] },
    { name: "controls", want: [String.raw`input[data-cy="\1 \1f \7f z"]`] },
    {
      name: "several",
      want: [String.raw`input[data-test="one\\two"]`, String.raw`input[type="x\d y"]`, String.raw`input[role="a\a b"]`],
    },
    { name: "link", want: [String.raw`a[href="/docs\\x\a y"]`] },
  ];
  // The data-case of every element a selector matches, or the page's error.
  const matches = (page, selector) =>
    page.evaluate((s) => {
      try {
        return Array.from(document.querySelectorAll(s)).map((el) => el.dataset.case);
      } catch (err) {
        return "throws: " + err.message;
      }
    }, selector);

  test("every candidate of the page model and the telemetry selects exactly its own element", async () => {
    await withPage("/attribute-values.html", async (page) => {
      for (const c of cases) {
        const selector = `[data-case="${c.name}"]`;
        const described = {
          model: (await runModel(page, { selector })).element,
          telemetry: await page.evaluate(expressions(selector).selectorTelemetry),
        };
        for (const [source, d] of Object.entries(described)) {
          const at = `${c.name} (${source})`;
          assert.deepEqual(d.selectorCandidates, c.want, at);
          assert.equal(d.locator.recommended, c.want[0], at);
          for (const candidate of d.selectorCandidates) assert.deepEqual(await matches(page, candidate), [c.name], `${at}: ${candidate}`);
        }
      }
      // No CSS string can hold U+0000; the value keeps it and the selector stays one the page accepts.
      const nul = (await runModel(page, { selector: '[data-case="nul"]' })).element;
      assert.deepEqual(nul.selectorCandidates, ['input[name="n\u0000ul"]']);
      assert.ok(Array.isArray(await matches(page, nul.locator.recommended)));
      assert.deepEqual(page.errors, []);
    });
  });
});

// ---- Row-value resolver ----

describe("row-value resolver", () => {
  test("finds, marks and fills the value input of the matching row", async () => {
    await withPage("/rows.html", async (page) => {
      const cases = [
        { keyText: "DATABASE_URL", id: "db", inputType: "text", tagName: "input" },
        { keyText: "  api key ", id: "api", inputType: "password", tagName: "input" },
        { keyText: "no_input", id: "no-input-later", inputType: null, tagName: "select" },
        { keyText: 'quote "</script>" \\', id: "quoted", inputType: null, tagName: "textarea" },
        { keyText: "secret token", id: "token", inputType: null, tagName: "span" },
      ];
      for (const c of cases) {
        const result = await page.evaluate(rowResolver({ keyText: c.keyText }));
        assert.equal(result.found, true, c.keyText);
        assert.match(result.selector, /^\[data-corvane-row-value-target="cv-row-\d+-[0-9a-z]{1,6}"\]$/);
        assert.deepEqual([result.tagName, result.inputType], [c.tagName, c.inputType], c.keyText);
        assert.equal(await page.evaluate((s) => document.querySelector(s).id, result.selector), c.id, c.keyText);
      }
      const db = await page.evaluate(rowResolver({ keyText: "DATABASE_URL" }));
      await page.fill(db.selector, "postgres://x");
      assert.equal(await page.inputValue("#db"), "postgres://x");
      assert.equal(await page.inputValue("#db-hidden"), "");
      const again = await page.evaluate(rowResolver({ keyText: "database_url" }));
      assert.equal(again.selector, db.selector, "an element keeps its mark");
      assert.deepEqual(page.errors, []);
    });
  });

  test("explicit selectors narrow rows, keys and values", async () => {
    await withPage("/rows.html", async (page) => {
      const byRow = await page.evaluate(rowResolver({ keyText: "token", rowSelector: "li", keySelector: "label", valueSelector: "[contenteditable]" }));
      assert.equal(await page.evaluate((s) => document.querySelector(s).id, byRow.selector), "token");
      const hiddenToo = await page.evaluate(rowResolver({ keyText: "DATABASE_URL", rowSelector: "tr", valueSelector: "input" }));
      assert.equal(await page.evaluate((s) => document.querySelector(s).id, hiddenToo.selector), "db-hidden");
      const badKeys = await page.evaluate(rowResolver({ keyText: "DATABASE_URL", rowSelector: "tr", keySelector: "[[" }));
      assert.equal(badKeys.found, true, "a rejected key selector makes the row its own key");
    });
  });

  test("failures answer found false with the reason", async () => {
    await withPage("/rows.html", async (page) => {
      assert.deepEqual(await page.evaluate(rowResolver({ keyText: "   " })), { found: false, error: "keyText is required" });
      assert.deepEqual(await page.evaluate(rowResolver({ keyText: "MISSING_KEY" })), {
        found: false, error: "No key/value row matched key text: MISSING_KEY",
      });
      const bad = await page.evaluate(rowResolver({ keyText: "x", rowSelector: "[[" }));
      assert.equal(bad.found, false);
      assert.equal(bad.error, "Invalid rowSelector");
      assert.match(bad.details, /not a valid selector/);
      assert.deepEqual(await page.evaluate(rowResolver({ keyText: "DATABASE_URL", valueSelector: "[[" })), {
        found: false, error: "No key/value row matched key text: DATABASE_URL",
      });
    });
  });

  test("a row that holds a qualifying row with a value is passed over, so the innermost one wins", async () => {
    const cases = [
      { name: "table inside a div, default rows", page: "/containers.html", request: { keyText: "database_url" }, id: "db" },
      { name: "table inside a div, first row", page: "/containers.html", request: { keyText: "API_KEY" }, id: "api" },
      { name: "three levels, default rows", page: "/containers.html", request: { keyText: "region code" }, id: "region-code" },
      { name: "inner row does not qualify", page: "/containers.html", request: { keyText: "owner" }, id: "owner" },
      {
        name: "inner row qualifies but has no value",
        page: "/containers.html",
        request: { keyText: "timezone", rowSelector: "div, .note" },
        id: "tz",
      },
      { name: "sibling divs in a div, default rows", page: "/nested.html", request: { keyText: "BETA" }, id: "b" },
      { name: "explicit rows, none holds another", page: "/nested.html", request: { keyText: "BETA", rowSelector: ".r" }, id: "b" },
      { name: "explicit rows, one holds the others", page: "/nested.html", request: { keyText: "BETA", rowSelector: "div" }, id: "b" },
    ];
    for (const c of cases) {
      await withPage(c.page, async (page) => {
        const result = await page.evaluate(rowResolver(c.request));
        assert.equal(result.found, true, c.name);
        assert.deepEqual(await page.evaluate((s) => Array.from(document.querySelectorAll(s), (el) => el.id), result.selector), [c.id], c.name);
        assert.equal(await page.evaluate(() => document.querySelectorAll("[data-corvane-row-value-target]").length), 1, c.name + ": one mark");
      });
    }
  });
});

// ---- Texts from requests stay inert ----

describe("inert selectors", () => {
  const attributeValues = [
    "</script><script>window.__pwned = 1</script>",
    "a\"b\\c'd",
    "'); window.__pwned = 1; //",
    "\"); window.__pwned = 1; (\"",
    "\u2028line\u2029",
  ];
  const cssString = (v) => '"' + v.replace(/["\\]/g, "\\$&").replace(/\u2028/g, "\\2028 ").replace(/\u2029/g, "\\2029 ") + '"';
  const escapeHTML = (v) => v.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
  const fixture = () =>
    "<!doctype html><body>" +
    attributeValues.map((v, i) => `<button id="b${i}" data-x="${escapeHTML(v)}" style="margin:4px">b${i}</button>`).join("") +
    "</body>";

  test("selectors with quotes, backslashes and </script> reach the page intact and run nothing", async () => {
    dynamicPages.set("/inert", fixture());
    await withPage("/inert", async (page) => {
      for (const [i, value] of attributeValues.entries()) {
        const selector = `[data-x=${cssString(value)}]`;
        const set = expressions(selector);
        for (const [name, expr] of Object.entries(set)) {
          const result = await page.evaluate(expr);
          assert.notEqual(result, null, `${name} found the element for ${JSON.stringify(value)}`);
        }
        assert.equal((await page.evaluate(set.selectorTelemetry)).attributes.id, `b${i}`);
        assert.equal((await runModel(page, { selector })).element.attributes.id, `b${i}`);
        const steps = plan({ action: "writeField", selector, text: value, x: 1, y: 1, clearFirst: true });
        assert.equal((await runPlan(page, steps)).readback.missing, false);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(page.errors, []);
    });
  });

  test("an expression written into a script element cannot close it", async () => {
    const selector = `[data-x=${cssString(attributeValues[0])}]`;
    const set = expressions(selector);
    const code = rowResolver({ keyText: "</script><script>window.__pwned = 1</script>", rowSelector: "button" });
    for (const text of [set.coordinates, code]) assert.ok(!text.includes("</"), text);
    dynamicPages.set(
      "/inert-script",
      fixture() + `<script>window.__coordinates = ${set.coordinates};\nwindow.__row = ${code};</script>`,
    );
    await withPage("/inert-script", async (page) => {
      assert.deepEqual(page.errors, []);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(typeof (await page.evaluate(() => window.__coordinates)).x, "number");
      assert.deepEqual(await page.evaluate(() => window.__row), {
        found: false, error: "No key/value row matched key text: </script><script>window.__pwned = 1</script>",
      });
    });
  });

  test("a selector that tries to leave its literal is only an invalid selector", async () => {
    await withPage("/controls.html", async (page) => {
      for (const selector of ['"); window.__pwned = 1; ("', "'); window.__pwned = 1; ('", "\\\"); window.__pwned = 1; //"]) {
        await assert.rejects(page.evaluate(expressions(selector).focus), /not a valid selector/, selector);
        await assert.rejects(page.evaluate(plan({ action: "keyboardFallback", selector })[0].expression), /not a valid selector/);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });
});

// ---- The replay player page ----

function playerPage(artifact, title) {
  const input = JSON.stringify([
    { path: "/api/replay/player-html", method: "POST", body: JSON.stringify({ artifact, title }) },
  ]);
  const [answer] = JSON.parse(execFileSync(dumpScripts, { input, timeout: 30000 }).toString());
  assert.equal(answer.status, 200, answer.body);
  return answer.body;
}

// The stage point the player gives an event: FNV-1a of its key over UTF-16 code units.
function stagePoint(key) {
  const h = (s) => {
    let v = 0x811c9dc5;
    for (let i = 0; i < s.length; i++) v = Math.imul(v ^ s.charCodeAt(i), 0x01000193) >>> 0;
    return v;
  };
  return { x: 7 + (h("x:" + key) % 86), y: 8 + (h("y:" + key) % 84) };
}

describe("replay player page", () => {
  async function openPlayer(path, html, fn) {
    dynamicPages.set(path, html);
    const page = await context.newPage();
    const problems = [];
    const fetched = [];
    // The browser asks for a favicon by itself; the page must fetch nothing else.
    const own = (url) => url === origin + path || url === origin + "/favicon.ico";
    page.on("pageerror", (err) => problems.push(err.message));
    page.on("console", (msg) => msg.type() === "error" && !own(msg.location().url) && problems.push(msg.text()));
    page.on("request", (req) => !own(req.url()) && fetched.push(req.url()));
    try {
      await page.goto(origin + path);
      await fn(page);
      assert.deepEqual(problems, []);
      assert.deepEqual(fetched, []);
    } finally {
      await page.close();
    }
  }
  const text = (page, sel) => page.textContent(sel);
  const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  test("renders the events as text and plays, pauses and seeks them", async () => {
    const events = [
      { sequence: 1, kind: "move", offsetMs: -50, durationMs: 180, target: { selector: "#buy" }, source: { action: "corvane_click" } }, // starts at 0
      { sequence: 2, kind: "click", offsetMs: 180, durationMs: 120, target: { selector: "<b id=x>buy</b>" }, source: { action: "corvane_click" } },
      { sequence: 3, kind: "navigate", offsetMs: 300, path: "/done" },
    ];
    const html = playerPage({ events, note: "</script><script>window.__pwned = 1</script>" }, "Checkout <run>");
    await openPlayer("/player.html", html, async (page) => {
      assert.equal(await page.title(), "Checkout <run>");
      assert.equal(await text(page, "h1.title"), "Checkout <run>");
      assert.equal(await text(page, "#metaEvents"), "3 events");
      assert.equal(await text(page, "#timeEnd"), "0.6s"); // the last event lasts the default 300 ms
      const rows = await page.$$eval("#eventList .event", (els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
      assert.deepEqual(rows, [
        "#1 move 0.0s action: corvane_click target: #buy duration: 0.2s",
        "#2 click 0.2s action: corvane_click target: <b id=x>buy</b> duration: 0.1s",
        "#3 navigate 0.3s action: unknown target: (no selector) duration: 0.3s",
      ]);
      assert.equal(await page.$("#eventList b"), null);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await text(page, "#callout"), "move | corvane_click | #buy | 0.2s");
      const first = stagePoint("#buy||corvane_click|move|1");
      assert.deepEqual(await page.$eval("#cursor", (c) => [c.style.left, c.style.top]), [`${first.x}%`, `${first.y}%`]);

      await page.click("#playPause");
      assert.equal(await text(page, "#playPause"), "Pause");
      await page.waitForFunction(() => document.querySelector("#playPause").textContent === "Play");
      assert.equal(await text(page, "#timeNow"), "0.6s");
      assert.equal(await page.$eval("#scrubber", (s) => s.value), "1000");
      assert.match(await page.$eval(".event.active", (e) => e.dataset.index), /^2$/);

      await page.click("#playPause"); // at the end: stops again at once
      await page.waitForFunction(() => document.querySelector("#playPause").textContent === "Play");
      assert.equal(await text(page, "#timeNow"), "0.6s");

      await page.click("#restart");
      assert.equal(await text(page, "#timeNow"), "0.0s");
      await page.selectOption("#speed", "0.5");
      await page.click("#playPause");
      await page.click("#playPause");
      assert.equal(await text(page, "#playPause"), "Play");
      const paused = await text(page, "#timeNow");
      await nextFrames(page);
      assert.equal(await text(page, "#timeNow"), paused);

      await page.click('#eventList .event[data-index="2"] .kind-badge');
      assert.equal(await text(page, "#timeNow"), "0.3s");
      assert.equal(await page.$eval(".event.active", (e) => e.dataset.index), "2");
      assert.equal(await text(page, "#callout"), "navigate | unknown | (no selector) | 0.3s");
    });
  });

  test("an artifact without events says so and Play does nothing", async () => {
    await openPlayer("/player-empty.html", playerPage({ events: [] }, "  "), async (page) => {
      assert.equal(await page.title(), "Corvane Replay Player");
      assert.equal(await text(page, "#eventList .empty"), "No events available in this artifact.");
      assert.equal(await text(page, "#callout"), "No events available in this artifact.");
      await page.click("#playPause");
      await nextFrames(page);
      assert.equal(await text(page, "#playPause"), "Play");
      assert.equal(await text(page, "#timeNow"), "0.0s");
    });
  });
});
