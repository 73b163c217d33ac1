(function () {
  const TEXT_LIMIT = 160;
  const ROLE_NAME_LIMIT = 80;

  const normalize = (value) => String(value ?? "").replace(/\s+/g, " ").trim();
  const cut = (text, limit) => text.slice(0, limit);
  const tagOf = (el) => String(el.tagName).toLowerCase();

  const TAG_ROLES = new Map([["button", "button"], ["summary", "button"], ["textarea", "textbox"], ["select", "combobox"]]);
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

  const el = document.querySelector(__SELECTOR__);
  if (!el) return null;
  const tag = tagOf(el);
  const role = roleOf(el) || null;
  const name = accessibleName(el) || null;
  const text = cut(normalize(el.innerText) || normalize(el.textContent), TEXT_LIMIT) || null;
  const candidates = selectorCandidates(el);
  return {
    tag,
    role,
    type: el.getAttribute("type"),
    name,
    text,
    placeholder: el.getAttribute("placeholder"),
    href: tag === "a" && el.hasAttribute("href") && typeof el.href === "string" ? el.href : null,
    valuePreview: typeof el.value === "string" ? cut(normalize(el.value), TEXT_LIMIT) : null,
    visible: true,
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
})()
