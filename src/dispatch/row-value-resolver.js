(() => {
    const cfg = __ROW_VALUE_CONFIG__;
    const MARK = "data-corvane-row-value-target";
    const normalize = (value) => String(value ?? "").replace(/\s+/g, " ").trim().toLowerCase();
    const queryAll = (root, selector) => {
      try {
        return Array.from(root.querySelectorAll(selector));
      } catch (_) {
        return [];
      }
    };
    const queryFirst = (root, selector) => {
      try {
        return root.querySelector(selector);
      } catch (_) {
        return null;
      }
    };

    const wanted = normalize(cfg.keyText);
    if (!wanted) return { found: false, error: "keyText is required" };

    let rows;
    try {
      rows = Array.from(document.querySelectorAll(cfg.rowSelector));
    } catch (err) {
      return { found: false, error: "Invalid rowSelector", details: (err && err.message) || String(err) };
    }

    for (const row of rows) {
      const keys = queryAll(row, cfg.keySelector);
      const keyNodes = keys.length > 0 ? keys : [row];
      if (!keyNodes.some((node) => normalize(node.textContent).includes(wanted))) continue;
      const target = queryFirst(row, cfg.valueSelector);
      if (!target) continue;
      if (!target.hasAttribute(MARK)) {
        target.setAttribute(MARK, ["cv-row", String(Date.now()), Math.random().toString(36).slice(2, 8)].join("-"));
      }
      const mark = target.getAttribute(MARK).replace(/["\\]/g, "\\$&");
      return {
        found: true,
        selector: "[" + MARK + '="' + mark + '"]',
        tagName: target.tagName.toLowerCase(),
        inputType: target.getAttribute("type"),
      };
    }
    return { found: false, error: "No key/value row matched key text: " + cfg.keyText };
  })()
