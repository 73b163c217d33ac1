(function () {
  const el = document.querySelector(__SELECTOR__);
  if (!el) return null;
  el.scrollIntoView({ block: "center" });
  const rect = el.getBoundingClientRect();
  return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };
})()
