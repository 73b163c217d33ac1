(function () {
  const el = document.querySelector(__SELECTOR__);
  if (!el) return null;
  if (typeof el.focus === "function") el.focus({ preventScroll: true });
  return {
    tagName: el.tagName,
    role: el.getAttribute("role"),
    ariaSelected: el.getAttribute("aria-selected"),
    dataState: el.getAttribute("data-state"),
    isFocused: document.activeElement === el,
  };
})()
