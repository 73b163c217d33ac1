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

    // The value element of a row whose key text matches, else null.
    const valueOf = (row) => {
      const keys = queryAll(row, cfg.keySelector);
      const keyNodes = keys.length > 0 ? keys : [row];
      if (!keyNodes.some((node) => normalize(node.textContent).includes(wanted))) return null;
      return queryFirst(row, cfg.valueSelector);
    };

    for (let i = 0; i < rows.length; i++) {
      let row = rows[i];
      let target = valueOf(row);
      if (!target) continue;
      // A container (an outer div around a table) qualifies through the rows it holds and would give
      // the first field inside it, so a qualifying row inside wins. Rows come in document order, so
      // the ones inside the current row follow it directly.
      for (let j = i + 1; j < rows.length && row.contains(rows[j]); j++) {
        const inner = valueOf(rows[j]);
        if (inner) {
          row = rows[j];
          target = inner;
        }
      }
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
