(function () {
  const el = document.querySelector(__SELECTOR__);
  if (!el) return { missing: true };
  if (typeof el.blur === "function") el.blur();
  const value = typeof el.value === "string" ? el.value : (el.textContent || "").trim();
  return { missing: false, value };
})()
