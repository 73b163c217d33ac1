(function (options) {
  // @page-common
  const PAGE_TEXT_LIMIT = 2000;
  const opts = options || {};
  const roleOf = roleFinder(new Map([
    ...CONTROL_TAG_ROLES,
    ["main", "main"], ["nav", "navigation"], ["header", "banner"], ["footer", "contentinfo"],
    ["aside", "complementary"], ["form", "form"],
  ]));

  const isVisible = (el) => {
    const style = window.getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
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
