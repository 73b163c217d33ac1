(function () {
  // @page-common
  const roleOf = roleFinder(new Map(CONTROL_TAG_ROLES));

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
