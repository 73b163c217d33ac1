  // Shared by the page-model script and the selector telemetry, written into both at build time:
  // text limits and normalising, roles, accessible names and selector candidates.
  const TEXT_LIMIT = 160;
  const ROLE_NAME_LIMIT = 80;

  const normalize = (value) => String(value ?? "").replace(/\s+/g, " ").trim();
  const cut = (text, limit) => text.slice(0, limit);
  const tagOf = (el) => String(el.tagName).toLowerCase();

  // Roles by tag for controls; the page model adds the landmark rows, the telemetry does not.
  const CONTROL_TAG_ROLES = [["button", "button"], ["summary", "button"], ["textarea", "textbox"], ["select", "combobox"]];
  const INPUT_ROLES = new Map([
    ["checkbox", "checkbox"], ["radio", "radio"], ["button", "button"], ["submit", "button"], ["reset", "button"],
  ]);
  const roleFinder = (tagRoles) => {
    const implicitRole = (el) => {
      const tag = tagOf(el);
      if (tag === "a") return el.hasAttribute("href") ? "link" : null;
      if (tag === "input") return INPUT_ROLES.get((el.getAttribute("type") || "text").toLowerCase()) || "textbox";
      return tagRoles.get(tag) || null;
    };
    return (el) => (el.hasAttribute("role") ? el.getAttribute("role") : implicitRole(el));
  };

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
  // An attribute value as CSS serialises a string: a raw line break ends the string and a raw backslash
  // escapes what follows, so quotes and backslashes get a backslash and control characters their hex
  // escape and a blank. U+0000 stays: no CSS string can denote it, and the selector is valid either way.
  const cssStringChar = (ch) => (ch === '"' || ch === "\\" ? "\\" + ch : "\\" + ch.charCodeAt(0).toString(16) + " ");
  const cssString = (value) => '"' + value.replace(/["\\\u0001-\u001f\u007f]/g, cssStringChar) + '"';
  const attributeSelector = (tag, name, value) => tag + "[" + name + "=" + cssString(value) + "]";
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

