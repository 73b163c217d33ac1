(function (options) {
  const TEXT_LIMIT = 160;
  const PAGE_TEXT_LIMIT = 2000;
  const ROLE_NAME_LIMIT = 80;
  const opts = options || {};

  const normalize = (value) => String(value ?? "").replace(/\s+/g, " ").trim();
  const cut = (text, limit) => text.slice(0, limit);
  const tagOf = (el) => String(el.tagName).toLowerCase();

  const isVisible = (el) => {
    const style = window.getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  };

  const TAG_ROLES = new Map([
    ["button", "button"], ["summary", "button"], ["textarea", "textbox"], ["select", "combobox"],
    ["main", "main"], ["nav", "navigation"], ["header", "banner"], ["footer", "contentinfo"],
    ["aside", "complementary"], ["form", "form"],
  ]);
  const INPUT_ROLES = new Map([
    ["checkbox", "checkbox"], ["radio", "radio"], ["button", "button"], ["submit", "button"], ["reset", "button"],
  ]);
  const implicitRole = (el) => {
    const tag = tagOf(el);
    if (tag === "a") return el.hasAttribute("href") ? "link" : null;
    if (tag === "input") return INPUT_ROLES.get((el.getAttribute("type") || "text").toLowerCase()) || "textbox";
    return TAG_ROLES.get(tag) || null;
  };
  const roleOf = (el) => (el.hasAttribute("role") ? el.getAttribute("role") : implicitRole(el));

  const textValue = (el) => (typeof el.value === "string" ? el.value : "");
  const labelledByText = (el) =>
    (el.getAttribute("aria-labelledby") || "")
      .split(/\s+/)
      .filter(Boolean)
      .map((id) => document.getElementById(id))
      .filter(Boolean)
      .map((node) => normalize(node.textContent))
      .join(" ");
  const accessibleName = (el) => {
    const sources = [
      () => el.getAttribute("aria-label"),
      () => labelledByText(el),
      () => el.getAttribute("alt"),
      () => el.getAttribute("title"),
      () => el.getAttribute("placeholder"),
      () => el.getAttribute("name"),
      () => textValue(el),
      () => el.innerText,
      () => el.textContent,
    ];
    for (const source of sources) {
      const text = normalize(source());
      if (text) return cut(text, TEXT_LIMIT);
    }
    return "";
  };

  const cssEscape = (value) =>
    window.CSS && typeof window.CSS.escape === "function"
      ? window.CSS.escape(value)
      : String(value).replace(/[^a-zA-Z0-9_-]/gu, (ch) => "\\" + ch);
  const attributeSelector = (tag, name, value) => tag + "[" + name + '="' + value.replace(/"/g, '\\"') + '"]';
  const CANDIDATE_ATTRIBUTES = ["data-testid", "data-test", "data-qa", "data-cy", "name", "aria-label", "placeholder", "type", "role"];
  const selectorCandidates = (el) => {
    const tag = tagOf(el);
    const out = [];
    const id = el.getAttribute("id");
    if (id) out.push("#" + cssEscape(id));
    for (const name of CANDIDATE_ATTRIBUTES) {
      const value = el.getAttribute(name);
      if (value) out.push(attributeSelector(tag, name, value));
    }
    if (tag === "a" && el.hasAttribute("href")) out.push(attributeSelector("a", "href", el.getAttribute("href")));
    return [...new Set(out.filter(Boolean))].slice(0, 5);
  };

  const describe = (el) => {
    if (!el || el.nodeType !== Node.ELEMENT_NODE) return null;
    const tag = tagOf(el);
    const role = roleOf(el) || null;
    const name = accessibleName(el) || null;
    const text = cut(normalize(el.innerText) || normalize(el.textContent), TEXT_LIMIT) || null;
    const candidates = selectorCandidates(el);
    const flag = (property) => (property in el ? Boolean(el[property]) : null);
    return {
      tag,
      role,
      type: el.getAttribute("type"),
      name,
      text,
      placeholder: el.getAttribute("placeholder"),
      href: tag === "a" && el.hasAttribute("href") && typeof el.href === "string" ? el.href : null,
      valuePreview: typeof el.value === "string" ? cut(normalize(el.value), TEXT_LIMIT) : null,
      disabled: flag("disabled"),
      checked: flag("checked"),
      selected: flag("selected"),
      visible: isVisible(el),
      selectorCandidates: candidates,
      locator: {
        recommended: candidates[0] || null,
        css: candidates,
        role: role && name ? role + '[name="' + name.slice(0, ROLE_NAME_LIMIT) + '"]' : null,
        text: text || name || null,
      },
      attributes: {
        id: el.getAttribute("id"),
        name: el.getAttribute("name"),
        dataTestId: el.getAttribute("data-testid"),
        ariaLabel: el.getAttribute("aria-label"),
      },
    };
  };

  if (typeof opts.selector === "string" && opts.selector.trim()) {
    const el = document.querySelector(opts.selector);
    return { found: Boolean(el), selector: opts.selector, element: describe(el), url: location.href, title: document.title };
  }

  const INTERACTIVE = 'a[href], button, [role="button"], input, textarea, select, [contenteditable="true"], summary, [tabindex]:not([tabindex="-1"])';
  const LANDMARKS = 'main, nav, header, footer, aside, form, [role="main"], [role="navigation"], [role="banner"], [role="contentinfo"], [role="complementary"], [role="search"], [role="form"]';
  const visibleMatches = (selector) => Array.from(document.querySelectorAll(selector)).filter(isVisible);

  const interactive = visibleMatches(INTERACTIVE).map(describe);
  const headings = visibleMatches("h1, h2, h3, h4, h5, h6")
    .slice(0, 20)
    .map((el) => {
      const described = describe(el);
      return { level: Number(tagOf(el).charAt(1)), text: cut(normalize(el.textContent), TEXT_LIMIT), locator: described ? described.locator : null };
    });
  const landmarks = visibleMatches(LANDMARKS)
    .slice(0, 20)
    .map((el) => ({ role: roleOf(el) || null, name: accessibleName(el) || null, tag: tagOf(el) }));
  const links = interactive.filter((d) => d.tag === "a" || d.role === "link").slice(0, 20);
  const buttons = interactive.filter((d) => d.tag === "button" || d.role === "button").slice(0, 20);
  const inputs = interactive
    .filter((d) => d.tag === "input" || d.tag === "textarea" || d.tag === "select" || d.role === "textbox" || d.role === "combobox")
    .slice(0, 20);
  const forms = Array.from(document.forms)
    .slice(0, 10)
    .map((form) => ({
      id: form.getAttribute("id") || null,
      name: form.getAttribute("name"),
      method: (form.getAttribute("method") || "get").toLowerCase(),
      action: form.getAttribute("action"),
      elements: Array.from(form.elements).slice(0, 8).map(describe).filter(Boolean),
    }));
  const root = document.body || document.documentElement;

  return {
    url: location.href,
    title: document.title,
    viewport: {
      width: window.innerWidth,
      height: window.innerHeight,
      devicePixelRatio: window.devicePixelRatio,
      scrollX: window.scrollX,
      scrollY: window.scrollY,
    },
    focused: describe(document.activeElement),
    headings,
    landmarks,
    interactive: interactive.slice(0, 40),
    links,
    buttons,
    inputs,
    forms,
    pageText: cut(normalize(root ? root.innerText : ""), PAGE_TEXT_LIMIT),
    readyState: document.readyState,
  };
})
