(function () {
  const el = document.querySelector(__SELECTOR__);
  if (!el) return null;
  if (typeof el.focus === "function") el.focus({ preventScroll: true });
  for (const type of ["keydown", "keypress", "keyup"]) {
    el.dispatchEvent(new KeyboardEvent(type, { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
  }
  return {
    tagName: el.tagName,
    role: el.getAttribute("role"),
    ariaSelected: el.getAttribute("aria-selected"),
    dataState: el.getAttribute("data-state"),
    isFocused: document.activeElement === el,
  };
})()
